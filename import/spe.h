// spe record files: two length-framed records, little-endian. The first
// holds an 8-character name and the number of channels n, the second n
// single-precision counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "textread.h"

enum class spefail {
    none,
    unreadable,  // a record shorter than needed, or the file ends before its lengths say
    nocounts,    // n of 0 or less
    toomany,     // n above import_max
    badcount,    // a count that is not a number or rounds outside the 32-bit range
};

struct speresult {
    spefail fail = spefail::none;
    char name[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::int32_t n = 0;
    std::int32_t channel = 0;  // the offending channel for badcount
};

// Checks the framing of data[0..size) and converts the n counts into
// counts[0..n) (capacity import_max), never reading outside the data.
speresult parsespe(const unsigned char* data, std::size_t size, std::int32_t* counts);
// The same from an open file, read from its start only as far as its records
// reach (anything after them is never read); a failed read counts as the
// file ending there.
speresult readspe(int fd, std::int32_t* counts);

// The nearest integer, halves away from zero, formed exactly in double.
// False for a value that is not a number or rounds outside the 32-bit range.
bool roundcount(float v, std::int32_t& out);

// The message of a failed parse of the file named path.
std::string spemessage(const speresult& r, const std::string& path);
