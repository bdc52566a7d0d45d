// Decision threshold and detection limit (ISO 11929) of the window rule: the
// closed form, the rates on synthetic Poisson spectra, and the reference
// spectra with peaks put in at the detection limit and the critical level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "detlimits.h"

using namespace act;

namespace {

TEST(DetectionLimit, ClosedFormAndTheCalibrationFactorsUncertainty) {
    const double k = k_default;
    for (double u0sq : {0.0, 1.0, 150.0, 1e6}) {
        const double ystar = k * std::sqrt(u0sq);
        auto y = detection_limit(ystar, u0sq, k, 0);
        ASSERT_TRUE(y);
        EXPECT_NEAR(*y, 2 * ystar + k * k, 1e-9 * (1 + *y)) << u0sq;
        // With u_rel(w) the limit grows, and solves its defining equation.
        auto y2 = detection_limit(ystar, u0sq, k, 0.1);
        ASSERT_TRUE(y2);
        EXPECT_GT(*y2, *y);
        EXPECT_NEAR(*y2, ystar + k * std::sqrt(*y2 + u0sq + 0.01 * *y2 * *y2), 1e-6 * *y2);
    }
    EXPECT_FALSE(detection_limit(10, 100, k, 1 / k));
}

TEST(WindowRule, WindowAndContinuumAsStated) {
    std::vector<double> counts(100, 10);
    for (int c = 48; c <= 52; ++c) counts[c] += 20;
    auto w = window_decision(counts, 0, 50, 2.0, 5);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->n, 5);  // ⌈2·2.807·2/2.355⌉
    EXPECT_EQ(w->lo, 48);
    EXPECT_EQ(w->hi, 52);
    EXPECT_DOUBLE_EQ(w->gross, 150);
    EXPECT_DOUBLE_EQ(w->continuum, 50);
    EXPECT_DOUBLE_EQ(w->net, 100);
    EXPECT_DOUBLE_EQ(w->u0sq, 50 * 1.5);
    EXPECT_TRUE(w->detected);
    // Too near the edge for its continuum.
    EXPECT_FALSE(window_decision(counts, 0, 5, 2.0, 5));
    EXPECT_FALSE(window_decision(counts, 0, 95, 2.0, 5));
    // A net spectrum: its variances, not its counts, set the threshold.
    std::vector<double> var(100, 40);
    auto wv = window_decision(counts, 0, 50, 2.0, 5, k_default, k_default, &var);
    ASSERT_TRUE(wv);
    EXPECT_DOUBLE_EQ(wv->u0sq, 200 * 1.5);
}

// Rates of detection over Poisson copies of a flat continuum with a peak of
// L_D and of L_C counts: 95 % and 50 % by construction of the rule.
TEST(WindowRule, DetectsPeaksAtTheLimitAbout95AndAtTheThresholdAbout50PercentOfTimes) {
    std::mt19937_64 rng(11929);
    const double b = 200, fwhm = 4;
    const int n = window_channels(fwhm), m = 5;
    const double u0 = std::sqrt(n * b * (1 + n / (2.0 * m)));
    const double lc = k_default * u0, ld = 2 * lc + k_default * k_default;
    for (auto [peakcounts, lo, hi] : {std::tuple{ld, 0.92, 0.98}, std::tuple{lc, 0.44, 0.56}}) {
        int found = 0;
        const int copies = 2000;
        for (int i = 0; i < copies; ++i) {
            std::vector<double> counts(64);
            const double s = fwhm / 2.354820045030949;
            for (int c = 0; c < 64; ++c) {
                const double share = 0.5 * (std::erfc(-(c + 0.5 - 32) / (s * std::numbers::sqrt2)) -
                                            std::erfc(-(c - 0.5 - 32) / (s * std::numbers::sqrt2)));
                counts[c] = static_cast<double>(std::poisson_distribution<long>(b + peakcounts * share)(rng));
            }
            found += window_decision(counts, 0, 32, fwhm, m)->detected;
        }
        const double rate = static_cast<double>(found) / copies;
        EXPECT_GT(rate, lo) << peakcounts;
        EXPECT_LT(rate, hi) << peakcounts;
    }
}

// ---- the reference spectra (never in the repository) ----

const std::string specmaker = std::string(SUITE_SOURCE_DIR) + "/../shared/data/refspectra/specmaker/";

// An integer CHN file: a 32-byte header (the channel count at byte 30),
// 32-bit counts, then its trailer.
std::vector<double> readchn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 32) return {};
    std::uint16_t nch = 0;
    std::memcpy(&nch, b.data() + 30, 2);
    if (b.size() < 32 + 4ull * nch) return {};
    std::vector<double> out(nch);
    for (std::size_t c = 0; c < nch; ++c) {
        std::int32_t v = 0;
        std::memcpy(&v, b.data() + 32 + 4 * c, 4);
        out[c] = v;
    }
    return out;
}

struct refpeak {
    double energy, counts, centroid, fwhm_kev;
};

// The CSV's peaks: energy, counts, centroid (channel), FWHM (keV). A first
// data row that repeats the first peak with other counts gives way to the
// next. keV per channel from the first and last peaks.
std::vector<refpeak> readcsv(const std::string& path, double& kev_per_ch) {
    std::ifstream in(path);
    std::string line;
    std::vector<refpeak> out;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '"') continue;
        std::stringstream s(line);
        std::string f[4];
        for (auto& x : f) std::getline(s, x, ',');
        refpeak r{std::stod(f[0]), std::stod(f[1]), std::stod(f[2]), std::stod(f[3])};
        if (!out.empty() && r.energy <= out.back().energy) out.back() = r;
        else out.push_back(r);
    }
    if (out.size() > 1)
        kev_per_ch = (out.back().energy - out.front().energy) / (out.back().centroid - out.front().centroid);
    return out;
}

TEST(ReferenceSpectra, DetectionRatesAndLimitsAtTheStatedLevels) {
    if (!std::filesystem::exists(specmaker + "LD-100.chn"))
        GTEST_SKIP() << "no reference spectra at " << specmaker << " (they are never in the repository)";
    struct set {
        const char* name;
        bool at_limit;
    };
    int ld_peaks = 0, ld_found = 0, lc_peaks = 0, lc_found = 0;
    double worst = 0;
    for (auto [name, at_limit] : {set{"LD-100", true}, set{"LD-1k", true}, set{"LD-10k", true},
                                  set{"CritLimit100", false}, set{"CritLimit1k", false}, set{"CritLimit10k", false}}) {
        auto counts = readchn(specmaker + name + ".chn");
        double kev = 0;
        auto peaks = readcsv(specmaker + name + ".csv", kev);
        ASSERT_EQ(counts.size(), 8192u) << name;
        ASSERT_EQ(peaks.size(), 50u) << name;
        ASSERT_GT(kev, 0);
        int found = 0;
        for (const auto& p : peaks) {
            // The peaks were made with m = 5 channels of continuum each side.
            auto w = window_decision(counts, 0, p.centroid, p.fwhm_kev / kev, 5);
            ASSERT_TRUE(w) << name << " " << p.energy;
            found += w->detected;
            if (at_limit) worst = std::max(worst, std::abs(w->limit / p.counts - 1));
        }
        std::printf("%-13s %2d of 50 detected\n", name, found);
        (at_limit ? ld_found : lc_found) += found;
        (at_limit ? ld_peaks : lc_peaks) += 50;
    }
    std::printf("at L_D: %d of %d detected; at L_C: %d of %d; detection limits within %.1f %% of L_D\n", ld_found,
                ld_peaks, lc_found, lc_peaks, 100 * worst);
    const double ld_rate = static_cast<double>(ld_found) / ld_peaks, lc_rate = static_cast<double>(lc_found) / lc_peaks;
    EXPECT_GE(ld_rate, 0.85);
    EXPECT_GE(lc_rate, 0.35);
    EXPECT_LE(lc_rate, 0.65);
    EXPECT_LE(worst, 0.25);
}

}  // namespace
