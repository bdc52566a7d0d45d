// zelk plot's picture: what the command read (the request and the spectrum),
// the scales that map channels, energies and counts onto the page, and the
// layers drawn one after the other into the SVG text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gsearch.h"

namespace tool::plot {

struct markspec {
    std::int64_t lo, hi;  // lo == hi: one channel
};

struct refline {
    double energy;
    std::string label;
};

// The command line, checked.
struct request {
    std::string name;
    std::string outpath;
    bool havefrom = false, haveto = false;
    std::int64_t from = 0, to = 0;
    bool logy = false;
    bool energyaxis = false;
    bool haveerange = false;  // --energy LO HI: the channels whose energies lie in elo..ehi
    double elo = 0, ehi = 0;
    std::vector<markspec> marks;
    bool peaks = false;
    float fwhm = 6.0F;
    float accept = 10.0F;
    bool autowidth = false;  // the width calibration's width at each energy
    std::vector<refline> lines;
    bool fit = false;        // --fit: the peak fit's curves and residuals
    bool fwhmgiven = false;  // --fwhm F given (not auto)
};

// One region of the peak fit as drawn: its channels, the continuum (steps
// included) and the whole model per channel.
struct fitcurve {
    std::int64_t lo = 0, hi = 0;
    std::vector<double> continuum, model;
};

// What the picture shows of the spectrum, read from the store.
struct spectrum {
    std::int64_t lo = 0, hi = 0, n = 0;  // the channels drawn
    std::vector<std::int32_t> counts;
    std::string title;
    float cal[32] = {};  // a record that maps channels to energies, when calibrated
    bool calibrated = false;
    std::string unit;
    std::string caltext;
    std::vector<gs::peak> found;  // the accepted peaks, when asked for
    std::vector<fitcurve> fits;   // the peak fit's regions, with --fit
};

// E(x) of a decoded calibration record.
double energy_at(const float* cal, double x);
// A number for the picture: fixed point with `decimals` places, "-0" never.
std::string num(double v, int decimals);

// The whole picture as SVG text.
std::string draw(const request& rq, const spectrum& sp);

}  // namespace tool::plot
