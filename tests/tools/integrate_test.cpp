// zelk integrate's net area and its error, proven on truth: 200 Poisson
// copies of a Gaussian peak on a flat and on a sloped continuum (2,000 counts
// on 30 a channel, 500 on 100), integrated with the continuum from 3
// channels a side. The pulls (net area less the true area of the peak
// channels, over the quoted error) must scatter as a standard normal (width
// 0.85 to 1.15), the mean net area within 0.3 quoted errors of the truth.
// Then the command's own refusals of --background and of a region too short
// for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "instore.h"

namespace {

class Integrate : public E2E {
protected:
    // Defines the spectra in one transaction of the test's experiment.
    void define(const std::vector<std::pair<std::string, std::vector<std::int32_t>>>& spectra) {
        in_store(db(), [&](int& st) {
            for (const auto& [name, counts] : spectra) {
                sid id = 0;
                sdef(id, sshape{0, static_cast<std::int32_t>(counts.size()), 0, 0, 4}, name.data(),
                     static_cast<int>(name.size()), st);
                ASSERT_EQ(st, 0);
                swrite(id, 0, static_cast<std::int32_t>(counts.size()), 0, 0, counts.data(), 4, st);
                ASSERT_EQ(st, 0);
            }
        });
    }
};

// Expected counts of a Gaussian of `area` and `sigma` centred at `at` in
// channel k (the integral over k - 0.5 .. k + 0.5).
double gauss(double area, double at, double sigma, int k) {
    const double s = sigma * std::sqrt(2.0);
    return area * (std::erf((k + 0.5 - at) / s) - std::erf((k - 0.5 - at) / s)) / 2;
}

TEST_F(Integrate, NetAreaErrorsHoldOverPoissonCopies) {
    struct tcase {
        const char* name;
        double area, level, slope;  // slope: counts a channel per channel
    } cases[] = {
        {"flat2000", 2000, 30, 0},
        {"slope2000", 2000, 30, 0.6},
        {"flat500", 500, 100, 0},
        {"slope500", 500, 100, -2.0},
    };
    const int n = 64, copies = 200, lo = 20, hi = 42, nbg = 3;
    const double at = 31.3, sigma = 2.0;
    std::mt19937_64 gen(20270104);
    for (const auto& tc : cases) {
        std::vector<double> mean(n);
        double truth = 0;
        for (int k = 0; k < n; ++k) {
            mean[static_cast<std::size_t>(k)] = tc.level + tc.slope * (k - at) + gauss(tc.area, at, sigma, k);
            ASSERT_GT(mean[static_cast<std::size_t>(k)], 0);
            if (k >= lo + nbg && k <= hi - nbg) truth += gauss(tc.area, at, sigma, k);
        }
        std::vector<std::pair<std::string, std::vector<std::int32_t>>> spectra;
        for (int c = 0; c < copies; ++c) {
            std::vector<std::int32_t> counts(n);
            for (int k = 0; k < n; ++k) {
                std::poisson_distribution<std::int32_t> p(mean[static_cast<std::size_t>(k)]);
                counts[static_cast<std::size_t>(k)] = p(gen);
            }
            spectra.emplace_back(std::string(tc.name) + "/" + std::to_string(1000 + c), std::move(counts));
        }
        ASSERT_NO_FATAL_FAILURE(define(spectra));
        auto r = run({"zelk", "integrate", std::string(tc.name) + "/*", std::to_string(lo), std::to_string(hi),
                      "--format", "csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line;
        std::getline(in, line);
        ASSERT_EQ(line.substr(0, 56), "spectrum,low,high,total,background,net_area,net_area_err");
        double sum = 0, sumsq = 0, errs = 0;
        int rows = 0;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream cells(line);
            for (std::string x; std::getline(cells, x, ',');) f.push_back(x);
            ASSERT_GE(f.size(), 7u) << line;
            if (f[6].empty()) {
                ADD_FAILURE() << "no error quoted: " << line;
                continue;
            }
            const double area = std::stod(f[5]), err = std::stod(f[6]);
            ASSERT_GT(err, 0) << line;
            const double pull = (area - truth) / err;
            sum += area;
            sumsq += pull * pull;
            errs += err;
            ++rows;
        }
        EXPECT_EQ(rows, copies);
        ASSERT_GT(rows, 1);
        const double bias = sum / rows - truth, quoted = errs / rows;
        const double width = std::sqrt(sumsq / rows - std::pow(bias / quoted, 2));
        std::printf("%s: truth %.1f, bias %.2f (%.3f quoted errors of %.1f), pull width %.3f\n", tc.name, truth,
                    bias, bias / quoted, quoted, width);
        EXPECT_GE(width, 0.85) << tc.name;
        EXPECT_LE(width, 1.15) << tc.name;
        EXPECT_LT(std::abs(bias), 0.3 * quoted) << tc.name;
    }
}

// --background N: 1 to 4095 channels a side, else a usage error; a region
// that leaves no channel between them is that spectrum's failure.
TEST_F(Integrate, BackgroundChannelsAreChecked) {
    make_spectrum("s", 0, std::vector<std::int64_t>(40, 5));
    for (const char* bad : {"0", "-1", "4096", "x", ""}) {
        auto r = run({"zelk", "integrate", "s", "0", "30", "--background", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zelk: integrate: ", 0), 0u) << r.err;
    }
    auto r = run({"zelk", "integrate", "s", "10", "15", "--background", "3", "--format", "csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zelk: integrate: s: the region 10..15 leaves no channel between 3 continuum channels on each side\n"
              "zelk: integrate: 1 failure (listed above); the other spectra are in the output\n");
    r = run({"zelk", "integrate", "s", "10", "11", "--format", "csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "zelk: integrate: s: the region 10..11 leaves no channel between 1 continuum channel on each side");
    // The default gives way in a short region: 6 channels, 2 a side, the
    // same as asked for.
    r = run({"zelk", "integrate", "s", "10", "15", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run({"zelk", "integrate", "s", "10", "15", "--background", "2", "--format", "csv"}).out);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 16), "s,10,15,10,10,0,");
    // Seven channels: one between the continuum's three a side. A flat 5 a
    // channel: net area 0, its variance the channel's 5 counts and the
    // continuum's: half of each side's mean (15 counts over 3), 2 x 15/36.
    r = run({"zelk", "integrate", "s", "10", "16", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string row = r.out.substr(r.out.find('\n') + 1);
    EXPECT_EQ(row.substr(0, 14), "s,10,16,5,5,0,");
    EXPECT_NEAR(std::stod(row.substr(14)), std::sqrt(5 + 30.0 / 36), 1e-12) << row;
}

}  // namespace
