// The suite's limits and buffer sizes, each named once: tables and texts are
// sized from here, and limits that must agree say so with a static_assert.
#pragma once

#include <cstdint>

#include "options.h"
#include "zelk.h"

// Channels an analysis takes at once (areacalc, crestscan, photofraction,
// gaussfind, and the windows of the whole-spectrum search).
inline constexpr int analysis_channels = 8192;
// Values an importer takes from one file (textload, recload), and the
// channels 0..16383 that countsum sums.
inline constexpr std::int32_t import_max = 16384;
// A spectrum name or title as the programs hold it: an argument's text
// and room to spare.
inline constexpr int name_cap = 132;
// A calibration text as the programs read it back.
inline constexpr int cal_cap = 256;
// Name and title of a spectrum on the peak search's side.
inline constexpr int label_cap = 80;

// A whole analysis range lies inside the import range, so anything imported
// can be analysed in pieces of analysis_channels.
static_assert(import_max % analysis_channels == 0);
// Every argument fits a name buffer whole.
static_assert(name_cap > argtext);
// The store takes every text these buffers hold.
static_assert(name_cap <= zelk_name_max && label_cap <= name_cap);
static_assert(cal_cap <= zelk_text_max);
