// zelk fit end to end: the measured spectra calibrated from scratch by their
// known lines (one by one, and the scintillator's four sources pooled), then
// searched again by gaussfind, whose energies and errors must now hold; the
// fit against numpy's; and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

const std::string real = std::string(SUITE_SOURCE_DIR) + "/tests/data/real/";

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<double> known(const std::string& name) {
    std::istringstream in(slurp(real + name + ".lines"));
    std::vector<double> r;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) r.push_back(std::stod(line));
    }
    return r;
}

struct search {
    std::string fwhm;
    std::vector<std::string> limits;
};

// The widths (channels) the detector's peaks call for in gaussfind.
const std::map<std::string, std::vector<search>> searches = {
    {"hpge_kelp_8k", {{"6", {}}}},
    {"hpge_beach_4k", {{"4", {}}}},
    {"hpge_mix_1k", {{"2", {}}}},
    {"hpge_cave_bg_16k", {{"10", {"0", "8191"}}, {"10", {"7000", "15191"}}}},
    {"csi_ba133", {{"4", {}}}},
    {"csi_co60", {{"8", {}}}},
    {"csi_cs137", {{"8", {}}}},
    {"csi_eu152", {{"8", {}}, {"20", {}}}},
    {"csi_th232_bg", {{"20", {}}}},
};

struct reported {
    double energy, error, fwhm;  // keV
};

class Fit : public E2E {
protected:
    void load(const std::string& name) {
        write_file(name + ".txt", slurp(real + name + ".txt"));
        auto r = run({"textload", "-from", name + ".txt", "-to", name});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::string calibration(const std::string& name) {
        auto r = run({"zelk", "show", name});
        auto at = r.out.find("\ncalibration:");
        if (at == std::string::npos) return "?";
        at += 13;
        if (at < r.out.size() && r.out[at] == ' ') ++at;
        return r.out.substr(at, r.out.find('\n', at) - at);
    }
    // gaussfind's peaks with energy, error and width in keV (the width
    // through the slope between neighbouring energies is not reported, so
    // it is taken from the stored calibration's slope).
    std::vector<reported> gaussfind(const std::string& name, const search& s) {
        std::vector<std::string> argv{"gaussfind", "-spectrum", name, "-fwhm", s.fwhm};
        if (!s.limits.empty()) {
            argv.push_back("-limit");
            argv.insert(argv.end(), s.limits.begin(), s.limits.end());
        }
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
        std::istringstream cal(calibration(name));
        std::string kind, unit;
        cal >> kind >> unit;
        double a[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 && cal >> a[j]; ++j) {
        }
        std::vector<reported> v;
        std::istringstream in(r.out);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (n <= 2 || line.size() != 66 || line.find('*') != std::string::npos) continue;
            const double x = std::stod(line.substr(5, 10));
            const double slope = a[1] + 2 * a[2] * x + 3 * a[3] * x * x;
            v.push_back({std::stod(line.substr(47, 10)), std::stod(line.substr(58, 7)), std::stod(line.substr(41, 5)) * slope});
        }
        return v;
    }
};

TEST_F(Fit, MeasuredSpectraFromNoCalibration) {
    struct tcase {
        std::string name;
        int status;
    } cases[] = {
        {"hpge_kelp_8k", 0}, {"hpge_beach_4k", 0}, {"hpge_mix_1k", 0}, {"hpge_cave_bg_16k", 0},
        {"csi_eu152", 0},    {"csi_th232_bg", 0},  {"csi_am241", 1},   {"csi_ba133", 1},
        {"csi_co60", 1},     {"csi_cs137", 1},
    };
    for (const auto& tc : cases) {
        load(tc.name);
        write_file(tc.name + ".lines", slurp(real + tc.name + ".lines"));
        auto r = run({"zelk", "fit", tc.name, "--lines", tc.name + ".lines"});
        EXPECT_EQ(r.status, tc.status) << tc.name << "\n" << r.out << r.err;
        if (tc.status != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(calibration(tc.name), "") << tc.name;
        } else {
            EXPECT_NE(calibration(tc.name).find("keV "), std::string::npos) << tc.name;
            EXPECT_NE(calibration(tc.name).find(" corr "), std::string::npos) << tc.name;
        }
    }
    // One device, one source at a time: pooled, and stored on all four.
    auto r = run({"zelk", "fit", "csi_ba133", "csi_co60", "csi_cs137", "csi_eu152", "--sources",
                  "Ba-133,Co-60,Cs-137,Eu-152"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(calibration("csi_ba133"), calibration("csi_eu152"));
    EXPECT_NE(calibration("csi_ba133").find(" err "), std::string::npos);
    EXPECT_NE(calibration("csi_ba133").find(" corr "), std::string::npos);
    // Fitted again from that calibration, whose few widths reach wrong peaks
    // in the scintillator: it falls back to matching from scratch.
    const auto stored = calibration("csi_ba133");
    r = run({"zelk", "fit", "csi_ba133", "csi_co60", "csi_cs137", "csi_eu152", "--sources",
             "Ba-133,Co-60,Cs-137,Eu-152"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calibration("csi_eu152"), stored);

    // Every known line gaussfind finds now sits at its energy: within
    // max(0.5 keV, FWHM/4) for germanium and FWHM/2 for the scintillator, and
    // within 3 of its reported standard errors for most lines.
    std::vector<double> pulls;
    for (const auto& [name, ss] : searches) {
        const bool ge = name.rfind("hpge", 0) == 0;
        for (double line : known(name)) {
            std::optional<reported> best;
            for (const auto& s : ss) {
                for (const auto& p : gaussfind(name, s)) {
                    if (std::abs(p.energy - line) <= p.fwhm &&
                        (!best || std::abs(p.energy - line) < std::abs(best->energy - line))) {
                        best = p;
                    }
                }
            }
            if (!best) continue;
            const double tol = ge ? std::max(0.5, best->fwhm / 4) : best->fwhm / 2;
            EXPECT_LE(std::abs(best->energy - line), tol) << name << " " << line << " found at " << best->energy;
            pulls.push_back((best->energy - line) / best->error);
        }
    }
    ASSERT_GE(pulls.size(), 40u);

    // The width calibration stored beside it: zelk peaks --fwhm auto finds
    // every known line of the fitted spectra but at most one, the
    // scintillator's close Co-60 pair and its broad 583 keV peak included.
    int missed = 0;
    for (const auto& [name, ignored] : searches) {
        auto p = run({"zelk", "peaks", name, "--fwhm", "auto", "--format", "csv"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::vector<reported> found;
        std::istringstream in(p.out);
        std::string row;
        std::getline(in, row);
        while (std::getline(in, row)) {
            std::vector<std::string> col;
            std::istringstream cells(row);
            for (std::string cell; std::getline(cells, cell, ',');) col.push_back(cell);
            ASSERT_EQ(col.size(), 10u) << row;
            found.push_back({std::stod(col[8]), std::stod(col[9]), std::stod(col[7])});
        }
        for (double line : known(name)) {
            missed += std::none_of(found.begin(), found.end(), [&](const reported& q) {
                return std::abs(q.energy - line) <= q.fwhm;
            });
        }
    }
    EXPECT_LE(missed, 1);
    // The plot marks the same peaks.
    {
        auto p = run({"zelk", "peaks", "hpge_kelp_8k", "--fwhm", "auto", "--format", "csv"});
        const auto rows = std::count(p.out.begin(), p.out.end(), '\n') - 1;
        auto q = run({"zelk", "plot", "hpge_kelp_8k", "-o", "k.svg", "--peaks", "--fwhm", "auto"});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_NE(read_file("k.svg").find(std::to_string(rows) + " peaks found with the width calibration's fwhm"),
                  std::string::npos);
    }

    // The nuclides the fitted spectra show, as before the line library grew
    // (recorded then: kelp K-40, Th-234, Tl-208, Pb-214, Pb-212, Bi-214,
    // Co-60, Ac-228; beach Pb-214, Pb-212, Bi-214, Tl-208, Ac-228, Bi-212,
    // K-40; mix Co-60, Cs-137, Cd-109, Co-57; cave Th-234, Tl-208, K-40,
    // Pb-212, Bi-214, Pb-214, Ac-228, Co-60, Cs-137, Bi-212; csi_ba133
    // Ba-133, Ce-139; the CsI sources their source; csi_th232_bg Pb-212,
    // Tl-208, Ac-228). The library lists a series' members under their
    // parent, so a name counts by its series: the radium sub-chain (Ra-226,
    // Rn-222, Pb-214, Bi-214), the thorium series (Th-232 .. Tl-208), U-238
    // with Th-234. Each spectrum must name all of them, the sources before
    // every natural one, and nothing beyond the `extra` recorded now; the
    // same must hold with the calibration 0.5 keV off at 1.3 MeV.
    auto series = [](const std::string& n) -> std::string {
        static const std::set<std::string> radium = {"Ra-226", "Rn-222", "Pb-214", "Bi-214"};
        static const std::set<std::string> thorium = {"Th-232", "Ra-228", "Ac-228", "Th-228", "Ra-224",
                                                      "Pb-212", "Bi-212", "Tl-208"};
        if (radium.count(n) != 0) return "radium";
        if (thorium.count(n) != 0) return "thorium";
        if (n == "Th-234" || n == "U-238") return "U-238";
        return n;
    };
    struct idcase {
        std::string name;
        std::vector<std::string> first;  // sources, named before the rest
        std::set<std::string> all, extra;
    } ids[] = {
        {"hpge_kelp_8k", {"Co-60"}, {"K-40", "U-238", "thorium", "radium", "Co-60"}, {"U-235", "Pb-210"}},
        {"hpge_beach_4k", {}, {"radium", "thorium", "K-40"}, {"U-235"}},
        {"hpge_mix_1k", {"Co-60", "Cs-137", "Cd-109", "Co-57"}, {"Co-60", "Cs-137", "Cd-109", "Co-57"}, {}},
        {"hpge_cave_bg_16k", {"Co-60", "Cs-137"}, {"U-238", "thorium", "K-40", "radium", "Co-60", "Cs-137"},
         {"U-235", "Pb-210"}},
        {"csi_ba133", {"Ba-133"}, {"Ba-133"}, {"Ce-139"}},
        {"csi_cs137", {"Cs-137"}, {"Cs-137"}, {"U-235", "Sb-125"}},
        {"csi_eu152", {"Eu-152"}, {"Eu-152"}, {}},
        {"csi_co60", {"Co-60"}, {"Co-60"}, {"thorium"}},
        {"csi_th232_bg", {}, {"thorium"}, {"radium", "K-40"}},
    };
    auto named = [&](const std::string& name) {
        auto p = run({"zelk", "identify", name});
        EXPECT_EQ(p.status, 0) << p.err;
        std::vector<std::string> v;
        std::istringstream in(p.out);
        std::string row;
        std::getline(in, row);
        while (std::getline(in, row) && row.rfind("other peaks", 0) != 0 && row.rfind("unexplained", 0) != 0 &&
               row.rfind("no nuclide", 0) != 0) {
            v.push_back(series(row.substr(0, row.find(' '))));
        }
        return std::make_pair(v, p.out);
    };
    auto check = [&](const idcase& tc, const std::string& how) {
        const auto [v, out] = named(tc.name);
        const std::set<std::string> got(v.begin(), v.end());
        for (const auto& n : tc.all) EXPECT_EQ(got.count(n), 1u) << tc.name << how << ": " << n << " not named\n" << out;
        for (const auto& n : got) {
            EXPECT_TRUE(tc.all.count(n) != 0 || tc.extra.count(n) != 0) << tc.name << how << ": " << n << " named\n" << out;
        }
        // The rows before the first natural one hold the sources.
        static const std::set<std::string> natural = {"radium", "thorium", "U-238", "K-40", "Pb-210"};
        std::set<std::string> lead;
        for (const auto& n : v) {
            if (natural.count(n) != 0) break;
            lead.insert(n);
        }
        for (const auto& n : tc.first) EXPECT_EQ(lead.count(n), 1u) << tc.name << how << ": " << n << " not first\n" << out;
        for (const auto& n : v) {
            if (natural.count(n) != 0) continue;
            EXPECT_EQ(lead.count(n), 1u) << tc.name << how << ": " << n << " after a natural one\n" << out;
        }
    };
    for (const auto& tc : ids) check(tc, "");
    // The calibration made 0.5 keV too high at 1.3 MeV: every coefficient
    // times 1 + 0.5/1300 (errors too), the width calibration kept.
    for (const auto& tc : ids) {
        std::istringstream cal(calibration(tc.name));
        std::string kind, unit, word;
        cal >> kind >> unit;
        std::vector<std::string> argv{"zelk", "calibrate", tc.name, kind, unit};
        std::vector<std::string> errs, corrs;
        std::vector<std::string>* to = nullptr;
        const double k = 1 + 0.5 / 1300;
        while (cal >> word) {
            if (word == "err") {
                to = &errs;
            } else if (word == "corr") {
                to = &corrs;
            } else if (to == &corrs) {
                corrs.push_back(word);
            } else {
                char v[40];
                std::snprintf(v, sizeof v, "%.9g", std::stod(word) * k);
                (to == nullptr ? argv : errs).push_back(v);
            }
        }
        if (!errs.empty()) {
            argv.push_back("--errors");
            argv.insert(argv.end(), errs.begin(), errs.end());
        }
        if (!corrs.empty()) {
            argv.push_back("--correlations");
            argv.insert(argv.end(), corrs.begin(), corrs.end());
        }
        auto c = run(argv);
        ASSERT_EQ(c.status, 0) << c.err;
        check(tc, " (calibration +0.5 keV at 1.3 MeV)");
    }
    std::vector<double> mag;
    for (double p : pulls) mag.push_back(std::abs(p));
    std::sort(mag.begin(), mag.end());
    const auto within = std::count_if(mag.begin(), mag.end(), [](double m) { return m <= 3; });
    const double median = mag[mag.size() / 2];
    std::string dist;
    for (double m : mag) dist.append(" ").append(std::to_string(m), 0, 4);
    std::printf("pulls of %zu lines: %ld within 3, median |pull| %.2f;%s\n", mag.size(),
                static_cast<long>(within), median, dist.c_str());
    EXPECT_GE(within, static_cast<long>(std::ceil(0.9 * static_cast<double>(mag.size()))));
    EXPECT_GE(median, 0.2);
}

// One peak names a nuclide whose other gamma lines would be too weak for
// the search, not one whose other lines should show: Co-57's 122 keV alone
// on a flat continuum beside Cs-137 and Co-60, fitted so that identify
// searches at the width calibration's widths; faint (136 keV expected at
// about 190 counts, where the search needs some 350) and strong (about
// 3800, a line that should show and does not).
TEST_F(Fit, IdentifyLoneLineOnlyWhereCompanionsAreTooWeak) {
    write_file("mix.lines", "122.0607\n661.657\n1173.228\n1332.492\n");
    struct tcase {
        double area;
        std::vector<std::string> fwhm;
        bool named;
    } cases[] = {{1500, {}, true}, {30000, {}, false}};
    for (const auto& tc : cases) {
        const std::string name = "co57_" + std::to_string(static_cast<int>(tc.area));
        if (tc.fwhm.empty()) {
            std::vector<std::int64_t> counts(1400, 100);
            const double sigma = 3 / 2.35482;
            const std::pair<double, double> lines[] = {
                {122.06065, tc.area}, {661.6553, 20000}, {1173.228, 15000}, {1332.492, 15000}};
            for (std::size_t k = 0; k < counts.size(); ++k) {
                for (const auto& [e, area] : lines) {
                    const double lo = (static_cast<double>(k) - 0.5 - e) / (sigma * std::sqrt(2.0));
                    const double hi = (static_cast<double>(k) + 0.5 - e) / (sigma * std::sqrt(2.0));
                    counts[k] += std::llround(area * (std::erf(hi) - std::erf(lo)) / 2);
                }
            }
            make_spectrum(name, 0, counts);
            auto f = run({"zelk", "fit", name, "--lines", "mix.lines"});
            ASSERT_EQ(f.status, 0) << f.err;
        }
        std::vector<std::string> argv{"zelk", "identify", name};
        argv.insert(argv.end(), tc.fwhm.begin(), tc.fwhm.end());
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nCo-60 "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\nCo-57 ") != std::string::npos, tc.named) << tc.area << "\n" << r.out;
    }
}

// --fwhm auto drops broad structure the search at the detector's width takes
// for a peak: a Compton-edge-like drop of the continuum (300 counts smeared
// over 4 channels at 400 keV), which the search at 1.3 times the width places
// at 395 keV, while a peak of the model's width 30 keV above it stays; zelk
// peaks and plot --peaks search alike.
TEST_F(Fit, AutoWidthDropsAnEdgeAndKeepsThePeakBesideIt) {
    write_file("mix.lines", "122.0607\n661.657\n1173.228\n1332.492\n");
    std::vector<std::int64_t> counts(1400, 100);
    const double sigma = 3 / 2.35482;
    const std::pair<double, double> lines[] = {
        {122.06065, 20000}, {430, 3000}, {661.6553, 20000}, {1173.228, 15000}, {1332.492, 15000}};
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const double x = static_cast<double>(k);
        for (const auto& [e, area] : lines) {
            const double lo = (x - 0.5 - e) / (sigma * std::sqrt(2.0));
            const double hi = (x + 0.5 - e) / (sigma * std::sqrt(2.0));
            counts[k] += std::llround(area * (std::erf(hi) - std::erf(lo)) / 2);
        }
        counts[k] += std::llround(300 * 0.5 * std::erfc((x - 400) / (4 * std::sqrt(2.0))));
    }
    make_spectrum("edge", 0, counts);
    auto f = run({"zelk", "fit", "edge", "--lines", "mix.lines"});
    ASSERT_EQ(f.status, 0) << f.err;
    // The search at 1.3 times the width alone takes the edge for a peak.
    auto one = run({"zelk", "peaks", "edge", "--fwhm", "3.9", "--format", "csv"});
    EXPECT_NE(one.out.find("\nedge,2,395."), std::string::npos) << one.out;
    auto p = run({"zelk", "peaks", "edge", "--fwhm", "auto", "--format", "csv"});
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<double> at;
    std::istringstream in(p.out);
    std::string row;
    std::getline(in, row);
    while (std::getline(in, row)) {
        const auto c = row.find(',', row.find(',') + 1) + 1;
        at.push_back(std::stod(row.substr(c)));
    }
    ASSERT_EQ(at.size(), 5u) << p.out;
    EXPECT_NEAR(at[1], 430, 0.1) << p.out;
    auto q = run({"zelk", "plot", "edge", "-o", "e.svg", "--peaks", "--fwhm", "auto"});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_NE(read_file("e.svg").find("5 peaks found with the width calibration's fwhm"), std::string::npos);
}

// identify's width from a spectrum's own peaks follows a fast scintillator
// whose FWHM² holds a term ∝ E² beside the statistical one (0.4·E + 4e-4·E²
// keV²: 3.2 % at 662 keV, 2.4 % at 2614 keV): a sqrt(E) law through its
// photopeaks would be a third too narrow at 2.6 MeV, and searched the
// broad high peaks at half their width.
TEST_F(Fit, OwnWidthOfAFastScintillatorHoldsItsQuadraticTerm) {
    auto fwhm = [](double e) { return std::sqrt(0.4 * e + 4e-4 * e * e); };
    std::vector<std::int64_t> counts(1024, 200);
    const std::pair<double, double> lines[] = {{122.06, 4e5},  {344.28, 4e5},  {661.66, 6e5},  {1173.23, 4e5},
                                               {1332.49, 4e5}, {1836.06, 3e5}, {2614.51, 3e5}};
    for (std::size_t k = 0; k < counts.size(); ++k) {
        for (const auto& [e, area] : lines) {
            const double s = fwhm(e) / 2.35482 * std::sqrt(2.0);
            const double lo = (3.0 * (static_cast<double>(k) - 0.5) - e) / s;
            const double hi = (3.0 * (static_cast<double>(k) + 0.5) - e) / s;
            counts[k] += std::llround(area * (std::erf(hi) - std::erf(lo)) / 2);
        }
    }
    make_spectrum("labr", 0, counts);
    calibrate("labr", {"linear", "keV", "0", "3"});
    auto j = run({"zelk", "identify", "labr", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"detector\": \"fast scintillator\""), std::string::npos) << j.out;
    const auto at = j.out.find("\"fwhm_model\": [");
    ASSERT_NE(at, std::string::npos) << j.out;
    std::istringstream in(j.out.substr(at + 15));
    double w[3];
    char sep;
    in >> w[0] >> sep >> w[1] >> sep >> w[2];
    ASSERT_TRUE(in) << j.out;
    for (double e : {344.28, 661.66, 1332.49, 2614.51}) {
        EXPECT_NEAR(std::sqrt(w[0] + w[1] * e + w[2] * e * e) / fwhm(e), 1, 0.1) << e << " keV\n" << j.out;
    }
}

TEST_F(Fit, AgreesWithNumpy) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    for (const std::string name : {"hpge_cave_bg_16k", "csi_eu152"}) {
        load(name);
        write_file(name + ".lines", slurp(real + name + ".lines"));
        for (const std::string degree : {"1", "2"}) {
            auto r = run({"zelk", "fit", name, "--lines", name + ".lines", "--dry-run", "--json", "--degree", degree});
            ASSERT_EQ(r.status, 0) << r.err;
            auto c = run({"/usr/bin/python3", std::string(SUITE_SOURCE_DIR) + "/tests/tools/fitcheck.py"}, r.out);
            EXPECT_EQ(c.status, 0) << name << " degree " << degree << ": " << c.out << c.err;
        }
    }
}

TEST_F(Fit, Refusals) {
    load("hpge_mix_1k");
    make_spectrum("empty", 0, std::vector<std::int64_t>(1024, 0));
    make_spectrum("flat", 0, std::vector<std::int64_t>(1024, 100));
    calibrate("hpge_mix_1k", {"linear", "keV", "1", "2"});
    write_file("bad.lines", "661.657 Cs-137\nabc\n");
    // 1173.228 keV put 3 keV off: matched (within half a peak width at this
    // search width) but missed by a third of the width, at chi2/dof in the thousands.
    write_file("off.lines", "88.0336\n122.0607\n661.657\n1176.228\n1332.492\n");
    // The true lines times 3e35: a fit whose energies pass the single-precision
    // range within the spectrum's channels, which zelk calibrate refuses.
    write_file("huge.lines", "2.641008e37\n3.661821e37\n1.984971e38\n3.519684e38\n3.997476e38\n");
    struct tcase {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"hpge_mix_1k"}, 2, "zelk: fit: give either --lines FILE or --sources LIST\n"},
        {{"hpge_mix_1k", "--lines", "missing.lines"}, 1,
         "zelk: fit: cannot read missing.lines: No such file or directory\n"},
        {{"hpge_mix_1k", "--lines", "bad.lines"}, 1, "zelk: fit: line 2 of bad.lines does not begin with an energy\n"},
        {{"hpge_mix_1k", "--sources", "Cs-137,Cs-999"}, 1, "zelk: fit: unknown source 'Cs-999'; the table has:"},
        {{"hpge_mix_1k", "--sources", "Cs-137", "--degree", "4"}, 2, "zelk: fit: --degree must be 1, 2 or 3\n"},
        {{"empty", "--sources", "Cs-137"}, 1, "zelk: fit: empty: the peak search finds no peak\n"},
        {{"flat", "--sources", "Cs-137"}, 1, "zelk: fit: flat: the peak search finds no peak\n"},
        {{"nosuch", "--sources", "Cs-137"}, 1, "zelk: no spectrum named nosuch\n"},
        {{"hpge_mix_1k", "--lines", "off.lines", "--degree", "1", "--fwhm", "6"}, 1, "zelk: fit: chi2/dof "},
        {{"hpge_mix_1k", "--sources", "Cs-137"}, 1, "zelk: fit: no consistent match of peaks to lines"},
        {{"hpge_mix_1k", "--sources", "Co-60", "--degree", "1"}, 1,
         "zelk: fit: too few matched lines for a fit of degree 1: 2 matched, at least 3 needed"},
        {{"hpge_mix_1k", "--lines", "huge.lines", "--degree", "1"}, 1,
         "zelk: fit: hpge_mix_1k: the calibration is refused: the energy of channel "},
        {{"hpge_mix_1k", "--lines", "huge.lines", "--degree", "1", "--dry-run"}, 1,
         "zelk: fit: hpge_mix_1k: the calibration is refused: the energy of channel "},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> argv{"zelk", "fit"};
        argv.insert(argv.end(), tc.argv.begin(), tc.argv.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, tc.status) << tc.argv[0] << " " << r.err;
        EXPECT_EQ(r.err.substr(0, tc.err.size()), tc.err) << r.err;
        EXPECT_EQ(calibration("hpge_mix_1k"), "linear keV 1 2");
    }
    auto r = run({"zelk", "peaks", "hpge_mix_1k", "--fwhm", "auto"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hpge_mix_1k: no width calibration; --fwhm auto needs the one zelk fit stores"),
              std::string::npos) << r.err;
    r = run({"zelk", "identify", "empty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: identify: empty has no calibration in keV; zelk fit makes one\n");
    r = run({"zelk", "fit", "hpge_mix_1k", "--lines", "off.lines", "--degree", "1", "--fwhm", "6", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calibration("hpge_mix_1k").substr(0, 11), "linear keV ");
}

// A lines file is bounded as plot --lines bounds it (1 MiB), and one near
// the bound is fitted at once: a line's duplicates (within 1e-3 keV of an
// earlier one) are found among its neighbours in energy, not by comparing
// every line with every other. The four true lines, each with a duplicate,
// and some 90,000 distinct lines far above the spectrum give the
// calibration the four alone give; the duplicates are never listed.
TEST_F(Fit, ALinesFileIsBoundedAndItsDuplicatesFound) {
    constexpr std::size_t lines_max = std::size_t{1} << 20;  // the documented bound
    std::vector<std::int64_t> counts(1400, 100);
    const double sigma = 3 / 2.35482;
    const std::pair<double, double> peaks[] = {
        {122.06065, 20000}, {661.6553, 20000}, {1173.228, 15000}, {1332.492, 15000}};
    for (std::size_t k = 0; k < counts.size(); ++k) {
        for (const auto& [e, area] : peaks) {
            const double lo = (static_cast<double>(k) - 0.5 - e) / (sigma * std::sqrt(2.0));
            const double hi = (static_cast<double>(k) + 0.5 - e) / (sigma * std::sqrt(2.0));
            counts[k] += std::llround(area * (std::erf(hi) - std::erf(lo)) / 2);
        }
    }
    make_spectrum("mix", 0, counts);
    const std::string four = "122.0607\n661.657\n1173.228\n1332.492\n";
    write_file("four.lines", four);
    ASSERT_EQ(run({"zelk", "fit", "mix", "--lines", "four.lines"}).status, 0);
    auto again = run({"zelk", "fit", "mix", "--lines", "four.lines"});
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string want = calibration("mix");

    std::string big = "# the four, each twice\n" + four + "1332.4925 dup\n122.0603 dup\n661.6574 dup\n1173.2289 dup\n";
    for (int k = 0; big.size() < lines_max - 16; ++k) {
        char line[32];
        std::snprintf(line, sizeof line, "%d.%02d\n", 5000 + k / 100, k % 100);
        big += line;
    }
    big.resize(big.rfind('\n') + 1);
    ASSERT_LE(big.size(), lines_max);
    write_file("big.lines", big);
    auto r = run({"zelk", "fit", "mix", "--lines", "big.lines"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calibration("mix"), want);
    EXPECT_EQ(r.out.find("dup"), std::string::npos);
    EXPECT_NE(r.out.find("not found: 5000 5000 "), std::string::npos) << r.out.substr(0, 2000);

    // One byte more is refused, and nothing is stored.
    write_file("big.lines", big + std::string(lines_max + 1 - big.size(), '\n'));
    r = run({"zelk", "fit", "mix", "--lines", "big.lines"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "zelk: fit: big.lines is too long for a list of lines (more than 1048576 bytes)\n");
    EXPECT_EQ(calibration("mix"), want);
}

}  // namespace

namespace {

// The stored width facts and the energy calibration of a spectrum.
struct widthfacts {
    double w[3] = {0, 0, 0};
    bool present = false;
};

}  // namespace

// The width model is physics: every term non-negative, its FWHM positive
// and finite over each spectrum's whole energy range, a scintillator's of
// the form sqrt(w0 + w1·E) unless the data call for more. Cases: every
// single fit of the measured spectra, the CsI sources pooled, and a
// 4k-channel CsI synthesised with FWHM = sqrt(20 + 3.4·E) keV on a falling
// continuum up to 6 MeV. Also zelk peaks --fwhm auto: fwhm_keV is fwhm × dE/dchannel.
TEST_F(Fit, WidthModelIsPositiveOverTheWholeRange) {
    auto facts = [&](const std::string& name) {
        widthfacts f;
        auto r = run({"zelk", "show", name});
        int n = 0;
        for (int j = 0; j < 3; ++j) {
            const std::string key = "fact fwhm_w" + std::to_string(j) + ": ";
            const auto at = r.out.find(key);
            if (at == std::string::npos) continue;
            f.w[j] = std::stod(r.out.substr(at + key.size()));
            ++n;
        }
        f.present = n == 3;
        return f;
    };
    // Positive and finite at every channel of positive energy.
    auto positive = [&](const std::string& name, std::int32_t channels) {
        std::istringstream cal(calibration(name));
        std::string kind, unit;
        cal >> kind >> unit;
        double a[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 && cal >> a[j]; ++j) {
        }
        const auto f = facts(name);
        EXPECT_TRUE(f.present) << name;
        for (double w : f.w) EXPECT_GE(w, 0) << name;
        for (std::int32_t x = 0; x < channels; ++x) {
            const double e = a[0] + x * (a[1] + x * (a[2] + x * a[3]));
            if (!(e > 0)) continue;
            const double f2 = f.w[0] + f.w[1] * e + f.w[2] * e * e;
            if (!(f2 > 0) || !std::isfinite(std::sqrt(f2))) {
                ADD_FAILURE() << name << ": FWHM² " << f2 << " at " << e << " keV";
                return;
            }
        }
    };
    const std::pair<std::string, std::int32_t> fits[] = {{"hpge_kelp_8k", 8192}, {"hpge_beach_4k", 4096},
                                                         {"hpge_mix_1k", 1024},  {"hpge_cave_bg_16k", 16384},
                                                         {"csi_eu152", 1024},    {"csi_th232_bg", 1024}};
    for (const auto& [name, channels] : fits) {
        load(name);
        write_file(name + ".lines", slurp(real + name + ".lines"));
        auto r = run({"zelk", "fit", name, "--lines", name + ".lines"});
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_NE(r.out.find("width residuals (line keV: peak FWHM - model FWHM, keV): "), std::string::npos) << r.out;
        positive(name, channels);
    }
    for (const std::string name : {"csi_ba133", "csi_co60", "csi_cs137"}) load(name);
    auto r = run({"zelk", "fit", "csi_ba133", "csi_co60", "csi_cs137", "csi_eu152", "--sources",
                  "Ba-133,Co-60,Cs-137,Eu-152"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(scintillator)"), std::string::npos) << r.out;
    for (const std::string name : {"csi_ba133", "csi_co60", "csi_cs137", "csi_eu152"}) {
        positive(name, 1024);
        EXPECT_EQ(facts(name).w[2], 0) << name;
    }

    // 4096 channels of 1.4648 keV, a continuum falling with energy.
    {
        std::vector<std::int64_t> counts(4096);
        constexpr double gain = 1.4648;
        const std::pair<double, double> lines[] = {{121.7817, 60000}, {244.6974, 20000}, {344.2785, 50000},
                                                   {661.657, 80000},  {1173.228, 30000}, {1332.492, 28000}};
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const double e = gain * static_cast<double>(k);
            double v = 40 + 4000 * std::exp(-e / 300);
            for (const auto& [le, area] : lines) {
                const double sigma = std::sqrt(20 + 3.4 * le) / 2.35482;
                v += area * gain * std::exp(-0.5 * (e - le) * (e - le) / (sigma * sigma)) / (sigma * std::sqrt(2 * M_PI));
            }
            counts[k] = std::llround(v);
        }
        make_spectrum("csi4k", 0, counts);
        write_file("csi4k.lines", "121.7817\n244.6974\n344.2785\n661.657\n1173.228\n1332.492\n");
        auto f = run({"zelk", "fit", "csi4k", "--lines", "csi4k.lines", "--degree", "1"});
        ASSERT_EQ(f.status, 0) << f.out << f.err;
        positive("csi4k", 4096);
        const auto w = facts("csi4k");
        const double at662 = std::sqrt(w.w[0] + w.w[1] * 661.657 + w.w[2] * 661.657 * 661.657);
        EXPECT_NEAR(at662, std::sqrt(20 + 3.4 * 661.657), 0.1 * at662) << f.out;
    }

    // fwhm_keV = fwhm × dE/dchannel, the slope of the stored calibration.
    for (const std::string name : {"hpge_kelp_8k", "csi_co60"}) {
        std::istringstream cal(calibration(name));
        std::string kind, unit;
        cal >> kind >> unit;
        double a[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 && cal >> a[j]; ++j) {
        }
        auto p = run({"zelk", "peaks", name, "--fwhm", "auto", "--format", "csv"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::istringstream in(p.out);
        std::string row;
        std::getline(in, row);
        int rows = 0;
        while (std::getline(in, row)) {
            std::vector<std::string> col;
            std::istringstream cells(row);
            for (std::string cell; std::getline(cells, cell, ',');) col.push_back(cell);
            ASSERT_EQ(col.size(), 10u) << row;
            const double x = std::stod(col[2]), fw = std::stod(col[6]), fk = std::stod(col[7]);
            const double slope = a[1] + 2 * a[2] * x + 3 * a[3] * x * x;
            EXPECT_NEAR(fk, fw * slope, 1e-4 * fk) << name << ": " << row;
            ++rows;
        }
        EXPECT_GE(rows, 3) << name;
    }
}

// identify's three forms agree: the table's nuclides in order, the CSV's
// matched lines of the first with their differences, and the JSON (read
// back by Python's json module where there is one); a bad --format is a
// wrong command line.
TEST_F(Fit, IdentifyFormats) {
    load("hpge_mix_1k");
    write_file("mix.lines", slurp(real + "hpge_mix_1k.lines"));
    ASSERT_EQ(run({"zelk", "fit", "hpge_mix_1k", "--lines", "mix.lines"}).status, 0);
    auto t = run({"zelk", "identify", "hpge_mix_1k"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "nuclide      score  seen  lines  matched lines (line keV: peak keV)");
    EXPECT_EQ(t.out.substr(t.out.find('\n') + 1, 6), "Co-60 ") << t.out;
    auto c = run({"zelk", "identify", "hpge_mix_1k", "--format", "csv"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out.substr(0, c.out.find('\n')), "spectrum,nuclide,natural,score,line_keV,peak_keV,diff_keV,diff_sd,role");
    int co60 = 0;
    std::istringstream in(c.out);
    for (std::string row; std::getline(in, row);) {
        if (row.rfind("hpge_mix_1k,Co-60,0,", 0) != 0) continue;
        std::vector<std::string> col;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) col.push_back(cell);
        ASSERT_EQ(col.size(), 9u) << row;
        EXPECT_EQ(col[8], "matched") << row;
        EXPECT_NEAR(std::stod(col[5]) - std::stod(col[4]), std::stod(col[6]), 1e-9) << row;
        EXPECT_LT(std::abs(std::stod(col[7])), 3) << row;
        ++co60;
    }
    EXPECT_EQ(co60, 2) << c.out;
    auto j = run({"zelk", "identify", "hpge_mix_1k", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    if (std::filesystem::exists("/usr/bin/python3")) {
        auto p = run({"/usr/bin/python3", "-c",
                      "import json,sys; d=json.load(sys.stdin); n=[x['nuclide'] for x in d['nuclides']]; "
                      "print(' '.join(n)); print(len(d['peaks']), d['detector'])"},
                     j.out);
        ASSERT_EQ(p.status, 0) << j.out << p.err;
        std::string order;
        std::istringstream rows(t.out);
        std::string row;
        std::getline(rows, row);
        while (std::getline(rows, row) && row.rfind("unexplained", 0) != 0 && row.rfind("other", 0) != 0) {
            order += (order.empty() ? "" : " ") + row.substr(0, row.find(' '));
        }
        EXPECT_EQ(p.out, order + "\n5 semiconductor\n");
    }
    auto bad = run({"zelk", "identify", "hpge_mix_1k", "--format", "xml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "zelk: identify: --format is table, csv or json, not 'xml'\n");
}
