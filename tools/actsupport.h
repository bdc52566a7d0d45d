// What zelk efficiency and zelk activity share (actsupport.cpp): the bundled
// nuclear data, a spectrum's measurement and fitted peaks, the window
// decision at an energy, and efficiencies kept in the experiment.
//
// An efficiency is kept as an entry of the experiment without counts (the
// all-zero shape) whose facts hold the curve: eff_kind "efficiency",
// eff_degree, eff_e0, eff_c<j>, eff_cov_<j>_<k>, eff_emin, eff_emax, eff_chi2,
// eff_dof, eff_scale, the texts eff_spectrum, eff_certificate and
// eff_background, and its points eff_p<NNN>_<field> (docs/activity.md).
// Being an entry of the store, it is listed, copied, renamed, deleted and
// transferred like a spectrum, on either backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "detlimits.h"
#include "summing.h"
#include "tool.h"

namespace tool {

const act::nucdata& nuclear_data(std::string_view command);
// The level schemes of cascades.tsv (for the summing correction).
const act::schemes& cascade_data(std::string_view command);

// The offset of times written without one: --timezone, else UTC.
int timezone_arg(const command& c, const args& a);

struct spectrumdata {
    std::string name;
    sid id = 0;
    act::measurement m;
    bool has_start = false;
    std::vector<act::peak> peaks;
    // For the window decision.
    std::vector<double> counts;
    std::vector<double> variances;  // of a net spectrum (zelk subtract); empty: Poisson
    long first = 0;
    std::vector<double> cal;    // E(channel) coefficients, keV
    std::vector<double> width;  // FWHM² = w0 + w1·E + w2·E², keV
    double channel_of(double energy) const;
    double fwhm_channels(double energy) const;
};

// Reads a spectrum's measurement (live time required; real time defaults to
// it; start time parsed with `tz`), its counts and calibrations, and its
// fitted peaks. Fails the command with a one-line reason.
spectrumdata read_spectrum(std::string_view command, std::string_view name, int tz);

// The peaks of one spectrum (weighted by `variances` when not empty): the
// one place the peak fit is called.
std::vector<act::peak> fitted_peaks(std::string_view command, std::string_view name,
                                    const std::vector<double>& variances = {});

// The window decision at an energy, with the background's window subtracted
// (scaled by live time) when `bg` is given. Nothing when the window does not
// fit in the spectrum.
struct decision {
    act::windowresult w;
    double net = 0, u0sq = 0, threshold = 0;  // after background subtraction
    bool detected = false;
};
std::optional<decision> decide_at(const spectrumdata& s, const spectrumdata* bg, double energy);

struct storedeff {
    act::efficiency eff;
    std::string spectrum, certificate, background;
    // The peak-to-total ratio for the summing correction (empty: none),
    // kept as eff_pt_* facts, and the points' summing factors
    // (eff_p<NNN>_summing_factor, 1 when not corrected).
    act::peaktotal pt;
    std::string pt_background;
    std::vector<double> factors;  // one per point
};
void save_efficiency(std::string_view command, std::string_view name, const storedeff& e);
storedeff load_efficiency(std::string_view command, std::string_view name);

// zelk show --efficiency NAME [--format json].
void show_efficiency(std::string_view name, bool json);

// Numbers as text: shortest round trip (JSON, CSV) and fixed forms (tables).
std::string num(double v);
std::string fixed(double v, int decimals);
std::string sig(double v, int digits);

// The non-empty items of a comma-separated list (--nuclides, --exclude, --peak-to-total).
std::vector<std::string> splitlist(std::string_view list);

}  // namespace tool
