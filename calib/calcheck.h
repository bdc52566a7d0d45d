// Whether an energy calibration is one over a spectrum's channels: the one
// check that zelk import, zelk calibrate and zelk transfer make wherever a
// calibration is set or imported (calcheck.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace calib {

// Below this slope (keV per channel) a keV calibration maps the spectrum
// onto one energy: no calibration.
inline constexpr double min_slope_kev = 1e-6;

struct calverdict {
    enum fault_t { ok, not_finite, not_increasing };
    fault_t fault = ok;
    std::string why;  // the reason, for a message, when not ok
};

// c: the coefficients as stored, energy = c[0] + c[1]·ch + c[2]·ch² + ...;
// the spectrum's channels first .. first + count - 1 (count >= 1).
// not_finite: the energy of some channel is not finite, or beyond the single
// precision in which the store and the programs hold energies.
// not_increasing (only when `increasing`, for keV calibrations): the energy
// does not rise by at least min_slope_kev from each channel to the next.
calverdict checkcal(std::span<const double> c, std::int64_t first, std::int64_t count, bool increasing);

}  // namespace calib
