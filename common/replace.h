// Putting a new spectrum into the experiment in place of any of its name:
// the importers' store sequence, and countsum's for its result.
#pragma once

#include <cstdint>
#include <functional>

// The steps of a replacement that the store can refuse.
enum class replacestep {
    create,     // the write lock, the deletion of the old spectrum, the new one
    title,
    write,      // the counts, and the closing call that commits them
    calibrate,
};

// What the caller does with a refusal: end the program with its message, or
// return to let the step pass.
using replacefail = std::function<void(replacestep)>;

// What goes with the counts beside the name.
struct replacement {
    const char* title = nullptr;  // title[0..titlelen), set when titlelen > 0
    int titlelen = 0;
    const char* cal = nullptr;    // calibration text cal[0..callen), set when callen > 0
    int callen = 0;
};

// Makes the spectrum name[0..namelen) hold counts[0..n) from channel `first`
// (one-dimensional, 32-bit counts), replacing any spectrum of that name. The
// old spectrum goes only when the whole replacement is committed by the
// closing call: until then a failure leaves the experiment as it was.
void replace(const char* name, int namelen, std::int32_t first, std::int32_t n,
             const std::int32_t* counts, const replacement& with, replacefail fail);

// The importers' form: every refusal ends the program through sabend(8).
void replace(const char* name, int namelen, std::int32_t first, std::int32_t n,
             const std::int32_t* counts, const char* title = nullptr, int titlelen = 0);
