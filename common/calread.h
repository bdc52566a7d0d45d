// A spectrum's calibration read from the store and decoded, in one call, for
// the programs that turn channels into energies.
#pragma once

#include <string_view>

#include "suitelimits.h"
#include "zelk.h"

struct spectrumcal {
    int readstatus = 0;       // the store's status of the read (0: read)
    int length = 0;           // the text's length, 0..cal_cap (0: none)
    char text[cal_cap];       // blank-padded, also after a failed read
    int decodestatus = 0;     // the decoder's status (0: decoded or empty)
    int terms = 0;            // coefficients decoded (0: no calibration)
    char kind[16];            // "linear" or "poly", blank-padded
    char unit[16];            // blank-padded
    float rec[32] = {};       // coefficients, errors and correlations

    // A calibration that maps channels to energies.
    bool decoded() const { return readstatus == 0 && decodestatus == 0 && terms > 0; }
    // The unit without its trailing blanks.
    std::string_view unitname() const;
};

// Reads and decodes the calibration of spectrum `id`. A failed read leaves
// the length as the store left it (clamped to the buffer) over a blank text,
// which decodes as no calibration; the caller decides what a failure means.
spectrumcal readspectrumcal(sid id);
