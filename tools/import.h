// zelk import's core: detector files decoded into the spectra they become,
// then stored in one change, file by file.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace tool {

struct importfile {
    std::string path;  // as given; messages name it
    std::string data;  // the whole file
};

// One spectrum as it will be stored.
struct importitem {
    std::string name;
    std::string file;    // base name of the source file
    std::string format;  // the reader that decoded it
    dfmt::spectrum spectrum;
    std::vector<std::int32_t> counts;
    std::string calibration;  // the store's calibration text; empty: none
    std::string file_calibration;  // a calibration of the file that is none, as a fact; empty: none
    std::optional<std::array<double, 3>> width;  // the width model w0, w1, w2 (keV) from the file's widths; none: no facts
};

// Reads the file at `path` whole, but no more than the largest file of its
// format (`format`, else the formats whose detectors take its first
// dfmt::detect_head bytes): a longer file, pipe or device is refused as soon
// as it passes that, and one whose head no format takes at once.
importfile importread(std::string_view path, std::string_view format);

// What one file decodes to, before its spectra are named: everything that
// needs the file alone, so that several files can be decoded at once. What
// goes wrong or is worth a warning is kept, not printed: importname gives it
// in the order a one-by-one import meets it.
struct importdecoded {
    std::string path;
    std::exception_ptr failure;         // reading or decoding the file failed
    std::string format;                 // the reader's name
    std::vector<std::string> warnings;  // the reader's, as "FORMAT: TEXT"
    bool distinct = true;               // every spectrum has a role of its own
    struct part {
        importitem item;                    // its name is given by importname
        std::string role;
        std::vector<std::string> warnings;  // about its calibration
        std::exception_ptr failure;         // the last part kept: its counts, times or calibration are refused
        bool encode = false;                // the calibration is to be encoded from:
        int terms = 0;
        float record[20] = {};
    };
    std::vector<part> parts;  // up to the first that fails
};

// Reads and decodes the file at `path` (`format` empty: detected from the
// content). Throws nothing but std::bad_alloc and the like: a problem with
// the file is kept in the result. Safe to run on several threads at once.
importdecoded importdecode(std::string_view path, std::string_view format);

// Names the spectra of a decoded file: `name`, else the file's base name
// without extension (with it when an earlier file of the import in `names`
// has taken that); further spectra of a file NAME/ROLE when the file gives
// each a distinct role, NAME/2, NAME/3 ... otherwise. Adds the names to
// `names`. Prints the file's warnings and fails (tool::failure) naming the
// file on the first problem, in the order a one-by-one import meets them.
std::vector<importitem> importname(importdecoded& d, std::string_view name, std::set<std::string>& names);

// Stores the spectra in the command's change, each replacing a spectrum of
// its name, with its title, calibration and measurement facts. The caller
// connects first and commits after.
void importstore(const std::vector<importitem>& items);

}  // namespace tool
