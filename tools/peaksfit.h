// zelk peaks --fit (and what zelk fit and zelk plot take from it): the peak
// fit of named spectra of the open experiment, with energies from each
// spectrum's calibration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "peakfit.h"
#include "results.h"
#include "session.h"

namespace tool {

struct fitchoice {
    double fwhm = 0;        // > 0: a constant width model, channels
    bool autowidth = false; // the width calibration, required
    std::optional<std::pair<long, long>> limit;
    bool residuals = true;  // the fit's residual search (pf::Options::residuals)
    std::vector<double> variances;  // per channel of the spectrum; empty: Poisson
};

struct fittedpeak {
    pf::Peak p;
    std::optional<double> energy, energy_err, fwhm_kev;
};

struct fitted {
    pf::Result result;
    std::vector<fittedpeak> peaks;  // result.peaks with energies
    std::string unit;               // the calibration's, empty when none
    bool widthmodel = false;        // the width calibration was used
};

// The fit of the spectrum `name` (the store connected): without a width
// given, the width calibration where the spectrum has one (and a calibration
// in keV), else the width estimated from the spectrum. A message on failure.
std::variant<fitted, std::string> fitnamed(std::string_view name, const fitchoice& how);
// The rows of zelk peaks --fit; each spectrum's fit also into *all when given.
// With jobs > 1 fitted on that many threads (tools/ordered.h), each reading
// through its session of *sessions when there is one a job.
resulttable fitpeaks_of(const std::vector<std::string>& names, const fitchoice& how, std::vector<std::string>& errors,
                        std::vector<fitted>* all = nullptr, unsigned jobs = 1,
                        std::vector<store::session>* sessions = nullptr);
// The JSON of the rows with each spectrum's regions.
std::string fitjson(const resulttable& t, const std::vector<fitted>& all);

}  // namespace tool
