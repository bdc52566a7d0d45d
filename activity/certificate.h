// Certificates of calibration sources: one nuclide a line,
//   nuclide <TAB> activity_Bq <TAB> uncertainty_pct <TAB> reference_time
// with "#" comments, blank lines and an optional header line (its first
// field "nuclide") skipped; the time is ISO 8601 (isotime.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nucdata.h"

namespace act {

struct certified {
    std::string nuclide;
    double activity = 0;      // Bq at `reference`
    double rel_unc = 0;       // relative standard uncertainty (the file's percent / 100)
    double reference = 0;     // UTC seconds (isotime.h)
    bool had_offset = false;
};

// Parses a certificate's text. Every nuclide must be in `data` (with a
// half-life); each at most once. A time without offset is taken at
// `default_offset_min`. False with a reason naming the line.
bool parsecertificate(std::string_view text, const nucdata& data, int default_offset_min,
                      std::vector<certified>& out, std::string& err);

}  // namespace act
