// Made-up spectra of a plausible shape for the benchmarks: a falling
// continuum, a Compton-like shelf and a dozen Gaussian peaks of a chosen
// width, with counting noise. Deterministic: the same seed gives the same
// counts on every machine (own generator, no library distributions).
#pragma once

#include <cmath>
#include <cstdint>

namespace synth {

// xorshift64*: small, fast and fully specified.
struct rng {
    std::uint64_t s;
    explicit rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        if (s == 0) s = 1;
    }
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    double gauss() {
        double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// n counts of channels 0..n-1. Peaks sit at fixed fractions of the range
// (so every spectrum of a size has them at the same places), `fwhm`
// channels wide; the seed moves the noise and the heights a little.
inline void spectrum(std::int32_t* out, int n, std::uint64_t seed, double fwhm = 6.0) {
    static constexpr double where[] = {0.031, 0.074, 0.118, 0.162, 0.208, 0.263,
                                       0.334, 0.412, 0.497, 0.588, 0.702, 0.861};
    static constexpr double height[] = {9000, 2500, 6000, 1200, 4000, 800,
                                        3000, 1500, 2200, 600, 1800, 900};
    rng r(seed);
    const double sigma = fwhm / 2.35482;
    double amp[12];
    for (int p = 0; p < 12; ++p) amp[p] = height[p] * (0.9 + 0.2 * r.uniform());
    const double scale = n / 8192.0;
    for (int i = 0; i < n; ++i) {
        const double x = i / scale;  // channel on an 8192-channel scale
        double mu = 20000.0 / (1.0 + x / 60.0) + 40.0;
        mu += 300.0 / (1.0 + std::exp((x - 3900.0) / 40.0));
        for (int p = 0; p < 12; ++p) {
            const double d = (i - where[p] * n) / sigma;
            if (d > -8 && d < 8) mu += amp[p] * std::exp(-0.5 * d * d);
        }
        const double c = mu + std::sqrt(mu) * r.gauss();
        out[i] = c < 0 ? 0 : static_cast<std::int32_t>(c + 0.5);
    }
}

// The channel of peak p (0..11) in a spectrum of n channels.
inline int peakchannel(int p, int n) {
    static constexpr double where[] = {0.031, 0.074, 0.118, 0.162, 0.208, 0.263,
                                       0.334, 0.412, 0.497, 0.588, 0.702, 0.861};
    return static_cast<int>(where[p] * n + 0.5);
}

}  // namespace synth
