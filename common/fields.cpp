/*
 * Formats numbers at full length first and compares that with the field width afterwards, so a
 * number too wide becomes asterisks. intlist carries its line length from one add to the next.
 */
#include "fields.h"

#include <cmath>
#include <cstdlib>

std::string ifield(std::int64_t v, int w) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::string ffield(double v, int w, int d) {
    const std::string stars(static_cast<std::size_t>(w), '*');
    if (!std::isfinite(v)) return stars;
    // Values this large never fit a report field; keep snprintf's text short.
    if (std::fabs(v) >= 1e30) return stars;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", d, v);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return stars;
    std::string s(buf, static_cast<std::size_t>(n));
    // Done before the width test: -0.001 with two decimals becomes 0.00 and fits four columns.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    // With w = 3 and d = 2, 0.25 becomes .25.
    if (static_cast<int>(s.size()) == w + 1) {
        if (s.compare(0, 2, "0.") == 0) s.erase(0, 1);
        else if (s.compare(0, 3, "-0.") == 0) s.erase(1, 1);
    }
    if (static_cast<int>(s.size()) > w) return stars;
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

void intlist::add(std::int64_t v) {
    std::string s = std::to_string(v);
    const int digits = static_cast<int>(s.size());
    // At length 75, four digits still fit and fill column 80; five start a new line.
    if (linelen_ > 0 && linelen_ + digits >= 80) {
        std::fputc('\n', out_);
        linelen_ = 0;
    }
    std::fputc(' ', out_);
    std::fwrite(s.data(), 1, s.size(), out_);
    linelen_ += 1 + digits;
}

void intlist::finish() {
    std::fputc('\n', out_);
    linelen_ = 0;
}
