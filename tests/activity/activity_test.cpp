// The activity chain on synthetic data: times, certificates, the bundled
// nuclear data, decay during a measurement, the efficiency fit and the
// spread of activities over Poisson copies against their quoted uncertainty.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "chain.h"
#include "isotime.h"
#include "detlimits.h"
#include "peakfit.h"

using namespace act;

namespace {

// Each text is checked twice over: the instant it gives and whether it carried its own offset.
// 1036170000 is 2002-11-01 17:00 UTC, so the rows with 12:00-05:00, 18:00+01 and 17:00 without an
// offset all have to meet at one number.
TEST(IsoTime, ReadsOffsetsAndLocalTimes) {
    struct c {
        const char* text;
        // Minutes east of UTC, used just when the text has no offset of its own: 18:00 with 60
        // becomes 17:00 UTC.
        int default_offset;
        double utc;
        bool offset;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, true},
        {"2002-11-01T12:00:00-05:00", 0, 1036170000, true},
        {"2002-11-01T17:00:00+00:00", 0, 1036170000, true},
        {"2002-11-01T18:00:00+0100", 0, 1036170000, true},
        {"2002-11-01T17:00:00", 0, 1036170000, false},     // no offset: the default, UTC
        {"2002-11-01T18:00:00", 60, 1036170000, false},    // no offset: local at +01:00
        {"2002-11-01 18:00:00+01", 0, 1036170000, true},
        {"2000-02-29T00:00:00.5Z", 0, 951782400.5, true},
        {"2002-11-01", 0, 1036108800, false},
    };
    for (const auto& k : cases) {
        auto t = parse_isotime(k.text, k.default_offset);
        // The result is dereferenced below, so a failed parse has to end the test here.
        ASSERT_TRUE(t) << k.text;
        EXPECT_DOUBLE_EQ(t->utc, k.utc) << k.text;
        EXPECT_EQ(t->had_offset, k.offset) << k.text;
    }
    // Among these are a 13th month, 29 February in a common year, hour 24, a one-digit offset,
    // trailing text and an hour without minutes. Each must be refused rather than rounded or read
    // in part.
    for (const char* bad : {"", "2002-13-01T00:00:00", "2001-02-29", "2002-11-01T24:00", "2002-11-01T12:00:00+5",
                            "11/01/2002 12:00:00", "2002-11-01T12:00:00 junk", "2002-11-01T12"})
        EXPECT_FALSE(parse_isotime(bad)) << bad;
    EXPECT_EQ(format_utc(1036170000), "2002-11-01T17:00:00Z");
    EXPECT_EQ(*parse_offset("+01:00"), 60);
    // The sign covers hours and minutes together: -(5 · 60 + 30) = -330, not -300 + 30.
    EXPECT_EQ(*parse_offset("-0530"), -330);
    EXPECT_FALSE(parse_offset("1"));
}

// A small table: half-lives in seconds, lines in percent.
const char* nuclides_tsv =
    "nuclide\thalf_life\thalf_life_s\thalf_life_unc_s\n"
    "Xa-1\t\t1e12\t0\n"
    "Xb-2\t\t1e12\t0\n"
    "Xs-3\t\t1e12\t0\n"
    "Xf-4\t\t3600\t3.6\n"
    "Xc-5\t\t1e12\t0\n";
// A nuclide listed here gets its summing flag set; of the five, that is Xc-5 alone.
const char* summing_tsv = "nuclide\tcascade\nXc-5\ta cascade\n";
// Xa-1 and Xb-2 serve as calibration nuclides with four lines each, interleaved from 100 to 1800
// keV, so the Xs-3 lines at 250, 700 and 1100 keV fall inside the fitted range and need no
// extrapolation.
const char* lines_tsv =
    "nuclide\tenergy_keV\tenergy_unc_keV\tintensity_pct\tintensity_unc_pct\thalf_life\tcalibration\tnote\n"
    "Xa-1\t100\t0\t50\t0\t\t\t\n"
    "Xa-1\t300\t0\t50\t0\t\t\t\n"
    "Xa-1\t900\t0\t50\t0\t\t\t\n"
    "Xa-1\t1500\t0\t40\t0\t\t\t\n"
    "Xb-2\t200\t0\t50\t0\t\t\t\n"
    "Xb-2\t600\t0\t50\t0\t\t\t\n"
    "Xb-2\t1200\t0\t60\t0\t\t\t\n"
    "Xb-2\t1800\t0\t60\t0\t\t\t\n"
    "Xs-3\t250\t0\t40\t0\t\t\t\n"
    "Xs-3\t700\t0\t60\t0\t\t\t\n"
    "Xs-3\t1100\t0\t30\t0\t\t\t\n"
    "Xf-4\t500\t0\t80\t1\t\t\t\n"
    "Xc-5\t400\t0\t100\t0\t\t\t\n"
    "Xc-5\t30\t0\t100\t0\t\t\tx-ray after capture\n";

nucdata synthetic() {
    nucdata d;
    std::string err;
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns nucdata.
    EXPECT_TRUE(parsenucdata(nuclides_tsv, summing_tsv, lines_tsv, d, err)) << err;
    return d;
}

TEST(NuclearData, BundledTablesGiveHalfLivesSummingAndLines) {
    nucdata d;
    std::string err;
    ASSERT_TRUE(loadnucdata(std::string(SUITE_SOURCE_DIR) + "/data/lines", d, err)) << err;
    const nuclide* cr = d.find("Cr-51");
    ASSERT_TRUE(cr);
    // The tolerance of 100 s is about 0.004 % of the 2393366 s expected, tight enough to catch a
    // wrong unit or a rounded half-life.
    EXPECT_NEAR(cr->half_life, 27.701 * 86400, 100);
    EXPECT_GT(cr->half_life_unc, 0);
    EXPECT_FALSE(cr->summing);
    const nuclide* cs = d.find("Cs-137");
    ASSERT_TRUE(cs);
    ASSERT_EQ(usable_lines(*cs).size(), 1u);  // its X-rays are not used
    EXPECT_NEAR(usable_lines(*cs)[0].energy, 661.66, 0.01);
    // Intensities are fractions once loaded, though the tables give percent: 85 % reads as 0.85.
    EXPECT_NEAR(usable_lines(*cs)[0].intensity, 0.85, 0.01);
    EXPECT_GT(usable_lines(*cs)[0].intensity_unc, 0);
    ASSERT_EQ(usable_lines(*cr).size(), 1u);
    EXPECT_NEAR(usable_lines(*cr)[0].energy, 320.08, 0.01);
    EXPECT_NEAR(usable_lines(*cr)[0].intensity, 0.0991, 0.001);
    // Emitters of coincident gammas have to carry the flag, and the nuclides in the next loop must
    // not, so a flag stuck at either value fails one of the two loops.
    for (const char* s : {"Co-60", "Y-88", "Cs-134", "Na-22", "Eu-152", "Ba-133"}) {
        ASSERT_TRUE(d.find(s)) << s;
        EXPECT_TRUE(d.find(s)->summing) << s;
    }
    for (const char* s : {"Cs-137", "Am-241", "Mn-54", "Zn-65", "Sn-113"}) {
        ASSERT_TRUE(d.find(s)) << s;
        EXPECT_FALSE(d.find(s)->summing) << s;
    }
}

TEST(NuclearData, XraysAndWeakLinesAreNotUsed) {
    auto d = synthetic();
    auto l = usable_lines(*d.find("Xc-5"));
    ASSERT_EQ(l.size(), 1u);
    // Exact comparison works because 400 is parsed from an integer that a double holds exactly.
    // The 30 keV line has the same 100 % intensity, so its weakness cannot be what drops it; its
    // note marks it as an X-ray.
    EXPECT_EQ(l[0].energy, 400);
    EXPECT_TRUE(d.find("Xc-5")->summing);
    EXPECT_FALSE(d.find("Xa-1")->summing);
}

// The good text mixes a comment, a header, a blank line and both kinds of time. The bad ones are
// compared by the whole message, so the wording and the line number are part of what callers can
// rely on.
TEST(Certificate, ReadsLinesAndRefusesWhatItCannotUse) {
    auto d = synthetic();
    std::vector<certified> c;
    std::string err;
    ASSERT_TRUE(parsecertificate("# a source\nnuclide\tactivity_Bq\tuncertainty_pct\treference_time\n"
                                 "Xa-1\t1000\t1.5\t2002-11-01T12:00:00-05:00\n\nXb-2\t2e3\t2\t2002-11-01T17:00:00\n",
                                 d, 0, c, err))
        << err;
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].nuclide, "Xa-1");
    EXPECT_DOUBLE_EQ(c[0].rel_unc, 0.015);
    // 12:00 at -05:00 and 17:00 read with the default offset 0 are the same instant; just the
    // had_offset flags tell them apart.
    EXPECT_DOUBLE_EQ(c[0].reference, c[1].reference);
    EXPECT_TRUE(c[0].had_offset);
    EXPECT_FALSE(c[1].had_offset);
    struct bad {
        const char* text;
        const char* says;
    } cases[] = {
        {"Zz-9\t1000\t1\t2002-11-01T12:00:00Z\n", "line 1: nuclide Zz-9 is not in the bundled nuclide table"},
        {"Xa-1\t1000\t1\t11/01/2002\n", "line 1: reference time \"11/01/2002\" is not an ISO 8601 time"},
        {"Xa-1\t-5\t1\t2002-11-01T12:00:00Z\n", "line 1: activity \"-5\" is not a positive number of Bq"},
        {"Xa-1\tnan\t1\t2002-11-01T12:00:00Z\n", "line 1: activity \"nan\" is not a positive number of Bq"},
        {"Xa-1\t1e309\t1\t2002-11-01T12:00:00Z\n", "line 1: activity \"1e309\" is not a positive number of Bq"},
        // An uncertainty beyond the value itself says nothing (1e308 % made its weight nothing).
        {"Xa-1\t1000\t1e308\t2002-11-01T12:00:00Z\n", "line 1: uncertainty \"1e308\" is not a percentage from 0 to 100"},
        {"Xa-1\t1000\t-1\t2002-11-01T12:00:00Z\n", "line 1: uncertainty \"-1\" is not a percentage from 0 to 100"},
        {"Xa-1\t1000\t1\t2002-11-01T12:00:00Z\r\nXa-1\t1000\t1\t2002-11-01T12:00:00Z\r\n",
         "line 2: nuclide Xa-1 is certified twice"},
        {"Xa-1\t1000\t1\n", "line 1: not \"nuclide activity_Bq uncertainty_pct reference_time\" (3 fields)"},
        {"Xa-1\t1\t1\t2002-11-01\nXa-1\t1\t1\t2002-11-01\n", "line 2: nuclide Xa-1 is certified twice"},
        {"# nothing\n", "no nuclide certified"},
        // The columns go by position: a header naming others (kBq, another order) is not taken as Bq.
        {"nuclide\tactivity_kBq\tuncertainty_pct\treference_time\nXa-1\t1\t1\t2002-11-01\n",
         "line 1: the header is not \"nuclide activity_Bq uncertainty_pct reference_time\""},
        {"nuclide\treference_time\tactivity_Bq\tuncertainty_pct\nXa-1\t2002-11-01\t1\t1\n",
         "line 1: the header is not \"nuclide activity_Bq uncertainty_pct reference_time\""},
    };
    for (const auto& k : cases) {
        EXPECT_FALSE(parsecertificate(k.text, d, 0, c, err)) << k.text;
        EXPECT_EQ(err, k.says);
    }
}

// ln ε(E) of the synthetic detector.
double true_eff(double e) {
    // The curve is a quadratic in ln(E/500), the same form as a fit of degree 2, so the fit can
    // recover it exactly. At 500 keV x is 0 and the efficiency is e^-3, about 0.050; at 250 keV it
    // is about 0.083. The energy has to be positive.
    const double x = std::log(e / 500);
    return std::exp(-3.0 - 0.8 * x - 0.08 * x * x);
}

TEST(Decay, ShortLivedNuclideOverSeveralHalfLivesGivesTheStartActivity) {
    auto d = synthetic();
    const nuclide& f = *d.find("Xf-4");  // 1 h
    const double a0 = 5e4;
    const double eps = true_eff(500);
    // Live time, real time and start, in seconds. Decay runs over the real 18000 s, while counts
    // are collected for the live 16200 s, hence the factor 0.9 in the expected counts.
    measurement m{16200, 18000, 1e9};  // 5 half-lives, 10 % dead time
    const double lam = decay_constant(f.half_life);
    // Expected counts: A0·ε·I·(t_live/t_real)·(1 − e^(−λt_r))/λ.
    const double expect = a0 * eps * 0.8 * (m.live / m.real) * -std::expm1(-lam * m.real) / lam;
    // About 9 million counts are expected, so the Poisson scatter is near 0.03 % and the 1 %
    // tolerance below tests the decay correction, not the draw. The fixed seed keeps runs
    // repeatable.
    std::mt19937_64 rng(7);
    const double n = static_cast<double>(std::poisson_distribution<long>(expect)(rng));
    efficiency eff;
    eff.degree = 2;
    eff.e0 = 500;
    // The coefficients of true_eff with zero covariance: the efficiency is exact here and adds no
    // uncertainty of its own.
    eff.c = {-3.0, -0.8, -0.08};
    eff.cov.assign(3, std::vector<double>(3, 0));
    eff.emin = 100;
    eff.emax = 2000;
    lineactivity l;
    l.energy = 500;
    l.intensity = 0.8;
    l.intensity_unc = 0.01;
    l.area = n;
    l.area_unc = std::sqrt(n);
    nuclideactivity r;
    std::string err;
    ASSERT_TRUE(combine(f, {l}, eff, m, m.start, r, err)) << err;
    EXPECT_NEAR(r.activity / a0, 1, 0.01);
    // Without the correction during the measurement it would be far off.
    EXPECT_GT(during_factor(lam, m.real), 3);
    // Two half-lives after the start: a quarter.
    ASSERT_TRUE(combine(f, {l}, eff, m, m.start + 7200, r, err));
    // The reference time is now 7200 s after the start, so the same counts must give 12500 Bq
    // instead of 50000.
    EXPECT_NEAR(r.activity / (a0 / 4), 1, 0.01);
    // The half-life's uncertainty (0.1 %) enters through the decay factors.
    EXPECT_GT(r.u_halflife, 0);
    // A larger λ raises the correction during the measurement but lowers the activity two
    // half-lives on. Worked by hand to first order, the two partly cancel and 0.1 % on the
    // half-life leaves about 0.05 % on the activity.
    EXPECT_LT(r.u_halflife / r.activity, 0.01);
    // Long-lived limit: no correction.
    EXPECT_DOUBLE_EQ(during_factor(0, 1000), 1);
    // Here λt is 1e-12. Subtracting the exponential from 1 directly would keep only about four
    // digits, so this holds only if the factor is computed without that cancellation.
    EXPECT_NEAR(during_factor(1e-15, 1000), 1, 1e-12);
}

TEST(EfficiencyFit, RecoversTheCurveAndNamesTooFewPoints) {
    std::vector<effpoint> pts;
    for (double e : {80.0, 150.0, 300.0, 600.0, 1000.0, 1600.0}) {
        effpoint p;
        // Three points to each name. The activity uncertainty is common to points of one nuclide,
        // while the counting uncertainty belongs to the single point.
        p.nuclide = e < 500 ? "A" : "B";
        p.energy = e;
        p.efficiency = true_eff(e);
        p.u_count = 0.01;
        p.u_activity = 0.02;
        pts.push_back(p);
    }
    efficiency f;
    std::string err;
    ASSERT_TRUE(fit_efficiency(pts, 2, f, err)) << err;
    for (double e : {100.0, 500.0, 1500.0}) EXPECT_NEAR(f.value(e) / true_eff(e), 1, 1e-9);
    EXPECT_NEAR(f.chi2, 0, 1e-12);
    // Six points less the three coefficients of a quadratic.
    EXPECT_EQ(f.dof, 3);
    // The range comes from the points themselves, not from limits set by the caller.
    EXPECT_EQ(f.emin, 80);
    EXPECT_EQ(f.emax, 1600);
    // The curve's uncertainty carries the common certificate parts: at least
    // the 2 % of each nuclide, averaged over two nuclides.
    EXPECT_GT(f.rel_unc(500), 0.02 / std::sqrt(2.0) * 0.9);
    EXPECT_NEAR(f.rel_cov(300, 300), f.rel_unc(300) * f.rel_unc(300), 1e-15);
    // Points not used do not count.
    for (auto& p : pts) p.used = p.energy < 400;
    // Only 80, 150 and 300 keV are left, and a cubic has four coefficients. The fit must refuse
    // and say why instead of returning a curve the points do not determine.
    EXPECT_FALSE(fit_efficiency(pts, 3, f, err));
    EXPECT_EQ(err, "3 usable efficiency points at 3 energies: a curve of degree 3 needs at least 4");
}

// A synthetic spectrum: 0.5 keV per channel, Gaussian peaks of 2 keV FWHM
// on a flat continuum, Poisson counts.
struct synthspec {
    static constexpr double kev_per_ch = 0.5, fwhm_kev = 2.0;
    std::vector<double> mean;
    // 4400 channels reach 2200 keV, past the highest line at 1800 keV. The method add does not
    // check bounds, so a peak has to lie at least 8 sigma, about 14 channels or 7 keV, from either
    // end.
    explicit synthspec(double continuum) : mean(4400, continuum) {}
    void add(double e, double counts) {
        // Centre and sigma in channels: 2 keV FWHM is 4 channels, which gives a sigma of about
        // 1.70.
        const double c = e / kev_per_ch, s = fwhm_kev / kev_per_ch / 2.354820045030949;
        for (long k = std::lround(c - 8 * s); k <= std::lround(c + 8 * s); ++k) {
            const double x = static_cast<double>(k);
            // The Gaussian is integrated from k - 0.5 to k + 0.5, not sampled at the middle, so
            // the channels sum to counts even for a narrow peak. A peak centred on a channel puts
            // about 23 % of its counts there. Adding with += lets peaks pile up on the continuum.
            mean[k] += counts * 0.5 *
                       (std::erfc(-(x + 0.5 - c) / (s * std::numbers::sqrt2)) -
                        std::erfc(-(x - 0.5 - c) / (s * std::numbers::sqrt2)));
        }
    }
    // Draws each channel independently and leaves the means alone, so one object yields as many
    // independent copies as needed.
    std::vector<double> draw(std::mt19937_64& rng) const {
        std::vector<double> out(mean.size());
        for (std::size_t k = 0; k < mean.size(); ++k)
            out[k] = static_cast<double>(std::poisson_distribution<long>(mean[k])(rng));
        return out;
    }
    // The net areas at the energies by the window rule (divided by the
    // window's share of the peak).
    static std::vector<peak> areas(const std::vector<double>& counts, const std::vector<double>& energies) {
        std::vector<peak> out;
        for (double e : energies) {
            auto w = window_decision(counts, 0, e / kev_per_ch, fwhm_kev / kev_per_ch, 0);
            EXPECT_TRUE(w);
            // Net area and uncertainty are divided by the same share, so the relative uncertainty
            // stays as the window gave it.
            out.push_back({e, 0.05, w->net / w->coverage, w->u_net / w->coverage});
        }
        return out;
    }
};

// The areas by the peak fit instead: one region of ±3 FWHM about each line,
// Poisson maximum likelihood, a Gaussian on a linear continuum.
std::vector<peak> fitareas(const std::vector<double>& counts, const std::vector<double>& energies) {
    std::vector<peak> out;
    const double fwhm = synthspec::fwhm_kev / synthspec::kev_per_ch;
    pf::Options o;
    o.fwhm = [fwhm](double) { return fwhm; };
    // No tail and no step, because the synthetic peaks are pure Gaussians; extra shape terms would
    // widen the area's uncertainty for nothing.
    o.tailmode = pf::TailMode::none;
    o.step = false;
    pf::Spectrum sp{counts.data(), nullptr, static_cast<long>(counts.size()), 0};
    for (double e : energies) {
        const double c = e / synthspec::kev_per_ch;
        pf::RegionSetup su;
        // The region spans ±12 channels, or ±6 keV. Lines measured together are at least 100 keV
        // apart, so one centroid per region is enough.
        su.lo = std::lround(c - 3 * fwhm);
        su.hi = std::lround(c + 3 * fwhm);
        su.centroids = {c};
        su.freescale = false;
        const auto r = pf::fitregion(sp, su, o);
        EXPECT_EQ(r.status, pf::Status::ok) << e;
        EXPECT_EQ(r.peaks.size(), 1u) << e;
        // at(0) throws if the fit returned no peak, since the EXPECT above records the failure but
        // goes on.
        out.push_back({e, 0.05, r.peaks.at(0).area, r.peaks.at(0).area_err});
    }
    return out;
}

enum class areas { window, fit };

class ActivityErrors : public ::testing::TestWithParam<areas> {};

// Each copy repeats the whole chain: certificate, calibration spectrum, efficiency fit, sample
// spectrum, activity. The deviation from the truth divided by the quoted uncertainty is a pull; if
// the uncertainties are right, pulls have mean 0 and width 1. A width above 1 means they are
// quoted too small.
TEST_P(ActivityErrors, SpreadOverPoissonCopiesMatchesTheQuotedUncertainty) {
    auto measure = [](const std::vector<double>& counts, const std::vector<double>& energies) {
        return GetParam() == areas::window ? synthspec::areas(counts, energies) : fitareas(counts, energies);
    };
    auto d = synthetic();
    const double live = 2000, a_cal = 800, a_sample = 300, u_cert = 0.02;
    // Live equals real time and the half-lives are 1e12 s, so λt is about 1e-9 and decay plays no
    // part in the spread.
    measurement m{live, live, 0};
    synthspec cal(40), sample(40);
    std::vector<double> cal_e, sample_e;
    for (const char* n : {"Xa-1", "Xb-2"})
        for (const auto& l : usable_lines(*d.find(n))) {
            // Expected counts are activity · live time · intensity · efficiency: the 1500 keV line
            // gets 800 · 2000 · 0.4 · 0.0188, about 12000.
            cal.add(l.energy, a_cal * live * l.intensity * true_eff(l.energy));
            cal_e.push_back(l.energy);
        }
    for (const auto& l : usable_lines(*d.find("Xs-3"))) {
        sample.add(l.energy, a_sample * live * l.intensity * true_eff(l.energy));
        sample_e.push_back(l.energy);
    }
    // One generator feeds certificates and both spectra, so the copies are independent; adding or
    // reordering a draw changes every later one.
    std::mt19937_64 rng(20270104);
    std::normal_distribution<double> gauss(0, 1);
    std::vector<double> pulls, effpulls;
    const int copies = 200;
    for (int i = 0; i < copies; ++i) {
        // The certificate's value scatters about the truth by its uncertainty.
        std::vector<certified> cert = {{"Xa-1", a_cal * (1 + u_cert * gauss(rng)), u_cert, 0, true},
                                       {"Xb-2", a_cal * (1 + u_cert * gauss(rng)), u_cert, 0, true}};
        auto pts = efficiency_points(measure(cal.draw(rng), cal_e), cert, d, m, {});
        // Four usable lines from each of two nuclides; a smaller number would mean a peak was not
        // matched to its line.
        ASSERT_EQ(pts.size(), 8u);
        efficiency eff;
        std::string err;
        ASSERT_TRUE(fit_efficiency(pts, 2, eff, err)) << err;
        effpulls.push_back((eff.value(700) / true_eff(700) - 1) / eff.rel_unc(700));
        std::vector<lineactivity> lines;
        const auto use = usable_lines(*d.find("Xs-3"));
        const auto found = measure(sample.draw(rng), sample_e);
        // found follows the order of sample_e, which was filled from the same usable_lines call,
        // so index k means the same line in both.
        for (std::size_t k = 0; k < use.size(); ++k) {
            lineactivity l;
            l.energy = use[k].energy;
            l.intensity = use[k].intensity;
            l.area = found[k].area;
            l.area_unc = found[k].area_unc;
            lines.push_back(l);
        }
        nuclideactivity r;
        ASSERT_TRUE(combine(*d.find("Xs-3"), lines, eff, m, 0, r, err)) << err;
        pulls.push_back((r.activity - a_sample) / r.uncertainty);
    }
    auto stats = [](const std::vector<double>& v, double& mean, double& sd) {
        mean = 0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        sd = 0;
        for (double x : v) sd += (x - mean) * (x - mean);
        // Divides by n - 1 because the mean comes from the same values; at least two are needed.
        sd = std::sqrt(sd / static_cast<double>(v.size() - 1));
    };
    double mean = 0, sd = 0, emean = 0, esd = 0;
    stats(pulls, mean, sd);
    stats(effpulls, emean, esd);
    std::printf("areas by the %s: activity pulls: mean %.3f width %.3f; efficiency at 700 keV: mean %.3f width %.3f (%d copies)\n",
                GetParam() == areas::window ? "window" : "fit", mean, sd, emean, esd, copies);
    // With 200 copies the width itself scatters by about 1/√400 = 0.05 and the mean by 1/√200 =
    // 0.07, so these limits sit near three standard deviations. Fewer copies would need wider
    // limits.
    EXPECT_GT(sd, 0.85);
    EXPECT_LT(sd, 1.15);
    EXPECT_LT(std::abs(mean), 0.2);
    EXPECT_GT(esd, 0.85);
    EXPECT_LT(esd, 1.15);
}

// Runs the test once for each way of taking areas. gtest accepts only letters, digits and
// underscores in the name suffix.
INSTANTIATE_TEST_SUITE_P(Areas, ActivityErrors, ::testing::Values(areas::window, areas::fit),
                         [](const auto& i) { return i.param == areas::window ? "window" : "fit"; });

TEST(Combination, WeightedMeanComponentsAndTheOutlierNamed) {
    auto d = synthetic();
    efficiency eff;
    eff.degree = 1;
    eff.e0 = 500;
    eff.c = {-3.0, -0.8};
    eff.cov = {{1e-4, 0}, {0, 0}};  // 1 % on every energy, fully correlated
    eff.emin = 100;
    eff.emax = 2000;
    measurement m{1000, 1000, 0};
    // Builds the area a 100 Bq source would give in 1000 s at this energy, times scale. Since the
    // efficiency is taken from eff itself, each line with scale 1 gives back 100 Bq, and 1.2 gives
    // 120.
    auto line = [&](double e, double scale) {
        lineactivity l;
        l.energy = e;
        l.intensity = 0.5;
        l.area = scale * 100 * 1000 * 0.5 * eff.value(e);
        l.area_unc = std::sqrt(l.area);
        return l;
    };
    nuclideactivity r;
    std::string err;
    ASSERT_TRUE(combine(*d.find("Xs-3"), {line(250, 1), line(700, 1), line(1100, 1)}, eff, m, 0, r, err)) << err;
    EXPECT_NEAR(r.activity, 100, 1e-6);
    EXPECT_NEAR(r.chi2, 0, 1e-9);
    // The efficiency's part does not average down over lines: fully correlated.
    EXPECT_NEAR(r.u_efficiency, 1.0, 1e-6);
    // The bound is that of three lines all as weak as the one at 1100 keV, about 1.6 Bq. The two
    // stronger lines must bring the weighted mean below it, to about 1.15 Bq.
    EXPECT_LT(r.u_count, 100 / std::sqrt(3 * 100 * 1000 * 0.5 * eff.value(1100)));
    EXPECT_NEAR(r.uncertainty, std::hypot(r.u_count, r.u_efficiency), 1e-12);
    // One line 20 % high: named, and χ² tells.
    ASSERT_TRUE(combine(*d.find("Xs-3"), {line(250, 1), line(700, 1.2), line(1100, 1)}, eff, m, 0, r, err));
    // Weighted by counts alone, the mean moves to about 104.4 Bq and χ² is near 50 for 2 degrees
    // of freedom.
    EXPECT_GT(r.chi2, 20);
    EXPECT_EQ(r.dof, 2);
    // The high line drags the mean away from its neighbours too, yet they must not be named for
    // it.
    EXPECT_FALSE(r.lines[0].outlier);
    EXPECT_TRUE(r.lines[1].outlier);
    EXPECT_FALSE(r.lines[2].outlier);
    // No lines is an error with a message, not an activity of zero.
    EXPECT_FALSE(combine(*d.find("Xs-3"), {}, eff, m, 0, r, err));
    EXPECT_EQ(err, "Xs-3: no line to compute an activity from");
}

TEST(Background, PeaksAtTheSameEnergyAreSubtractedScaledByLiveTime) {
    std::vector<peak> s = {{100, 0.1, 1000, 40}, {500, 0.1, 300, 20}};
    std::vector<peak> b = {{100.3, 0.1, 100, 10}, {800, 0.1, 50, 5}};
    auto n = subtract_background(s, 2000, b, 1000, 1.0);
    // 100 keV pairs with 100.3 keV, and the background ran half as long, so its 100 counts are
    // doubled: 1000 - 200 = 800.
    EXPECT_DOUBLE_EQ(n[0].area, 800);
    // The background's uncertainty is scaled by 2 as well, then added in quadrature.
    EXPECT_DOUBLE_EQ(n[0].area_unc, std::hypot(40.0, 20.0));
    // With no background peak near 500 keV the area stays as it was, and the background's own peak
    // at 800 keV has nothing to act on.
    EXPECT_DOUBLE_EQ(n[1].area, 300);
}

}  // namespace
