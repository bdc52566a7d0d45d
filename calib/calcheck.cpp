// Method: the energy of every channel of the spectrum is evaluated in double
// by Horner's rule from the stored coefficients (each exactly a float, so the
// products of a cubic at channels below 2^31 stay far inside the double
// range) and compared with the largest float; the rise from each channel to
// the next is the difference of two such values. Every channel is visited
// (at most the 2^26 channels a reader takes), so no extremum of a cubic
// between channels is missed.
#include "calcheck.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace calib {

namespace {

double energy(std::span<const double> c, double ch) {
    double e = 0;
    for (std::size_t k = c.size(); k-- > 0;) e = e * ch + c[k];
    return e;
}

// Seven significant digits: energies are kept in single precision.
std::string text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

}  // namespace

calverdict checkcal(std::span<const double> c, std::int64_t first, std::int64_t count, bool increasing) {
    calverdict v;
    if (c.empty() || count < 1) return v;
    constexpr double top = std::numeric_limits<float>::max();
    double prev = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t ch = first + k;
        const double e = energy(c, static_cast<double>(ch));
        if (!std::isfinite(e) || std::fabs(e) > top) {
            v.fault = calverdict::not_finite;
            v.why = "the energy of channel " + std::to_string(ch) +
                    (std::isfinite(e) ? ", " + text(e) + ", is beyond the single-precision range" : " is not finite");
            return v;
        }
        if (increasing && k > 0 && !(e - prev >= min_slope_kev)) {
            v.fault = calverdict::not_increasing;
            v.why = "the energy does not increase over the channels (" + text(prev) + " keV at channel " +
                    std::to_string(ch - 1) + ", " + text(e) + " keV at " + std::to_string(ch) + ")";
            // Not returned yet: a later channel may still be not finite, the graver fault.
            increasing = false;
        }
        prev = e;
    }
    return v;
}

}  // namespace calib
