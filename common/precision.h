// The precision the numeric code names beside float and double: `extended`,
// for the steps whose results the reports show to the last digit only when
// they are carried with a 64-bit mantissa (the x87 80-bit format of x86-64).
#pragma once

#include <limits>

using extended = long double;

// Elsewhere long double is plain double (64-bit ARM's Apple ABI, MSVC) or a
// 113-bit software quad (64-bit ARM Linux, POWER): the reports would change
// in their last digits, so such a target must say so rather than build.
static_assert(std::numeric_limits<extended>::digits == 64,
              "the reports need long double with a 64-bit mantissa (80-bit x87, as on x86-64)");
