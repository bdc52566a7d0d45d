// zelk efficiency and zelk activity end to end: a synthetic calibration
// source and sample written as SPE files, imported, energy-calibrated by
// zelk fit, the efficiency stored and shown, the activities and limits of
// the sample; the refusals; and the MARIT reference spectra against their
// certificate (skipped without ../shared).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "chain.h"
#include "e2e.h"

namespace {

const act::nucdata& data() {
    static act::nucdata d;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        EXPECT_TRUE(act::loadnucdata(std::string(SUITE_SOURCE_DIR) + "/data/lines", d, err)) << err;
        loaded = true;
    }
    return d;
}

// The synthetic detector: 0.5 keV per channel from 0, FWHM² = 4 + 0.004·E
// keV², ln ε = −3.2 − 0.75·x − 0.15·x², x = ln(E/250 keV).
double eff_true(double e) {
    const double x = std::log(e / 250);
    return std::exp(-3.2 - 0.75 * x - 0.15 * x * x);
}

struct source {
    std::string nuclide;
    double activity;  // Bq at the start
};

// An SPE text file of 4096 channels: a flat continuum with the sources'
// lines, Poisson counts (fixed seed), start time as the file states it.
std::string spe(const std::vector<source>& sources, double live, double real, const std::string& mdy,
                std::uint64_t seed) {
    std::vector<double> mean(4096, 30.0);
    for (const auto& s : sources) {
        const auto& n = *data().find(s.nuclide);
        const double lam = act::decay_constant(n.half_life);
        // Decays during the measurement, counted in the live fraction.
        const double decays = s.activity * (live / real) * -std::expm1(-lam * real) / lam;
        for (const auto& l : act::usable_lines(n)) {
            const double c = l.energy / 0.5, sig = std::sqrt(4 + 0.004 * l.energy) / 0.5 / 2.354820045030949;
            const double total = decays * l.intensity * eff_true(l.energy);
            for (long k = std::lround(c - 8 * sig); k <= std::lround(c + 8 * sig); ++k) {
                if (k < 0 || k >= 4096) continue;
                const double x = static_cast<double>(k);
                mean[k] += total * 0.5 *
                           (std::erfc(-(x + 0.5 - c) / (sig * std::numbers::sqrt2)) -
                            std::erfc(-(x - 0.5 - c) / (sig * std::numbers::sqrt2)));
            }
        }
    }
    std::mt19937_64 rng(seed);
    std::string o = "$SPEC_ID:\r\nsynthetic\r\n$DATE_MEA:\r\n" + mdy + "\r\n$MEAS_TIM:\r\n" +
                    std::to_string(static_cast<long>(live)) + " " + std::to_string(static_cast<long>(real)) +
                    "\r\n$DATA:\r\n0 4095\r\n";
    for (double m : mean) o += std::to_string(std::poisson_distribution<long>(m)(rng)) + "\r\n";
    o += "$ENER_FIT:\r\n0 0.5\r\n";
    return o;
}

// The lines of the nuclides, for zelk fit --lines.
std::string linesfile(const std::vector<std::string>& nuclides) {
    std::string o;
    for (const auto& n : nuclides)
        for (const auto& l : act::usable_lines(*data().find(n)))
            if (l.intensity > 0.05 && l.energy < 2000) o += std::to_string(l.energy) + " " + n + "\n";
    return o;
}

// A number after "key": in a JSON text (the first one).
double jsonnum(const std::string& json, const std::string& key, std::size_t from = 0) {
    auto p = json.find("\"" + key + "\": ", from);
    if (p == std::string::npos) return NAN;
    return std::stod(json.substr(p + key.size() + 4));
}

const std::vector<std::string> calnuclides = {"Am-241", "Cd-109", "Co-57", "Ce-139", "Hg-203",
                                              "Sn-113", "Cs-137", "Mn-54", "Zn-65"};

class Activity : public E2E {
protected:
    // cal: the calibration source measured from 2027-01-10T12:00:00 (UTC+1, no
    // offset in the file), certified 10 days before; sample: Cr-51 and Co-60.
    void SetUp() override {
        E2E::SetUp();
        std::vector<source> cal;
        std::string cert = "nuclide\tactivity_Bq\tuncertainty_pct\treference_time\n";
        for (const auto& n : calnuclides) {
            const double a_ref = 4000;
            const double lam = act::decay_constant(data().find(n)->half_life);
            cal.push_back({n, a_ref * std::exp(-lam * 10 * 86400)});
            cert += n + "\t4000\t1.5\t2026-12-31T12:00:00+01:00\n";
        }
        write_file("cal.spe", spe(cal, 20000, 21000, "01/10/2027 12:00:00", 1));
        write_file("cert.tsv", cert);
        // Cr-51: 6000 Bq at 2027-01-01T00:00:00Z, measured 20 days later.
        const double lcr = act::decay_constant(data().find("Cr-51")->half_life);
        write_file("sample.spe", spe({{"Cr-51", 6000 * std::exp(-lcr * 20 * 86400)}, {"Co-60", 500}}, 50000,
                                     52000, "01/21/2027 01:00:00", 2));
        write_file("cal.lines", linesfile(calnuclides));
        write_file("sample.lines", linesfile({"Cr-51", "Co-60"}));
        for (const char* f : {"cal", "sample"}) {
            auto r = run({"zelk", "import", (dir() / (std::string(f) + ".spe")).string()});
            ASSERT_EQ(r.status, 0) << r.err;
            r = run({"zelk", "fit", f, "--lines", (dir() / (std::string(f) + ".lines")).string()});
            ASSERT_EQ(r.status, 0) << r.err << r.out;
        }
    }
    run_result calibrate(const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(),
                                         "--timezone", "+01:00", "--save", "eff"};
        argv.insert(argv.end(), more.begin(), more.end());
        return run(argv);
    }
};

TEST_F(Activity, CalibrationToActivityOnSyntheticSpectra) {
    auto r = calibrate();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("efficiency eff of cal"), std::string::npos) << r.out;
    // Stored: shown, and as JSON with the curve that made the points.
    r = run({"zelk", "show", "--efficiency", "eff", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsonnum(r.out, "degree"), 4);
    EXPECT_NEAR(jsonnum(r.out, "energy_min_keV"), 59.54, 0.01);
    EXPECT_NEAR(jsonnum(r.out, "energy_max_keV"), 1115.5, 0.1);
    // The stored points lie on the true curve within their uncertainties.
    for (std::size_t at = r.out.find("\"energy_keV\": "); at != std::string::npos;
         at = r.out.find("\"energy_keV\": ", at + 1)) {
        const double e = jsonnum(r.out, "energy_keV", at), eps = jsonnum(r.out, "efficiency", at);
        const double u = std::hypot(jsonnum(r.out, "u_count", at), 0.015);
        EXPECT_LT(std::abs(eps / eff_true(e) - 1), 3 * u) << e;
    }
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Cr-51,Cs-137", "--timezone",
             "+01:00", "--at", "2027-01-01T00:00:00Z", "--mass", "0.1", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double a = jsonnum(r.out, "activity_Bq"), u = jsonnum(r.out, "uncertainty_Bq");
    std::printf("Cr-51: %.1f +- %.1f Bq (truth 6000)\n", a, u);
    EXPECT_LT(std::abs(a / 6000 - 1), 0.02);
    EXPECT_LT(std::abs(a - 6000), 3 * u);
    // The mass as given, not rounded to single precision (0.10000000149).
    EXPECT_EQ(jsonnum(r.out, "mass_kg"), 0.1);
    EXPECT_NEAR(jsonnum(r.out, "activity_Bq_per_kg"), 10 * a, 1e-12 * a);
    for (const char* k : {"u_count_Bq", "u_efficiency_Bq", "u_intensity_Bq", "u_halflife_Bq"})
        EXPECT_GT(jsonnum(r.out, k), 0) << k;
    // Cs-137 is not in the sample: not detected, with its limits.
    const auto cs = r.out.find("\"nuclide\": \"Cs-137\"");
    ASSERT_NE(cs, std::string::npos);
    EXPECT_NE(r.out.find("\"detected\": false", cs), std::string::npos);
    const double dt = jsonnum(r.out, "decision_threshold_Bq", cs), dl = jsonnum(r.out, "detection_limit_Bq", cs);
    EXPECT_GT(dt, 0);
    EXPECT_GT(dl, 2 * dt);  // y# = 2y* + k² grows further with u_rel(w)
    // At the measurement start by default; the same activity decayed.
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Cr-51", "--timezone", "+01:00",
             "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 30), "nuclide,detected,activity_Bq,u");
    const double lcr = act::decay_constant(data().find("Cr-51")->half_life);
    const double start = std::stod(r.out.substr(r.out.find("Cr-51,yes,") + 10));
    EXPECT_NEAR(start / (a * std::exp(-lcr * 20 * 86400)), 1, 1e-6);
    // Co-60 lies above the curve's range: refused, then extrapolated on request.
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Co-60"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zelk: activity: Co-60: its lines (1173.2, 1332.5 keV) lie outside efficiency eff's range 59.5 to "
              "1115.5 keV; --extrapolate uses the curve beyond it\n");
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Co-60", "--extrapolate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("summing, not corrected; efficiency extrapolated"), std::string::npos) << r.out;
}

TEST_F(Activity, IdentificationNamesTheNuclidesWhenNoListIsGiven) {
    ASSERT_EQ(calibrate().status, 0);
    const std::vector<std::string> base = {"zelk", "activity", "sample", "--efficiency", "eff", "--extrapolate",
                                           "--timezone", "+01:00"};
    auto with = [&](std::vector<std::string> more) {
        auto v = base;
        v.insert(v.end(), more.begin(), more.end());
        return run(v);
    };
    // identify's own list, in its order.
    auto id = run({"zelk", "identify", "sample", "--format", "json"});
    ASSERT_EQ(id.status, 0) << id.err;
    std::vector<std::string> named;
    for (auto at = id.out.find("{\"nuclide\": \""); at != std::string::npos; at = id.out.find("{\"nuclide\": \"", at + 1)) {
        const auto from = at + std::string("{\"nuclide\": \"").size();
        named.push_back(id.out.substr(from, id.out.find('"', from) - from));
    }
    ASSERT_NE(std::find(named.begin(), named.end(), "Cr-51"), named.end()) << id.out;
    ASSERT_NE(std::find(named.begin(), named.end(), "Co-60"), named.end()) << id.out;
    auto r = with({"--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"nuclides_from\": \"identification\""), std::string::npos) << r.out;
    std::string list;
    for (const auto& n : named) list += (list.empty() ? "\"" : ", \"") + n + "\"";
    EXPECT_NE(r.out.find("\"identified\": [" + list + "]"), std::string::npos) << r.out;
    for (const auto& n : named) EXPECT_NE(r.out.find("{\"nuclide\": \"" + n + "\""), std::string::npos) << n;
    // Cr-51's activity as with the list.
    auto l = with({"--nuclides", "Cr-51,Co-60", "--format", "json"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("\"nuclides_from\": \"list\", \"identified\": []"), std::string::npos) << l.out;
    const auto cr = r.out.find("{\"nuclide\": \"Cr-51\""), crl = l.out.find("{\"nuclide\": \"Cr-51\"");
    EXPECT_NEAR(jsonnum(r.out, "activity_Bq", cr) / jsonnum(l.out, "activity_Bq", crl), 1, 1e-9);
    // The table says where the nuclides came from.
    r = with({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nnuclides from identification: " + named[0]), std::string::npos) << r.out;
}

TEST_F(Activity, StoredPeakToTotalCorrectsEachLineBySummingFactor) {
    // Cs-137 of the calibration source as the "point source": the ratio is
    // small (its one line against all the source's counts), so the
    // correction of Co-60 is large and plain to see.
    auto r = calibrate({"--peak-to-total", "cal=Cs-137"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("peak-to-total ratio: ln(P/T)"), std::string::npos) << r.out;
    r = run({"zelk", "show", "--efficiency", "eff", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pt = r.out.find("\"peak_to_total\": {");
    ASSERT_NE(pt, std::string::npos) << r.out;
    EXPECT_NEAR(jsonnum(r.out, "energy_keV", r.out.find("\"points\"", pt)), 661.66, 0.01);
    EXPECT_EQ(jsonnum(r.out, "total_scale", pt), 1);  // no cascade nuclide in the source
    const double ratio = jsonnum(r.out, "ratio", pt);
    EXPECT_GT(ratio, 0);
    EXPECT_LT(ratio, 0.5);
    ASSERT_EQ(run({"zelk", "copy", "eff", "plain"}).status, 0);
    ASSERT_EQ(calibrate().status, 0);  // eff again, without the ratio
    auto corrected = run({"zelk", "activity", "sample", "--efficiency", "plain", "--nuclides", "Co-60,Cr-51",
                          "--extrapolate", "--format", "json"});
    auto flagged = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Co-60,Cr-51",
                        "--extrapolate", "--format", "json"});
    ASSERT_EQ(corrected.status, 0) << corrected.err;
    ASSERT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_NE(corrected.out.find("\"summing\": true, \"summing_correction\": \"corrected\""), std::string::npos);
    EXPECT_NE(flagged.out.find("\"summing\": true, \"summing_correction\": \"flagged\""), std::string::npos);
    EXPECT_NE(corrected.out.find("\"summing\": false, \"summing_correction\": \"none\""), std::string::npos);
    // Each line's activity is the uncorrected one over its factor (the two
    // efficiencies differ by nothing but the ratio kept with one).
    for (auto at = corrected.out.find("{\"energy_keV\": "), bt = flagged.out.find("{\"energy_keV\": ");
         at != std::string::npos && bt != std::string::npos;
         at = corrected.out.find("{\"energy_keV\": ", at + 1), bt = flagged.out.find("{\"energy_keV\": ", bt + 1)) {
        const double f = jsonnum(corrected.out, "summing_factor", at);
        const double e = jsonnum(corrected.out, "energy_keV", at);
        EXPECT_EQ(e, jsonnum(flagged.out, "energy_keV", bt));
        EXPECT_EQ(jsonnum(flagged.out, "summing_factor", bt), 1);
        if (e > 1000) EXPECT_LT(f, 0.95) << e;  // Co-60
        else EXPECT_EQ(f, 1) << e;              // Cr-51
        EXPECT_NEAR(jsonnum(corrected.out, "activity_Bq", at) * f / jsonnum(flagged.out, "activity_Bq", bt), 1, 1e-9)
            << e;
    }
    r = run({"zelk", "activity", "sample", "--efficiency", "plain", "--nuclides", "Co-60", "--extrapolate"});
    EXPECT_NE(r.out.find("; summing corrected; efficiency extrapolated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", summing factor 0."), std::string::npos) << r.out;
}

TEST_F(Activity, BadInputsSayWhatAndStoreNothing) {
    write_file("unknown.tsv", "Xx-99\t100\t1\t2027-01-01T00:00:00Z\n");
    write_file("badtime.tsv", "Cs-137\t100\t1\t01.01.2027\n");
    // Hg-203 (46.6 d) certified a thousand years before: decayed to nothing.
    write_file("ancient.tsv", "Hg-203\t4000\t1.5\t1027-01-01T00:00:00Z\n");
    make_spectrum("bare", 0, std::vector<std::int64_t>(100, 5));
    const std::string u = (dir() / "unknown.tsv").string(), b = (dir() / "badtime.tsv").string();
    struct c {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"zelk", "efficiency", "cal", "--certificate", u, "--save", "e1"},
         1,
         "zelk: efficiency: " + u + ": line 1: nuclide Xx-99 is not in the bundled nuclide table; nothing stored\n"},
        {{"zelk", "efficiency", "cal", "--certificate", b, "--save", "e1"},
         1,
         "zelk: efficiency: " + b + ": line 1: reference time \"01.01.2027\" is not an ISO 8601 time; nothing stored\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "ancient.tsv").string(), "--save", "e1"},
         1,
         "zelk: efficiency: cal: Hg-203 at 279.20 keV: an efficiency of inf is not one from 0 to 1; see the "
         "certificate's activity and reference time; nothing stored\n"},
        {{"zelk", "activity", "sample", "--efficiency", "e1", "--nuclides", "Cr-51,Co-60,Cr-51"},
         2,
         "zelk: activity: --nuclides names Cr-51 twice\n"},
        {{"zelk", "efficiency", "bare", "--certificate", (dir() / "cert.tsv").string(), "--save", "e1"},
         1,
         "zelk: efficiency: bare: no live time\n"},
        {{"zelk", "activity", "sample", "--efficiency", "nope", "--nuclides", "Cr-51"},
         1,
         "zelk: activity: no efficiency nope\n"},
        {{"zelk", "activity", "sample", "--efficiency", "cal", "--nuclides", "Cr-51"},
         1,
         "zelk: activity: cal is a spectrum, not an efficiency\n"},
        {{"zelk", "activity", "sample", "--efficiency", "e1", "--nuclides", "Cr-51", "--at", "yesterday"},
         2,
         "zelk: activity: --at 'yesterday' is not an ISO 8601 time\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string()},
         2,
         "zelk: efficiency: --save EFFNAME is required (or --dry-run)\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(), "--save", "sample"},
         1,
         "zelk: efficiency: sample is a spectrum, not an efficiency; nothing stored\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(), "--save", "e1",
          "--peak-to-total", "cal"},
         2,
         "zelk: efficiency: --peak-to-total takes SPECTRUM=NUCLIDE items, not 'cal'\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(), "--save", "e1",
          "--peak-to-total", "sample=Co-60"},
         1,
         "zelk: efficiency: --peak-to-total: Co-60 shows summing; the ratio needs a coincidence-free source\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(), "--save", "e1",
          "--peak-to-total", "sample=Cs-137"},
         1,
         "zelk: efficiency: --peak-to-total: sample: no peak of Cs-137's lines\n"},
        {{"zelk", "efficiency", "cal", "--certificate", (dir() / "cert.tsv").string(), "--save", "e1",
          "--peak-to-total-background", "cal"},
         2,
         "zelk: efficiency: --peak-to-total-background needs --peak-to-total\n"},
    };
    for (const auto& k : cases) {
        auto r = run(k.argv);
        EXPECT_EQ(r.status, k.status) << k.argv[1] << " " << r.err;
        EXPECT_EQ(r.err, k.err);
    }
    auto r = run({"zelk", "list"});
    EXPECT_EQ(r.out, "bare\t0 100\ncal\t0 4096\nsample\t0 4096\n");
    // A dry run stores nothing either.
    r = calibrate({"--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"zelk", "list"}).out, "bare\t0 100\ncal\t0 4096\nsample\t0 4096\n");
    // --at a thousand years before the measurement: Cr-51 (27.7 d) had an
    // activity beyond any number then; Co-60 (5.3 a) one of some 1e62 Bq.
    ASSERT_EQ(calibrate().status, 0);
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Co-60,Cr-51", "--at",
             "1027-01-01T00:00:00Z", "--extrapolate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: activity: Cr-51: --at 1027-01-01T00:00:00Z lies so many half-lives from sample's "
                     "measurement that its activity there is beyond the double range\n");
    r = run({"zelk", "activity", "sample", "--efficiency", "eff", "--nuclides", "Co-60", "--at",
             "1027-01-01T00:00:00Z", "--extrapolate", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(jsonnum(r.out, "activity_Bq"), 1e50) << r.out;
}

TEST_F(Activity, SumAndNetSpectraKeepTimesAndVariances) {
    ASSERT_EQ(calibrate().status, 0);
    // sum: counts and times added, the earliest start kept.
    auto r = run({"zelk", "sum", "sample", "cal", "--to", "both"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "both: 2 spectra added, live time 70000 s\n");
    r = run({"zelk", "show", "both"});
    EXPECT_NE(r.out.find("live time: 70000 s\nreal time: 73000 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("start time: 2027-01-10T12:00:00\n"), std::string::npos) << r.out;
    const auto both = counts_of("both"), cal = counts_of("cal"), sample = counts_of("sample");
    ASSERT_EQ(both.size(), 4096u);
    for (std::size_t k : {0u, 640u, 1323u, 4095u}) EXPECT_EQ(both[k].second, cal[k].second + sample[k].second) << k;
    // subtract: a continuum-only background of the sample's live time.
    write_file("bg.spe", spe({}, 25000, 25000, "01/25/2027 00:00:00", 3));
    ASSERT_EQ(run({"zelk", "import", (dir() / "bg.spe").string()}).status, 0);
    r = run({"zelk", "subtract", "sample", "bg", "--to", "net"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "net: sample less 2 x bg; variances in net/variance\n");
    const auto net = counts_of("net"), var = counts_of("net/variance"), bg = counts_of("bg");
    for (std::size_t k : {0u, 640u, 2000u, 4095u}) {
        EXPECT_EQ(net[k].second, sample[k].second - 2 * bg[k].second) << k;
        EXPECT_EQ(var[k].second, std::llround(16 * (static_cast<double>(sample[k].second) + 4.0 * static_cast<double>(bg[k].second) + 1.0 / 12))) << k;
    }
    r = run({"zelk", "show", "net"});
    EXPECT_NE(r.out.find("live time: 50000 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fact variances: net/variance\n"), std::string::npos) << r.out;
    // The net spectrum's activity agrees with the sample's; its counting
    // uncertainty carries the background's counts.
    auto activity = [&](const std::string& name) {
        auto q = run({"zelk", "activity", name, "--efficiency", "eff", "--nuclides", "Cr-51", "--format", "json"});
        EXPECT_EQ(q.status, 0) << q.err;
        return std::pair{jsonnum(q.out, "activity_Bq"), jsonnum(q.out, "u_count_Bq")};
    };
    const auto [a_net, uc_net] = activity("net");
    const auto [a_direct, uc_direct] = activity("sample");
    EXPECT_LT(std::abs(a_net - a_direct), 3 * uc_net);
    EXPECT_GT(uc_net, uc_direct);
    // Refusals store nothing.
    make_spectrum("short", 0, std::vector<std::int64_t>(100, 5));
    struct c {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"zelk", "sum", "cal", "short", "--to", "x"},
         1,
         "zelk: sum: short has channels 0..99, cal 0..4095; nothing stored\n"},
        {{"zelk", "sum", "cal", "--to", "x"}, 2, "zelk: usage: zelk sum NAME NAME... --to RESULT\n"},
        {{"zelk", "subtract", "sample", "bg", "--to", "net"},
         1,
         "zelk: subtract: a spectrum named net exists already; nothing stored\n"},
        {{"zelk", "subtract", "sample", "short", "--to", "y"}, 1, "zelk: subtract: short: no live time\n"},
        // A net spectrum's counts are not Poisson counts: its variances would be lost.
        {{"zelk", "sum", "cal", "net", "--to", "x"},
         1,
         "zelk: sum: net is a net spectrum (its variances in net/variance), not measured counts; nothing stored\n"},
        {{"zelk", "subtract", "net", "bg", "--to", "y"},
         1,
         "zelk: subtract: net is a net spectrum (its variances in net/variance), not measured counts; nothing "
         "stored\n"},
        {{"zelk", "subtract", "sample", "net/variance", "--to", "y"},
         1,
         "zelk: subtract: net/variance holds the variances of net, not measured counts; nothing stored\n"},
    };
    for (const auto& k : cases) {
        auto q = run(k.argv);
        EXPECT_EQ(q.status, k.status) << k.argv[1];
        EXPECT_EQ(q.err, k.err);
    }
    EXPECT_EQ(run({"zelk", "list", "[xy]*"}).out, "");
}

// ---- the MARIT reference spectra (never in the repository) ----

const std::filesystem::path iaea = std::filesystem::path(SUITE_SOURCE_DIR) / "../shared/data/refspectra/iaea2002-small";

TEST_F(Activity, MaritAgainstItsCertificate) {
    if (!std::filesystem::exists(iaea / "maritsmall.spe"))
        GTEST_SKIP() << "no reference spectra at " << iaea.string() << " (they are never in the repository)";
    // The energy scales from the spectra's own lines: the file calibration of
    // maricsmall is broken.
    const std::vector<std::pair<std::string, std::string>> spectra = {
        {"maricsmall", "Am-241,Cd-109,Co-57,Ce-139,Hg-203,Sn-113,Cs-137,Mn-54,Y-88,Zn-65"},
        {"BGSMALLMARI", "K-40,Ra-226,Th-232"},
        {"maritsmall", "Ba-133,Co-60,Eu-152,Na-22"},
        {"maritsmall60", "Ba-133,Co-60,Eu-152,Na-22"}};
    for (const auto& [name, sources] : spectra) {
        auto r = run({"zelk", "import", (iaea / (name + ".spe")).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({"zelk", "fit", name, "--sources", sources});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The coincidence-free point sources at 10 cm and their background,
    // for the peak-to-total ratio: one or two lines each, so one energy
    // scale fitted to all of them together.
    const std::vector<std::pair<std::string, std::string>> points = {
        {"Am241small", "Am-241"}, {"Cd109SMALL", "Cd-109"}, {"Co57SMALL", "Co-57"}, {"Cs137SMALL", "Cs-137"},
        {"Mn54SMALL", "Mn-54"},   {"Sn113SMALL", "Sn-113"}, {"Zn65SMALL", "Zn-65"}};
    std::vector<std::string> fitpoints = {"zelk", "fit"};
    std::string ptlist, ptsources;
    for (const auto& [name, nuclide] : points) {
        auto r = run({"zelk", "import", (iaea / (name + ".spe")).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        fitpoints.push_back(name);
        ptlist += (ptlist.empty() ? "" : ",") + name + "=" + nuclide;
        ptsources += nuclide + ",";
    }
    fitpoints.insert(fitpoints.end(), {"--sources", ptsources + "K-40"});
    ASSERT_EQ(run(fitpoints).status, 0);
    ASSERT_EQ(run({"zelk", "import", (iaea / "BGSMALLPOINT.spe").string()}).status, 0);
    ASSERT_EQ(run({"zelk", "fit", "BGSMALLPOINT", "--sources", "K-40,Ra-226,Th-232"}).status, 0);
    // The files' start times are local time in the Netherlands (UTC+1).
    auto r = run({"zelk", "efficiency", "maricsmall", "--certificate", (iaea / "maric_certificate.tsv").string(),
                  "--background", "BGSMALLMARI", "--timezone", "+01:00", "--save", "marinelli"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::printf("%s", r.out.c_str());
    // The same with the summing correction: the point sources' P/T, the
    // Cs-134 and Y-88 points of the calibration source corrected and fitted.
    r = run({"zelk", "efficiency", "maricsmall", "--certificate", (iaea / "maric_certificate.tsv").string(),
             "--background", "BGSMALLMARI", "--timezone", "+01:00", "--save", "marinelli-tcs", "--peak-to-total",
             ptlist, "--peak-to-total-background", "BGSMALLPOINT"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::printf("%s", r.out.c_str());
    EXPECT_NE(r.out.find("summing-corrected points (observed / true counts): Cs-134 475.4"), std::string::npos);
    // Checked against the certificate, which the analysis never reads.
    const std::vector<std::pair<std::string, double>> certified = {
        {"Ba-133", 1713}, {"Co-60", 1076}, {"Cr-51", 7903}, {"Eu-152", 3739}, {"Na-22", 1073}};
    for (const char* eff : {"marinelli", "marinelli-tcs"}) {
        const bool tcs = std::string(eff) == "marinelli-tcs";
        for (const char* sample : {"maritsmall", "maritsmall60"}) {
            r = run({"zelk", "activity", sample, "--efficiency", eff, "--background", "BGSMALLMARI", "--nuclides",
                     "Ba-133,Co-60,Cr-51,Eu-152,Na-22", "--timezone", "+01:00", "--at", "2002-11-01T12:00:00-05:00",
                     "--extrapolate", "--format", "json"});
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto& [nuclide, value] : certified) {
                const auto at = r.out.find("\"nuclide\": \"" + nuclide + "\"");
                ASSERT_NE(at, std::string::npos) << nuclide;
                const double a = jsonnum(r.out, "activity_Bq", at), u = jsonnum(r.out, "uncertainty_Bq", at);
                const bool summing = r.out.compare(r.out.find("\"summing\": ", at) + 11, 4, "true") == 0;
                const auto sc = r.out.find("\"summing_correction\": \"", at) + 23;
                const std::string how = r.out.substr(sc, r.out.find('"', sc) - sc);
                // Within k standard uncertainties, the certificate's 1.7 % included.
                const double n = (a - value) / std::hypot(u, 0.017 * value);
                std::printf("%-14s %-12s %-7s %8.1f +- %6.1f Bq, certified %6.0f: ratio %.3f (%+.1f u) summing %s\n",
                            eff, sample, nuclide.c_str(), a, u, value, a / value, n, how.c_str());
                EXPECT_EQ(summing, nuclide != "Cr-51") << nuclide;
                EXPECT_EQ(how, nuclide == "Cr-51" ? "none" : tcs ? "corrected" : "flagged") << nuclide;
                if (nuclide == "Cr-51" || (tcs && nuclide != "Ba-133")) {
                    EXPECT_GT(a / value, 0.95) << sample << " " << nuclide;
                    EXPECT_LT(a / value, 1.05) << sample << " " << nuclide;
                    EXPECT_LT(std::abs(n), 2) << sample << " " << nuclide;
                } else if (tcs) {
                    // Ba-133 (0.946 and 0.957 here): its lines are also in
                    // coincidence with the Cs K X-rays (31-36 keV), which the
                    // correction leaves out; a looser bound.
                    EXPECT_GT(a / value, 0.93) << sample;
                    EXPECT_LT(a / value, 1.05) << sample;
                    EXPECT_LT(std::abs(n), 3) << sample;
                } else {
                    EXPECT_LT(a / value, 0.93) << sample << " " << nuclide;  // summing loses counts
                }
            }
        }
    }
}

}  // namespace
