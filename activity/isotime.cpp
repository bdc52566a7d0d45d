// ISO 8601 times (isotime.h). The calendar is the proleptic Gregorian one;
// the day count is the days-from-civil algorithm (era of 400 years).
#include "isotime.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace act {

namespace {

// Days from 1970-01-01 to y-m-d.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as months of the year before, so the shifted year starts in March
    // and a leap day falls at its end.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1, and the year of the era stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For that last
    // date: era 4, year 369 of it, day 306, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table; parse_isotime checks that
// earlier in the same condition.
int month_days(std::int64_t y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

struct reader {
    std::string_view s;
    std::size_t i = 0;
    // Takes exactly n digits. On failure the position isn't restored, so the callers give up
    // instead of trying another form.
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k, ++i) {
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    }
    // Moves on only when the character matches, which lets callers use it for optional separators.
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool end() const { return i == s.size(); }
};

std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

// An offset at the reader's position to the end of the text.
std::optional<int> offset_at(reader& r) {
    if (r.eat('Z') || r.eat('z')) return r.end() ? std::optional<int>(0) : std::nullopt;
    int sign = 0;
    if (r.eat('+')) sign = 1;
    else if (r.eat('-')) sign = -1;
    else return std::nullopt;
    int hh = 0, mm = 0;
    if (!r.digits(2, hh)) return std::nullopt;
    if (!r.end()) {
        // The colon is optional, so "+02", "+0200" and "+02:00" all mean 120 minutes.
        r.eat(':');
        if (!r.digits(2, mm)) return std::nullopt;
    }
    if (!r.end() || hh > 23 || mm > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    return sign * (hh * 60 + mm);
}

}  // namespace

std::optional<int> parse_offset(std::string_view text) {
    reader r{trim(text)};
    return offset_at(r);
}

std::optional<isotime> parse_isotime(std::string_view text, int default_offset_min) {
    reader r{trim(text)};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    double frac = 0;
    if (!r.digits(4, y) || !r.eat('-') || !r.digits(2, mo) || !r.eat('-') || !r.digits(2, d)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo)) return std::nullopt;
    isotime t;
    int offset = default_offset_min;
    // A date alone means midnight at the default offset, with had_offset left false.
    if (!r.end()) {
        if (!r.eat('T') && !r.eat(' ')) return std::nullopt;
        if (!r.digits(2, h) || !r.eat(':') || !r.digits(2, mi)) return std::nullopt;
        if (r.eat(':')) {
            if (!r.digits(2, se)) return std::nullopt;
            if (r.eat('.') || r.eat(',')) {
                double scale = 0.1;
                std::size_t start = r.i;
                while (r.i < r.s.size() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
                    frac += (r.s[r.i] - '0') * scale;
                    scale /= 10;
                    ++r.i;
                }
                // A separator must be followed by at least one digit.
                if (r.i == start) return std::nullopt;
            }
        }
        // Second 60 is let in for leap seconds; it yields the same UTC value as second 0 of the
        // next minute.
        if (h > 23 || mi > 59 || se > 60) return std::nullopt;
        if (!r.end()) {
            auto o = offset_at(r);
            if (!o) return std::nullopt;
            offset = *o;
            t.had_offset = true;
        }
    }
    const double local = static_cast<double>(days_from_civil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + se + frac;
    // Local time runs ahead of UTC for positive offsets, so the offset is subtracted: 12:00 at
    // +02:00 is 10:00 UTC.
    t.utc = local - offset * 60.0;
    return t;
}

std::string format_utc(double utc) {
    // Rounded before the split into fields, so 59.6 s carries into the next minute instead of
    // printing as 60.
    const auto s = static_cast<std::int64_t>(std::llround(utc));
    // Rounds down for times before 1970, which keeps the remainder within the day: -1 gives day -1
    // and 86399 s, 23:59:59.
    std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    std::int64_t rest = s - days * 86400;
    // civil from days (inverse of days_from_civil)
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // The corrections take out the leap days passed so far in the era, so that dividing by 365
    // gives the year, also on the last day of a leap year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February; the next line gives
    // these back to the following calendar year.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return buf;
}

}  // namespace act
