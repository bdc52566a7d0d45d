#include "shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gsearch.h"

namespace gs {

float responseat(const std::int32_t* counts, long n, long first, long channel, double fwhm) {
    window win;
    if (!mkwindow(static_cast<float>(fwhm), win)) return -1;
    // The correlation covers positions len+1 .. size-len of what it is given:
    // the channel sits at position len+2 of 2·len+3.
    const int len = win.len;
    const int size = 2 * len + 3;
    std::vector<float> y(static_cast<std::size_t>(size) + 1, 0.0f), s(y.size(), 0.0f);
    for (int k = 1; k <= size; ++k) {
        const long c = channel - (len + 2) + k;
        if (c >= first && c - first < n) y[static_cast<std::size_t>(k)] = static_cast<float>(std::max(0, counts[c - first]));
    }
    correlate(y.data(), size, win, s.data());
    return s[static_cast<std::size_t>(len + 2)];
}

bool broadshape(const std::int32_t* counts, long n, long first, double channel, double fwhm) {
    const long ch = std::lround(channel);
    // The widest window the tables hold (half-width 75: 3σ + 0.5 below 76).
    // Where twice the width is wider, the test compares at the widest, with
    // the limit scaled to that smaller step: broad structure's response grows
    // as a power of the window's width.
    const double widest = 75.4 / 3 * 2.35482;
    const double wider = std::min(2 * fwhm, widest);
    if (!(wider > fwhm)) return false;
    const double limit = std::pow(broadratio, std::log2(wider / fwhm));
    const double own = responseat(counts, n, first, ch, fwhm);
    const double wide = responseat(counts, n, first, ch, wider);
    return wide > 0 && wide > limit * std::max(0.0, own);
}

}  // namespace gs
