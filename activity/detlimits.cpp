// Decision threshold and detection limit (detlimits.h).
#include "detlimits.h"

#include <cmath>
#include <numbers>

namespace act {

int window_channels(double fwhm_ch) { return static_cast<int>(std::ceil(2 * 2.807 * fwhm_ch / 2.355 - 1e-9)); }

std::optional<windowresult> window_decision(const std::vector<double>& counts, long first, double centroid,
                                            double fwhm_ch, int m, double k_alpha, double k_beta,
                                            const std::vector<double>* variances) {
    windowresult w;
    w.n = std::max(1, window_channels(fwhm_ch));
    w.m = m > 0 ? m : w.n;
    w.lo = std::lround(centroid - (w.n - 1) / 2.0);
    w.hi = w.lo + w.n - 1;
    const long a = w.lo - w.m - first, b = w.hi + w.m - first;
    if (a < 0 || b >= static_cast<long>(counts.size())) return std::nullopt;
    double g = 0, gv = 0, side = 0, sidev = 0;
    for (long c = a; c <= b; ++c) {
        const double v = variances ? (*variances)[c] : std::max(0.0, counts[c]);
        if (c + first < w.lo || c + first > w.hi) {
            side += counts[c];
            sidev += v;
        } else {
            g += counts[c];
            gv += v;
        }
    }
    const double r = static_cast<double>(w.n) / (2.0 * w.m);
    w.gross = g;
    w.continuum = r * side;
    w.net = g - w.continuum;
    // Under no peak the window's variance is that of its continuum, estimated
    // from the sides: r·Var(sides); the estimate adds r²·Var(sides).
    w.u0sq = r * sidev + r * r * sidev;
    w.u_net = std::sqrt(gv + r * r * sidev);
    w.threshold = k_alpha * std::sqrt(w.u0sq);
    w.limit = detection_limit(w.threshold, w.u0sq, k_beta, 0).value_or(0);
    w.detected = w.net > w.threshold;
    const double sigma = fwhm_ch / 2.354820045030949;
    auto phi = [&](double x) { return 0.5 * std::erfc(-(x - centroid) / (sigma * std::numbers::sqrt2)); };
    w.coverage = phi(static_cast<double>(w.hi) + 0.5) - phi(static_cast<double>(w.lo) - 0.5);
    return w;
}

std::optional<double> detection_limit(double threshold, double u0sq, double k_beta, double urel_w) {
    if (k_beta * urel_w >= 1) return std::nullopt;
    // y = y* + k·sqrt(y + ũ²(0) + y²u²): iterate from 2y*; the map's slope
    // is below 1 on the way, so it converges to the root.
    double y = 2 * threshold + k_beta * k_beta;
    for (int i = 0; i < 500; ++i) {
        const double next = threshold + k_beta * std::sqrt(std::max(0.0, y) + u0sq + y * y * urel_w * urel_w);
        if (std::abs(next - y) <= 1e-12 * std::max(1.0, y)) return next;
        y = next;
    }
    return y;
}

}  // namespace act
