// Conversions of the store's support library: text to number, and the
// calibration text codec. They touch no experiment.
#pragma once

#include <cstdint>

// Strict text-to-number conversions of text[start-1 .. length-1]; blanks
// around the number are allowed. ctoi: optional sign and decimal digits,
// within the signed 32-bit range. ctor: the usual decimal forms (6, -1.5, 2.,
// .5, 1e3) within the single-precision range. status 0 when valid; otherwise
// nonzero and `value` untouched.
void ctoi(const char* text, int length, int start, std::int32_t& value, int& status);
void ctor(const char* text, int length, int start, float& value, int& status);

// The calibration record: positions 1..14 of the system's record, i.e.
// a0..a3, s0..s3, r01 r02 r03 r12 r13 r23 at indices 0..13.
inline constexpr int calrec_used = 14;

// Decodes a calibration text. kind and unit are blank-filled over their
// capacities and get the kind ("linear" or "poly") and the unit; count gets
// the number of coefficients; record[0..13] gets coefficients, errors and
// correlations with zeros where the text gives none. An empty text (length 0)
// is no calibration: status 0, count 0, kind and unit blank, record zeros.
// A malformed text gives a nonzero status.
void sdcal(const char* text, int length, char* kind, int kindcap, char* unit, int unitcap,
           int& count, float* record, int& status);
// Encodes; length in = capacity of text, out = length written. kind and unit
// are taken up to their significant length.
void secal(char* text, int& length, const char* kind, int kindlen, const char* unit, int unitlen,
           int count, const float* record, int& status);
