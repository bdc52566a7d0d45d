// From fitted peaks to becquerels: decay corrections, the full-energy-peak
// efficiency of one geometry fitted to a calibration source, the activity of
// a nuclide from its lines and their weighted mean with its uncertainty
// budget. Pure functions over lists of peaks: no store, no fit.
//
// Everything computes in double. Energies in keV, times in seconds
// (absolute times as UTC seconds, isotime.h), activities in Bq.
#pragma once

#include <string>
#include <vector>

#include "certificate.h"
#include "nucdata.h"

namespace act {

// λ = ln 2 / T½.
double decay_constant(double half_life);
// Activity at the start of a measurement of real time t_r from its mean count
// rate: the factor λ·t_r / (1 − e^(−λ·t_r)) (1 for λ·t_r → 0; computed with
// expm1 so that it stays exact for long-lived nuclides).
double during_factor(double lambda, double real_time);

struct measurement {
    double live = 0;   // s
    double real = 0;   // s
    double start = 0;  // UTC seconds
};

// A fitted peak: net area (counts) and standard uncertainties.
struct peak {
    double energy = 0, energy_unc = 0, area = 0, area_unc = 0;
};

// Subtracts from each sample peak the background's peak at the same energy
// (the nearest within `tol_keV`), scaled by the live-time ratio
// r = t_sample / t_background: N = N_s − r·N_b, u² = u_s² + r²·u_b².
std::vector<peak> subtract_background(const std::vector<peak>& sample, double sample_live,
                                      const std::vector<peak>& background, double background_live, double tol_keV);

// The tolerance within which a peak is taken as a line's: max(1 keV, 3·u(E)).
double match_tolerance(const peak& p);

// One line of a nuclide as the chain uses it: lines of the same nuclide
// within 1 keV of each other are one (their intensities added, the energy
// their intensity-weighted mean); X-rays, lines below `min_intensity`
// (photons per decay) and lines below `min_energy_kev` are left out (below
// 40 keV the peaks sit among X-rays and the efficiency falls too steeply
// for the curve's form).
struct useline {
    double energy = 0, intensity = 0, intensity_unc = 0;
};
inline constexpr double min_energy_kev = 40;
std::vector<useline> usable_lines(const nuclide& n, double min_intensity = 0.01);

// The index of the peak of `peaks` that matches `energy` (nearest within its
// tolerance), or -1.
int match_peak(const std::vector<peak>& peaks, double energy);

// ---- efficiency -------------------------------------------------------------

// One efficiency point: ε = N·C / (t_live · A(t_start) · I), where
// A(t_start) = A_ref·e^(−λ(t_start − t_ref)) and C the during-measurement
// factor. Relative standard uncertainties by source.
struct effpoint {
    std::string nuclide;
    double energy = 0;
    double efficiency = 0;
    double u_count = 0;     // of the net area (background subtraction included)
    double u_intensity = 0;
    double u_activity = 0;  // the certificate's (common to the nuclide's points)
    double u_halflife = 0;  // of the decay corrections (common to the nuclide's points)
    bool summing = false;   // the nuclide shows true-coincidence summing
    bool used = true;       // in the fit
    std::string why;        // why not used ("summing", "excluded")
    double fitted = 0;      // the curve's efficiency at the energy
    double residual = 0;    // ε/ε_fit − 1
    double pull = 0;        // (ln ε − ln ε_fit) / (its own relative uncertainty)
};

// The points of every certified nuclide's usable lines that have a matched
// peak. Points of summing nuclides and of `exclude` are kept, not used.
std::vector<effpoint> efficiency_points(const std::vector<peak>& peaks, const std::vector<certified>& cert,
                                        const nucdata& data, const measurement& m,
                                        const std::vector<std::string>& exclude);

// ln ε(E) = Σ_k c_k · x^k, x = ln(E / e0).
struct efficiency {
    int degree = 0;
    double e0 = 1;                          // keV: the geometric mean energy of the fitted points
    std::vector<double> c;                  // degree + 1 coefficients
    std::vector<std::vector<double>> cov;   // their covariance (of ln ε)
    double emin = 0, emax = 0;              // keV: the fitted points' range
    double chi2 = 0;
    int dof = 0;
    double scale = 1;  // factor the covariance carries: max(1, chi2/dof)
    std::vector<effpoint> points;

    double value(double energy) const;
    // Relative standard uncertainty of ε(E) from the coefficients' covariance.
    double rel_unc(double energy) const;
    // Relative covariance of ε(E1) and ε(E2).
    double rel_cov(double e1, double e2) const;
    bool inside(double energy) const { return energy >= emin && energy <= emax; }
};

inline constexpr int default_degree = 4;

// Generalised least squares of y = ln ε on x = ln(E/e0) with the points' full
// covariance V (relative = covariance of ln ε): V_ij = δ_ij(u_count² +
// u_intensity²) + [same nuclide](u_activity² + u_halflife,i·u_halflife,j);
// c = (AᵀV⁻¹A)⁻¹AᵀV⁻¹y, cov(c) = (AᵀV⁻¹A)⁻¹ · max(1, χ²/dof) with
// χ² = rᵀV⁻¹r. Needs at least degree + 1 used points of distinct energies.
// Fills residuals and pulls of every point. False with a reason.
bool fit_efficiency(std::vector<effpoint> points, int degree, efficiency& out, std::string& err);

// ---- activity ---------------------------------------------------------------

struct lineactivity {
    double energy = 0, intensity = 0, intensity_unc = 0;  // photons per decay
    double area = 0, area_unc = 0;                        // net counts
    double efficiency = 0;
    bool extrapolated = false;  // outside the efficiency's range
    double activity = 0;        // Bq at the reference time
    double u_count = 0, u_efficiency = 0, u_intensity = 0;  // Bq
    double pull = 0;            // (a_i − Ā) / sqrt(Var(a_i − Ā)), V as for χ²
    bool outlier = false;       // named by the outlier test (combine)
};

struct nuclideactivity {
    std::string nuclide;
    bool summing = false;
    std::vector<lineactivity> lines;
    double activity = 0;  // Bq at the reference time
    double u_count = 0, u_efficiency = 0, u_intensity = 0, u_halflife = 0;
    double uncertainty = 0;  // combined standard uncertainty
    double chi2 = 0;
    int dof = 0;
};

// The decay factor from the activity at the measurement start to the time
// `at`: D = C·e^(−λ(at − start)), so that A(at) = N·D / (t_live·ε·I).
double activity_factor(double half_life, const measurement& m, double at);

// Each line's activity a_i = N_i·D / (t_live·ε_i·I_i), and their weighted
// mean Ā = Σ w_i a_i with w_i ∝ 1/(u_count,i² + u_intensity,i² + u_eff,i²).
// Components: u_count² = Σ w_i² u_count,i², u_intensity² alike, u_eff² =
// Σ_ij w_i w_j a_i a_j cov_rel(ε_i, ε_j) (the efficiency's covariance between
// lines), u_halflife = Ā·|∂ ln D / ∂ ln T½|·u(T½)/T½; the combined
// uncertainty is their root sum of squares. Consistency: χ² = rᵀV⁻¹r of the
// residuals r_i = a_i − Ā with V = diag(u_count² + u_intensity²) + V_eff,
// dof = lines − 1. Outliers: the line of the largest |pull| above 3 is
// named and left out of the reference mean (not out of Ā), and the rest
// tested again while more than two remain. `lines` come with energy,
// intensity(_unc), area(_unc).
bool combine(const nuclide& n, std::vector<lineactivity> lines, const efficiency& eff, const measurement& m,
             double at, nuclideactivity& out, std::string& err);

}  // namespace act
