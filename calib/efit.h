// Energy calibration from peaks and known lines: the peaks are matched to the
// lines (from scratch, or through a calibration the spectra already have),
// then E(channel) is fitted by weighted least squares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linetable.h"
#include "lsq.h"

namespace calib {

// A found peak, in channels of its own spectrum; `spectrum` tells which of
// the pooled spectra it comes from.
struct peakin {
    double channel = 0, chanerr = 0, area = 0, areaerr = 0, fwhm = 0;
    int spectrum = 0;
};

struct pairing {
    std::size_t line = 0;  // index into the lines handed in
    std::size_t peak = 0;  // index into the peaks handed in
    double sigma = 0;      // combined standard error of the point, keV
};

struct ecal {
    polyfit fit;
    std::vector<pairing> matched;       // in line order
    std::vector<std::size_t> unmatched; // lines no peak was found for
    std::vector<std::size_t> blended;   // lines left out: another line lies within a peak width
};

struct fitopts {
    int degree = 0;  // 1..3; 0: 2 where there are enough lines, else 1
    // Per spectrum, the calibration it has (empty: none); used to match
    // within a few peak widths instead of searching for the map.
    std::vector<std::optional<polyfit>> existing;
};

// Matches and fits. False with a one-line reason: no consistent match, or
// too few matched lines for the degree (at least degree + 2).
bool fitenergy(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
               const fitopts& opts, ecal& out, std::string& err);

// The width model FWHM(E)² = w0 + w1·E + w2·E² (keV), fitted to the matched
// peaks' widths (converted to keV through the fit's slope). Fewer than four
// peaks fit fewer terms (w0 + w1·E, or w0 alone). False when there is no
// matched peak or the model would give no real width over the lines' range.
struct widthfit {
    polyfit fit;  // of FWHM² in keV²
    double fwhm(double e) const;
};
bool fitwidth(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
              const ecal& cal, widthfit& out, std::string& err);

}  // namespace calib
