// Helpers the readers share: bounds-checked little-endian fields, lines and
// numbers of text formats, and date-times in the one form the records use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace dfmt {

// Little-endian fields of a binary file. Every access is checked against the
// file's size first and throws dfmt::error naming the field when it falls
// outside; nothing is read beyond the data.
class bytes {
public:
    explicit bytes(std::string_view d) : d_(d) {}
    std::size_t size() const { return d_.size(); }
    bool has(std::uint64_t off, std::uint64_t n) const { return off <= d_.size() && n <= d_.size() - off; }
    void need(std::uint64_t off, std::uint64_t n, std::string_view what) const;
    std::uint8_t u8(std::uint64_t off, std::string_view what) const;
    std::uint16_t u16(std::uint64_t off, std::string_view what) const;
    std::int16_t i16(std::uint64_t off, std::string_view what) const;
    std::uint32_t u32(std::uint64_t off, std::string_view what) const;
    std::uint64_t u64(std::uint64_t off, std::string_view what) const;
    std::int64_t i64(std::uint64_t off, std::string_view what) const;
    float f32(std::uint64_t off, std::string_view what) const;
    double f64(std::uint64_t off, std::string_view what) const;
    std::string_view raw(std::uint64_t off, std::uint64_t n, std::string_view what) const;

private:
    std::uint64_t le(std::uint64_t off, int n, std::string_view what) const;
    std::string_view d_;
};

[[noreturn]] void fail(std::string text);

// Lines split at CR, LF or CRLF; `keep_empty` keeps the empty ones.
std::vector<std::string_view> lines(std::string_view text, bool keep_empty = false);
// Whether the text's last byte ends a line (a cut-off text file does not).
bool ends_line(std::string_view text);
std::string_view trim(std::string_view s);
std::vector<std::string_view> tokens(std::string_view s);
// The next blank-separated token of `rest`, taken off its front (empty when
// none is left): for texts of millions of values, with no list of them.
std::string_view next_token(std::string_view& rest);
// A decimal number (leading '+' allowed, no blanks); false when it is not one.
bool number(std::string_view s, double& out);
bool integer(std::string_view s, std::int64_t& out);
// Text for a message: at most 40 bytes, control bytes as '?'.
std::string quoted(std::string_view s);
// Printable text from a fixed-size field: stops at the first NUL, trims blanks
// and control bytes at both ends.
std::string fieldtext(std::string_view raw);
// Skips a UTF-8 byte order mark and leading blanks.
std::string_view skip_bom_blanks(std::string_view data);

// "YYYY-MM-DDTHH:MM:SS" plus ".fraction" when `frac` (digits) is not all zero.
// Empty when a field is out of range.
std::string isotime(int y, int mo, int d, int h, int mi, int s, std::string_view frac = {});
// The month of a three-letter English abbreviation (any case), 0 when none.
int month_abbrev(std::string_view m);
// Shortest text that reads back as exactly `v`.
std::string shortest(double v);
std::string shortest(float v);
// The same without an exponent (durations of N42 have no exponent form).
std::string plain(double v);
// A coefficient: the short single-precision text when the value is a
// float's, so that calibrations kept in single precision read back exactly.
std::string coefficient(double v);

}  // namespace dfmt

namespace dfmt {
// A date-time "mm/dd/yyyy hh:mm:ss[.fff] [AM|PM]" (also "yyyy/mm/dd ...";
// with `two_digit_year` "mm/dd/yy", 00-69 meaning 20xx and 70-99 19xx) as
// isotime gives it; empty when it is not one.
std::string mdytime(std::string_view text, bool two_digit_year);
}  // namespace dfmt
