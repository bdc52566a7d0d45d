// The peak fit on the 1990 synthetic doublet spectra (TEST10-32): each holds
// the 122, 662 and 1332 keV peaks of a mixed standard twice, the second copy
// shifted down by a stated number of channels, at stated multipliers of stated
// net counts. The width model is the user's: FWHM² = a + b·channel fitted to
// the three peaks' fitted widths in the calibration spectrum CALIBR01.
// Reads the files from ../shared and skips without them.
#include "peakfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string dir = std::string(REFSPECTRA_DIR) + "/sanderson1990/";

// A header line, then counts 10 a line; the first value is the live time,
// not a count (channel 0 is left out: the spectrum starts at channel 1).
std::vector<double> load(const std::string& name) {
    std::ifstream in(dir + name);
    std::string line;
    std::getline(in, line);
    std::vector<double> v;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        double x = 0;
        while (s >> x) v.push_back(x);
    }
    if (!v.empty()) v.erase(v.begin());
    return v;
}

struct Line {
    double channel;  // of the unshifted peak, in these files (by inspection); the copy lies `shift` below
    double net;      // stated net counts at multiplier 1
};
const Line lines[3] = {{242.0, 112768}, {1320.0, 136893}, {2662.0, 62723}};

struct Case {
    int test;
    double m1, m2;
    int shift;
};
const Case cases[] = {
    {10, 0.01, 0.01, 1}, {11, 0.01, 0.01, 2}, {12, 0.01, 0.01, 3}, {13, 0.01, 0.01, 4},  {14, 0.01, 0.01, 5},
    {15, 0.01, 0.01, 6}, {16, 0.01, 0.01, 7}, {17, 0.01, 0.01, 8}, {18, 0.01, 0.01, 9},  {19, 0.01, 0.01, 10},
    {20, 0.1, 0.1, 4},   {21, 0.1, 0.08, 4},  {22, 0.1, 0.06, 4},  {23, 0.1, 0.04, 4},   {24, 0.1, 0.02, 4},
    {25, 0.1, 0.01, 4},  {26, 0.1, 0.005, 4}, {27, 0.08, 0.1, 4},  {28, 0.06, 0.1, 4},   {29, 0.04, 0.1, 4},
    {30, 0.02, 0.1, 4},  {31, 0.01, 0.1, 4},  {32, 0.005, 0.1, 4},
};

TEST(Sanderson, Doublets) {
    if (!std::filesystem::exists(dir + "CALIBR01.DAT")) GTEST_SKIP() << "no " << dir << " (reference spectra not present)";
    // The width model from the calibration spectrum's three peaks.
    const auto cal = load("CALIBR01.DAT");
    pf::Spectrum cs{cal.data(), nullptr, static_cast<long>(cal.size()), 1};
    const pf::Result cr = pf::fitspectrum(cs, pf::Options{});
    ASSERT_TRUE(cr.error.empty()) << cr.error;
    double s1 = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (const auto& l : lines) {
        const pf::Peak* best = nullptr;
        for (const auto& p : cr.peaks) {
            if (std::fabs(p.channel - l.channel) < 3 && (!best || p.area > best->area)) best = &p;
        }
        ASSERT_NE(best, nullptr) << "no peak near channel " << l.channel << " in CALIBR01";
        const double y = best->fwhm * best->fwhm;
        s1 += 1;
        sx += best->channel;
        sxx += best->channel * best->channel;
        sy += y;
        sxy += best->channel * y;
    }
    const double b = (s1 * sxy - sx * sy) / (s1 * sxx - sx * sx), a = (sy - b * sx) / s1;
    std::printf("width model from CALIBR01: FWHM² = %.4g + %.4g·channel\n", a, b);
    ASSERT_GT(a + b, 0);

    pf::Options o;
    o.fwhm = [a, b](double c) { return std::sqrt(a + b * c); };
    int reported = 0, within = 0, total = 0;
    for (const auto& tc : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "TEST%02d.DAT", tc.test);
        const auto counts = load(name);
        ASSERT_GE(counts.size(), 4000u) << name;
        pf::Spectrum s{counts.data(), nullptr, static_cast<long>(counts.size()), 1};
        const pf::Result r = pf::fitspectrum(s, o);
        ASSERT_TRUE(r.error.empty()) << r.error;
        for (const auto& l : lines) {
            ++total;
            const double c1 = l.channel, c2 = l.channel - tc.shift;
            const double w = 0.5 * std::max(1.0, static_cast<double>(tc.shift));
            const pf::Peak* f1 = nullptr;
            const pf::Peak* f2 = nullptr;
            for (const auto& p : r.peaks) {
                if (std::fabs(p.channel - c1) < w && (!f1 || std::fabs(p.channel - c1) < std::fabs(f1->channel - c1))) f1 = &p;
                if (std::fabs(p.channel - c2) < w && p.number != (f1 ? f1->number : -1) &&
                    (!f2 || std::fabs(p.channel - c2) < std::fabs(f2->channel - c2)))
                    f2 = &p;
            }
            const double fw = std::sqrt(a + b * c1);
            const double a1 = tc.m1 * l.net, a2 = tc.m2 * l.net;
            if (f1 && f2 && f1 != f2) {
                ++reported;
                const double z1 = (f1->area - a1) / f1->area_err, z2 = (f2->area - a2) / f2->area_err;
                const bool ok = std::fabs(z1) <= 2 && std::fabs(z2) <= 2;
                within += ok ? 1 : 0;
                std::printf("%s %6.1f sep %.2f FWHM: %8.0f +- %5.0f (true %7.0f, z %5.2f)  %8.0f +- %5.0f (true %7.0f, z %5.2f)%s\n",
                            name, c1, tc.shift / fw, f1->area, f1->area_err, a1, z1, f2->area, f2->area_err, a2, z2,
                            ok ? "" : "  outside 2 sd");
            } else {
                std::printf("%s %6.1f sep %.2f FWHM: not both reported\n", name, c1, tc.shift / fw);
            }
        }
    }
    std::printf("both peaks reported for %d of %d doublets; both areas within 2 sd for %d\n", reported, total, within);
    // The goal is all 69 on both counts; these floors are the figures
    // measured when the test was written (docs/peakfit.md), so that a change
    // that loses doublets fails here.
    EXPECT_GE(reported, 64);
    EXPECT_GE(within, 64);
}

}  // namespace
