// From fitted peaks to becquerels (chain.h). Linear algebra with Eigen in
// double; the methods are stated at each function in chain.h.
#include "chain.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace act {

// The result is per unit of half_life, so the half-life must be in the same unit as the times it
// is multiplied with, seconds in this chain.
double decay_constant(double half_life) { return std::numbers::ln2 / half_life; }

// Gives 1.386 when the measurement lasts exactly one half-life: x = 0.693 over 1 - 0.5. The early
// return for x = 0 avoids 0/0.
double during_factor(double lambda, double real_time) {
    const double x = lambda * real_time;
    if (x == 0) return 1;
    return x / -std::expm1(-x);
}

// The floor of 1 keV keeps very precise peaks matchable: an uncertainty of 0.2 keV gives 1 keV,
// one of 0.5 keV gives 1.5 keV.
double match_tolerance(const peak& p) { return std::max(1.0, 3 * p.energy_unc); }

std::vector<peak> subtract_background(const std::vector<peak>& sample, double sample_live,
                                      const std::vector<peak>& background, double background_live, double tol_keV) {
    // With 3600 s of sample and 36000 s of background r is 0.1, so a background peak of 500 ± 30
    // counts takes off 50 and adds 3 in quadrature. The background live time must not be zero.
    const double r = sample_live / background_live;
    std::vector<peak> out = sample;
    for (auto& p : out) {
        int best = -1;
        for (std::size_t j = 0; j < background.size(); ++j) {
            const double d = std::abs(background[j].energy - p.energy);
            // The strict comparison lets the earlier background peak win a tie in distance.
            if (d <= tol_keV && (best < 0 || d < std::abs(background[best].energy - p.energy)))
                best = static_cast<int>(j);
        }
        if (best < 0) continue;
        // The net area may turn out zero or negative and is kept so; efficiency_points later
        // passes over such peaks.
        p.area -= r * background[best].area;
        p.area_unc = std::hypot(p.area_unc, r * background[best].area_unc);
    }
    return out;
}

std::vector<useline> usable_lines(const nuclide& n, double min_intensity) {
    std::vector<useline> out;
    for (const auto& g : n.lines) {
        if (g.xray || !(g.intensity > 0) || g.energy < min_energy_kev) continue;
        // Compares with the last kept line alone, so n.lines must come in ascending energy for
        // near lines to merge. That line's energy is the running mean of what it has already
        // absorbed.
        if (!out.empty() && g.energy - out.back().energy < 1.0) {
            auto& b = out.back();
            const double i = b.intensity + g.intensity;
            // Lines at 100.0 keV with intensity 0.3 and 100.8 keV with 0.1 become one at 100.2 keV
            // with 0.4. The energy is computed before the intensity is overwritten, since it needs
            // the old weight.
            b.energy = (b.energy * b.intensity + g.energy * g.intensity) / i;
            b.intensity = i;
            b.intensity_unc = std::hypot(b.intensity_unc, g.intensity_unc);
            continue;
        }
        out.push_back({g.energy, g.intensity, g.intensity_unc});
    }
    // Applied after merging, so two neighbours of 0.006 each survive a limit of 0.01 as one line
    // of 0.012.
    std::erase_if(out, [&](const useline& l) { return l.intensity < min_intensity; });
    return out;
}

// The tolerance belongs to each peak, not to the line, so a peak with a poorly known energy
// reaches further. Two lines can get the same index; efficiency_points counts claims for that
// reason.
int match_peak(const std::vector<peak>& peaks, double energy) {
    int best = -1;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        const double d = std::abs(peaks[j].energy - energy);
        if (d <= match_tolerance(peaks[j]) && (best < 0 || d < std::abs(peaks[best].energy - energy)))
            best = static_cast<int>(j);
    }
    return best;
}

namespace {

// Relative sensitivity of a decay factor f(T½) to T½, times u(T½)/T½, by a
// central difference: |f(T(1+h)) − f(T(1−h))| / (2h·f) · u_T/T.
template <class F>
double halflife_rel(const nuclide& n, F f) {
    // The step is relative, which suits half-lives of any size. For a plain decay over one
    // half-life the sensitivity s is ln 2, so a half-life known to 1 percent contributes about
    // 0.69 percent.
    const double h = 1e-4;
    const double T = n.half_life;
    const double s = (f(T * (1 + h)) - f(T * (1 - h))) / (2 * h * f(T));
    return std::abs(s) * n.half_life_unc / T;
}

}  // namespace

std::vector<effpoint> efficiency_points(const std::vector<peak>& peaks, const std::vector<certified>& cert,
                                        const nucdata& data, const measurement& m,
                                        const std::vector<std::string>& exclude) {
    std::vector<effpoint> out;
    // A peak claimed by lines of two certified nuclides is no one's.
    std::vector<int> claims(peaks.size(), 0);
    // A full pass over the certificate has to finish before any point is made, because a later
    // nuclide can still claim a peak. Lines are counted, not nuclides, so two lines of one nuclide
    // on the same peak rule it out too.
    for (const auto& c : cert)
        for (const auto& l : usable_lines(*data.find(c.nuclide)))
            if (int j = match_peak(peaks, l.energy); j >= 0) ++claims[j];
    for (const auto& c : cert) {
        const nuclide& n = *data.find(c.nuclide);
        // A(t_start) = A_ref·e^(−λ(t_start − t_ref)); C = λt_r/(1 − e^(−λt_r)).
        auto factor = [&](double T) {
            const double lam = decay_constant(T);
            // Dividing by the during-measurement factor turns the activity at the start into the
            // mean activity over the real time, which is what the counted area reflects.
            return std::exp(-lam * (m.start - c.reference)) / during_factor(lam, m.real);
        };
        const double astart_over_c = c.activity * factor(n.half_life);
        // Taken over the whole factor, decay before and during the measurement together, so that
        // their shared dependence on the half-life isn't counted as two independent parts.
        const double uh = halflife_rel(n, factor);
        const bool excluded = std::find(exclude.begin(), exclude.end(), c.nuclide) != exclude.end();
        for (const auto& l : usable_lines(n)) {
            const int j = match_peak(peaks, l.energy);
            if (j < 0 || claims[j] != 1 || !(peaks[j].area > 0)) continue;
            effpoint p;
            p.nuclide = c.nuclide;
            p.energy = l.energy;
            // For example 10000 counts in 1000 s from a mean activity of 1000 Bq and an intensity
            // of 0.5 give an efficiency of 0.02.
            p.efficiency = peaks[j].area / (m.live * astart_over_c * l.intensity);
            p.u_count = peaks[j].area_unc / peaks[j].area;
            p.u_intensity = l.intensity_unc / l.intensity;
            p.u_activity = c.rel_unc;
            p.u_halflife = uh;
            p.summing = n.summing;
            // Exclusion is tested first, so a summing nuclide that is also on the list is reported
            // as "excluded".
            if (excluded) {
                p.used = false;
                p.why = "excluded";
            } else if (n.summing) {
                p.used = false;
                p.why = "summing";
            }
            out.push_back(std::move(p));
        }
    }
    std::sort(out.begin(), out.end(), [](const effpoint& a, const effpoint& b) { return a.energy < b.energy; });
    return out;
}

// Sums the polynomial with a running power of x and returns its exponential, which keeps the
// efficiency positive. At e0 x is 0 and the result is exp(c[0]). The energy must be above zero for
// the logarithm.
double efficiency::value(double energy) const {
    const double x = std::log(energy / e0);
    double y = 0, p = 1;
    for (double ck : c) {
        y += ck * p;
        p *= x;
    }
    return std::exp(y);
}

// Evaluates p(x1)ᵀ·cov·p(x2) with p the powers of x. The covariance is that of ln ε, and a small
// change of ln ε is a relative change of ε, so the result needs no division by the efficiencies.
double efficiency::rel_cov(double e1, double e2) const {
    const double x1 = std::log(e1 / e0), x2 = std::log(e2 / e0);
    double s = 0;
    double p1 = 1;
    for (std::size_t j = 0; j < c.size(); ++j, p1 *= x1) {
        double p2 = 1;
        for (std::size_t k = 0; k < c.size(); ++k, p2 *= x2) s += p1 * cov[j][k] * p2;
    }
    return s;
}

// Rounding can push a tiny variance below zero, which would make the root NaN; hence the clamp.
double efficiency::rel_unc(double energy) const { return std::sqrt(std::max(0.0, rel_cov(energy, energy))); }

bool fit_efficiency(std::vector<effpoint> points, int degree, efficiency& out, std::string& err) {
    out = {};
    if (degree < 1 || degree > 6) {
        err = "degree " + std::to_string(degree) + " is not 1 to 6";
        return false;
    }
    std::vector<std::size_t> use;
    // The fit takes the logarithm of the efficiency, so points that aren't positive stay out even
    // if marked as used.
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i].used && points[i].efficiency > 0) use.push_back(i);
    std::vector<double> distinct;
    for (auto i : use) distinct.push_back(points[i].energy);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const int terms = degree + 1;
    // Energies count here, not points: five points at three energies determine at most a parabola.
    // The comparison of energies is exact.
    if (static_cast<int>(distinct.size()) < terms) {
        err = std::to_string(use.size()) + " usable efficiency points at " + std::to_string(distinct.size()) +
              " energies: a curve of degree " + std::to_string(degree) + " needs at least " + std::to_string(terms);
        return false;
    }
    const auto n = static_cast<Eigen::Index>(use.size());
    double lnsum = 0;
    for (auto i : use) lnsum += std::log(points[i].energy);
    // Centring x on the mean of ln E keeps its powers small and less alike, which steadies the
    // least squares at higher degrees.
    out.e0 = std::exp(lnsum / static_cast<double>(n));
    Eigen::MatrixXd A(n, terms), V = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd y(n);
    for (Eigen::Index a = 0; a < n; ++a) {
        const auto& p = points[use[a]];
        const double x = std::log(p.energy / out.e0);
        double pw = 1;
        for (int k = 0; k < terms; ++k, pw *= x) A(a, k) = pw;
        y(a) = std::log(p.efficiency);
        for (Eigen::Index b = 0; b < n; ++b) {
            const auto& q = points[use[b]];
            double v = 0;
            if (a == b) v += p.u_count * p.u_count + p.u_intensity * p.u_intensity;
            // Also applies on the diagonal, where it completes the point's own variance. Two
            // points of a nuclide certified to 1.5 percent share 0.000225, so the fit doesn't
            // treat the certificate's error as averaging out between them.
            if (p.nuclide == q.nuclide) v += p.u_activity * q.u_activity + p.u_halflife * q.u_halflife;
            V(a, b) = v;
        }
    }
    Eigen::LLT<Eigen::MatrixXd> vl(V);
    if (vl.info() != Eigen::Success) {
        err = "the efficiency points' covariance is not positive definite (a point without uncertainty?)";
        return false;
    }
    // Whitened system L⁻¹A c = L⁻¹y, solved by QR: c = (AᵀV⁻¹A)⁻¹AᵀV⁻¹y.
    const Eigen::MatrixXd WA = vl.matrixL().solve(A);
    const Eigen::VectorXd Wy = vl.matrixL().solve(y);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(WA);
    // Must come before the inverse below, which exists only at full rank.
    if (qr.rank() < terms) {
        err = "the efficiency points do not determine a curve of degree " + std::to_string(degree);
        return false;
    }
    const Eigen::VectorXd c = qr.solve(Wy);
    const Eigen::MatrixXd cov = (WA.transpose() * WA).inverse();
    const Eigen::VectorXd wr = Wy - WA * c;
    out.degree = degree;
    out.chi2 = wr.squaredNorm();
    out.dof = static_cast<int>(n) - terms;
    // With chi2 = 12 and 6 degrees of freedom the covariance doubles and uncertainties grow by √2;
    // with chi2 = 3 it stays as it is. With no degrees of freedom left there is no scatter to
    // judge by.
    out.scale = out.dof > 0 ? std::max(1.0, out.chi2 / out.dof) : 1.0;
    out.c.assign(c.data(), c.data() + terms);
    out.cov.assign(terms, std::vector<double>(terms));
    for (int j = 0; j < terms; ++j)
        for (int k = 0; k < terms; ++k) out.cov[j][k] = cov(j, k) * out.scale;
    // The range comes from the fitted points alone, so inside() doesn't count the energies of
    // unused ones.
    out.emin = distinct.front();
    out.emax = distinct.back();
    // Unused points get a fitted value, residual and pull too, which shows how a summing or
    // excluded nuclide sits against the curve.
    for (auto& p : points) {
        p.fitted = out.value(p.energy);
        p.residual = p.efficiency / p.fitted - 1;
        const double u = std::sqrt(p.u_count * p.u_count + p.u_intensity * p.u_intensity +
                                   p.u_activity * p.u_activity + p.u_halflife * p.u_halflife);
        p.pull = u > 0 ? std::log(p.efficiency / p.fitted) / u : 0;
    }
    out.points = std::move(points);
    return true;
}

// Turns the mean activity over the measurement into the one at its start, then decays it to the
// time asked for; a time before the start gives a growing exponential.
double activity_factor(double half_life, const measurement& m, double at) {
    const double lam = decay_constant(half_life);
    return during_factor(lam, m.real) * std::exp(-lam * (at - m.start));
}

bool combine(const nuclide& n, std::vector<lineactivity> lines, const efficiency& eff, const measurement& m,
             double at, nuclideactivity& out, std::string& err) {
    out = {};
    out.nuclide = n.name;
    out.summing = n.summing;
    if (lines.empty()) {
        err = n.name + ": no line to compute an activity from";
        return false;
    }
    if (!(m.live > 0)) {
        err = "the live time is not positive";
        return false;
    }
    // One factor for the whole nuclide, so its half-life uncertainty can't change the weights
    // between lines and is added once, after the mean.
    const double D = activity_factor(n.half_life, m, at);
    const auto k = static_cast<Eigen::Index>(lines.size());
    Eigen::VectorXd a(k), w(k);
    Eigen::MatrixXd Veff(k, k), Vind = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        auto& l = lines[i];
        l.efficiency = eff.value(l.energy);
        // Extrapolation is flagged only; the line keeps its weight in the mean.
        l.extrapolated = !eff.inside(l.energy);
        l.activity = l.area * D / (m.live * l.efficiency * l.intensity);
        // Relative parts of each line: counting u(N)/N, intensity u(I)/I,
        // efficiency from the curve's covariance.
        l.u_count = std::abs(l.activity) * (l.area != 0 ? l.area_unc / std::abs(l.area) : 0);
        // A relative uncertainty has no meaning at zero area, so the area's uncertainty is
        // converted to Bq directly; the line can then still be weighted.
        if (l.area == 0) l.u_count = l.area_unc * D / (m.live * l.efficiency * l.intensity);
        l.u_efficiency = std::abs(l.activity) * eff.rel_unc(l.energy);
        l.u_intensity = l.intensity > 0 ? std::abs(l.activity) * l.intensity_unc / l.intensity : 0;
        a(i) = l.activity;
    }
    double wsum = 0;
    for (Eigen::Index i = 0; i < k; ++i) {
        const auto& l = lines[i];
        const double v = l.u_count * l.u_count + l.u_intensity * l.u_intensity + l.u_efficiency * l.u_efficiency;
        // Such a line would get an infinite weight. The negated form rejects a NaN variance as
        // well.
        if (!(v > 0)) {
            err = n.name + ": the line at " + std::to_string(l.energy) + " keV has no uncertainty";
            return false;
        }
        w(i) = 1 / v;
        wsum += w(i);
        Vind(i, i) = l.u_count * l.u_count + l.u_intensity * l.u_intensity;
        for (Eigen::Index j = 0; j < k; ++j)
            Veff(i, j) = lines[i].activity * lines[j].activity * eff.rel_cov(lines[i].energy, lines[j].energy);
    }
    // Normalised to sum 1: variances of 4 and 1 give weights 0.2 and 0.8.
    w /= wsum;
    const double mean = w.dot(a);
    double uc = 0, ui = 0;
    for (Eigen::Index i = 0; i < k; ++i) {
        uc += w(i) * w(i) * lines[i].u_count * lines[i].u_count;
        ui += w(i) * w(i) * lines[i].u_intensity * lines[i].u_intensity;
    }
    // Uses the full matrix because the lines share one curve: its errors are correlated and don't
    // shrink like independent ones when lines are averaged.
    const double ue = std::max(0.0, w.dot(Veff * w));
    out.activity = mean;
    out.u_count = std::sqrt(uc);
    out.u_intensity = std::sqrt(ui);
    out.u_efficiency = std::sqrt(ue);
    out.u_halflife = std::abs(mean) * halflife_rel(n, [&](double T) { return activity_factor(T, m, at); });
    out.uncertainty = std::sqrt(uc + ui + ue + out.u_halflife * out.u_halflife);
    // Consistency of the lines: χ² = rᵀV⁻¹r, V = V_ind + V_eff.
    const Eigen::VectorXd r = a - Eigen::VectorXd::Constant(k, mean);
    // The half-life part is left out since it scales all lines by the same factor and can't
    // explain a disagreement between them.
    const Eigen::MatrixXd V = Vind + Veff;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(V);
    out.chi2 = k > 1 ? r.dot(ldlt.solve(r)) : 0;
    out.dof = static_cast<int>(k) - 1;
    // Pulls: each residual over its variance for the fixed weights,
    // Var(a_i − wᵀa) = V_ii − 2(Vw)_i + wᵀVw. Outliers: the line of the
    // largest |pull| above 3 is named and left out of the reference mean,
    // and the rest tested again, while more than two lines remain.
    std::vector<bool> active(static_cast<std::size_t>(k), true);
    std::size_t left = static_cast<std::size_t>(k);
    // A single line skips the loop and keeps a pull of 0. Each pass that doesn't break removes one
    // line, so the loop ends.
    for (bool first = true; k > 1; first = false) {
        Eigen::VectorXd wa = Eigen::VectorXd::Zero(k);
        for (Eigen::Index i = 0; i < k; ++i)
            if (active[i]) wa(i) = w(i);
        wa /= wa.sum();
        const double ref = wa.dot(a);
        const Eigen::VectorXd Vw = V * wa;
        const double wVw = wa.dot(Vw);
        Eigen::Index worst = -1;
        double worstpull = 0;
        for (Eigen::Index i = 0; i < k; ++i) {
            const double v = V(i, i) - 2 * Vw(i) + wVw;
            const double pull = v > 0 ? (a(i) - ref) / std::sqrt(v) : 0;
            // Stored in the first pass only, so reported pulls refer to the mean of all lines,
            // also for those named as outliers in later passes.
            if (first) lines[i].pull = pull;
            if (active[i] && std::abs(pull) > std::abs(worstpull)) {
                worst = i;
                worstpull = pull;
            }
        }
        // Two lines always have pulls of equal size and opposite sign, so the test couldn't tell
        // which of them is off.
        if (worst < 0 || std::abs(worstpull) <= 3 || left <= 2) break;
        lines[worst].outlier = true;
        active[worst] = false;
        --left;
    }
    // Moved only now, as the loop above still writes pulls and outlier marks into the lines.
    out.lines = std::move(lines);
    return true;
}

}  // namespace act
