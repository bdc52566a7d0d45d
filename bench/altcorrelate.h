// The plain form of gs::correlate (peaksearch/gsearch.cpp), one position at a
// time with all three sums added up in its window, kept here as the
// reference the library's form must equal bit for bit and as the time it is
// measured against (bench/kernels.cpp does both).
#pragma once

#include "gsearch.h"

namespace alt {

// Same contract as gs::correlate.
void correlate1(const float* y, int n, const gs::window& win, float* s);

}  // namespace alt
