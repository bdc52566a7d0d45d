// The shape test that tells a peak from broad structure: a peak at its own
// width (or somewhat wider) passes; a step of the continuum (a Compton edge
// or a threshold) and a hump several widths wide do not, though the search
// at that width takes them for peaks.
#include "shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "wholesearch.h"

namespace {

struct shapes {
    double peak = 0, peaksigma = 1;  // area and sigma of a Gaussian at channel 300
    double step = 0, stepsigma = 1;  // height and smearing of a drop at channel 300
};

// 600 channels on a flat continuum of 100, rounded.
std::vector<std::int32_t> counts(const shapes& s) {
    std::vector<std::int32_t> c;
    for (int k = 0; k < 600; ++k) {
        const double d = k - 300.0;
        const double g = s.peak / (s.peaksigma * std::sqrt(2 * M_PI)) * std::exp(-d * d / (2 * s.peaksigma * s.peaksigma));
        const double e = s.step * 0.5 * std::erfc(d / (s.stepsigma * std::sqrt(2.0)));
        c.push_back(static_cast<std::int32_t>(std::lround(100 + g + e)));
    }
    return c;
}

TEST(Shape, PeaksPassBroadStructureDoesNot) {
    const double s3 = 3 / 2.35482;
    struct tcase {
        std::string what;
        shapes s;
        double fwhm;  // the width tested
        double at;    // where the search places it
        bool broad;
    } cases[] = {
        {"peak of the window's width", {3000, s3}, 3, 300, false},
        {"peak 1.3 times as wide", {3000, 1.3 * s3}, 3, 300, false},
        {"faint peak", {150, s3}, 3, 300, false},
        {"peak far narrower than the window", {3000, s3}, 12, 300, false},
        {"peak at a width whose double has no window", {30000, 40 / 2.35482}, 40, 300, false},
        {"step of the continuum", {0, 1, 300, 4}, 3, 295, true},
        {"hump four times as wide", {20000, 4 * s3}, 3, 300, true},
        {"hump twice as wide, width with no double", {200000, 80 / 2.35482}, 40, 300, true},
    };
    for (const auto& tc : cases) {
        const auto c = counts(tc.s);
        EXPECT_EQ(gs::broadshape(c.data(), 600, 0, tc.at, tc.fwhm), tc.broad) << tc.what;
    }
}

// The step and the hump are what the search at the width finds: the test,
// not the search, drops them.
TEST(Shape, SearchAtTheWidthFindsTheStep) {
    const auto c = counts({0, 1, 300, 4});
    const auto found = gs::searchcounts(c.data(), 600, 0, 3.9f, 10.0f, nullptr);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].channel, 295, 2);
    EXPECT_TRUE(gs::broadshape(c.data(), 600, 0, found[0].channel, 3));
    EXPECT_TRUE(gs::broadshape(c.data(), 600, 0, found[0].channel, found[0].fwhm));
}

// Channels beyond the counts count as none: a rise from the first channel
// is an edge, and a width with no window has no response.
TEST(Shape, EdgesOfTheCountsAndWidthsWithNoWindow) {
    std::vector<std::int32_t> c(200, 1000);
    EXPECT_TRUE(gs::broadshape(c.data(), 200, 0, 6, 3));
    EXPECT_FALSE(gs::broadshape(c.data(), 200, 0, 100, 3));
    EXPECT_EQ(gs::responseat(c.data(), 200, 0, 100, 0.1), -1);
    EXPECT_FALSE(gs::broadshape(c.data(), 200, 0, 100, 0.1));
    EXPECT_FALSE(gs::broadshape(c.data(), 200, 0, 100, 80));
}

}  // namespace
