// The store access that crestscan and areacalc share: find a one-dimensional
// spectrum, read its title, check a region against its shape and read the
// region's counts. Every failure ends the program with its message.
#pragma once

#include <cstdint>
#include <string>

#include "suitelimits.h"  // analysis_channels: the most channels a region may hold
#include "zelk.h"

// name[0..namelen) is looked up; title (capacity titlelen in, length out) gets
// the title; counts[0 .. hi - lo] the counts of channels lo..hi (lo < hi).
sid readregion(const char* name, int namelen, std::int32_t lo, std::int32_t hi, char* title,
               int& titlelen, std::int32_t* counts);

// The same without ending the program: what went wrong, or none (then id,
// title and counts are filled). store: a store operation failed.
enum class regionfault { none, notfound, not1d, lowoutside, highoutside, toomany, store };
regionfault tryreadregion(const char* name, int namelen, std::int32_t lo, std::int32_t hi,
                          char* title, int& titlelen, std::int32_t* counts, sid& id);
// The programs' message of a fault (store: none, they abend).
std::string regionmessage(regionfault f, const std::string& name);
