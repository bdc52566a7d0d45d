// The width calibration FWHM(E) = sqrt(w0 + w1·E + w2·E²) (keV) that zelk fit
// stores as the facts fwhm_w0, fwhm_w1, fwhm_w2, and the peak search with the
// width it gives at each energy ("--fwhm auto"): the search takes one width
// at a time, so it runs over pieces of the spectrum within which the width
// in channels changes by less than 15 %.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efit.h"
#include "wholesearch.h"
#include "zelk.h"

namespace tool {

using widthmodel = std::array<double, 3>;  // w0 keV², w1 keV, w2

std::optional<widthmodel> storedwidth(sid id);
// Writes the model's facts, or removes them when there is none (a new energy
// calibration must not keep an old width).
void storewidth(sid id, const calib::widthfit* w);

struct piece {
    long lo, hi;   // channels searched for peaks
    double fwhm;   // channels
};
// The pieces of channels lo..hi; empty when the model gives no width there.
std::vector<piece> widthpieces(const calib::polyfit& cal, const widthmodel& w, long lo, long hi);

// Runs `search(from, to, fwhm)` over each piece widened by a margin (its edges
// must not cut peaks), keeps the peaks that lie in the piece itself and that
// `broad(peak, piece's width)` (when given) does not call broad structure, and
// numbers them 1.. in channel order.
using piecesearch = std::function<std::vector<gs::FoundPeak>(long from, long to, double fwhm)>;
using broadtest = std::function<bool(const gs::FoundPeak&, double fwhm)>;
std::vector<gs::FoundPeak> piecewise(const std::vector<piece>& pieces, long first, long last,
                                     const piecesearch& search, const broadtest& broad = {});
// The test of broad structure over counts[0 .. n) of channels first.. (which
// must outlive it): a peak whose response at twice its width outgrows the one
// at its width (gs::broadshape), both at the piece's width and at its own.
broadtest broadstructure(const std::int32_t* counts, long n, long first);

// The whole-spectrum search of `name` with its width calibration (or the
// model `given`); a message when it has no calibration in keV or no width
// calibration.
std::variant<gs::SearchResult, std::string> autosearch(std::string_view name, const gs::SearchOptions& opts,
                                                       const widthmodel* given = nullptr);

}  // namespace tool
