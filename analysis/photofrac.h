// Photopeak fraction: the share, in percent, of a spectrum's counts from
// 100 keV upward that lies in peak regions bounded by tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "suitelimits.h"

// Tags kept (the counts read from a spectrum: analysis_channels).
inline constexpr int pf_maxtags = 100;
// Capacity of a tag's text on the batch side; a tag argument must fit it
// with room to spare, so tags of up to 131 characters are taken.
inline constexpr int pf_tagcap = name_cap;

// The whole photofraction program: connects, takes "-spectrum" and "-limit"
// from the command line, reports one spectrum. Every failure ends the process.
void peak();

// The batch form: reports the spectrum `name` (its first `length`
// characters) with the tags that getlimit hands out. The caller has
// connected already. Every failure ends the process.
void photofraction(const char* name, int length);

// Limit supplier of the batch program: the tag arguments args[0..count-1].
// setlimits keeps them and starts handing them out from the first;
// resetlimits starts over (every spectrum gets the whole list).
void setlimits(char* const* args, int count);
void resetlimits();
// Next tag argument into value. length in: capacity of value (nothing is
// written beyond it); out: the argument's whole length, which may exceed the
// capacity (the caller refuses such a tag). status: 0, or -1 when no tag
// argument is left (value and length then untouched).
void getlimit(char* value, int& length, int& status);

// Pieces of the computation, kept apart so they can be checked directly.
namespace pf {

// The 100 keV channel from a linear calibration (a0 in keV, a1 in keV per
// channel): (100 - a0) / a1 in double precision, truncated toward zero.
// Values far beyond any table position are held at +-2^40, which changes
// neither a comparison with a 32-bit tag nor a printed field. false when
// the slope is not above 0 or a coefficient is not a finite number.
bool channel100(float a0, float a1, std::int64_t& channel);

// Sums over a count table of which `nread` positions were read; positions
// outside 0..nread-1 count as zero. tags: `ntags` (even, at least 2) sorted
// ascending; region k is tags[2k]..tags[2k+1], bounds included. The total
// runs from the 100 keV channel to the highest tag.
void sums(const std::int32_t* table, int nread, const std::int32_t* tags, int ntags,
          std::int64_t channel100, std::int64_t& peaksum, std::int64_t& totalsum);

// The report's text (every line with its line end).
std::string report(std::string_view name, std::int64_t channel100, const std::int32_t* tags,
                   int ntags, bool calibrated, std::int64_t peaksum, std::int64_t totalsum,
                   float ratio);

}  // namespace pf
