// The weighted polynomial fit: exact recovery, the covariance of a straight
// line against its closed form, the Birge scaling, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lsq.h"

namespace {

TEST(Wlsq, RecoversPolynomialsOverWideChannelRanges) {
    struct tcase {
        int terms;
        double c[4];
    } cases[] = {{2, {-6.28, 2.438, 0, 0}},
                 {3, {-0.035, 0.1828, -6.9e-10, 0}},
                 {4, {1.6, 0.37, 2e-6, -3e-11}}};
    for (const auto& tc : cases) {
        std::vector<double> x, y, s;
        for (double ch : {12.0, 480.0, 1900.0, 5000.0, 9100.0, 12000.0, 16300.0}) {
            x.push_back(ch);
            y.push_back(tc.c[0] + tc.c[1] * ch + tc.c[2] * ch * ch + tc.c[3] * ch * ch * ch);
            s.push_back(0.05 + ch * 1e-5);
        }
        calib::polyfit f;
        ASSERT_TRUE(calib::wlsq(x, y, s, tc.terms, f));
        for (int j = 0; j < tc.terms; ++j) {
            EXPECT_NEAR(f.c[j], tc.c[j], 1e-9 * std::abs(tc.c[j]) + 1e-12) << tc.terms << " " << j;
        }
        EXPECT_LT(f.chi2, 1e-12);
        EXPECT_EQ(f.dof, 7 - tc.terms);
    }
}

TEST(Wlsq, StraightLineCovarianceHasItsClosedForm) {
    const std::vector<double> x{10, 250, 400, 900}, y{30.2, 600.9, 981.0, 2203.5}, s{0.3, 0.1, 0.2, 0.4};
    double S = 0, Sx = 0, Sxx = 0, Sy = 0, Sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 1 / (s[i] * s[i]);
        S += w;
        Sx += w * x[i];
        Sxx += w * x[i] * x[i];
        Sy += w * y[i];
        Sxy += w * x[i] * y[i];
    }
    const double d = S * Sxx - Sx * Sx;
    const double b = (S * Sxy - Sx * Sy) / d, a = (Sxx * Sy - Sx * Sxy) / d;
    double chi2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) chi2 += std::pow((y[i] - a - b * x[i]) / s[i], 2);
    const double scale = std::max(1.0, chi2 / 2);
    calib::polyfit f;
    ASSERT_TRUE(calib::wlsq(x, y, s, 2, f));
    EXPECT_NEAR(f.c[0], a, 1e-10 * std::abs(a));
    EXPECT_NEAR(f.c[1], b, 1e-10 * std::abs(b));
    EXPECT_NEAR(f.chi2, chi2, 1e-9 * chi2);
    EXPECT_NEAR(f.cov[0][0], scale * Sxx / d, 1e-9 * Sxx / d);
    EXPECT_NEAR(f.cov[1][1], scale * S / d, 1e-9 * S / d);
    EXPECT_NEAR(f.cov[0][1], -scale * Sx / d, 1e-9 * Sx / d);
    EXPECT_NEAR(f.corr(0, 1), -Sx / std::sqrt(S * Sxx), 1e-12);
    // The error of a value carries the correlation: at the weighted mean
    // channel it is the smallest, 1/sqrt(S) times the scale's root.
    EXPECT_NEAR(f.error(Sx / S), std::sqrt(scale / S), 1e-9);
}

TEST(Wlsq, Refusals) {
    calib::polyfit f;
    EXPECT_FALSE(calib::wlsq({1, 2}, {1, 2}, {1, 1}, 3, f));            // fewer points than terms
    EXPECT_FALSE(calib::wlsq({5, 5, 9}, {1, 1, 2}, {1, 1, 1}, 3, f));   // two distinct channels
    EXPECT_FALSE(calib::wlsq({1, 2, 3}, {1, 2, 3}, {1, 0, 1}, 2, f));   // a zero error
    EXPECT_FALSE(calib::wlsq({1, 2, 3}, {1, 2, 3}, {1, 1, 1}, 5, f));   // beyond a cubic
}

}  // namespace
