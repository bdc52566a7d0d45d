// ISO 8601 times as seconds since 1970-01-01T00:00:00Z, for the decay
// corrections of the activity chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace act {

struct isotime {
    double utc = 0;           // seconds since 1970-01-01T00:00:00Z
    bool had_offset = false;  // the text stated its offset (Z, +HH:MM, -HHMM ...)
};

// Reads "YYYY-MM-DDTHH:MM[:SS[.frac]][Z|+HH:MM|-HH:MM|+HHMM|-HH]" (a space may
// stand for the T; a date alone is its midnight). A text without an offset is
// taken as local time at `default_offset_min` minutes east of UTC (0: UTC).
// Nothing when the text is not such a time or a field is out of range.
std::optional<isotime> parse_isotime(std::string_view text, int default_offset_min = 0);

// "+HH:MM", "-HH:MM", "+HHMM", "+HH" or "Z" as minutes east of UTC.
std::optional<int> parse_offset(std::string_view text);

// The UTC time as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, rounded).
std::string format_utc(double utc);

}  // namespace act
