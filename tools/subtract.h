// zelk subtract's computation, apart from its storing: what zelk serve's
// difference answers with, so that both give the same numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "spectrumio.h"

namespace tool {

inline constexpr double variance_scale = 16;

struct netspectrum {
    double scale = 0;                // r = t_live(sample) / t_live(background)
    std::vector<std::int64_t> net;   // round(N_c - r B_c)
    std::vector<std::int64_t> var;   // round(variance_scale (v_c + 1/12))
};

// The net spectrum of s less b scaled by live time; fails the command
// (subtract's messages, naming `name` and `bgname`) without live times or
// with other channels, and (naming `netname` or `varname`) where a net count
// or a variance lies outside the 32-bit range the store holds.
netspectrum subtracted(const wholespectrum& s, const wholespectrum& b, std::string_view name,
                       std::string_view bgname, std::string_view netname, std::string_view varname);

}  // namespace tool
