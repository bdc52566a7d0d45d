// The peak-fitting engine: counts held in memory, grouped into regions
// around the correlation search's candidates, each region fitted by Poisson
// maximum likelihood (or, with per-channel variances, a Gaussian likelihood)
// with Gaussian peaks, an optional low-energy exponential tail, an erfc step
// under every peak and a polynomial continuum. See docs/peakfit.md.
//
// Channels: the spectrum holds counts[0 .. n) of channels first ..
// first + n - 1; channel c's bin is [c - 0.5, c + 0.5). Every channel number
// below (centroids, region bounds) is a channel of the spectrum itself.
// Everything is computed in double.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pf {

// FWHM in channels at a channel (the width calibration's or a constant).
using widthfn = std::function<double(double channel)>;

struct Spectrum {
    const double* counts = nullptr;     // n values
    const double* variances = nullptr;  // n values or nullptr (then Poisson)
    long n = 0;
    long first = 0;
};

enum class TailMode {
    none,   // a pure Gaussian (scintillators)
    fixed,  // the tail length of Options::tail everywhere
    autotail  // free in strong regions, elsewhere the median of those (or Options::tail when none)
};

struct Options {
    // The width model; empty: estimated from the spectrum (one width for all
    // channels).
    widthfn fwhm;
    TailMode tailmode = TailMode::autotail;
    // Tail length T in standard deviations: the exponential takes over at
    // centroid - T·sigma. Used as described under TailMode.
    double tail = 0;
    bool step = true;
    // Fixed step ratio (step height per count of peak area) where the step
    // is not free.
    double stepratio = 0;
    // The correlation search's largest relative area error of a candidate, percent.
    double accept = 100;
    // Channels searched (inclusive, clipped to the spectrum); lo > hi: all.
    long lo = 1, hi = 0;
    // A candidate of the search is kept only when its fitted area exceeds
    // this many standard errors (pipeline only).
    double keepsigma = 3.0;
    // Residual search: a peak-shaped bump whose significance exceeds
    // bumpsigma is tried, and kept when the deviance falls by at least
    // lrthreshold (chi-square, 2 degrees of freedom).
    bool residuals = true;
    double bumpsigma = 3.5;
    double lrthreshold = 13.8155;  // 0.1 % level of chi-square(2)
    int maxiterations = 200;
};

enum class Status {
    ok = 0,
    notconverged = 1,  // the minimiser stopped without meeting its tolerances
    singular = 2,      // the Fisher information cannot be inverted
    badvalue = 3,      // the model gave a value that is not a finite number
    toofew = 4,        // fewer channels than free parameters
};
const char* statusname(Status s);

struct Peak {
    int number = 0;  // 1.. in channel order
    int region = 0;  // 1..
    double channel = 0, channel_err = 0;  // the Gaussian's centre
    double area = 0, area_err = 0;        // integral of Gaussian + tail
    double fwhm = 0, fwhm_err = 0;        // channels
    double tail = 0;  // tail length T (standard deviations); 0: no tail
    double step = 0;  // step ratio: step height per count of area
    bool residual = false;  // added by the residual search
    Status status = Status::ok;  // the region's
};

// One parameter of a region's fit.
struct Param {
    std::string name;  // "b0", "b1", "b2", "area1", "centroid1", ..., "scale", "tail", "step"
    double value = 0;
    bool free = true;
};

struct Region {
    int number = 0;
    long lo = 0, hi = 0;  // channels fitted
    Status status = Status::ok;
    double chi2 = 0;      // Pearson chi-square: sum (n - m)^2 / m (or / variance)
    double deviance = 0;  // Poisson deviance (Cash statistic) at the optimum
    int dof = 0;          // channels - free parameters
    double chi2_dof() const { return dof > 0 ? chi2 / dof : 0; }
    int iterations = 0;
    std::vector<Param> params;
    // Covariance of the free parameters, in the order they appear in params
    // (row-major, nfree x nfree).
    std::vector<double> covariance;
    // The fitted curve per channel lo..hi: continuum (with every step), and
    // each peak's counts (Gaussian + tail) on their own.
    std::vector<double> continuum;
    std::vector<std::vector<double>> peakcurves;
    std::vector<Peak> peaks;
};

struct Result {
    std::vector<Region> regions;
    std::vector<Peak> peaks;  // all regions' peaks in channel order, numbered 1..
    double fwhm_estimate = 0;  // the width estimated from the spectrum (0: a width model was given)
    double tail_used = 0, step_used = 0;  // the spectrum's fixed tail and step ratio (per FWHM)
    // The factor the strong single peaks' median fitted width put on the
    // width model for all other regions (1: none measured).
    double width_scale = 1;
    // Or, where they span the channels, the law FWHM² = a + b·channel
    // (channels²) fitted to their widths that replaced the model (empty: none).
    std::vector<double> width_law;
    std::string error;  // not empty: the input was refused (one line)
};

// Fits one region, channels lo..hi, with peaks starting at the centroids
// given (no search, no residual search, no pruning). The width model must be
// set. freescale / freetail / freestep choose which shape parameters are free.
struct RegionSetup {
    long lo = 0, hi = 0;
    std::vector<double> centroids;
    bool freescale = true, freetail = false, freestep = false;
    double tail = 0;       // start (or fixed) tail; 0: no tail
    double stepratio = 0;  // start (or fixed) step ratio
    bool quadratic = false;
};
Region fitregion(const Spectrum& s, const RegionSetup& setup, const Options& o);

// Regions from sorted candidate centroids: peaks closer than 3 FWHM share a
// region; it reaches 3 FWHM past its outer peaks (4 on the low side when
// there is a tail), clipped midway to a neighbour's outer peak and to lo..hi.
struct Plan {
    long lo = 0, hi = 0;
    std::vector<double> centroids;
};
std::vector<Plan> planregions(const std::vector<double>& centroids, const widthfn& fwhm, long lo, long hi,
                              bool tail);

// The whole pipeline: search, regions, fits, residual search.
Result fitspectrum(const Spectrum& s, const Options& o);

// The peak function, normalised to unit area, integrated over the bin
// [x - 0.5, x + 0.5) for a peak at c of standard deviation sigma with tail T
// (0: none). For tests and plots.
double binshape(double x, double c, double sigma, double tail);

}  // namespace pf
