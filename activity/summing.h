// True-coincidence summing: the decay schemes of the nuclides that show it
// (data/lines/cascades.tsv), the peak-to-total ratio of the detector fitted
// to coincidence-free point sources, and the first-order correction factor
// of each line. Pure functions; everything in double (docs/activity.md).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "nucdata.h"

namespace act {

// One gamma transition between two levels of the daughter (keV), its photons
// and its whole intensity (photons and conversion electrons), both per decay.
struct transition {
    double from = 0, to = 0, energy = 0;
    double gamma = 0, total = 0;
};
struct betaplus {
    double level = 0;     // keV: the level the positrons feed
    double per_decay = 0; // positrons per decay (each gives two 511 keV photons)
};
struct scheme {
    std::vector<transition> transitions;
    std::vector<betaplus> positrons;
};
using schemes = std::map<std::string, scheme, std::less<>>;

// cascades.tsv: `nuclide kind from_keV to_keV energy_keV value`; kind
// "gamma" (value: the total conversion coefficient α; the photon intensity is
// the line table's at the energy, within 0.05 keV, total = γ·(1 + α)) or
// "beta+" (value: positrons per decay into the level from_keV). False with a
// one-line reason.
bool parsecascades(std::string_view text, const nucdata& data, schemes& out, std::string& err);
bool loadcascades(const std::string& dir, const nucdata& data, schemes& out, std::string& err);

// ---- peak-to-total ratio ----------------------------------------------------

struct ptpoint {
    std::string spectrum, nuclide;
    double energy = 0;        // keV: the count-weighted mean of the lines whose peaks are summed
    double peak = 0, peak_unc = 0;  // net full-energy counts
    double total = 0;         // net counts above the cutoff
    double ratio = 0, u_rel = 0;
    double residual = 0;      // ratio / fitted − 1
};

// ln(P/T) = Σ_k b_k·x^k, x = ln(E/e0), k ≤ min(2, points − 1); weighted
// least squares on ln P/T with weights 1/u_rel² (u_rel from the peak's
// counting, with a floor of 1 %). Outside the fitted range the curve
// continues as a straight line in ln-ln with its slope at the end.
struct peaktotal {
    // The total efficiency at the sample's geometry is scale·ε/(P/T): an
    // extended source (a Marinelli beaker) scatters more in its own matrix
    // than a point source in air, so its P/T is lower; `scale` is fixed from
    // the calibration source's own cascade nuclides (fit_total_scale), 1
    // without them.
    double scale = 1;
    double e0 = 1;
    std::vector<double> b;
    double emin = 0, emax = 0;
    std::vector<ptpoint> points;
    bool empty() const { return b.empty(); }
    double value(double energy) const;
};
bool fit_peaktotal(std::vector<ptpoint> points, peaktotal& out, std::string& err);

// ---- the correction ---------------------------------------------------------

// For a line of energy E (all transitions within 1 keV of it, weighted by
// their photons) the ratio of the counts its peak holds to those it would
// hold without summing, to first order:
//
//   f = 1 − Σ_c p_c·ε_t(E_c) + Σ_(a,b) γ_a·b_b·ε(E_a)·ε(E_b) / (γ_L·ε(E_L))
//
// summing-out over every photon c in prompt cascade with the line (p_c the
// photons of c per photon of the line, from the level scheme: feeding
// transitions c (j→k) above the line's level i give γ_c·R(k→i)/T_i, and
// transitions below its final level f give R(f→k)·γ_c/T_k, with T_k the
// whole intensity out of level k and R(a→b) the probability of passing
// through level b from level a); positrons feeding a level above the line
// give two 511 keV photons in opposite directions, which reach the crystal
// as one of them or not at all: p·2·ε_t(511); summing-in of the two-step
// cascades a (i→k), b (k→f) parallel to the line (b_b = γ_b/T_k). ε is the
// peak efficiency, ε_t the total efficiency. X-rays are not counted.
// The relative standard uncertainty given to a correction: this share of its
// size |1 − f| (first order, the point sources' P/T taken for the sample's
// geometry, X-rays and angular correlation left out).
inline constexpr double summing_rel_unc = 0.2;

struct sumfactor {
    double factor = 1;   // observed / true
    double out = 0;      // the summing-out loss, Σ p_c·ε_t
    double in = 0;       // the summing-in gain
    bool found = false;  // a transition of the scheme at the energy
};
sumfactor summing_factor(const scheme& s, double energy, const std::function<double(double)>& peak_eff,
                         const std::function<double(double)>& total_eff);

// The peak efficiency for the coincident photons: the curve inside its
// range, beyond it a straight line in ln ε against ln E with the curve's
// slope at the end (a polynomial's own extrapolation can turn over).
double peak_efficiency(const efficiency& eff, double energy);
// The total efficiency of the sample's geometry: ε_t(E) = s·ε(E) / (P/T)(E),
// the peak-to-total ratio of the point sources with the scale s of the
// geometry (peaktotal::scale), at most 1.
double total_efficiency(const efficiency& eff, const peaktotal& pt, double energy);
// The scale of the total efficiency that makes the summing-corrected
// points of cascade nuclides of a calibration source agree with the curve
// `base` fitted to its coincidence-free nuclides alone: the s minimising
// χ²(s) = Σ_i (ln(ε_i / f_i(s)) − ln ε_base(E_i))² / u_i² (u_i² the point's
// counting and emission-probability variances, plus the curve's at E_i), by
// golden-section search over 0.2 ≤ s ≤ 5. `points` are those with a scheme in
// `all`. Sets pt.scale; false (scale 1) when no point qualifies.
bool fit_total_scale(const schemes& all, const nucdata& data, const std::vector<effpoint>& points,
                     const efficiency& base, peaktotal& pt);

// The factor of a line of `n` with `eff` and `pt`; not found when the
// nuclide has no scheme in `all` or no transition at the energy.
sumfactor summing_factor(const schemes& all, const nuclide& n, double energy, const efficiency& eff,
                         const peaktotal& pt);

}  // namespace act
