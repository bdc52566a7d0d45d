// Helpers the readers share (see util.h).
#include "util.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "splitat.h"

namespace dfmt {

// Gives the readers their common tools: bounds-checked access to binary data, splitting and
// parsing of text, checked dates, and number output. Errors leave in two ways: the bytes methods
// throw through fail, while the parsers return false, 0 or an empty string so that the caller can
// word the message. trim, next_token, tokens, lines and raw return views into the caller's data,
// which must outlive them. Dates come together in isotime, which does the range checks for mdytime
// and for the readers.
void fail(std::string text) { throw error(std::move(text)); }

void bytes::need(std::uint64_t off, std::uint64_t n, std::string_view what) const {
    if (!has(off, n))
        fail(std::string(what) + " at byte " + std::to_string(off) + " lies beyond the end of the file (" +
             std::to_string(d_.size()) + " bytes)");
}

// Little-endian, whatever the machine: it starts at the highest byte and shifts down to the
// lowest, so the bytes 34 12 (hex) give 0x1234. n may be at most 8, the size of the result. need
// comes first, before any byte is touched.
std::uint64_t bytes::le(std::uint64_t off, int n, std::string_view what) const {
    need(off, static_cast<std::uint64_t>(n), what);
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d_[off + static_cast<std::uint64_t>(k)]);
    return v;
}

std::uint8_t bytes::u8(std::uint64_t off, std::string_view what) const {
    return static_cast<std::uint8_t>(le(off, 1, what));
}
std::uint16_t bytes::u16(std::uint64_t off, std::string_view what) const {
    return static_cast<std::uint16_t>(le(off, 2, what));
}
// The same 16 bits read as signed: 65535 becomes -1.
std::int16_t bytes::i16(std::uint64_t off, std::string_view what) const {
    return static_cast<std::int16_t>(u16(off, what));
}
std::uint32_t bytes::u32(std::uint64_t off, std::string_view what) const {
    return static_cast<std::uint32_t>(le(off, 4, what));
}
std::uint64_t bytes::u64(std::uint64_t off, std::string_view what) const { return le(off, 8, what); }
std::int64_t bytes::i64(std::uint64_t off, std::string_view what) const {
    return static_cast<std::int64_t>(le(off, 8, what));
}
// Copies the bits instead of converting the value: 0x3F800000 gives 1.0, not 1065353216. memcpy is
// the way to do this without breaking the aliasing rules.
float bytes::f32(std::uint64_t off, std::string_view what) const {
    std::uint32_t u = u32(off, what);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
double bytes::f64(std::uint64_t off, std::string_view what) const {
    std::uint64_t u = u64(off, what);
    double f;
    std::memcpy(&f, &u, 8);
    return f;
}
std::string_view bytes::raw(std::uint64_t off, std::uint64_t n, std::string_view what) const {
    // substr alone would quietly return a shorter piece when the data ends early.
    need(off, n, what);
    return d_.substr(off, n);
}

// Accepts CR, LF and CR LF as line ends. With keep_empty, "a\r\n\nb" gives "a", "" and "b";
// without it, "a" and "b". A line end at the very end adds no empty line.
std::vector<std::string_view> lines(std::string_view text, bool keep_empty) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
        if (keep_empty || j > i) out.push_back(text.substr(i, j - i));
        // The pair counts as one line end; without this step the LF would make an extra empty
        // line.
        if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
        i = j + 1;
    }
    return out;
}

bool ends_line(std::string_view text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Returns the next word and moves rest to just behind it. An empty result means that nothing but
// blanks was left, which is how the callers' loops end.
std::string_view next_token(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && blank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !blank(rest[j])) ++j;
    const std::string_view tok = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return tok;
}

std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view t = next_token(s); !t.empty(); t = next_token(s)) out.push_back(t);
    return out;
}

// The whole text must be one finite number; on false, out is left untouched. from_chars takes no
// leading plus, so one is removed first.
bool number(std::string_view s, double& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return false;
    // from_chars also takes "inf", "nan" and hexadecimal forms: none is a count
    // or a time in these files.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The pointer test refuses leftovers: "1.2.3" parses as 1.2 and stops at the second dot. A
    // value out of range, such as 1e999, comes back as an error code.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Whole numbers only: "12.0" leaves ".0" unread and is refused, as is a value that does not fit 64
// bits.
bool integer(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = v;
    return true;
}

// For messages: control characters become "?" so they cannot break the line, and at most 40 bytes
// are shown.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += c < 32 || c == 127 ? '?' : s[i];
    }
    if (s.size() > 40) out += "...";
    return out + "'";
}

std::string fieldtext(std::string_view raw) {
    // The cut comes before the trimming, so that bytes behind the terminator never get into the
    // text and blanks before it are removed.
    auto nul = raw.find('\0');
    if (nul != std::string_view::npos) raw = raw.substr(0, nul);
    // Without the cast, bytes from 128 up would be negative where char is signed, and would count
    // as blanks.
    auto isjunk = [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; };
    while (!raw.empty() && isjunk(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isjunk(raw.back())) raw.remove_suffix(1);
    return std::string(raw);
}

std::string_view skip_bom_blanks(std::string_view data) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    while (!data.empty() && blank(data.front())) data.remove_prefix(1);
    return data;
}

// Returns an empty string for a date or time that does not exist. Second 60 is allowed, as a leap
// second.
std::string isotime(int y, int mo, int d, int h, int mi, int s, std::string_view frac) {
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before mdays[mo - 1] is read; the || order keeps the index in range.
    // February gets 29 here, and the leap year test below settles the rest: 2000 has that day,
    // 1900 does not.
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return {};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    std::string out = buf;
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    for (char c : frac)
        if (c < '0' || c > '9') return {};
    if (!frac.empty()) out.append(".").append(frac);  // not "." + string: GCC 12 -O3 warns falsely (-Wrestrict)
    return out;
}

// Gives 1 to 12, or 0 for an unknown name. Case does not matter.
int month_abbrev(std::string_view m) {
    static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() != 3) return 0;
    std::string low;
    for (char c : m) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int k = 0; k < 12; ++k)
        if (low == names[k]) return k + 1;
    return 0;
}

// The fewest digits that read back as the same double; large and small values may get an exponent.
std::string shortest(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

std::string plain(double v) {
    // The largest double has 309 digits before the point, and the smallest ones need over 320
    // places after it, so the buffer is much larger than in shortest.
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// A value that fits a float exactly is printed with a float's digits: 0.10000000149011612, which
// is 0.1 widened from float, comes out as "0.1".
std::string coefficient(double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) == v ? shortest(f) : shortest(v);
}

std::string shortest(float v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

}  // namespace dfmt

namespace dfmt {
namespace {
// At most four digits, so v cannot pass 9999 and never overflows.
bool digits(std::string_view s, int& v) {
    if (s.empty() || s.size() > 4) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

}  // namespace

// Takes "month/day/year time" or "year/month/day time", with AM or PM as an optional third word.
// The flag sets whether a year in last place must have two digits or four.
std::string mdytime(std::string_view text, bool two_digit_year) {
    auto t = tokens(text);
    if (t.size() < 2 || t.size() > 3) return {};
    auto d = splitat(t[0], '/');
    auto tm = splitat(t[1], ':');
    if (d.size() != 3 || tm.size() != 3) return {};
    int y = 0, mo = 0, day = 0, h = 0, mi = 0, s = 0;
    if (d[0].size() == 4) {
        if (!digits(d[0], y) || !digits(d[1], mo) || !digits(d[2], day)) return {};
    } else {
        if (!digits(d[0], mo) || !digits(d[1], day) || !digits(d[2], y)) return {};
        if (two_digit_year) {
            if (d[2].size() != 2) return {};
            // Two-digit years turn at 70: 69 is 2069, 70 is 1970.
            y += y < 70 ? 2000 : 1900;
        } else if (d[2].size() != 4) {
            return {};
        }
    }
    std::string_view sec = tm[2], frac;
    if (auto dot = sec.find('.'); dot != std::string_view::npos) {
        frac = sec.substr(dot + 1);
        sec = sec.substr(0, dot);
        if (frac.empty()) return {};
    }
    // The hour may have a single digit, as in "3:12:28"; minutes and seconds need two.
    if (!digits(tm[0], h) || !digits(tm[1], mi) || !digits(sec, s) || tm[1].size() != 2 || sec.size() != 2)
        return {};
    if (t.size() == 3) {
        std::string_view ap = t[2];
        if (h < 1 || h > 12) return {};
        // On the 12-hour clock 12 comes before 1: 12 AM is hour 0, 12 PM stays 12, and 3 PM is 15.
        if (ap == "AM" || ap == "am") h = h == 12 ? 0 : h;
        else if (ap == "PM" || ap == "pm") h = h == 12 ? 12 : h + 12;
        else return {};
    }
    return isotime(y, mo, day, h, mi, s, frac);
}
}  // namespace dfmt
