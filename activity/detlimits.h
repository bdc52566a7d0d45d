// Decision threshold and detection limit (ISO 11929) of a peak at a given
// place of a spectrum, from the counts of a window of the peak's width
// against the continuum on both sides.
//
// Window: n channels centred on the peak, n = ⌈2·2.807·FWHM/2.355⌉ (±2.807σ,
// 99.5 % of a Gaussian's area; `coverage` the share in whole channels); continuum: m channels on
// each side, next to the window. Gross counts G, continuum estimate
// B = n/(2m)·(L + R). Net y = G − B. Under "no peak" the net's variance is
// ũ²(0) = B·(1 + n/(2m)) (Poisson counts; with per-channel variances given,
// their sums in place of the counts), and for a true net ỹ it is
// ũ²(ỹ) = ỹ + ũ²(0) + ỹ²·u_rel²(w) with u_rel(w) the relative uncertainty of
// the factor w that turns counts into the reported quantity.
// Decision threshold y* = k₁₋α·ũ(0); detected when y > y*.
// Detection limit y# the solution of y# = y* + k₁₋β·ũ(y#) (found by fixed-
// point iteration; for u_rel(w) = 0 and k₁₋α = k₁₋β = k it is
// y# = 2y* + k², Currie's 2.71 + 3.29·ũ(0) at k = 1.645). It exists only
// while k₁₋β·u_rel(w) < 1.
#pragma once

#include <optional>
#include <vector>

namespace act {

inline constexpr double k_default = 1.6448536269514722;  // α = β = 5 %

struct windowresult {
    long lo = 0, hi = 0;  // window channels, inclusive
    int n = 0, m = 0;
    double gross = 0, continuum = 0, net = 0;
    double u0sq = 0;       // ũ²(0)
    double u_net = 0;      // standard uncertainty of the net counts: sqrt(G_var + B_var)
    double threshold = 0;  // y*, counts
    double limit = 0;      // y#, counts (u_rel(w) = 0)
    // The share of a Gaussian of the given FWHM at the centroid that falls in
    // the window's channels: Φ((hi + ½ − c)/σ) − Φ((lo − ½ − c)/σ).
    double coverage = 0;
    bool detected = false;
};

// Window width in channels for a FWHM in channels.
int window_channels(double fwhm_ch);

// The decision at channel `centroid` (a channel's centre is its number) of
// counts[0..) for channels first..; `variances` (same length) replaces the
// Poisson variance of each channel when given (a net spectrum). m <= 0: m = n.
// Nothing when the window and its continuum do not fit in the spectrum.
std::optional<windowresult> window_decision(const std::vector<double>& counts, long first, double centroid,
                                            double fwhm_ch, int m, double k_alpha = k_default,
                                            double k_beta = k_default, const std::vector<double>* variances = nullptr);

// y# for a threshold y*, ũ²(0) and u_rel(w); nothing when it does not exist.
std::optional<double> detection_limit(double threshold, double u0sq, double k_beta, double urel_w);

}  // namespace act
