// The integration arithmetic of areacalc. Expected texts are derived by hand
// where the numbers are simple, and otherwise from an independent reference
// of the rules (integref.py beside this file), which holds the named
// single-precision quantities in float32.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integrate.h"

namespace {
std::string report(const std::vector<std::int32_t>& c, std::int32_t lo, std::int32_t hi,
                   const centroidenergy& en = {}) {
    return integreport("s", "t", lo, hi, integsums(c.data(), lo, hi), en);
}
}  // namespace

// 2 4 8 4 2 over 10..14: T 20, B 10, A 10, centroid 12, V 44, W 4,
// width 2.35*sqrt(0.4), area error sqrt(30), U 3342.58...
TEST(Integrate, WorkedExample) {
    const std::vector<std::int32_t> c{2, 4, 8, 4, 2};
    const integration r = integsums(c.data(), 10, 14);
    EXPECT_EQ(r.total, 20);
    EXPECT_EQ(r.background, 10);
    EXPECT_EQ(r.area, 10);
    EXPECT_EQ(r.centroid, 12);
    EXPECT_TRUE(r.widthok);
    EXPECT_FALSE(r.fromtotal);
    EXPECT_EQ(report(c, 10, 14),
              "Integration of s title t\n"
              "Limits =   10 and   14, Total area =        20.00, Background area =       10.00\n"
              "Centroid =    12.00+/-0.6633\n"
              "Peak width =  1.49+/-1.9450, Peak area =        10.00+/-     5.48\n");
}

// c - b is 0 24 24 0, so W/A = 0.25 and the width is 2.35 * 0.5: exactly
// 1.175 in decimal. The single-precision 2.35 lies below it (1.17), the
// double one above (it would print 1.18).
TEST(Integrate, WidthConstantIsSinglePrecision) {
    EXPECT_EQ(report({24, 42, 36, 6}, 10, 13),
              "Integration of s title t\n"
              "Limits =   10 and   13, Total area =       108.00, Background area =       60.00\n"
              "Centroid =    11.50+/-0.2652\n"
              "Peak width =  1.17+/-0.7585, Peak area =        48.00+/-    12.96\n");
}

// Tables where holding the area error, V, sqrt(V) / A, or U and its square
// root in single precision changes the printed digits (doubles would print
// the value in the comment instead).
TEST(Integrate, SinglePrecisionStepsShowInTheReport) {
    struct tcase {
        std::vector<std::int32_t> counts;
        std::int32_t lo;
        const char* text;
    };
    const tcase cases[] = {
        // area error: 2488.46 in double
        {{831591, 677840, 977943, 532674, 598321, 19829}, 88,
         "Integration of s title t\n"
         "Limits =   88 and   93, Total area =   3638198.00, Background area =  2554260.00\n"
         "Centroid =    90.93+/-0.0043\n"
         "Peak width =  2.16+/-0.0125, Peak area =   1083938.00+/-  2488.47\n"},
        // centroid error, from V: 0.5796 in double
        {{949936, 859637, 865626, 622251, 46914, 838989, 330481}, 20,
         "Integration of s title t\n"
         "Limits =   20 and   26, Total area =   4513834.00, Background area =  4481459.50\n"
         "Centroid =    28.33+/-0.5795\n"
         "Peak width =  8.12+/-1.0957, Peak area =     32374.50+/-  2999.22\n"},
        // centroid error, from sqrt(V) / A held in single precision: 0.0180 without
        {{56331, 50821, 55406, 66858, 8763, 6620}, 89,
         "Integration of s title t\n"
         "Limits =   89 and   94, Total area =    244799.00, Background area =   188853.00\n"
         "Centroid =    91.36+/-0.0181\n"
         "Peak width =  0.78+/-0.1333, Peak area =     55946.00+/-   658.52\n"},
        // width error: 0.0427 with U, or with its square root, in double
        {{55789, 44430, 72018, 58632, 61100, 7064}, 54,
         "Integration of s title t\n"
         "Limits =   54 and   59, Total area =    299033.00, Background area =   188559.00\n"
         "Centroid =    57.11+/-0.0119\n"
         "Peak width =  1.90+/-0.0426, Peak area =    110474.00+/-   698.28\n"},
        // width error, all steps in double: 0.0445
        {{9661, 513019, 777885, 700245, 754947, 184522, 527086}, 6,
         "Integration of s title t\n"
         "Limits =    6 and   12, Total area =   3467365.00, Background area =  1878614.50\n"
         "Centroid =     8.03+/-0.0033\n"
         "Peak width =  0.70+/-0.0446, Peak area =   1588750.50+/-  2312.14\n"},
    };
    for (const auto& t : cases) {
        const auto hi = static_cast<std::int32_t>(t.lo + t.counts.size() - 1);
        EXPECT_EQ(report(t.counts, t.lo, hi), t.text) << "region at " << t.lo;
    }
}

// Net area 0: the centroid comes from the total counts, no width.
TEST(Integrate, FlatRegionUsesTheTotalCounts) {
    const std::vector<std::int32_t> c{5, 5, 5, 5, 5};
    const integration r = integsums(c.data(), 10, 14);
    EXPECT_FALSE(r.widthok);
    EXPECT_TRUE(r.fromtotal);
    EXPECT_EQ(r.area, 25);
    EXPECT_EQ(report(c, 10, 14),
              "Integration of s title t\n"
              "Limits =   10 and   14, Total area =        25.00, Background area =       25.00\n"
              "Centroid =    12.00+/-0.0000\n"
              "***peak and background incompatible---Centroid given for total area\n"
              "***peak and background incompatible---True peak width cannot be calculated\n");
}

// No counts: the centroid is the middle of the region, the integer quotient
// truncated toward zero (-7 / 2 is -3, not -4).
TEST(Integrate, EmptyRegionCentroidIsTheTruncatedMiddle) {
    EXPECT_EQ(integsums(std::vector<std::int32_t>(4, 0).data(), -5, -2).centroid, -3);
    EXPECT_EQ(integsums(std::vector<std::int32_t>(4, 0).data(), 10, 13).centroid, 11);
    // Limits at the ends of the 32-bit range: their sum must not overflow.
    EXPECT_EQ(integsums(std::vector<std::int32_t>(2, 0).data(), 2147483646, 2147483647).centroid,
              2147483646);
}

// Negative counts can make T + B negative with a positive net area: the
// centroid is given, the width and all errors are not.
TEST(Integrate, NegativeTotalGivesNoWidth) {
    const std::vector<std::int32_t> c{-10, 4, -10};
    const integration r = integsums(c.data(), 0, 2);
    EXPECT_EQ(r.area, 14);
    EXPECT_EQ(r.centroid, 1);
    EXPECT_FALSE(r.widthok);
    EXPECT_FALSE(r.fromtotal);
    EXPECT_EQ(r.centroiderr, 0);
    EXPECT_EQ(r.areaerr, 0);
}

// The largest counts over the largest region stay finite (no overflow of
// the 32-bit products in the background line).
TEST(Integrate, LargestCountsStayExact) {
    std::vector<std::int32_t> c(analysis_channels, 2147483647);
    c[4096] = 0;
    const integration r = integsums(c.data(), 0, analysis_channels - 1);
    EXPECT_EQ(r.total, 2147483647.0 * 8191);
    EXPECT_EQ(r.background, 2147483647.0 * 8192);
    EXPECT_TRUE(r.fromtotal);
}

TEST(Integrate, EnergyAndOverflowingFields) {
    centroidenergy en;
    en.shown = true;
    en.energy = 7;
    en.energyerr = 0.5f * 0.66332495f;
    en.unit = "keV             ";
    EXPECT_EQ(report({2, 4, 8, 4, 2}, 10, 14, en),
              "Integration of s title t\n"
              "Limits =   10 and   14, Total area =        20.00, Background area =       10.00\n"
              "Centroid =    12.00+/-0.6633, Energy =     7.00+/-0.3317 keV\n"
              "Peak width =  1.49+/-1.9450, Peak area =        10.00+/-     5.48\n");
    // Limits beyond four columns and an energy beyond its field.
    en.energy = 1e7f;
    en.energyerr = 12;
    en.unit = "MeV";
    EXPECT_EQ(report({2, 4, 8, 4, 2}, 10000, 10004, en),
              "Integration of s title t\n"
              "Limits = **** and ****, Total area =        20.00, Background area =       10.00\n"
              "Centroid = 10002.00+/-0.6633, Energy =*********+/-****** MeV\n"
              "Peak width =  1.49+/-1.9450, Peak area =        10.00+/-     5.48\n");
}

TEST(Integrate, HeadingIsCutTo132AndTrimmed) {
    const std::vector<std::int32_t> c{2, 4, 8, 4, 2};
    const integration r = integsums(c.data(), 10, 14);
    const std::string name(120, 'n');
    // "Integration of " (15) + 120 + " title " (7) = 142: cut inside the name.
    std::string text = integreport(name, "abc", 10, 14, r, {});
    EXPECT_EQ(text.substr(0, text.find('\n')), "Integration of " + name.substr(0, 117));
    // Trailing blanks of the title and blanks where the cut falls are dropped.
    text = integreport("s", "A title   ", 10, 14, r, {});
    EXPECT_EQ(text.substr(0, text.find('\n')), "Integration of s title A title");
    text = integreport(std::string(108, 'n'), "x  y", 10, 14, r, {});
    EXPECT_EQ(text.substr(0, text.find('\n')), "Integration of " + std::string(108, 'n') + " title x");
}
