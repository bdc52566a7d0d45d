// The peak fit on truth: Poisson copies (fixed seed) of synthetic spectra,
// fitted with the candidates given and through the whole pipeline; pulls
// (fitted - true) / fitted error must have mean ~0 and width ~1.
#include "peakfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "synth.h"

namespace {

constexpr int copies = 200;
// An HPGe-like width model: FWHM² = 9 + 0.004·channel (channels²): 3.3
// channels at channel 500.
double hpge(double c) { return std::sqrt(9.0 + 0.004 * c); }

struct SingletCase {
    double area;
    double b0, b1;  // continuum at channel first, slope per channel
    double tail;    // 0: none
};

class Singlet : public ::testing::TestWithParam<SingletCase> {};

TEST_P(Singlet, UnbiasedWithUnitPulls) {
    const SingletCase tc = GetParam();
    const long n = 120, first = 440;
    const double centre = 500.3, fw = hpge(centre);
    const double step = tc.tail > 0 ? 0.01 / fw : 0.0;  // a step 1 % of the peak's height per FWHM
    const auto m = synth::expected(n, first, tc.b0, tc.b1, {{centre, tc.area, fw, tc.tail, step}});
    std::mt19937_64 rng(12345);
    pf::Options o;
    o.fwhm = hpge;
    // Shape parameters free where the counts determine them; else fixed at
    // the value a calibration of the spectrum's strong peaks would give.
    pf::RegionSetup su;
    su.lo = static_cast<long>(centre - 4 * fw);
    su.hi = static_cast<long>(centre + 3 * fw);
    su.centroids = {centre + 0.4};  // a candidate a little off
    su.freescale = tc.area >= 10000;
    su.freetail = tc.tail > 0 && tc.area >= 10000;
    su.freestep = su.freetail;
    su.tail = tc.tail;
    su.stepratio = step;
    std::vector<double> pa, pc;
    int bad = 0;
    for (int i = 0; i < copies; ++i) {
        const auto counts = synth::poisson(m, rng);
        pf::Spectrum s{counts.data(), nullptr, n, first};
        const pf::Region r = pf::fitregion(s, su, o);
        if (r.status != pf::Status::ok) {
            ++bad;
            continue;
        }
        ASSERT_EQ(r.peaks.size(), 1u);
        pa.push_back((r.peaks[0].area - tc.area) / r.peaks[0].area_err);
        pc.push_back((r.peaks[0].channel - centre) / r.peaks[0].channel_err);
    }
    EXPECT_EQ(bad, 0);
    const auto a = synth::stats(pa), c = synth::stats(pc);
    std::printf("singlet area %g bg %g%+g tail %g: area pull %.3f sd %.3f, centroid pull %.3f sd %.3f\n", tc.area,
                tc.b0, tc.b1, tc.tail, a.mean, a.sd, c.mean, c.sd);
    EXPECT_LE(std::fabs(a.mean), 0.3);
    EXPECT_GE(a.sd, 0.9);
    EXPECT_LE(a.sd, 1.1);
    EXPECT_LE(std::fabs(c.mean), 0.3);
    EXPECT_GE(c.sd, 0.85);
    EXPECT_LE(c.sd, 1.15);
}

INSTANTIATE_TEST_SUITE_P(Truth, Singlet,
                         ::testing::Values(SingletCase{100, 20, 0, 0}, SingletCase{1000, 20, 0, 0},
                                           SingletCase{10000, 20, 0, 0}, SingletCase{100000, 20, 0, 0},
                                           SingletCase{100, 80, -0.5, 0}, SingletCase{1000, 80, -0.5, 0},
                                           SingletCase{10000, 80, -0.5, 0}, SingletCase{100000, 80, -0.5, 0},
                                           SingletCase{100, 20, 0, 1.5}, SingletCase{1000, 80, -0.5, 1.5},
                                           SingletCase{10000, 20, 0, 1.5}, SingletCase{100000, 80, -0.5, 1.5}));

// The bin integral is the shape's integral: unit area in all, and the
// Gaussian limit of a long tail.
TEST(Shape, BinIntegralsSumToOne) {
    for (double T : {0.0, 0.5, 1.5, 3.0}) {
        for (double sig : {0.8, 1.5, 4.0}) {
            double sum = 0;
            for (int x = -400; x <= 400; ++x) sum += pf::binshape(x, 0.3, sig, T);
            EXPECT_NEAR(sum, 1.0, 1e-9) << "T " << T << " sigma " << sig;
        }
    }
    // The numerical bin integral of the tests' own generator agrees (Simpson's rule
    // converges slowly across the kink in the tail's second derivative).
    const auto m = synth::expected(41, -20, 0, 0, {{0.3, 1.0, 3.0, 1.2, 0}});
    for (int k = 0; k < 41; ++k) EXPECT_NEAR(m[static_cast<std::size_t>(k)], pf::binshape(k - 20, 0.3, 3.0 / 2.3548200450309493, 1.2), 2e-8);
}

struct DoubletCase {
    double sep;  // FWHM
    double a1, a2;
};

class Doublet : public ::testing::TestWithParam<DoubletCase> {};

// Both through the pipeline from counts (detection, areas) and with the two
// true candidates given (areas).
TEST_P(Doublet, FoundAndUnbiased) {
    const DoubletCase tc = GetParam();
    const long n = 200, first = 400;
    const double c1 = 497.2, fw = hpge(c1), c2 = c1 + tc.sep * fw;
    const auto m = synth::expected(n, first, 20, 0, {{c1, tc.a1, fw, 0, 0}, {c2, tc.a2, hpge(c2), 0, 0}});
    std::mt19937_64 rng(777);
    pf::Options o;
    o.fwhm = hpge;
    o.tailmode = pf::TailMode::none;
    o.step = false;
    int both = 0, extra = 0;
    std::vector<double> p1, p2, g1, g2;
    for (int i = 0; i < copies; ++i) {
        const auto counts = synth::poisson(m, rng);
        pf::Spectrum s{counts.data(), nullptr, n, first};
        const pf::Result r = pf::fitspectrum(s, o);
        ASSERT_TRUE(r.error.empty()) << r.error;
        // The reported peaks nearest each true one, within half the separation.
        const pf::Peak* f1 = nullptr;
        const pf::Peak* f2 = nullptr;
        for (const auto& p : r.peaks) {
            if (std::fabs(p.channel - c1) < 0.5 * (c2 - c1) && (!f1 || std::fabs(p.channel - c1) < std::fabs(f1->channel - c1))) f1 = &p;
            if (std::fabs(p.channel - c2) < 0.5 * (c2 - c1) && (!f2 || std::fabs(p.channel - c2) < std::fabs(f2->channel - c2))) f2 = &p;
        }
        if (r.peaks.size() > 2) ++extra;
        if (f1 && f2) {
            ++both;
            p1.push_back((f1->area - tc.a1) / f1->area_err);
            p2.push_back((f2->area - tc.a2) / f2->area_err);
        }
        pf::RegionSetup su;
        su.lo = static_cast<long>(c1 - 3 * fw);
        su.hi = static_cast<long>(c2 + 3 * fw);
        su.centroids = {c1, c2};
        su.freescale = true;
        const pf::Region g = pf::fitregion(s, su, o);
        ASSERT_EQ(g.status, pf::Status::ok);
        g1.push_back((g.peaks[0].area - tc.a1) / g.peaks[0].area_err);
        g2.push_back((g.peaks[1].area - tc.a2) / g.peaks[1].area_err);
    }
    const auto s1 = synth::stats(p1), s2 = synth::stats(p2), t1 = synth::stats(g1), t2 = synth::stats(g2);
    std::printf("doublet %.1f FWHM %g+%g: both found %d/%d (copies with more than two peaks: %d); pipeline pulls %.3f sd %.3f, %.3f sd %.3f; "
                "given pulls %.3f sd %.3f, %.3f sd %.3f\n",
                tc.sep, tc.a1, tc.a2, both, copies, extra, s1.mean, s1.sd, s2.mean, s2.sd, t1.mean, t1.sd, t2.mean, t2.sd);
    // Detection and the pipeline's pulls are claimed from 0.6 FWHM on (the
    // split at the model's width finds the weak peak of a 10:1 doublet
    // there); the pulls with the true centroids given and the width free only
    // from 0.8 FWHM (at 0.6 and 10:1 their widths are 1.26 and 1.29:
    // docs/peakfit.md).
    if (tc.sep >= 0.8) {
        for (const auto& t : {t1, t2}) {
            EXPECT_LE(std::fabs(t.mean), 1.0);
            EXPECT_GE(t.sd, 0.8);
            EXPECT_LE(t.sd, 1.2);
        }
    }
    if (tc.sep >= 0.6) {
        EXPECT_GE(both, copies * 95 / 100);
        for (const auto& t : {s1, s2}) {
            EXPECT_LE(std::fabs(t.mean), 1.0);
            EXPECT_GE(t.sd, 0.8);
            EXPECT_LE(t.sd, 1.2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Truth, Doublet,
                         ::testing::Values(DoubletCase{1.0, 10000, 10000}, DoubletCase{0.8, 10000, 10000},
                                           DoubletCase{0.6, 10000, 10000}, DoubletCase{1.0, 20000, 2000},
                                           DoubletCase{0.8, 20000, 2000}, DoubletCase{0.6, 20000, 2000}));

}  // namespace

namespace {

// Refused inputs, a fit that cannot converge, and a spectrum without peaks.
TEST(Inputs, RefusedFailedAndEmpty) {
    const auto m = synth::expected(300, 0, 30, 0, {{150.2, 5000, 4.0, 0, 0}});
    std::mt19937_64 rng(5);
    auto counts = synth::poisson(m, rng);
    pf::Spectrum s{counts.data(), nullptr, 300, 0};
    pf::Options o;
    // A width model without a positive value somewhere over the channels.
    o.fwhm = [](double c) { return c < 200 ? 4.0 : -1.0; };
    EXPECT_EQ(pf::fitspectrum(s, o).error, "the width model gives no positive FWHM at channel 200");
    o.fwhm = [](double) { return std::nan(""); };
    EXPECT_EQ(pf::fitspectrum(s, o).error, "the width model gives no positive FWHM at channel 0");
    // A count that is no number.
    o.fwhm = [](double) { return 4.0; };
    auto bad = counts;
    bad[17] = std::nan("");
    pf::Spectrum sb{bad.data(), nullptr, 300, 0};
    EXPECT_EQ(pf::fitspectrum(sb, o).error, "channel 17 holds a value that is not a number");
    // One iteration allowed: the region is reported, its status says so.
    pf::RegionSetup su{130, 170, {149.0}, true, false, false, 0, 0, false};
    pf::Options one = o;
    one.maxiterations = 1;
    const pf::Region g = pf::fitregion(s, su, one);
    EXPECT_EQ(g.status, pf::Status::notconverged);
    ASSERT_EQ(g.peaks.size(), 1u);
    EXPECT_EQ(g.peaks[0].status, pf::Status::notconverged);
    EXPECT_EQ(pf::fitregion(s, su, o).status, pf::Status::ok);
    // Fewer channels than parameters.
    pf::RegionSetup tiny{148, 151, {149.0, 150.0}, true, false, false, 0, 0, false};
    EXPECT_EQ(pf::fitregion(s, tiny, o).status, pf::Status::toofew);
    // No peaks: empty, no error; with or without a width model.
    const std::vector<double> flat(300, 40.0);
    pf::Spectrum sf{flat.data(), nullptr, 300, 0};
    for (const auto& opt : {o, pf::Options{}}) {
        const pf::Result r = pf::fitspectrum(sf, opt);
        EXPECT_TRUE(r.error.empty());
        EXPECT_TRUE(r.peaks.empty());
    }
}

// Net counts with their variances (a Gaussian likelihood): counts may be
// negative; the pulls of a peak on a subtracted continuum are unit.
TEST(Variances, NetSpectrumPulls) {
    const long n = 100, first = 0;
    const double centre = 50.3, fw = 4.0;
    const auto gross = synth::expected(n, first, 200, 0, {{centre, 2000, fw, 0, 0}});
    const auto bg = synth::expected(n, first, 200, 0, {});
    std::mt19937_64 rng(2024);
    std::vector<double> pulls;
    pf::Options o;
    o.fwhm = [fw](double) { return fw; };
    pf::RegionSetup su{38, 62, {centre}, false, false, false, 0, 0, false};
    for (int i = 0; i < copies; ++i) {
        const auto g = synth::poisson(gross, rng), b = synth::poisson(bg, rng);
        std::vector<double> net(static_cast<std::size_t>(n)), var(static_cast<std::size_t>(n));
        for (std::size_t k = 0; k < net.size(); ++k) {
            net[k] = g[k] - b[k];
            var[k] = std::max(1.0, g[k] + b[k]);
        }
        pf::Spectrum s{net.data(), var.data(), n, first};
        const pf::Region r = pf::fitregion(s, su, o);
        ASSERT_EQ(r.status, pf::Status::ok);
        pulls.push_back((r.peaks[0].area - 2000) / r.peaks[0].area_err);
    }
    const auto st = synth::stats(pulls);
    std::printf("net spectrum: area pull %.3f sd %.3f\n", st.mean, st.sd);
    EXPECT_LE(std::fabs(st.mean), 0.3);
    EXPECT_GE(st.sd, 0.85);
    EXPECT_LE(st.sd, 1.15);
}

}  // namespace
