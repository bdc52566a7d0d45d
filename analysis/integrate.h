// Integration of one channel region of a spectrum against a straight-line
// background: areas, centroid, width and their errors, and the report lines
// areacalc prints for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "suitelimits.h"  // analysis_channels: the largest region

struct integration {
    double total = 0;        // T: sum of the counts
    double background = 0;   // B: sum of the background line
    double area = 0;         // A: T - B, or T when peak and background are incompatible
    double centroid = 0;     // absolute channel number
    float centroiderr = 0;
    double width = 0;        // 2.35 standard deviations of the net counts
    double widtherr = 0;
    float areaerr = 0;
    bool widthok = true;     // false: the width and its error cannot be given
    bool fromtotal = false;  // true: the centroid was taken from the total counts
};

// counts[0 .. hi - lo] hold channels lo .. hi; 1 <= hi - lo < analysis_channels.
integration integsums(const std::int32_t* counts, std::int32_t lo, std::int32_t hi);

// The energy of the centroid, when the spectrum has a usable calibration.
struct centroidenergy {
    bool shown = false;
    float energy = 0;
    float energyerr = 0;
    std::string_view unit;  // trailing blanks are dropped when printed
};

// Report lines 1 to 6, each ending with a line end. `title` is the part of
// the title buffer that the heading shows.
std::string integreport(std::string_view name, std::string_view title, std::int32_t lo,
                        std::int32_t hi, const integration& r, const centroidenergy& en);
