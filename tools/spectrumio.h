// What zelk sum and zelk subtract share (spectrumio.cpp): a one-dimensional
// spectrum read whole with its calibration texts and facts, and a new one
// written from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace tool {

struct wholespectrum {
    std::string name;
    sid id = 0;
    sshape shape;
    std::vector<std::int64_t> counts;
    std::string title, cal;
    std::vector<sfact> facts;
    double live = 0, real = 0;  // 0 when absent
    std::string start;          // as stated; empty when absent
};

// Fails the command (naming `command`) for a spectrum that is not one-dimensional.
wholespectrum read_whole(std::string_view command, std::string_view name);

// Creates `name` (refused when it exists) with the counts, title,
// calibration and facts given; counts outside the 32-bit range fail.
sid write_new(std::string_view command, std::string_view name, const sshape& shape,
              const std::vector<std::int64_t>& counts, std::string_view title, std::string_view cal,
              const std::vector<sfact>& facts);

}  // namespace tool
