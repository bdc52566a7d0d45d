// Weighted least squares of polynomials, with the covariance of the
// coefficients: the numerical core of the energy and width calibrations.
//
// Everything is double: the fitted values are rounded to float only where
// they are stored as a calibration text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace calib {

inline constexpr int maxterms = 4;  // up to a cubic, as the calibration text holds

struct polyfit {
    int terms = 0;                      // number of coefficients, degree + 1
    std::array<double, maxterms> c{};   // c0 + c1·x + c2·x² + c3·x³
    std::array<std::array<double, maxterms>, maxterms> cov{};  // covariance of c
    double chi2 = 0;
    int dof = 0;                        // points - terms
    double scale = 1;                   // factor the covariance carries: max(1, chi2/dof)

    double value(double x) const;
    double slope(double x) const;
    // Standard error of value(x) from the coefficients' covariance alone.
    double error(double x) const;
    double sd(int j) const;             // standard error of c[j]
    double corr(int j, int k) const;    // correlation of c[j] and c[k]
};

// Fits y(x) = sum c_j x^j (j < terms) to points with standard errors sigma,
// by Householder QR of the weighted design matrix (columns scaled to the
// largest |x|, so a cubic over 16384 channels stays well conditioned). The
// covariance is (AᵀWA)⁻¹, multiplied by chi2/dof when that exceeds 1: the
// scatter of the points then shows their errors were too small. False when
// there are fewer points than terms, a sigma is not positive, or the design
// is singular (fewer distinct x than terms).
bool wlsq(const std::vector<double>& x, const std::vector<double>& y,
          const std::vector<double>& sigma, int terms, polyfit& out);

}  // namespace calib
