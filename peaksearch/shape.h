// Whether a peak the search found has a peak's shape or is broad structure
// (a backscatter hump, a Compton edge, a detector's threshold) that a window
// of the detector's width also responds to. A peak of the window's width
// responds less to a window twice as wide than to its own (its counts spread
// over the wider window's negative wings); a hump several widths wide, or a
// knee where the continuum bends, responds more, in proportion to the
// window's width or its square.
#pragma once

#include <cstdint>

namespace gs {

// The search's correlation response (gs::correlate: the response where it is
// significant, else 0) at `channel` to the window of `fwhm`, over counts[0 ..
// n) of channels first..; channels outside them count as 0 (a peak whose
// window reaches beyond the counts cannot be told from their edge). -1 when
// the width gives no window.
float responseat(const std::int32_t* counts, long n, long first, long channel, double fwhm);

// The largest ratio of the response at twice the width to the one at the
// width for a peak: a Gaussian of the window's width gives about 0.8 (1.1 at
// 1.3 times the window's width), a knee of the continuum about 2 and a hump
// twice as wide as the window about 5.
inline constexpr double broadratio = 1.2;

// True when the response at `channel` to a window of twice `fwhm` is
// significant and more than broadratio times the one to `fwhm`. Where twice
// `fwhm` gives no window, the widest window is compared, against broadratio
// scaled down to that smaller step; from the widest window on, false.
bool broadshape(const std::int32_t* counts, long n, long first, double channel, double fwhm);

}  // namespace gs
