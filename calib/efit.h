// Energy calibration from peaks and known lines: the peaks are matched to the
// lines (from scratch, or through a calibration the spectra already have),
// then E(channel) is fitted by weighted least squares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linetable.h"
#include "lsq.h"

namespace calib {

// A found peak, in channels of its own spectrum; `spectrum` tells which of
// the pooled spectra it comes from.
struct peakin {
    double channel = 0, chanerr = 0, area = 0, areaerr = 0, fwhm = 0;
    int spectrum = 0;
};

struct pairing {
    std::size_t line = 0;  // index into the lines handed in
    std::size_t peak = 0;  // index into the peaks handed in
    double sigma = 0;      // combined standard error of the point, keV
};

struct ecal {
    polyfit fit;
    std::vector<pairing> matched;       // in line order
    std::vector<std::size_t> unmatched; // lines no peak was found for
    std::vector<std::size_t> blended;   // lines left out: another line lies within a peak width
};

struct fitopts {
    int degree = 0;  // 1..3; 0: 2 where there are enough lines, else 1
    // Per spectrum, the calibration it has (empty: none); used to match
    // within a few peak widths instead of searching for the map.
    std::vector<std::optional<polyfit>> existing;
};

// Matches and fits. False with a one-line reason: no consistent match, or
// too few matched lines for the degree (at least degree + 2).
bool fitenergy(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
               const fitopts& opts, ecal& out, std::string& err);

// The width model FWHM(E)² = w0 + w1·E + w2·E² (keV), fitted to the matched
// peaks' widths (converted to keV through the fit's slope) with every term
// non-negative (FWHM = sqrt(a² + b²·E + c²·E²)), so that it is positive and
// finite at every positive energy. A scintillator (relative width at 662 keV
// of 1.2 % or more in the full fit) takes the form sqrt(w0 + w1·E) unless the
// quadratic term halves chi2/dof. False when there is no matched peak or no
// term is positive.
struct widthpoint {
    double energy = 0, fwhm = 0, model = 0;  // keV: the line, the peak's width, the model's
};
struct widthfit {
    polyfit fit;  // of FWHM² in keV², always three terms (0 where not fitted)
    bool scintillator = false;
    std::vector<widthpoint> points;
    double fwhm(double e) const;
};
bool fitwidth(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
              const ecal& cal, widthfit& out, std::string& err);
// The same fit to points (energy keV, FWHM² keV², standard error of FWHM²),
// at most `terms` (1..3) terms, each non-negative: the least-chi2 solution
// among the fits of every subset of the terms whose coefficients are all
// non-negative (the non-negative least-squares optimum is one of them).
bool nonnegwidth(const std::vector<double>& e, const std::vector<double>& f2, const std::vector<double>& s, int terms,
                 polyfit& out);

}  // namespace calib
