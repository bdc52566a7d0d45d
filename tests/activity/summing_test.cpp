// The summing correction's pieces on small schemes whose factors follow by
// hand: summing-out above and below a line, positrons, summing-in of a
// crossover, a parallel branch that is not in coincidence; the scheme
// table's refusals and the bundled one; the peak-to-total fit and the
// total-efficiency scale.
#include <gtest/gtest.h>

#include <cmath>

#include "summing.h"

using namespace act;

namespace {

// A daughter with levels 0, 100, 300, 700 and a side level 500:
//   700 → 300 (400 keV), 300 → 100 (200 keV), 100 → 0 (100 keV, α = 1),
//   300 → 0 (300 keV, crossover of 200 + 100), 500 → 0 (500 keV, parallel),
//   positrons into 700.
const char* nuclides_tsv = "nuclide\thalf_life\thalf_life_s\thalf_life_unc_s\nXk-1\t\t1e9\t0\n";
const char* summing_tsv = "nuclide\tcascade\nXk-1\tcascades\n";
const char* lines_tsv =
    "nuclide\tenergy_keV\tenergy_unc_keV\tintensity_pct\tintensity_unc_pct\thalf_life\tcalibration\tnote\n"
    "Xk-1\t100\t0\t30\t0\t\t\t\n"
    "Xk-1\t200\t0\t40\t0\t\t\t\n"
    "Xk-1\t300\t0\t20\t0\t\t\t\n"
    "Xk-1\t400\t0\t50\t0\t\t\t\n"
    "Xk-1\t500\t0\t10\t0\t\t\t\n";
const char* cascades_tsv =
    "# a comment\n"
    "nuclide\tkind\tfrom_keV\tto_keV\tenergy_keV\tvalue\n"
    "Xk-1\tgamma\t700\t300\t400\t0\n"
    "Xk-1\tgamma\t300\t100\t200\t0\n"
    "Xk-1\tgamma\t300\t0\t300\t0\n"
    "Xk-1\tgamma\t100\t0\t100\t1\n"
    "Xk-1\tgamma\t500\t0\t500\t0\n"
    "Xk-1\tbeta+\t700\t0\t0\t0.25\n";

struct fixture {
    nucdata data;
    schemes all;
    fixture() {
        std::string err;
        EXPECT_TRUE(parsenucdata(nuclides_tsv, summing_tsv, lines_tsv, data, err)) << err;
        EXPECT_TRUE(parsecascades(cascades_tsv, data, all, err)) << err;
    }
};

TEST(Summing, FirstOrderFactorsFollowTheLevelScheme) {
    fixture f;
    const scheme& s = f.all.at("Xk-1");
    // Total efficiency rising with energy, peak efficiency a fixed share of it.
    auto et = [](double e) { return e == 510.9989 ? 0.05 : 1e-4 * e; };
    auto ep = [&](double e) { return 0.3 * et(e); };
    // Whole intensities: T(700) = 0.5, T(300) = 0.4 + 0.2 = 0.6, T(100) = 0.3·2 = 0.6.
    struct c {
        double line, lose, gain;
    } cases[] = {
        // 400 (700→300): below it 200 (R = 1, 0.4/0.6), 300 (0.2/0.6), 100 (R(300→100) = 2/3, 0.3/0.6);
        // positrons into 700: 0.25/0.5 · 2·ε_t(511).
        {400, 0.4 / 0.6 * et(200) + 0.2 / 0.6 * et(300) + 2.0 / 3 * 0.3 / 0.6 * et(100) + 0.25 / 0.5 * 2 * 0.05, 0},
        // 200 (300→100): above 400 (0.5/0.6), below 100 (0.3/0.6), positrons 0.25/0.6.
        {200, 0.5 / 0.6 * et(400) + 0.3 / 0.6 * et(100) + 0.25 / 0.6 * 2 * 0.05, 0},
        // 300 (300→0): above 400 and the positrons; summing-in of 200 then 100 (b = 0.3/0.6).
        {300, 0.5 / 0.6 * et(400) + 0.25 / 0.6 * 2 * 0.05, 0.4 * (0.3 / 0.6) * ep(200) * ep(100) / (0.2 * ep(300))},
        // 100 (100→0): above 200 (R = 1, 0.4/0.6), 400 (R(300→100) = 2/3), positrons.
        {100, 0.4 / 0.6 * et(200) + 0.5 * (2.0 / 3) / 0.6 * et(400) + 0.25 * (2.0 / 3) / 0.6 * 2 * 0.05, 0},
        // 500: a level of its own, in coincidence with nothing.
        {500, 0, 0},
    };
    for (const auto& k : cases) {
        const auto r = summing_factor(s, k.line, ep, et);
        ASSERT_TRUE(r.found) << k.line;
        EXPECT_NEAR(r.out, k.lose, 1e-12) << k.line;
        EXPECT_NEAR(r.in, k.gain, 1e-12) << k.line;
        EXPECT_NEAR(r.factor, 1 - k.lose + k.gain, 1e-12) << k.line;
    }
    EXPECT_FALSE(summing_factor(s, 250, ep, et).found);
}

TEST(Summing, SchemeTableRefusesWhatItCannotUseAndTheBundledOneReads) {
    fixture f;
    const std::string head = "nuclide\tkind\tfrom_keV\tto_keV\tenergy_keV\tvalue\n";
    struct c {
        std::string row, why;
    } cases[] = {
        {"Xk-1\tgamma\t700\t300\t400\n", "not six fields"},
        {"Xx-9\tgamma\t700\t300\t400\t0\n", "nuclide Xx-9 is not in the nuclide table"},
        {"Xk-1\tgamma\t700\t100\t400\t0\n", "not the levels' difference"},
        {"Xk-1\tgamma\t750\t300\t450\t0\n", "no line at 450 keV"},
        {"Xk-1\tdelta\t700\t300\t400\t0\n", "kind is gamma or beta+"},
        {"Xk-1\tgamma\t700\t300\t400\t-1\n", "not six fields"},
    };
    for (const auto& k : cases) {
        schemes out;
        std::string err;
        EXPECT_FALSE(parsecascades(head + k.row, f.data, out, err)) << k.row;
        EXPECT_NE(err.find(k.why), std::string::npos) << err;
        EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    }
    nucdata d;
    schemes all;
    std::string err;
    const std::string dir = std::string(SUITE_SOURCE_DIR) + "/data/lines";
    ASSERT_TRUE(loadnucdata(dir, d, err)) << err;
    ASSERT_TRUE(loadcascades(dir, d, all, err)) << err;
    // Every nuclide of the table shows summing; Co-60's 1173 keV line loses
    // what its follower 1332 keV deposits, and its ratio of photons.
    for (const auto& [name, s] : all) EXPECT_TRUE(d.find(name)->summing) << name;
    for (const char* n : {"Co-60", "Na-22", "Ba-133", "Eu-152", "Y-88", "Cs-134"}) EXPECT_TRUE(all.count(n)) << n;
    auto flat = [](double) { return 0.1; };
    EXPECT_NEAR(summing_factor(all.at("Co-60"), 1173.2, flat, flat).factor, 0.9, 1e-9);
    EXPECT_NEAR(summing_factor(all.at("Co-60"), 1332.5, flat, flat).factor, 1 - 0.1 * 0.9985 / 0.999826, 1e-6);
}

TEST(PeakToTotal, FitRecoversTheCurveAndContinuesStraightBeyondIt) {
    // ln(P/T) = −0.9 − 0.5x − 0.1x², x = ln(E/e0), at exact points.
    std::vector<ptpoint> pts;
    for (double e : {60.0, 120.0, 400.0, 660.0, 1100.0}) {
        ptpoint p;
        p.energy = e;
        p.total = 1e6;
        const double x = std::log(e / 300);
        p.peak = 1e6 * std::exp(-0.9 - 0.5 * x - 0.1 * x * x);
        p.peak_unc = 0.01 * p.peak;
        pts.push_back(p);
    }
    peaktotal pt;
    std::string err;
    ASSERT_TRUE(fit_peaktotal(pts, pt, err)) << err;
    for (double e : {60.0, 250.0, 1100.0}) {
        const double x = std::log(e / 300);
        EXPECT_NEAR(std::log(pt.value(e)), -0.9 - 0.5 * x - 0.1 * x * x, 1e-9) << e;
    }
    for (const auto& p : pt.points) EXPECT_NEAR(p.residual, 0, 1e-9) << p.energy;
    // Beyond the last point: a straight line in ln-ln with the end's slope.
    const double h = 1e-4, s = (std::log(pt.value(1100 * (1 + h))) - std::log(pt.value(1100))) / std::log1p(h);
    EXPECT_NEAR(std::log(pt.value(2200) / pt.value(1100)), s * std::log(2.0), 1e-3);
    EXPECT_FALSE(fit_peaktotal({}, pt, err));
    EXPECT_EQ(err, "no point source gives a peak-to-total ratio");
}

TEST(PeakToTotal, TotalScaleComesBackFromCorrectedCascadePoints) {
    // Points of the cascade nuclide made with a total efficiency of 1.4 ×
    // ε/(P/T): the scale that brings them onto the curve is 1.4.
    fixture f;
    efficiency eff;
    eff.degree = 1;
    eff.e0 = 300;
    eff.c = {std::log(0.05), -0.8};
    eff.cov = {{1e-6, 0}, {0, 1e-6}};
    eff.emin = 50;
    eff.emax = 2000;
    peaktotal pt;
    pt.e0 = 300;
    pt.b = {std::log(0.3), -0.4};
    pt.emin = 50;
    pt.emax = 2000;
    pt.scale = 1.4;
    std::vector<effpoint> pts;
    for (double e : {100.0, 200.0, 300.0, 400.0}) {
        effpoint p;
        p.nuclide = "Xk-1";
        p.energy = e;
        p.efficiency = eff.value(e) * summing_factor(f.all, *f.data.find("Xk-1"), e, eff, pt).factor;
        p.u_count = 0.01;
        pts.push_back(p);
    }
    pt.scale = 1;
    ASSERT_TRUE(fit_total_scale(f.all, f.data, pts, eff, pt));
    EXPECT_NEAR(pt.scale, 1.4, 1e-6);
    // A point of a nuclide without a scheme gives nothing to fit.
    pts.assign(1, pts[0]);
    pts[0].nuclide = "Xz-0";
    EXPECT_FALSE(fit_total_scale(f.all, f.data, pts, eff, pt));
    EXPECT_EQ(pt.scale, 1);
}

}  // namespace
