// The rows of gaussfind's report: one accepted peak with its channel, area,
// width and, through a calibration, its energy.
#pragma once

#include <string>

#include "gsearch.h"
#include "optval.h"

// The row of peak `pk`; with `cal` (a calibration readcal took) the energy
// and its error follow, the error from the channel's alone when the
// calibration carries no coefficient errors.
std::string peakrow(const gs::peak& pk, const optval::calib* cal);
