// The peak listing of crestscan: strongest channel first, each next one
// outside a window around the ones already listed.
#pragma once

#include <cstdint>

#include "suitelimits.h"

// Largest number of peaks a listing handles (the largest region is
// analysis_channels).
inline constexpr int crest_max = 32;

// counts[k] and mask[k] belong to channel lo + k, k = 0 .. hi - lo
// (hi - lo < analysis_channels). The mask is cleared first. Finds at most
// `npeaks` (at most crest_max) channels into peaks[] and returns how many.
// A channel is taken when it is not excluded and its count is at least the
// best so far (ties go to the highest channel); the search ends when the
// best count is not positive. Each peak p excludes p - width .. p + width,
// as far as that lies in the region; a negative width excludes nothing.
int crestsearch(const std::int32_t* counts, std::uint8_t* mask, std::int32_t lo, std::int32_t hi,
                std::int32_t npeaks, std::int32_t width, std::int32_t* peaks);
