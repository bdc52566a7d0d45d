// Putting imported counts into the experiment.
#pragma once

#include <cstdint>

// Makes the spectrum name[0..namelen) hold counts[0..n) from channel `first`
// (one-dimensional, 32-bit counts), replacing any spectrum of that name, with
// the title title[0..titlelen) when titlelen is above 0. A refusal of the
// store ends the program through sabend(8). The old spectrum goes only when
// the whole replacement is committed by the closing call: until then a
// failure leaves the experiment as it was.
void replace(const char* name, int namelen, std::int32_t first, std::int32_t n,
             const std::int32_t* counts, const char* title = nullptr, int titlelen = 0);
