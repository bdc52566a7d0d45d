// zelk import's core: detector files decoded into the spectra they become,
// then stored in one change, file by file.
#pragma once

#include <array>
#include <cstdint>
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

// Decodes one file (`format` empty: detected from the content) and names its
// spectra: `name`, else the file's base name without extension (with it when
// an earlier file of the import in `names` has taken that); further spectra
// of a file NAME/ROLE when the file gives each a distinct role, NAME/2,
// NAME/3 ... otherwise. Adds the names to `names`. Fails (tool::failure)
// naming the file on the first problem.
std::vector<importitem> importplan(const importfile& f, std::string_view name, std::string_view format,
                                   std::set<std::string>& names);

// Stores the spectra in the command's change, each replacing a spectrum of
// its name, with its title, calibration and measurement facts. The caller
// connects first and commits after.
void importstore(const std::vector<importitem>& items);

}  // namespace tool
