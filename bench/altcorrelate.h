// A candidate for gs::correlate (peaksearch/gsearch.cpp), kept here to
// measure it against the original and to check that it gives the same
// response bit for bit (bench/kernels.cpp does both). Each position's sums
// are formed in the same order and precision as there; only four positions
// are computed side by side, sharing the loads of the window weights, so
// that their separate addition chains overlap in the processor.
#pragma once

#include "gsearch.h"

namespace alt {

// Same contract as gs::correlate.
void correlate4(const float* y, int n, const gs::window& win, float* s);

}  // namespace alt
