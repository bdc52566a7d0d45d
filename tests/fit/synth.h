// Synthetic spectra for the peak fit's tests and benchmarks: peaks of known
// area on a linear continuum, the expected counts of each channel integrated
// over its bin numerically (Simpson's rule, 64 intervals: independent of the
// fit's analytic bin integrals), and Poisson copies of them.
#pragma once

#include <cmath>
#include <random>
#include <vector>

namespace synth {

struct Truth {
    double channel, area, fwhm;
    double tail = 0;  // T in standard deviations, 0: none
    double step = 0;  // step height per count of area
};

// Unnormalised peak function at offset u (height 1 at the centre).
inline double shape(double u, double sig, double T) {
    if (T > 0 && u < -T * sig) return std::exp(T * u / sig + 0.5 * T * T);
    return std::exp(-0.5 * u * u / (sig * sig));
}

inline double simpson(double a, double b, int n, auto f) {
    const double h = (b - a) / n;
    double s = f(a) + f(b);
    for (int i = 1; i < n; ++i) s += f(a + i * h) * (i % 2 ? 4 : 2);
    return s * h / 3;
}

// Expected counts of channels first .. first + n - 1: continuum b0 + b1·(x - first).
inline std::vector<double> expected(long n, long first, double b0, double b1, const std::vector<Truth>& peaks) {
    std::vector<double> m(static_cast<std::size_t>(n));
    for (long k = 0; k < n; ++k) m[static_cast<std::size_t>(k)] = b0 + b1 * static_cast<double>(k);
    for (const auto& p : peaks) {
        const double sig = p.fwhm / 2.3548200450309493;
        // Normalisation over ±60 sigma in pieces of one sigma.
        double norm = 0;
        for (int j = -60; j < 60; ++j) norm += simpson(j * sig, (j + 1) * sig, 64, [&](double u) { return shape(u, sig, p.tail); });
        for (long k = 0; k < n; ++k) {
            const double x = static_cast<double>(first + k);
            const double a = x - 0.5 - p.channel, b = x + 0.5 - p.channel;
            double v = p.area * simpson(a, b, 64, [&](double u) { return shape(u, sig, p.tail); }) / norm;
            if (p.step != 0)
                v += p.area * p.step * simpson(a, b, 64, [&](double u) { return 0.5 * std::erfc(u / (std::sqrt(2.0) * sig)); });
            m[static_cast<std::size_t>(k)] += v;
        }
    }
    return m;
}

inline std::vector<double> poisson(const std::vector<double>& m, std::mt19937_64& rng) {
    std::vector<double> n(m.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
        std::poisson_distribution<long> d(m[k]);
        n[k] = static_cast<double>(d(rng));
    }
    return n;
}

struct Stats {
    double mean = 0, sd = 0;
};
inline Stats stats(const std::vector<double>& v) {
    Stats s;
    if (v.empty()) return s;
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    for (double x : v) s.sd += (x - s.mean) * (x - s.mean);
    s.sd = v.size() > 1 ? std::sqrt(s.sd / static_cast<double>(v.size() - 1)) : 0;
    return s;
}

}  // namespace synth
