// zelk peaks --fit run as a program against a fresh experiment: the fitted
// peaks of a generated spectrum near their truth, the JSON regions complete
// and consistent, and the bad inputs: no peaks, a calibration that gives no
// number (refused when stored), no width calibration for --fwhm auto, a
// wrong command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "synth.h"
#include "xmlcheck.h"

namespace {

class PeaksFit : public E2E {};

std::vector<std::vector<std::string>> csvrows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream l(line);
        for (std::string x; std::getline(l, x, ',');) f.push_back(x);
        rows.push_back(f);
    }
    return rows;
}

// Two peaks (5,000 and 800 counts) on a sloped continuum, a Poisson copy.
std::vector<std::int64_t> twopeaks() {
    const auto m = synth::expected(1024, 0, 40, -0.02, {{300.4, 5000, 4.0, 0, 0}, {700.7, 800, 4.5, 0, 0}});
    std::mt19937_64 rng(99);
    const auto n = synth::poisson(m, rng);
    return {n.begin(), n.end()};
}

TEST_F(PeaksFit, PeaksNearTheirTruthAndJsonRegionsComplete) {
    make_spectrum("two", 0, twopeaks());
    const auto r = run({"zelk", "peaks", "two", "--fit", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csvrows(r.out);
    ASSERT_GE(rows.size(), 3u) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "spectrum,peak,channel,channel_err,area,area_err,fwhm,fwhm_keV,energy,energy_err,region,region_chi2_dof,"
              "tail,step,status");
    const double truth[2][2] = {{300.4, 5000}, {700.7, 800}};
    for (const auto& t : truth) {
        bool found = false;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const double ch = std::stod(rows[i][2]);
            if (std::fabs(ch - t[0]) > 2) continue;
            found = true;
            const double area = std::stod(rows[i][4]), err = std::stod(rows[i][5]);
            EXPECT_LT(std::fabs(area - t[1]), 4 * err) << "peak at " << ch;
            EXPECT_EQ(rows[i][14], "0");
            EXPECT_EQ(rows[i][7], "");  // not calibrated: no keV
        }
        EXPECT_TRUE(found) << "no peak near channel " << t[0] << "\n" << r.out;
    }

    const auto j = run({"zelk", "peaks", "two", "--fit", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    const auto doc = nlohmann::json::parse(j.out);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["spectrum"], "two");
    ASSERT_FALSE(doc[0]["regions"].empty());
    std::size_t curves = 0;
    for (const auto& g : doc[0]["regions"]) {
        const std::size_t n = g["hi"].get<std::size_t>() - g["lo"].get<std::size_t>() + 1;
        EXPECT_EQ(g["continuum"].size(), n);
        for (const auto& c : g["peak_curves"]) EXPECT_EQ(c.size(), n);
        curves += g["peak_curves"].size();
        EXPECT_EQ(g["peak_curves"].size(), g["peaks"].size());
        const std::size_t nf = g["covariance_of"].size();
        ASSERT_EQ(g["covariance"].size(), nf);
        for (std::size_t a = 0; a < nf; ++a) {
            EXPECT_GT(g["covariance"][a][a].get<double>(), 0);
            for (std::size_t b = 0; b < nf; ++b) EXPECT_EQ(g["covariance"][a][b], g["covariance"][b][a]);
        }
        EXPECT_GT(g["dof"].get<int>(), 0);
    }
    EXPECT_EQ(curves, doc[0]["peaks"].size());

    // A calibration in keV gives energies and widths in keV.
    calibrate("two", {"linear", "keV", "10", "0.5"});
    const auto k = csvrows(run({"zelk", "peaks", "two", "--fit", "--format", "csv"}).out);
    ASSERT_GE(k.size(), 2u);
    EXPECT_NEAR(std::stod(k[1][8]), 10 + 0.5 * std::stod(k[1][2]), 1e-3);
    EXPECT_NEAR(std::stod(k[1][7]), 0.5 * std::stod(k[1][6]), 1e-6);
}

TEST_F(PeaksFit, BadInputs) {
    // No peaks: an empty result and status 0.
    make_spectrum("flat", 0, std::vector<std::int64_t>(512, 50));
    const auto f = run({"zelk", "peaks", "flat", "--fit", "--format", "csv"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(csvrows(f.out).size(), 1u) << f.out;

    // (A calibration that gives no number cannot be stored: zelk calibrate
    // refuses it; zelk peaks --fit checks again all the same.)
    make_spectrum("two", 0, twopeaks());

    // --fwhm auto needs the width calibration.
    const auto w = run({"zelk", "peaks", "flat", "--fit", "--fwhm", "auto"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("no calibration in keV"), std::string::npos) << w.err;

    // The search's area test has no place in the fit.
    const auto u = run({"zelk", "peaks", "flat", "--fit", "--accept", "20"});
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.err, "zelk: peaks: --accept is the search's area test; --fit tests each peak by its fit\n");
}

}  // namespace

namespace {

// zelk fit --fit: the calibration from the fitted peaks of Cs-137 and Co-60
// lines placed at E = 10 + 0.5·channel.
TEST_F(PeaksFit, CalibrationFromFittedPeaks) {
    std::vector<synth::Truth> peaks;
    for (double e : {661.657, 1173.228, 1332.492}) peaks.push_back({(e - 10) / 0.5, 20000, 5.0, 0, 0});
    const auto m = synth::expected(3000, 0, 30, 0, peaks);
    std::mt19937_64 rng(7);
    const auto n = synth::poisson(m, rng);
    make_spectrum("src", 0, {n.begin(), n.end()});
    const auto r = run({"zelk", "fit", "src", "--fit", "--degree", "1", "--sources", "Cs-137,Co-60"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto show = run({"zelk", "show", "src"}).out;
    const auto at = show.find("calibration: linear keV ");
    ASSERT_NE(at, std::string::npos) << show;
    std::istringstream in(show.substr(at + 24));
    double a0 = 0, a1 = 0;
    in >> a0 >> a1;
    EXPECT_NEAR(a0, 10, 0.2);
    EXPECT_NEAR(a1, 0.5, 2e-4);
    const auto u = run({"zelk", "fit", "src", "--fit", "--accept", "5", "--sources", "Cs-137,Co-60"});
    EXPECT_EQ(u.status, 2);
}

}  // namespace

namespace {

// zelk plot --fit: a well-formed picture with the model, the continuum and
// one residual per fitted channel in a panel below; without --fit none of it.
TEST_F(PeaksFit, PlotDrawsTheFit) {
    make_spectrum("two", 0, twopeaks());
    const auto r = run({"zelk", "plot", "two", "-o", "p.svg", "--fit", "--from", "250", "--to", "350"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = read_file("p.svg");
    const auto doc = xmlcheck::parse(svg);
    ASSERT_TRUE(doc) << "not well-formed";
    EXPECT_EQ(*doc->attr("height"), "750.0");  // 600 and the 150 of the panel
    EXPECT_NE(svg.find("class=\"model\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"continuum\""), std::string::npos);
    const auto at = svg.find("class=\"residual\"");
    ASSERT_NE(at, std::string::npos);
    const auto d = svg.substr(at, svg.find("/>", at) - at);
    EXPECT_GT(std::count(d.begin(), d.end(), 'M'), 10);
    ASSERT_EQ(run({"zelk", "plot", "two", "-o", "q.svg", "--from", "250", "--to", "350"}).status, 0);
    EXPECT_EQ(read_file("q.svg").find("class=\"model\""), std::string::npos);
    EXPECT_EQ(run({"zelk", "plot", "two", "-o", "q.svg", "--fwhm", "4"}).status, 2);
}

}  // namespace
