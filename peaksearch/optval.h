// Option values of the peak search, and the conversions between channel and
// energy through a spectrum's calibration.
#pragma once

#include <cstdint>
#include <string_view>

#include "options.h"

namespace optval {

// Result of txtin for a value longer than the caller's text: refused, the
// text stays blank and its length unchanged.
inline constexpr int toolong = -2;
// The lookup's status for an option without a value.
inline constexpr int absent = argabsent;

// The value of "-name" into text (blanked over textlen first); textlen: in
// the capacity, out the value's significant length. 0 when a value was
// copied, else the lookup's status (-1: absent) or toolong.
int txtin(std::string_view name, char* text, int& textlen);
// The value of "-name" as an integer or a real: intarg and realarg of the
// option lookup (0 when found and converted, `absent` when there is no value).
int intin(std::string_view name, std::int32_t& value);
int rlin(std::string_view name, float& value);
// Present beside them; they do nothing.
void intout();
void rlout();

// Length of the unit text the conversions hand back.
inline constexpr int unitlen = 20;

// A spectrum's calibration record as read from the store, with room beyond
// the 14 positions decoded.
struct calib {
    float rec[32] = {};
    int nterms = 0;
};
// Reads it (unit: unitlen characters): false when the spectrum has none
// usable. A caller converting many channels reads it once.
bool readcal(std::int32_t id1, std::int32_t id2, char* unit, calib& c);
// enchan with a calibration already read (readcal true): always calibrated.
void enchan(const calib& c, float x, float sx, float& energy, float& se, int& witherr);

// Channel x (error sx) to energy (error se) with the spectrum's calibration.
// calibrated: 1 when the spectrum has a calibration and energy was computed;
// witherr: 1 when the calibration carries errors and se was computed. An
// output whose flag stays 0 is left as the caller passed it.
void enchan(std::int32_t id1, std::int32_t id2, float x, float sx, float& energy, float& se,
            int& calibrated, int& witherr, char* unit);
// Energy e (error se) to channel x (error sx), by Newton iteration from
// channel 2048. Failing to converge in 100 steps appends a line to fort.2 in
// the working directory; the last iterate is returned all the same. The
// channel error is not computed (witherr 0) where it is undefined: e equal
// to a0, a1 zero.
void chanen(std::int32_t id1, std::int32_t id2, float& x, float& sx, float e, float se,
            int& calibrated, int& witherr, char* unit);

// The energy error from the channel error alone, |dE/dx| * sx, for a
// calibration record; what the report shows when the calibration carries no
// coefficient errors.
float slopeerr(const float* cal, float x, float sx);

// What enchan computes, from a calibration record already read: the energy
// of channel x, and when the record carries coefficient errors (s1 nonzero)
// the energy error from them, their correlations and sx; true in that case,
// else se is left as it was.
// areacalc has the same propagation in double and float steps: ctoe.
bool calenergy(const float* cal, float x, float sx, float& energy, float& se);
// The Newton iteration of chanen on a calibration record already read: the
// last iterate into x; false when it did not converge in 100 steps (steps
// taken into *steps when given).
bool calchannel(const float* cal, float e, float& x, int* steps = nullptr);
// dE/dx at channel x (extended precision inside), for widths in energy.
double slopeof(const float* cal, float x);

}  // namespace optval
