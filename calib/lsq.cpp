/*
 * Solves a weighted polynomial fit by orthogonal reduction to a triangular system and evaluates
 * the result. wlsq writes its output only after all its checks have passed, so a false return
 * leaves the caller's polyfit as it was. The const methods then read the coefficients and
 * covariance stored there. Powers of x are scaled during the solve and scaled back when the
 * results are stored.
 */
#include "lsq.h"

#include <algorithm>
#include <cmath>

namespace calib {

double polyfit::value(double x) const {
    double v = 0;
    for (int j = terms; j-- > 0;) v = v * x + c[j];
    return v;
}

double polyfit::slope(double x) const {
    // Horner's scheme on the derivative, stopping before the constant term. With c = {5, 3, 2} and
    // x = 4, v goes 4, then 4·4 + 3 = 19.
    double v = 0;
    for (int j = terms; j-- > 1;) v = v * x + j * c[j];
    return v;
}

double polyfit::error(double x) const {
    double p[maxterms] = {1, x, x * x, x * x * x};
    double v = 0;
    for (int j = 0; j < terms; ++j) {
        for (int k = 0; k < terms; ++k) v += p[j] * cov[j][k] * p[k];
    }
    // Rounding can take a variance near zero slightly negative, which would make the root NaN.
    return std::sqrt(std::max(v, 0.0));
}

double polyfit::sd(int j) const { return std::sqrt(std::max(cov[j][j], 0.0)); }

double polyfit::corr(int j, int k) const {
    const double d = sd(j) * sd(k);
    return d > 0 ? cov[j][k] / d : 0;
}

bool wlsq(const std::vector<double>& x, const std::vector<double>& y,
          const std::vector<double>& sigma, int terms, polyfit& out) {
    const std::size_t n = x.size();
    if (terms < 1 || terms > maxterms || y.size() != n || sigma.size() != n ||
        n < static_cast<std::size_t>(terms)) {
        return false;
    }
    double xs = 0;
    for (double v : x) xs = std::max(xs, std::abs(v));
    // When every x is zero, dividing by xs would give NaN.
    if (!(xs > 0)) xs = 1;
    const auto p = static_cast<std::size_t>(terms);
    // A (n×p, column-major) and b, both divided by sigma.
    std::vector<double> a(n * p), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(sigma[i] > 0) || !std::isfinite(sigma[i])) return false;
        double t = 1;
        for (std::size_t j = 0; j < p; ++j) {
            a[j * n + i] = t / sigma[i];
            t *= x[i] / xs;
        }
        b[i] = y[i] / sigma[i];
    }
    // Householder QR in place; R lands in the upper triangle.
    double r[maxterms][maxterms] = {};
    for (std::size_t j = 0; j < p; ++j) {
        double* col = &a[j * n];
        double norm = 0;
        for (std::size_t i = j; i < n; ++i) norm = std::hypot(norm, col[i]);
        if (!(norm > 0)) return false;
        // Taking the sign opposite to col[j] avoids cancellation in the subtraction. A column (3,
        // 4) has norm 5, so alpha is -5, col[j] becomes 8 and vv is 80.
        const double alpha = col[j] > 0 ? -norm : norm;
        col[j] -= alpha;
        double vv = 0;
        for (std::size_t i = j; i < n; ++i) vv += col[i] * col[i];
        // Works on rows j and below only, so the rows of R already finished stay as they are.
        auto reflect = [&](double* v) {
            if (!(vv > 0)) return;
            double d = 0;
            for (std::size_t i = j; i < n; ++i) d += col[i] * v[i];
            d = 2 * d / vv;
            for (std::size_t i = j; i < n; ++i) v[i] -= d * col[i];
        };
        for (std::size_t k = j + 1; k < p; ++k) reflect(&a[k * n]);
        reflect(b.data());
        r[j][j] = alpha;
        for (std::size_t k = j + 1; k < p; ++k) r[j][k] = a[k * n + j];
    }
    // A column that adds almost nothing new: fewer distinct x than terms.
    double rmax = 0;
    for (std::size_t j = 0; j < p; ++j) rmax = std::max(rmax, std::abs(r[j][j]));
    for (std::size_t j = 0; j < p; ++j) {
        // Relative to the largest diagonal, because sigma sets the size of the columns. This also
        // guards the divisions by r[j][j] below.
        if (std::abs(r[j][j]) <= rmax * 1e-12) return false;
    }
    // Coefficients of the scaled problem: R c = Qᵀb.
    double cs[maxterms] = {};
    for (std::size_t j = p; j-- > 0;) {
        double s = b[j];
        for (std::size_t k = j + 1; k < p; ++k) s -= r[j][k] * cs[k];
        cs[j] = s / r[j][j];
    }
    double chi2 = 0;
    // The entries of b past the first p are what no choice of coefficients can remove, so their
    // squares sum to chi2.
    for (std::size_t i = p; i < n; ++i) chi2 += b[i] * b[i];
    // R⁻¹ (upper triangular), then cov = R⁻¹R⁻ᵀ.
    double ri[maxterms][maxterms] = {};
    for (std::size_t j = 0; j < p; ++j) {
        ri[j][j] = 1 / r[j][j];
        for (std::size_t i = j; i-- > 0;) {
            double s = 0;
            for (std::size_t k = i + 1; k <= j; ++k) s += r[i][k] * ri[k][j];
            ri[i][j] = -s / r[i][i];
        }
    }
    out = polyfit{};
    out.terms = terms;
    out.chi2 = chi2;
    out.dof = static_cast<int>(n - p);
    // An exact fit has no degrees of freedom, so its scale stays 1. With dof 4, chi2 12 gives 3
    // and chi2 2 gives 1.
    out.scale = out.dof > 0 ? std::max(1.0, chi2 / out.dof) : 1.0;
    double pw[maxterms] = {1, xs, xs * xs, xs * xs * xs};
    for (std::size_t j = 0; j < p; ++j) {
        // cs[j] belongs to (x/xs)^j: with xs = 100, a quadratic term of 5 becomes 0.0005.
        out.c[j] = cs[j] / pw[j];
        for (std::size_t k = 0; k < p; ++k) {
            double s = 0;
            for (std::size_t m = std::max(j, k); m < p; ++m) s += ri[j][m] * ri[k][m];
            out.cov[j][k] = s * out.scale / (pw[j] * pw[k]);
        }
    }
    return true;
}

}  // namespace calib
