// Identification as a pure function: peak lists made from the library's
// lines through a detector unlike the matcher's generic one (its own
// efficiency curve, its x-rays absorbed, its calibration off), on a flat
// continuum: which nuclide comes first, what is named at all, the
// background's place, and the width model's fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "efit.h"
#include "identify.h"

namespace {

const calib::idlibrary& library() {
    static calib::idlibrary lib;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        EXPECT_TRUE(calib::loadidlibrary(std::string(SUITE_SOURCE_DIR) + "/data/lines", lib, err)) << err;
        loaded = true;
    }
    return lib;
}

struct detector {
    double w0, w1, w2;     // FWHM² = w0 + w1·E + w2·E², keV
    double gain;           // keV per channel
    double channels;
    double shift;          // keV the calibration is off at 1332 keV (proportional)
    double alpha;          // the detector's own efficiency: (E/200)^-alpha above 200 keV
    double fwhm(double e) const { return std::sqrt(w0 + w1 * e + w2 * e * e); }
};

const detector hpge{0.5, 0.0015, 4e-7, 0.2, 16384, 0, 0.8};
const detector nai{0, 3.3, 0, 3.0, 1024, 0, 0.5};

struct source {
    std::string nuclide;
    double activity;  // counts per 100 % line at 200 keV
};

// The peaks of the sources' gamma lines (x-rays absorbed, lines closer than
// a FWHM merged), each above 10 standard deviations on a continuum of 200
// counts a channel, and the input around them.
calib::idinput spectrum(const detector& d, const std::vector<source>& sources) {
    const auto& lib = library();
    struct line {
        double e, area;
    };
    std::vector<line> lines;
    for (const auto& s : sources) {
        for (const auto& l : lib.lines) {
            if (l.nuclide != s.nuclide || l.xray || l.energy < 40) continue;
            const double eff = l.energy < 200 ? l.energy / 200 : std::pow(l.energy / 200, -d.alpha);
            lines.push_back({l.energy, s.activity * l.intensity / 100 * eff});
        }
    }
    std::sort(lines.begin(), lines.end(), [](const line& a, const line& b) { return a.e < b.e; });
    std::vector<line> merged;
    for (const auto& l : lines) {
        if (!merged.empty() && l.e - merged.back().e < d.fwhm(l.e)) {
            auto& m = merged.back();
            m.e = (m.e * m.area + l.e * l.area) / (m.area + l.area);
            m.area += l.area;
        } else {
            merged.push_back(l);
        }
    }
    calib::idinput in;
    const double b = 200;
    for (const auto& l : merged) {
        const double n = 2.5 * d.fwhm(l.e) / d.gain;
        const double err = std::sqrt(l.area + n * b);
        if (l.area < 10 * err || l.e > d.gain * d.channels) continue;
        const double shifted = l.e * (1 + d.shift / 1332.492);
        in.peaks.push_back({shifted, d.fwhm(l.e) / 2.35482 / std::sqrt(l.area), d.fwhm(l.e), l.area, err});
    }
    for (int k = 0; k < static_cast<int>(d.channels); ++k) {
        in.counts.push_back(b);
        in.energy.push_back(d.gain * k);
    }
    in.width = {d.w0, d.w1, d.w2};
    return in;
}

std::vector<std::string> names(const calib::idresult& r) {
    std::vector<std::string> v;
    for (const auto& n : r.nuclides) v.push_back(n.name);
    return v;
}

std::string shown(const calib::idresult& r) {
    std::string t;
    for (const auto& n : r.nuclides) t += n.name + (n.natural ? "(natural) " : " ");
    return t;
}

}  // namespace

TEST(IdLibrary, LoadsTheBundledTable) {
    const auto& lib = library();
    EXPECT_EQ(lib.lines.size(), 2924u);
    EXPECT_EQ(lib.nuclides.size(), 138u);  // the 145 less seven pure beta emitters, which have no line
    auto find = [&](const std::string& n) {
        return std::find_if(lib.nuclides.begin(), lib.nuclides.end(), [&](const auto& x) { return x.name == n; });
    };
    ASSERT_NE(find("Cs-137"), lib.nuclides.end());
    EXPECT_FALSE(find("Cs-137")->natural);
    EXPECT_TRUE(find("K-40")->natural);
    EXPECT_TRUE(find("Bi-214")->natural);
    EXPECT_TRUE(find("Bi-214")->progeny);
    EXPECT_NEAR(find("Cs-137")->half_life / (365.25 * 86400), 30.0, 0.2);
    bool annihilation = false;
    for (auto li : find("Na-22")->lines) annihilation = annihilation || lib.lines[li].annihilation;
    EXPECT_TRUE(annihilation);

    const std::string dir = testing::TempDir() + "badlib";
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream(dir + "/lines_extended.tsv") << "nuclide\tenergy_keV\n" << "Cs-137\tabc\t\t1\t\t30 y\tCs-137\tgamma\n";
    calib::idlibrary bad;
    std::string err;
    EXPECT_FALSE(calib::loadidlibrary(dir, bad, err));
    EXPECT_NE(err.find("line 2 is not a line of the table"), std::string::npos) << err;
    EXPECT_FALSE(calib::loadidlibrary(dir + "/none", bad, err));
}

// The first nuclide named, by pattern, where single lines or counts mislead.
TEST(Identify, NamesTheSourceWhosePatternExplainsThePeaks) {
    detector shifted = hpge;
    shifted.shift = 0.5;
    struct tcase {
        const char* what;
        detector d;
        std::vector<source> sources;
        std::string first;
        std::vector<std::string> absent;
    } cases[] = {
        {"Eu-154, whose 1274.4 keV is not Na-22's", hpge, {{"Eu-154", 4e5}}, "Eu-154", {"Na-22", "Eu-152"}},
        {"Eu-152", hpge, {{"Eu-152", 4e5}}, "Eu-152", {"Eu-154"}},
        {"Sc-46 beside Co-60's neighbourhood", hpge, {{"Sc-46", 2e5}}, "Sc-46", {"Co-60"}},
        {"Co-60 with the calibration 0.5 keV high", shifted, {{"Co-60", 2e5}}, "Co-60", {}},
        {"Ba-133, not Se-75", hpge, {{"Ba-133", 3e5}}, "Ba-133", {"Se-75"}},
        {"Ra-226 at 186 keV with its progeny, not U-235", hpge, {{"Ra-226", 3e5}}, "Ra-226", {"U-235"}},
        {"U-235 at 186 keV alone", hpge, {{"U-235", 3e5}}, "U-235", {"Ra-226"}},
        {"Ba-133 in a NaI, its 356 keV beside I-131's 364", nai, {{"Ba-133", 3e6}}, "Ba-133", {"I-131"}},
        {"I-131 in a NaI", nai, {{"I-131", 3e6}}, "I-131", {"Ba-133"}},
        {"Cs-137 before the K-40 and radium of its background", hpge,
         {{"K-40", 3e6}, {"Ra-226", 3e5}, {"Cs-137", 2e4}}, "Cs-137", {}},
    };
    for (const auto& tc : cases) {
        const auto r = calib::identify(spectrum(tc.d, tc.sources), library());
        ASSERT_FALSE(r.nuclides.empty()) << tc.what;
        EXPECT_EQ(r.nuclides.front().name, tc.first) << tc.what << ": " << shown(r);
        for (const auto& a : tc.absent) {
            const auto v = names(r);
            EXPECT_EQ(std::find(v.begin(), v.end(), a), v.end()) << tc.what << ": " << shown(r);
        }
    }
}

// The background alone names natural nuclides only; a weak 511 keV peak
// names no beta+ emitter, a dominant one does; matches report their
// differences and the lines expected but not seen.
TEST(Identify, BackgroundAnnihilationAndMissingLines) {
    auto bg = spectrum(hpge, {{"K-40", 3e6}, {"Ra-226", 3e5}, {"Th-232", 3e5}});
    bg.peaks.push_back({511.0, 0.05, 2.5, 3000, 150});
    auto r = calib::identify(bg, library());
    ASSERT_FALSE(r.nuclides.empty());
    for (const auto& n : r.nuclides) EXPECT_TRUE(n.natural) << shown(r);
    const auto v = names(r);
    // Ra-228 carries the same lines as Th-232 (its 63.8 keV aside): either names the series.
    for (const auto& alt : std::vector<std::vector<std::string>>{{"K-40"}, {"Ra-226"}, {"Th-232", "Ra-228"}}) {
        EXPECT_TRUE(std::any_of(alt.begin(), alt.end(), [&](const std::string& n) {
            return std::find(v.begin(), v.end(), n) != v.end();
        })) << alt[0] << ": " << shown(r);
    }
    bool annihilation = false;
    for (const auto& p : r.peaks) annihilation = annihilation || p.r == calib::role::annihilation;
    EXPECT_TRUE(annihilation);

    auto beta = spectrum(hpge, {{"K-40", 3e5}});
    beta.peaks.push_back({511.0, 0.01, 2.5, 5e6, 2300});
    r = calib::identify(beta, library());
    ASSERT_FALSE(r.nuclides.empty());
    EXPECT_FALSE(r.nuclides.front().natural) << shown(r);
    bool has511 = false;
    for (const auto& m : r.nuclides.front().matched) has511 = has511 || std::abs(m.line - 511) < 1;
    EXPECT_TRUE(has511) << shown(r);

    // Co-60's 1332 keV peak removed: Co-60 with its 1173 keV alone lacks a
    // line as strong, which it lists as missing, and is not named.
    auto co = spectrum(hpge, {{"Co-60", 2e5}, {"Cs-137", 2e5}});
    co.peaks.erase(std::remove_if(co.peaks.begin(), co.peaks.end(), [](const auto& p) { return p.energy > 1300; }),
                   co.peaks.end());
    r = calib::identify(co, library());
    ASSERT_FALSE(r.nuclides.empty());
    EXPECT_EQ(r.nuclides.front().name, "Cs-137") << shown(r);
    const auto w = names(r);
    EXPECT_EQ(std::find(w.begin(), w.end(), "Co-60"), w.end()) << shown(r);
    ASSERT_EQ(r.nuclides.front().matched.size(), 1u);
    EXPECT_NEAR(r.nuclides.front().matched[0].diff, 0, 0.01);
}

// FWHM² fitted with each term non-negative: a curve a free fit would take
// negative (widths falling with energy at the top) stays positive; exact
// points of a non-negative model come back.
TEST(WidthFit, NonNegativeTerms) {
    std::vector<double> e{100, 400, 800, 1500, 2500}, f2, s;
    for (double x : e) f2.push_back(30 + 3.0 * x - 0.0009 * x * x);
    for (double y : f2) s.push_back(0.05 * y);
    calib::polyfit p;
    ASSERT_TRUE(calib::nonnegwidth(e, f2, s, 3, p));
    for (int j = 0; j < 3; ++j) EXPECT_GE(p.c[j], 0) << j;
    for (double x = 1; x < 10000; x *= 1.5) EXPECT_GT(p.value(x), 0) << x;
    std::vector<double> g2, t;
    for (double x : e) g2.push_back(1.2 + 0.002 * x + 3e-7 * x * x);
    for (double y : g2) t.push_back(0.02 * y);
    ASSERT_TRUE(calib::nonnegwidth(e, g2, t, 3, p));
    EXPECT_NEAR(p.c[0], 1.2, 1e-6);
    EXPECT_NEAR(p.c[1], 0.002, 1e-9);
    EXPECT_NEAR(p.c[2], 3e-7, 1e-12);
}
