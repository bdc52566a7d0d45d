// The peak fit's speed on generated HPGe spectra, one core:
//   fitbench big            a 16,384-channel spectrum with 100 peaks: the
//                           median time of pf::fitspectrum over 11 runs, ms
//   fitbench many [N]       N (1000) spectra of 4,096 channels with 25 peaks
//                           each (different Poisson copies): spectra per second
//   fitbench regions FILE   the regions of a 4,096-channel spectrum's fit,
//                           written to FILE for the scipy peer (fitpeer.py),
//                           and the median time of fitting them all again with
//                           pf::fitregion from the same starts, ms
// The spectra: peaks of 200 to 50,000 counts, FWHM² = 2.2 + 0.0009·channel
// channels² (HPGe-like), no tail, on a falling continuum.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "peakfit.h"
#include "../tests/fit/synth.h"

namespace {

double fwhm(double c) { return std::sqrt(2.2 + 0.0009 * c); }

std::vector<double> spectrum(long n, int npeaks, std::uint64_t seed, std::uint64_t copy) {
    std::mt19937_64 place(seed);
    std::uniform_real_distribution<double> where(40, static_cast<double>(n) - 40), lg(std::log(200.0), std::log(50000.0));
    std::vector<synth::Truth> peaks;
    for (int i = 0; i < npeaks; ++i) {
        const double c = where(place);
        peaks.push_back({c, std::exp(lg(place)), fwhm(c), 0, 0});
    }
    // A falling continuum: 300 counts at channel 0 to 20 at the end.
    auto m = synth::expected(n, 0, 0, 0, peaks);
    for (long k = 0; k < n; ++k) m[static_cast<std::size_t>(k)] += 20 + 280 * std::exp(-3.0 * static_cast<double>(k) / static_cast<double>(n));
    std::mt19937_64 rng(seed * 7919 + copy);
    return synth::poisson(m, rng);
}

pf::Options options() {
    pf::Options o;
    o.fwhm = fwhm;
    o.tailmode = pf::TailMode::none;
    o.step = false;
    return o;
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const pf::Options o = options();
    if (mode == "big") {
        const auto c = spectrum(16384, 100, 1, 0);
        pf::Spectrum s{c.data(), nullptr, 16384, 0};
        std::vector<double> t;
        std::size_t peaks = 0;
        for (int r = 0; r < 11; ++r) {
            const double a = seconds();
            const auto res = pf::fitspectrum(s, o);
            t.push_back(seconds() - a);
            peaks = res.peaks.size();
        }
        std::printf("big: 16384 channels, %zu peaks reported, fit %.2f ms (median of 11)\n", peaks, 1e3 * median(t));
        return 0;
    }
    if (mode == "many") {
        const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
        std::vector<std::vector<double>> all;
        for (int i = 0; i < n; ++i) all.push_back(spectrum(4096, 25, 2, static_cast<std::uint64_t>(i)));
        std::size_t peaks = 0;
        const double a = seconds();
        for (const auto& c : all) {
            pf::Spectrum s{c.data(), nullptr, 4096, 0};
            peaks += pf::fitspectrum(s, o).peaks.size();
        }
        const double dt = seconds() - a;
        std::printf("many: %d spectra of 4096 channels, %zu peaks, %.3f s, %.0f spectra/s\n", n, peaks, dt, n / dt);
        return 0;
    }
    if (mode == "regions" && argc > 2) {
        const auto c = spectrum(4096, 25, 3, 0);
        pf::Spectrum s{c.data(), nullptr, 4096, 0};
        const auto res = pf::fitspectrum(s, o);
        std::vector<pf::RegionSetup> setups;
        FILE* f = std::fopen(argv[2], "w");
        if (f == nullptr) return 1;
        // One line per region: lo hi freescale k, then k centroids and k
        // sigma0, then the counts of lo..hi.
        for (const auto& g : res.regions) {
            pf::RegionSetup su;
            su.lo = g.lo;
            su.hi = g.hi;
            su.freescale = g.params[g.params.size() - 3].free;
            su.freetail = su.freestep = false;
            for (const auto& p : g.peaks) su.centroids.push_back(std::round(p.channel));  // a start off the optimum
            std::fprintf(f, "%ld %ld %d %zu", su.lo, su.hi, su.freescale ? 1 : 0, su.centroids.size());
            for (double x : su.centroids) std::fprintf(f, " %.17g", x);
            for (double x : su.centroids) std::fprintf(f, " %.17g", fwhm(x) / 2.3548200450309493);
            for (long k = su.lo; k <= su.hi; ++k) std::fprintf(f, " %.0f", c[static_cast<std::size_t>(k)]);
            std::fprintf(f, "\n");
            setups.push_back(su);
        }
        std::fclose(f);
        std::vector<double> t;
        double sum = 0;
        for (int r = 0; r < 11; ++r) {
            const double a = seconds();
            sum = 0;
            for (const auto& su : setups) {
                const auto g = pf::fitregion(s, su, o);
                for (const auto& p : g.peaks) sum += p.area;
            }
            t.push_back(seconds() - a);
        }
        std::printf("regions: %zu regions, areas sum %.1f, fit %.3f ms (median of 11)\n", setups.size(), sum, 1e3 * median(t));
        return 0;
    }
    std::fprintf(stderr, "usage: fitbench big | many [N] | regions FILE\n");
    return 2;
}
