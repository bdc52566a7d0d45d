/*
 * Checks the value and the error that ctoe returns for a channel, with results worked out by hand
 * from the coefficients, their errors and correlations, and the channel's own error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ctoe.h"

namespace {
struct Cal {
    float r[32] = {};
};
}  // namespace

TEST(Ctoe, CubicSlopeTimesChannelError) {
    Cal c;
    c.r[0] = 1;
    c.r[1] = 0.5f;
    c.r[2] = 0.01f;
    float e = 0, se = 0;
    ctoe(c.r, 10.0, 1.0f, e, se);
    EXPECT_FLOAT_EQ(e, 7.0f);
    // The slope at 10 is 0.5 + 2 * 0.01 * 10 = 0.7, times a channel error of 1.
    EXPECT_FLOAT_EQ(se, 0.7f);
    // Correlation fields are ignored when the errors are zero.
    c.r[8] = 0.9f;
    c.r[13] = -0.4f;
    ctoe(c.r, 10.0, 1.0f, e, se);
    EXPECT_FLOAT_EQ(se, 0.7f);
}

TEST(Ctoe, CorrelatedCoefficientErrors) {
    Cal c;
    c.r[0] = 1;
    c.r[1] = 0.5f;
    c.r[4] = 0.3f;
    c.r[5] = 0.04f;
    c.r[8] = -1;
    float e = 0, se = 0;
    ctoe(c.r, 10.0, 0.0f, e, se);
    EXPECT_FLOAT_EQ(e, 6.0f);
    // Full anticorrelation: 0.09 + 0.16 - 2 * 0.3 * 0.4 = 0.01, whose root is 0.1.
    EXPECT_NEAR(se, 0.1f, 1e-5);
}

TEST(Ctoe, ZeroChannelAndLinearForm) {
    Cal c;
    c.r[0] = 2;
    c.r[1] = 3;
    c.r[4] = 0.3f;
    c.r[5] = 0.02f;
    c.r[8] = 0.5f;
    float e = 0, se = 0;
    ctoe(c.r, 0.0, 0.1f, e, se);
    EXPECT_FLOAT_EQ(e, 2.0f);
    // At channel 0 the constant's error 0.3 and the slope 3 times 0.1 remain.
    EXPECT_FLOAT_EQ(se, std::sqrt(0.09f + 0.3f * 0.3f));
    const double x = 7;
    ctoe(c.r, x, 0.0f, e, se);
    const double want = std::sqrt(0.09 + 0.0004 * 49 + 2 * 0.5 * 0.3 * 0.02 * 7);
    EXPECT_NEAR(se, want, 1e-5);
}

TEST(Ctoe, NegativeVarianceGivesNaN) {
    // s0 = s1 = s2 = 1 with r01 = r02 = -1 at x = 1: 3 - 2 - 2 < 0 under the root.
    Cal c;
    c.r[4] = 1;
    c.r[5] = 1;
    c.r[6] = 1;
    c.r[8] = -1;
    c.r[9] = -1;
    float e = 0, se = 0;
    ctoe(c.r, 1.0, 0.0f, e, se);
    EXPECT_TRUE(std::isnan(se));
}
