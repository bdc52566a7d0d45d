// The peak-fitting engine (see peakfit.h and docs/peakfit.md).
//
// Method. Each region's expected counts per channel bin are
//   m(x) = b0 + b1·t + b2·t² + Σ_i A_i·(P_i(x) + R·Q_i(x)),  t = (x - mid)/half,
// P_i the peak function of unit area integrated analytically over the bin
// (Gaussian of sigma_i = scale·sigma0_i, joined with continuous value and
// slope to an exponential below c_i - T·sigma_i), Q_i the bin integral of
// ½·erfc((x - c_i)/(√2·sigma_i)), the step under the peak. The polynomial's
// value at the bin centre is its bin average up to b2/(12·half²), which b0
// absorbs. The parameters are found by Levenberg-Marquardt (Eigen's
// unsupported module, a port of MINPACK's lmder) on the Poisson deviance
// residuals r = sign(n - m)·sqrt(2(m - n + n·ln(n/m))), whose sum of squares
// is the Cash statistic: the minimum is the Poisson maximum-likelihood
// estimate. With per-channel variances v the residuals are (n - m)/sqrt(v)
// (a Gaussian likelihood). The covariance is the inverse of the Fisher
// information Σ (∂m/∂θ)(∂m/∂θ)ᵀ/m (or /v) at the optimum. The Jacobian is
// analytic for the continuum, areas, centroids and step ratio; for the width
// scale and the tail length it is a central difference of the analytic bin
// integrals (step 1e-6 relative; truncation error ~1e-12). sigma0_i comes
// from the width model at the peak's starting centroid and is held during
// the fit (a centroid moves by a fraction of a channel; the width model
// changes by far less than its own error over that).
#include "peakfit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <Eigen/Dense>
#include <unsupported/Eigen/LevenbergMarquardt>

#include "wholesearch.h"

namespace pf {

namespace {

constexpr double fwhm_per_sigma = 2.3548200450309493;  // 2·sqrt(2·ln 2)
constexpr double sqrt_pi_2 = 1.2533141373155003;       // sqrt(π/2)
constexpr double sqrt2 = 1.4142135623730951;
constexpr double inv_sqrt_pi = 0.5641895835477563;
// The tail length is bounded to [tail_lo, tail_hi] standard deviations by a
// logistic map of a free parameter: below 0.4 the shape is no longer a peak
// with a tail but an exponential; above 4 the tail holds less than 0.02 % of
// the area and cannot be told from a Gaussian.
constexpr double tail_lo = 0.4, tail_hi = 4.0;
// Smallest expected count of a bin for the Poisson deviance (which needs
// m > 0): below it the deviance is extended (Model::residual), and weights
// 1/m use it. A thousandth of a count is no count in any channel.
constexpr double mfloor = 1e-3;

// Unnormalised cumulative peak function (height 1 at the centre) at offset u
// from the centre, and its density.
double cdf(double u, double sig, double T) {
    if (T <= 0) return sig * sqrt_pi_2 * (1.0 + std::erf(u / (sqrt2 * sig)));
    if (u < -T * sig) return sig / T * std::exp(T * u / sig + 0.5 * T * T);
    return sig / T * std::exp(-0.5 * T * T) + sig * sqrt_pi_2 * (std::erf(u / (sqrt2 * sig)) + std::erf(T / sqrt2));
}
double norm(double sig, double T) {
    if (T <= 0) return sig * 2.0 * sqrt_pi_2;
    return sig * (sqrt_pi_2 * (1.0 + std::erf(T / sqrt2)) + std::exp(-0.5 * T * T) / T);
}
// Antiderivative of ½·erfc(y/(√2·sig)).
double stepint(double y, double sig) {
    const double z = y / (sqrt2 * sig);
    return 0.5 * (y * std::erfc(z) - sqrt2 * sig * inv_sqrt_pi * std::exp(-z * z));
}

double bintail(double u, double sig, double T) { return (cdf(u + 0.5, sig, T) - cdf(u - 0.5, sig, T)) / norm(sig, T); }
double binstep(double u, double sig) { return stepint(u + 0.5, sig) - stepint(u - 0.5, sig); }

double tailof(double p) { return tail_lo + (tail_hi - tail_lo) / (1.0 + std::exp(-p)); }
double tailparam(double T) {
    const double f = std::clamp((T - tail_lo) / (tail_hi - tail_lo), 1e-3, 1 - 1e-3);
    return std::log(f / (1 - f));
}

// Layout of a region's parameter vector.
struct Layout {
    int npk = 0;
    bool quad = false, freescale = false, freetail = false, freestep = false;
    int nbg() const { return quad ? 3 : 2; }
    int area(int i) const { return nbg() + 2 * i; }
    int cen(int i) const { return nbg() + 2 * i + 1; }
    int scale() const { return freescale ? nbg() + 2 * npk : -1; }
    int tail() const { return freetail ? nbg() + 2 * npk + (freescale ? 1 : 0) : -1; }
    int step() const { return freestep ? nbg() + 2 * npk + (freescale ? 1 : 0) + (freetail ? 1 : 0) : -1; }
    int size() const { return nbg() + 2 * npk + (freescale ? 1 : 0) + (freetail ? 1 : 0) + (freestep ? 1 : 0); }
};

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

struct Model {
    Layout L;
    long lo = 0;
    int nch = 0;
    double mid = 0, half = 1;
    std::vector<double> sigma0;
    double tailfixed = 0, stepfixed = 0;
    const double* n = nullptr;  // counts of channel lo..
    const double* v = nullptr;  // variances or nullptr
    mutable std::vector<double> work[6];  // per-edge tables of eval

    double scale(const Vec& x) const { return L.freescale ? x[L.scale()] : 1.0; }
    double tail(const Vec& x) const { return L.freetail ? tailof(x[L.tail()]) : tailfixed; }
    double step(const Vec& x) const { return L.freestep ? x[L.step()] : stepfixed; }

    // Expected counts m (nch) and, when J is given, ∂m/∂θ (nch x size).
    void eval(const Vec& x, Vec& m, Mat* J) const {
        const double s = scale(x), T = tail(x), R = step(x);
        m.setZero(nch);
        if (J != nullptr) J->setZero(nch, L.size());
        for (int k = 0; k < nch; ++k) {
            const double t = (static_cast<double>(lo + k) - mid) / half;
            m[k] = x[0] + x[1] * t + (L.quad ? x[2] * t * t : 0.0);
            if (J != nullptr) {
                (*J)(k, 0) = 1;
                (*J)(k, 1) = t;
                if (L.quad) (*J)(k, 2) = t * t;
            }
        }
        // Per peak, the normalised cumulative shape Cn, its density fn, the
        // step's antiderivative K and the step q at the nch + 1 bin edges
        // (one erf and one exp per edge: the step's erfc is 1 - erf of the
        // Gaussian's argument); bins are differences of neighbouring edges.
        // Shape and step are functions of u/sigma times powers of sigma, so
        // their sigma derivatives are analytic: dCn/dsigma = -(u/sigma)·fn,
        // dK/dsigma = (K - u·q)/sigma. The tail length's derivative is a
        // central difference (step 1e-6).
        const std::size_t ne = static_cast<std::size_t>(nch) + 1;
        std::vector<double>& Cn = work[0];
        std::vector<double>& fn = work[1];
        std::vector<double>& K = work[2];
        std::vector<double>& q = work[3];
        std::vector<double>& dC = work[4];
        std::vector<double>& dK = work[5];
        for (auto& w : work) w.resize(ne);
        const bool stepped = R != 0 || L.freestep;
        for (int i = 0; i < L.npk; ++i) {
            const double A = x[L.area(i)], c = x[L.cen(i)], sig = s * sigma0[i];
            const double N = norm(sig, T);
            const double tailfrom = -T * sig;
            const double gconst = T > 0 ? sig / T * std::exp(-0.5 * T * T) + sig * sqrt_pi_2 * std::erf(T / sqrt2)
                                        : sig * sqrt_pi_2;
            for (std::size_t e = 0; e < ne; ++e) {
                const double u = static_cast<double>(lo) - 0.5 + static_cast<double>(e) - c;
                const double z = u / (sqrt2 * sig);
                const double ex = std::exp(-z * z);
                const double er = std::erf(z);
                double F, f;
                if (T > 0 && u < tailfrom) {
                    f = std::exp(T * u / sig + 0.5 * T * T);
                    F = sig / T * f;
                } else {
                    f = ex;
                    F = gconst + sig * sqrt_pi_2 * er;
                }
                Cn[e] = F / N;
                fn[e] = f / N;
                dC[e] = -(u / sig) * fn[e];
                if (stepped) {
                    q[e] = 0.5 * (1 - er);
                    K[e] = 0.5 * (u * (1 - er) - sqrt2 * sig * inv_sqrt_pi * ex);
                    dK[e] = (K[e] - u * q[e]) / sig;
                }
            }
            const double ht = 1e-6 * std::max(T, 1.0);
            double dTdp = 0, Nu = 0, Nd = 0;
            if (L.freetail && J != nullptr) {
                const double e = std::exp(-x[L.tail()]);
                dTdp = (tail_hi - tail_lo) * e / ((1 + e) * (1 + e));
                Nu = norm(sig, T + ht);
                Nd = norm(sig, T - ht);
            }
            for (int k = 0; k < nch; ++k) {
                const std::size_t e0 = static_cast<std::size_t>(k), e1 = e0 + 1;
                const double P = Cn[e1] - Cn[e0];
                const double Q = stepped ? K[e1] - K[e0] : 0.0;
                m[k] += A * (P + R * Q);
                if (J == nullptr) continue;
                (*J)(k, L.area(i)) = P + R * Q;
                const double dPc = -(fn[e1] - fn[e0]);
                const double dQc = stepped ? -(q[e1] - q[e0]) : 0.0;
                (*J)(k, L.cen(i)) = A * (dPc + R * dQc);
                if (L.freescale) {
                    const double dPs = dC[e1] - dC[e0];
                    const double dQs = stepped ? dK[e1] - dK[e0] : 0.0;
                    (*J)(k, L.scale()) += A * (dPs + R * dQs) * sigma0[i];
                }
                if (L.freetail) {
                    const double u = static_cast<double>(lo + k) - c;
                    const double f1 = (cdf(u + 0.5, sig, T + ht) - cdf(u - 0.5, sig, T + ht)) / Nu;
                    const double f0 = (cdf(u + 0.5, sig, T - ht) - cdf(u - 0.5, sig, T - ht)) / Nd;
                    (*J)(k, L.tail()) += A * (f1 - f0) / (2 * ht) * dTdp;
                }
                if (L.freestep) (*J)(k, L.step()) += A * Q;
            }
        }
    }

    // Residual of channel k for the expected count mk, and ∂r/∂m.
    void residual(int k, double mk, double& r, double& drdm) const {
        if (v != nullptr) {
            const double w = v[k] > 0 ? 1.0 / std::sqrt(v[k]) : 0.0;
            r = (n[k] - mk) * w;
            drdm = -w;
            return;
        }
        const double y = n[k];
        if (mk < mfloor) {
            // Below mfloor the deviance D(m) goes on as its quadratic
            // extension from mfloor, curvature max(2n/mfloor², 2/mfloor):
            // positive and convex, so that a continuum pushed below zero
            // where channels hold no counts is pulled back instead of
            // costing nothing. For n = 0 the residual keeps the sign of
            // m > n (-1), so that it never jumps.
            const double e = mfloor, t = mk - e;
            const double D0 = y > 0 ? 2 * (e - y + y * std::log(y / e)) : 2 * e;
            const double D1 = 2 * (1 - y / e);
            const double D2 = std::max(2 * y / (e * e), 2 / e);
            const double D = std::max(D0 + D1 * t + 0.5 * D2 * t * t, 1e-300);
            const double sg = y > 0 ? 1.0 : -1.0;
            r = sg * std::sqrt(D);
            drdm = sg * (D1 + D2 * t) / (2 * std::sqrt(D));
            return;
        }
        const double m = mk;
        if (y <= 0) {
            r = -std::sqrt(2 * m);
            drdm = -1.0 / std::sqrt(2 * m);
            return;
        }
        const double d = (y - m) / m;
        if (std::fabs(d) < 1e-6) {
            // D = m·d²·(1 - d/3 + ...): the closed form loses its digits here.
            r = d * std::sqrt(m) * (1 - d / 6);
            drdm = -1.0 / std::sqrt(m);
            return;
        }
        const double D = std::max(0.0, 2 * (m - y + y * std::log(y / m)));
        const double sq = std::sqrt(D);
        const double sg = y > m ? 1.0 : -1.0;
        r = sg * sq;
        drdm = sq > 0 ? sg * (1 - y / m) / sq : -1.0 / std::sqrt(m);
    }
};

struct Functor : Eigen::DenseFunctor<double> {
    const Model& M;
    mutable int jacobians = 0;  // one per iteration of the minimiser
    Functor(const Model& m, int np) : Eigen::DenseFunctor<double>(np, m.nch), M(m) {}
    int operator()(const Vec& x, Vec& f) const {
        Vec m;
        M.eval(x, m, nullptr);
        for (int k = 0; k < M.nch; ++k) {
            double r = 0, d = 0;
            M.residual(k, m[k], r, d);
            f[k] = r;
        }
        return f.allFinite() ? 0 : -1;
    }
    int df(const Vec& x, Mat& J) const {
        Vec m;
        Mat Jm;
        ++jacobians;
        M.eval(x, m, &Jm);
        for (int k = 0; k < M.nch; ++k) {
            double r = 0, d = 0;
            M.residual(k, m[k], r, d);
            J.row(k) = d * Jm.row(k);
        }
        return J.allFinite() ? 0 : -1;
    }
};

}  // namespace

const char* statusname(Status s) {
    switch (s) {
        case Status::ok: return "ok";
        case Status::notconverged: return "not converged";
        case Status::singular: return "singular";
        case Status::badvalue: return "bad value";
        case Status::toofew: return "too few channels";
    }
    return "?";
}

double binshape(double x, double c, double sigma, double tail) { return bintail(x - c, sigma, tail); }

Region fitregion(const Spectrum& s, const RegionSetup& su, const Options& o) {
    Region g;
    g.lo = std::max(su.lo, s.first);
    g.hi = std::min(su.hi, s.first + s.n - 1);
    Model M;
    M.L.npk = static_cast<int>(su.centroids.size());
    M.L.quad = su.quadratic;
    M.L.freescale = su.freescale;
    M.L.freetail = su.freetail;
    M.L.freestep = su.freestep;
    M.lo = g.lo;
    M.nch = static_cast<int>(std::max(0L, g.hi - g.lo + 1));
    M.mid = 0.5 * static_cast<double>(g.lo + g.hi);
    M.half = std::max(1.0, 0.5 * static_cast<double>(g.hi - g.lo));
    M.tailfixed = su.tail;
    M.stepfixed = su.stepratio;
    M.n = s.counts + (g.lo - s.first);
    M.v = s.variances != nullptr ? s.variances + (g.lo - s.first) : nullptr;
    const int np = M.L.size();
    int used = M.nch;
    if (M.v != nullptr) used = static_cast<int>(std::count_if(M.v, M.v + M.nch, [](double x) { return x > 0; }));
    g.dof = used - np;

    // Start: a line through the ends, each peak's height above it.
    const int e = std::max(1, std::min(3, M.nch / 4));
    double left = 0, right = 0;
    for (int k = 0; k < e && M.nch > 0; ++k) {
        left += M.n[k] / e;
        right += M.n[M.nch - 1 - k] / e;
    }
    Vec x = Vec::Zero(np);
    x[0] = 0.5 * (left + right);
    x[1] = 0.5 * (right - left);
    const double T0 = su.freetail ? (su.tail > 0 ? su.tail : 1.5) : su.tail;
    for (int i = 0; i < M.L.npk; ++i) {
        const double c = su.centroids[static_cast<std::size_t>(i)];
        const double f = o.fwhm ? o.fwhm(c) : 0.0;
        M.sigma0.push_back(f / fwhm_per_sigma);
        const long k = std::clamp(static_cast<long>(std::lround(c)) - g.lo, 0L, static_cast<long>(std::max(0, M.nch - 1)));
        const double t = (c - M.mid) / M.half;
        const double base = x[0] + x[1] * t;
        const double h = M.nch > 0 ? M.n[k] - base : 0.0;
        x[M.L.area(i)] = std::max(1.0, h * M.sigma0.back() * 2 * sqrt_pi_2);
        x[M.L.cen(i)] = c;
    }
    if (su.freescale) x[M.L.scale()] = 1.0;
    if (su.freetail) x[M.L.tail()] = tailparam(T0);
    if (su.freestep) x[M.L.step()] = su.stepratio;
    if (!su.freetail) M.tailfixed = T0;

    const auto params = [&](const Vec& xv) {
        std::vector<Param> ps;
        ps.push_back({"b0", xv[0], true});
        ps.push_back({"b1", xv[1], true});
        if (M.L.quad) ps.push_back({"b2", xv[2], true});
        for (int i = 0; i < M.L.npk; ++i) {
            ps.push_back({"area" + std::to_string(i + 1), xv[M.L.area(i)], true});
            ps.push_back({"centroid" + std::to_string(i + 1), xv[M.L.cen(i)], true});
        }
        ps.push_back({"scale", M.scale(xv), su.freescale});
        ps.push_back({"tail", M.tail(xv), su.freetail});
        ps.push_back({"step", M.step(xv), su.freestep});
        return ps;
    };

    bool finite = std::all_of(M.sigma0.begin(), M.sigma0.end(), [](double v) { return std::isfinite(v) && v > 0; });
    if (g.dof < 1 || M.L.npk == 0) {
        g.status = Status::toofew;
    } else if (!finite) {
        g.status = Status::badvalue;
    } else {
        Functor F(M, np);
        Eigen::LevenbergMarquardt<Functor> lm(F);
        lm.setMaxfev(static_cast<Eigen::Index>(o.maxiterations) * (np + 1));
        lm.setFtol(1e-10);
        lm.setXtol(1e-10);
        using LS = Eigen::LevenbergMarquardtSpace::Status;
        const LS st = lm.minimize(x);
        g.iterations = F.jacobians;
        if (st == LS::UserAsked || !x.allFinite()) g.status = Status::badvalue;
        else if (st == LS::TooManyFunctionEvaluation || st == LS::ImproperInputParameters) g.status = Status::notconverged;
    }
    g.params = params(x);
    std::vector<double> perr(static_cast<std::size_t>(np), 0.0);
    Vec m = Vec::Zero(M.nch);
    if (g.status != Status::toofew && finite) {
        Mat Jm;
        M.eval(x, m, &Jm);
        if (!m.allFinite() || !Jm.allFinite()) {
            g.status = Status::badvalue;
        } else {
            Mat I = Mat::Zero(np, np);
            for (int k = 0; k < M.nch; ++k) {
                double r = 0, d = 0;
                M.residual(k, m[k], r, d);
                g.deviance += r * r;
                const double w = M.v != nullptr ? (M.v[k] > 0 ? 1.0 / M.v[k] : 0.0) : 1.0 / std::max(m[k], mfloor);
                g.chi2 += (M.n[k] - m[k]) * (M.n[k] - m[k]) * w;
                I.selfadjointView<Eigen::Lower>().rankUpdate(Jm.row(k).transpose(), w);
            }
            I = I.selfadjointView<Eigen::Lower>();
            // Inverted scaled to unit diagonal, so that the test of rank
            // does not depend on the parameters' units.
            Vec d = I.diagonal().cwiseMax(1e-300).cwiseSqrt().cwiseInverse();
            const Mat S = d.asDiagonal() * I * d.asDiagonal();
            Eigen::SelfAdjointEigenSolver<Mat> es(S);
            const double lmin = es.eigenvalues().minCoeff(), lmax = es.eigenvalues().maxCoeff();
            if (es.info() != Eigen::Success || !(lmin > 1e-12 * lmax)) {
                if (g.status == Status::ok) g.status = Status::singular;
            } else {
                const Mat C = d.asDiagonal() * (es.eigenvectors() * es.eigenvalues().cwiseInverse().asDiagonal() *
                                                es.eigenvectors().transpose()) * d.asDiagonal();
                Mat Cs = 0.5 * (C + C.transpose());  // exactly symmetric, so row- or column-major alike
                if (M.L.freetail) {
                    // The tail is reported as T, not as its logistic parameter.
                    const double ex = std::exp(-x[M.L.tail()]);
                    const double dTdp = (tail_hi - tail_lo) * ex / ((1 + ex) * (1 + ex));
                    Cs.row(M.L.tail()) *= dTdp;
                    Cs.col(M.L.tail()) *= dTdp;
                }
                g.covariance.assign(Cs.data(), Cs.data() + Cs.size());
                for (int j = 0; j < np; ++j) perr[static_cast<std::size_t>(j)] = std::sqrt(Cs(j, j));
            }
        }
    }
    // Curves and peaks.
    const double sc = M.scale(x), T = M.tail(x), R = M.step(x);
    g.continuum.assign(static_cast<std::size_t>(M.nch), 0.0);
    for (int k = 0; k < M.nch; ++k) {
        const double t = (static_cast<double>(g.lo + k) - M.mid) / M.half;
        g.continuum[static_cast<std::size_t>(k)] = x[0] + x[1] * t + (M.L.quad ? x[2] * t * t : 0.0);
    }
    for (int i = 0; i < M.L.npk; ++i) {
        const double A = x[M.L.area(i)], c = x[M.L.cen(i)], sig = sc * M.sigma0[static_cast<std::size_t>(i)];
        std::vector<double> curve(static_cast<std::size_t>(M.nch), 0.0);
        for (int k = 0; k < M.nch && finite; ++k) {
            const double u = static_cast<double>(g.lo + k) - c;
            curve[static_cast<std::size_t>(k)] = A * bintail(u, sig, T);
            if (R != 0) g.continuum[static_cast<std::size_t>(k)] += A * R * binstep(u, sig);
        }
        g.peakcurves.push_back(std::move(curve));
        Peak p;
        p.channel = c;
        p.channel_err = perr[static_cast<std::size_t>(M.L.cen(i))];
        p.area = A;
        p.area_err = perr[static_cast<std::size_t>(M.L.area(i))];
        p.fwhm = sig * fwhm_per_sigma;
        p.fwhm_err = su.freescale ? perr[static_cast<std::size_t>(M.L.scale())] * M.sigma0[static_cast<std::size_t>(i)] * fwhm_per_sigma : 0.0;
        p.tail = T;
        p.step = R;
        p.status = g.status;
        g.peaks.push_back(p);
    }
    // The covariance of the free parameters only (params lists the fixed
    // shape parameters too, marked free = false): the layout's order is the
    // order of the free entries of params.
    return g;
}

std::vector<Plan> planregions(const std::vector<double>& cs, const widthfn& fwhm, long lo, long hi, bool tail) {
    std::vector<Plan> plans;
    for (double c : cs) {
        if (!plans.empty() && c - plans.back().centroids.back() < 3.0 * fwhm(0.5 * (c + plans.back().centroids.back()))) {
            plans.back().centroids.push_back(c);
        } else {
            plans.push_back({0, 0, {c}});
        }
    }
    for (auto& p : plans) {
        const double a = p.centroids.front(), b = p.centroids.back();
        p.lo = static_cast<long>(std::floor(a - (tail ? 4.0 : 3.0) * fwhm(a)));
        p.hi = static_cast<long>(std::ceil(b + 3.0 * fwhm(b)));
    }
    for (std::size_t j = 0; j + 1 < plans.size(); ++j) {
        if (plans[j].hi >= plans[j + 1].lo) {
            const long cut = static_cast<long>(std::floor(0.5 * (plans[j].centroids.back() + plans[j + 1].centroids.front())));
            plans[j].hi = cut;
            plans[j + 1].lo = cut + 1;
        }
    }
    for (auto& p : plans) {
        p.lo = std::max(p.lo, lo);
        p.hi = std::min(p.hi, hi);
    }
    return plans;
}

namespace {

// The correlation search over lo..hi in pieces within which the width changes
// by less than 15 % (the search takes one width at a time), each searched
// with a margin of 10 FWHM so that its edges cut no peak. Returns the
// candidates' centroids and significances (area / its error).
struct Cand {
    double channel, z;
};
std::vector<Cand> searched(const Spectrum& s, const widthfn& fw, long lo, long hi, double accept) {
    std::vector<std::int32_t> ic(static_cast<std::size_t>(s.n));
    for (long k = 0; k < s.n; ++k) {
        const double v = std::clamp(std::round(s.counts[k]), 0.0, 2.0e9);
        ic[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(v);
    }
    std::vector<Cand> out;
    long a = lo;
    while (a <= hi) {
        const double w0 = fw(static_cast<double>(a));
        long b = a;
        while (b < hi) {
            const double w = fw(static_cast<double>(b + 1));
            if (w > 1.15 * w0 || w < w0 / 1.15) break;
            ++b;
        }
        // The search's window holds widths of 0.5 to 58 channels.
        const double w = std::clamp(fw(0.5 * static_cast<double>(a + b)), 0.5, 58.0);
        const long margin = static_cast<long>(std::ceil(10 * w));
        const long from = std::max(s.first, a - margin), to = std::min(s.first + s.n - 1, b + margin);
        const long len = to - from + 1;
        if (len >= 2 * static_cast<long>(std::ceil(1.5 * w / fwhm_per_sigma * 3)) + 3 && gs::validwidth(w)) {
            const auto found = gs::searchcounts(ic.data() + (from - s.first), len, from, static_cast<float>(w),
                                                static_cast<float>(accept), nullptr);
            for (const auto& p : found) {
                if (p.channel < static_cast<double>(a) - 0.5 || p.channel >= static_cast<double>(b) + 0.5) continue;
                out.push_back({p.channel, p.area_err > 0 ? p.area / p.area_err : 0.0});
            }
        }
        a = b + 1;
    }
    std::sort(out.begin(), out.end(), [](const Cand& x, const Cand& y) { return x.channel < y.channel; });
    return out;
}

// The candidates of the search at the model's width, and those of a search
// at 1.5 times it that lie more than half a FWHM from all of them: the
// search at one width misses close doublets and broadened peaks, which the
// wider window finds (the fit and its residual search then split them).
std::vector<Cand> candidates(const Spectrum& s, const widthfn& fw, long lo, long hi, double accept) {
    std::vector<Cand> out = searched(s, fw, lo, hi, accept);
    const widthfn wide = [&fw](double x) { return 1.5 * fw(x); };
    for (const auto& c : searched(s, wide, lo, hi, accept)) {
        bool near = false;
        for (const auto& d : out) near = near || std::fabs(d.channel - c.channel) < 0.5 * fw(c.channel);
        if (!near) out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const Cand& x, const Cand& y) { return x.channel < y.channel; });
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The matched-filter significance of a peak-shaped bump at channel x in the
// residuals of a fit: Σ g (n - m) / sqrt(Σ g² m), g the peak function of the
// region's width (no tail) centred at x. Its kernel spans a few channels, so
// a one-channel spike does not reach it as a bump of its width would.
struct Bump {
    double channel = 0, z = 0;
};
Bump bump(const Spectrum& s, const Region& g, double sigma) {
    Bump best;
    const long nch = g.hi - g.lo + 1;
    std::vector<double> m(static_cast<std::size_t>(nch));
    for (long k = 0; k < nch; ++k) {
        double v = g.continuum[static_cast<std::size_t>(k)];
        for (const auto& c : g.peakcurves) v += c[static_cast<std::size_t>(k)];
        m[static_cast<std::size_t>(k)] = std::max(v, mfloor);
    }
    for (long j = 1; j + 1 < nch; ++j) {
        const double x = static_cast<double>(g.lo + j);
        double num = 0, den = 0;
        for (long k = 0; k < nch; ++k) {
            const double gk = bintail(static_cast<double>(g.lo + k) - x, sigma, 0);
            if (gk < 1e-6) continue;
            const std::size_t kk = static_cast<std::size_t>(k);
            const double var = s.variances != nullptr ? s.variances[g.lo + k - s.first] : m[kk];
            num += gk * (s.counts[g.lo + k - s.first] - m[kk]);
            den += gk * gk * std::max(var, mfloor);
        }
        const double z = den > 0 ? num / std::sqrt(den) : 0;
        if (z > best.z) best = {x, z};
    }
    return best;
}

}  // namespace

Result fitspectrum(const Spectrum& s, const Options& o) {
    Result res;
    if (s.n <= 0 || s.counts == nullptr) return res;
    const long last = s.first + s.n - 1;
    long lo = s.first, hi = last;
    if (o.lo <= o.hi) {
        lo = std::max(lo, o.lo);
        hi = std::min(hi, o.hi);
    }
    if (lo > hi) return res;
    for (long k = 0; k < s.n; ++k) {
        if (!std::isfinite(s.counts[k]) || (s.variances != nullptr && !std::isfinite(s.variances[k]))) {
            res.error = "channel " + std::to_string(s.first + k) + " holds a value that is not a number";
            return res;
        }
    }
    widthfn fw = o.fwhm;
    widthfn fwerr = [](double) { return 0.0; };  // the standard error of fw (0: a model taken as exact)
    Options oo = o;
    if (fw) {
        for (long c = lo; c <= hi; ++c) {
            const double w = fw(static_cast<double>(c));
            if (!std::isfinite(w) || !(w > 0)) {
                res.error = "the width model gives no positive FWHM at channel " + std::to_string(c);
                return res;
            }
        }
    } else {
        // The width estimated from the spectrum: the search at a first guess
        // (6 channels), the eight most significant isolated candidates fitted
        // each with a free width, their median; once more from that median
        // when it lies more than 30 % from the guess.
        double guess = 6.0;
        for (int round = 0; round < 3; ++round) {
            const widthfn g = [guess](double) { return guess; };
            auto cs = candidates(s, g, lo, hi, 100.0);
            std::vector<Cand> iso;
            for (std::size_t i = 0; i < cs.size(); ++i) {
                const bool l = i == 0 || cs[i].channel - cs[i - 1].channel > 6 * guess;
                const bool r = i + 1 == cs.size() || cs[i + 1].channel - cs[i].channel > 6 * guess;
                if (l && r) iso.push_back(cs[i]);
            }
            std::sort(iso.begin(), iso.end(), [](const Cand& a, const Cand& b) { return a.z > b.z; });
            if (iso.size() > 8) iso.resize(8);
            std::vector<double> ws;
            Options go = o;
            go.fwhm = g;
            for (const auto& c : iso) {
                if (c.z < 5) continue;
                RegionSetup su;
                su.lo = static_cast<long>(std::floor(c.channel - 3 * guess));
                su.hi = static_cast<long>(std::ceil(c.channel + 3 * guess));
                su.centroids = {c.channel};
                const Region r = fitregion(s, su, go);
                if (r.status == Status::ok && r.peaks[0].fwhm > 0.5 && r.peaks[0].fwhm < 200) ws.push_back(r.peaks[0].fwhm);
            }
            if (ws.empty()) return res;  // nothing that looks like a peak
            const double est = median(ws);
            const bool again = std::fabs(est / guess - 1) > 0.3;
            guess = est;
            if (!again) break;
        }
        res.fwhm_estimate = guess;
        fw = [guess](double) { return guess; };
    }
    oo.fwhm = fw;

    const bool tail = o.tailmode != TailMode::none;
    std::vector<Cand> cs = candidates(s, fw, lo, hi, o.accept);
    if (cs.empty()) return res;
    // A free width scale where the strongest candidate's area is known to
    // better than 5 % (z >= 20): there the data fix the width to a few per
    // cent, better than a width calibration does; below, the width model's
    // width. Tail and step free (one of each per region) in regions whose
    // strongest candidate has z >= 50 (the tail's few per cent of the area
    // are then measured), elsewhere the median of those of the single-peak
    // ones among them.
    const auto quad = [&](const Plan& p) { return static_cast<double>(p.hi - p.lo) > 12.0 * fw(0.5 * static_cast<double>(p.lo + p.hi)); };
    std::vector<double> tails, steps, scales;
    struct Width {
        double channel, fwhm, err;
    };
    std::vector<Width> widths;
    double stepfwhm = 0;
    const auto stepat = [&](const Plan& p) {
        if (!o.step) return 0.0;
        return steps.empty() ? o.stepratio : stepfwhm / fw(p.centroids.front());
    };
    std::vector<Plan> plans;
    std::vector<double> strength;
    std::vector<bool> done;
    const auto setupof = [&](std::size_t j, const std::vector<double>& c) {
        const bool strong1 = done[j];
        RegionSetup su{plans[j].lo, plans[j].hi, c, strength[j] >= 20, strong1 && o.tailmode == TailMode::autotail,
                       strong1 && o.step, strong1 ? (o.tailmode == TailMode::none ? 0.0 : o.tail) : res.tail_used,
                       strong1 ? o.stepratio : stepat(plans[j]), quad(plans[j])};
        return su;
    };
    // Two passes: the first fits the regions of all candidates and drops
    // those that are no peak; the second plans the regions again from the
    // candidates that remain (a dropped candidate must not clip a
    // neighbour's region) and runs the residual search.
    int regno = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<double> cents;
        for (const auto& c : cs) cents.push_back(c.channel);
        plans = planregions(cents, fw, lo, hi, tail);
        strength.clear();
        {
            std::size_t j = 0;
            for (const auto& p : plans) {
                double z = 0;
                for (std::size_t i = 0; i < p.centroids.size(); ++i) z = std::max(z, cs[j + i].z);
                j += p.centroids.size();
                strength.push_back(z);
            }
        }
        std::vector<Region> fitted(plans.size());
        done.assign(plans.size(), false);
        for (std::size_t j = 0; j < plans.size(); ++j) {
            if (!(strength[j] >= 50)) continue;
            done[j] = true;
            fitted[j] = fitregion(s, setupof(j, plans[j].centroids), oo);
            if (pass > 0 || fitted[j].status != Status::ok || fitted[j].peaks.size() != 1) continue;
            const Peak& p = fitted[j].peaks[0];
            if (o.tailmode == TailMode::autotail && p.tail < 0.98 * tail_hi) tails.push_back(p.tail);
            if (o.step) steps.push_back(p.step * p.fwhm);  // per FWHM: comparable across widths
        }
        if (pass == 0) {
            res.tail_used = o.tailmode == TailMode::none ? 0.0 : (o.tailmode == TailMode::autotail && !tails.empty() ? median(tails) : o.tail);
            stepfwhm = o.step && !steps.empty() ? median(steps) : 0.0;
            res.step_used = stepfwhm;
        }
        for (std::size_t j = 0; j < plans.size(); ++j) {
            if (!done[j]) fitted[j] = fitregion(s, setupof(j, plans[j].centroids), oo);
            // The widths of single peaks whose width is free.
            if (pass == 0 && fitted[j].status == Status::ok && fitted[j].peaks.size() == 1 &&
                fitted[j].params[fitted[j].params.size() - 3].free) {
                const Peak& p = fitted[j].peaks[0];
                scales.push_back(fitted[j].params[fitted[j].params.size() - 3].value);
                widths.push_back({p.channel, p.fwhm, p.fwhm_err});
            }
        }
        std::vector<Cand> kept;
        std::size_t first_of_plan = 0;
        for (std::size_t j = 0; j < plans.size(); ++j) {
            Region g = std::move(fitted[j]);
            std::vector<double> c = plans[j].centroids;
            std::vector<double> zs;
            for (std::size_t i = 0; i < c.size(); ++i) zs.push_back(cs[first_of_plan + i].z);
            first_of_plan += c.size();
            std::vector<bool> resid(c.size(), false);
            // Candidates that are no peak are dropped, and the region fitted
            // again without them: first any whose fitted area is not positive or
            // whose centroid left the region (the fit of a noise candidate that
            // cannot be inverted, as a rule), then, in a fit that converged, the
            // weakest of those whose area is below keepsigma standard errors.
            // A region left without peaks is no region.
            while (!c.empty()) {
                std::size_t drop = c.size();
                for (std::size_t i = 0; i < g.peaks.size() && drop == c.size(); ++i) {
                    const Peak& p = g.peaks[i];
                    if (!(p.area > 0) || p.channel < static_cast<double>(g.lo) - 0.5 || p.channel > static_cast<double>(g.hi) + 0.5) drop = i;
                }
                if (drop == c.size() && g.status == Status::ok) {
                    double wz = o.keepsigma;
                    for (std::size_t i = 0; i < g.peaks.size(); ++i) {
                        const double z = g.peaks[i].area_err > 0 ? g.peaks[i].area / g.peaks[i].area_err : 0;
                        if (z < wz) {
                            wz = z;
                            drop = i;
                        }
                    }
                }
                if (drop == c.size()) break;
                c.erase(c.begin() + static_cast<long>(drop));
                zs.erase(zs.begin() + static_cast<long>(drop));
                resid.erase(resid.begin() + static_cast<long>(drop));
                if (c.empty()) break;
                g = fitregion(s, setupof(j, c), oo);
            }
            if (pass == 0) {
                for (std::size_t i = 0; i < c.size(); ++i) kept.push_back({c[i], zs[i]});
                continue;
            }
            if (c.empty()) continue;
            if (g.status == Status::ok) {
                // Residual search.
                bool fixscale = false;  // a split at the model's width was kept: later trials keep that width
                for (int add = 0; o.residuals && add < 3; ++add) {
                    const double sig = fw(c.front()) / fwhm_per_sigma;
                    // A free width hides a close weak neighbour in a wider peak:
                    // the bump is looked for in the residuals of the fit at the
                    // width model's width.
                    Bump b = bump(s, g, sig);
                    Region hfix;
                    bool hasfix = false;
                    if (g.params[g.params.size() - 3].free) {
                        RegionSetup fixed = setupof(j, c);
                        fixed.freescale = false;
                        hfix = fitregion(s, fixed, oo);
                        if (hfix.status == Status::ok) {
                            hasfix = true;
                            const Bump bh = bump(s, hfix, sig);
                            if (bh.z > b.z) b = bh;
                        }
                        // Likewise a free tail takes a close weak neighbour on
                        // the low-energy side: the bump is looked for also with
                        // the width, tail and step those of the spectrum.
                        if (fixed.freetail) {
                            fixed.freetail = false;
                            fixed.freestep = false;
                            fixed.tail = res.tail_used;
                            fixed.stepratio = stepat(plans[j]);
                            const Region ht = fitregion(s, fixed, oo);
                            if (ht.status == Status::ok) {
                                const Bump bt = bump(s, ht, sig);
                                if (bt.z > b.z) b = bt;
                            }
                        }
                    }
                    // The trials: a peak added at the bump, and for a single peak
                    // much wider than the width model (more than 3 standard
                    // errors), two peaks at the separation that gives its width.
                    // The one that lowers the deviance most is kept when it
                    // passes the likelihood-ratio test and all its peaks are
                    // significant.
                    struct Trial {
                        std::vector<double> c;
                        bool fixwidth;
                    };
                    std::vector<Trial> trials;
                    if (b.z > o.bumpsigma) {
                        trials.push_back({c, fixscale});
                        trials.back().c.push_back(b.channel);
                    }
                    const auto& sc = g.params[g.params.size() - 3];
                    if (c.size() == 1 && sc.free && g.peaks[0].fwhm_err > 0) {
                        const double s0 = g.peaks[0].fwhm / sc.value;
                        // Against the error of the fitted width and that of the
                        // width law at this channel (a law fitted to the
                        // spectrum's own peaks is uncertain, the more so where
                        // it is extrapolated).
                        const double ew = fwerr(c[0]);
                        const double zw = (g.peaks[0].fwhm - s0) / std::sqrt(g.peaks[0].fwhm_err * g.peaks[0].fwhm_err + ew * ew);
                        if (zw > 3) {
                            const double d = s0 / fwhm_per_sigma * std::sqrt(std::max(0.0, sc.value * sc.value - 1));
                            trials.push_back({{c[0] - d, c[0] + d}, false});
                            // The same split with both peaks at the width
                            // model's width: with the width free as well, two
                            // peaks closer than a FWHM differ from one wider
                            // peak only in the fourth moment, and the
                            // likelihood-ratio test has no power left. Its
                            // nested null is the single peak at the model's
                            // width (two more parameters: chi-square(2)), and it
                            // must also fit no worse than the wider single
                            // peak (which it outnumbers by one parameter), so
                            // that a peak merely broader than the model (a
                            // Doppler-broadened line) is not split.
                            if (hasfix) trials.push_back({{c[0] - d, c[0] + d}, true});
                        }
                    }
                    std::vector<double> trial;
                    bool trialfix = false;
                    Region t;
                    for (const auto& trx : trials) {
                        const auto& tr = trx.c;
                        RegionSetup su = setupof(j, tr);
                        if (trx.fixwidth) su.freescale = false;
                        Region h = fitregion(s, su, oo);
                        bool allsig = h.status == Status::ok;
                        for (const auto& p : h.peaks) allsig = allsig && p.area_err > 0 && p.area / p.area_err >= o.keepsigma;
                        const bool splitfix = trx.fixwidth && !fixscale;
                        if (!allsig) continue;
                        if (splitfix ? (hfix.deviance - h.deviance < o.lrthreshold || h.deviance > g.deviance)
                                     : g.deviance - h.deviance < o.lrthreshold)
                            continue;
                        if (trial.empty() || h.deviance < t.deviance) {
                            trial = tr;
                            trialfix = trx.fixwidth;
                            t = std::move(h);
                        }
                    }
                    if (trial.empty()) break;
                    fixscale = fixscale || trialfix;
                    if (trial.size() == c.size() + 1) {
                        resid.push_back(true);
                    } else {
                        resid = {false, true};
                    }
                    c = trial;
                    g = std::move(t);
                }
            }
            g.number = ++regno;
            for (std::size_t i = 0; i < g.peaks.size(); ++i) {
                g.peaks[i].region = g.number;
                g.peaks[i].residual = i < resid.size() && resid[i];
                res.peaks.push_back(g.peaks[i]);
            }
            res.regions.push_back(std::move(g));
        }
        if (pass == 0) {
            cs = std::move(kept);
            if (cs.empty()) return res;
            // The width model as the spectrum's strong single peaks measure
            // it: scaled by the median of their fitted scales (a width
            // calibration fitted to searched widths runs wide, and one of
            // another spectrum may not fit this one).
            // Peaks whose scale lies more than 25 % from the median are no
            // photopeaks of the detector's width (a pulser, annihilation,
            // an unresolved multiplet) and are left out. With three or more
            // peaks spread over a quarter of the channels fitted, the
            // detector's own law FWHM² = a + b·channel (noise and charge
            // statistics) is fitted to their widths by weighted least
            // squares; else the median scale multiplies the model. Fewer than
            // three peaks tell nothing: one may be an unresolved doublet.
            if (scales.size() >= 3) {
                const double med = median(scales);
                std::vector<Width> ok;
                for (std::size_t i = 0; i < widths.size(); ++i) {
                    if (std::fabs(scales[i] / med - 1) <= 0.25 && widths[i].err > 0) ok.push_back(widths[i]);
                }
                // A supplied model (the user's or the width calibration's) is
                // a measured calibration and only ever narrowed: peaks wider
                // than it are the signature of unresolved multiplets, which
                // the split test below examines, and where every peak is one
                // they would widen the model until none is split.
                const bool supplied = static_cast<bool>(o.fwhm);
                const double sc = supplied ? std::min(med, 1.0) : med;
                res.width_scale = sc;
                const widthfn f0 = fw;
                fw = [f0, sc](double x) { return sc * f0(x); };
                double cmin = 1e300, cmax = -1e300;
                for (const auto& w : ok) {
                    cmin = std::min(cmin, w.channel);
                    cmax = std::max(cmax, w.channel);
                }
                if (ok.size() >= 3 && cmax - cmin >= 0.25 * static_cast<double>(hi - lo)) {
                    // Weighted least squares for y = FWHM², sd(y) = 2·FWHM·sd(FWHM).
                    Eigen::MatrixXd A(static_cast<Eigen::Index>(ok.size()), 2);
                    Eigen::VectorXd y(static_cast<Eigen::Index>(ok.size()));
                    for (std::size_t i = 0; i < ok.size(); ++i) {
                        const double sd = 2 * ok[i].fwhm * ok[i].err;
                        const auto r = static_cast<Eigen::Index>(i);
                        A(r, 0) = 1 / sd;
                        A(r, 1) = ok[i].channel / sd;
                        y[r] = ok[i].fwhm * ok[i].fwhm / sd;
                    }
                    const Eigen::Vector2d ab = A.colPivHouseholderQr().solve(y);
                    const double a0 = ab[0], b0 = ab[1];
                    // The coefficients' covariance (AᵀA)⁻¹, scaled by the
                    // reduced chi-square when that exceeds 1 (scatter beyond
                    // the widths' errors); the law's FWHM error at x is
                    // sd(a + b·x) / (2·FWHM) by propagation.
                    const Eigen::Matrix2d ata = A.transpose() * A;
                    Eigen::Matrix2d cov = ata.inverse();
                    if (ok.size() > 2) {
                        const double rss = (A * ab - y).squaredNorm();
                        cov *= std::max(1.0, rss / static_cast<double>(ok.size() - 2));
                    }
                    const bool positive = a0 + b0 * static_cast<double>(lo) > 0 && a0 + b0 * static_cast<double>(hi) > 0;
                    if (positive && std::isfinite(a0) && std::isfinite(b0)) {
                        const auto lawerr = [a0, b0, cov](double x) {
                            const double v = cov(0, 0) + 2 * x * cov(0, 1) + x * x * cov(1, 1);
                            return std::sqrt(std::max(0.0, v)) / (2 * std::sqrt(a0 + b0 * x));
                        };
                        if (supplied) {
                            const widthfn m = o.fwhm;
                            fw = [m, a0, b0](double x) { return std::min(m(x), std::sqrt(a0 + b0 * x)); };
                            fwerr = [m, a0, b0, lawerr](double x) { return std::sqrt(a0 + b0 * x) < m(x) ? lawerr(x) : 0.0; };
                        } else {
                            fw = [a0, b0](double x) { return std::sqrt(a0 + b0 * x); };
                            fwerr = lawerr;
                        }
                        res.width_law = {a0, b0};
                    }
                }
                oo.fwhm = fw;
            }
        }
    }
    std::stable_sort(res.peaks.begin(), res.peaks.end(), [](const Peak& a, const Peak& b) { return a.channel < b.channel; });
    for (std::size_t i = 0; i < res.peaks.size(); ++i) res.peaks[i].number = static_cast<int>(i + 1);
    // The same numbers on the regions' own lists (in the order of their curves).
    for (auto& g : res.regions) {
        for (auto& p : g.peaks) {
            for (const auto& q : res.peaks) {
                if (q.region == g.number && q.channel == p.channel) p.number = q.number;
            }
        }
    }
    return res;
}

}  // namespace pf
