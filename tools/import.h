// zelk import's core: detector files decoded into the spectra they become,
// then stored in one change.
#pragma once

#include <cstdint>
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
};

// Decodes every file (`format` empty: detected from the content) and names
// its spectra: `name`, else the file's base name without extension; further
// spectra of a file NAME/ROLE when the file gives each a distinct role,
// NAME/2, NAME/3 ... otherwise. Fails (tool::failure) naming the file on the
// first problem; nothing is stored then.
std::vector<importitem> importplan(const std::vector<importfile>& files, std::string_view name,
                                   std::string_view format);

// Stores the spectra in one change, each replacing a spectrum of its name,
// with its title, calibration and measurement facts; commits.
void importstore(const std::vector<importitem>& items);

}  // namespace tool
