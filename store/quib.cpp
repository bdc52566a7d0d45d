// Text to number and the calibration text codec.
//
// Calibration text:  KIND UNIT c0 [c1 [c2 [c3]]] [err s0 [s1 [s2 [s3]]]] [corr r01 r02 r03 r12 r13 r23]
// Every number is written in the shortest form that reads back as the same
// float, so a calibration survives any number of decode/encode rounds.
#include "quib.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zstatus.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For messages: the text, cut so that a message stays one short line.
std::string shown(std::string_view t) {
    // Counts bytes, so the longest result is 43: 40 of the text and the three dots.
    constexpr std::size_t most = 40;
    return t.size() <= most ? std::string(t) : std::string(t.substr(0, most)) + "...";
}

// The number's text within text[start-1 .. length-1]: leading blanks and
// trailing characters of code 32 or less are dropped. False when `start`
// lies outside 1 .. length+1 or nothing is left.
bool number_span(const char* text, int length, int start, std::string_view& out) {
    // `start` may be length+1, one past the end: that passes here and fails below as nothing left.
    // A null `text` passes only with length 0, when no character is read.
    if (length < 0 || start < 1 || start > length + 1 || (length > 0 && !text)) return false;
    int b = start - 1, e = length;
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    if (b >= e) return false;
    // The view points into the caller's text and copies nothing. With " 12\r\n", length 5 and
    // start 1, b stops at 1 and e at 3, which leaves "12".
    out = std::string_view(text + b, static_cast<std::size_t>(e - b));
    return true;
}

// Strict decimal real: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// correctly rounded to float; overflow to infinity is refused.
bool parse_real(std::string_view t, float& value) {
    std::size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    // Counted apart from the position, since either side of the point may be empty but not both:
    // "5." and ".5" pass, while "." and "+" have no digits at all and are refused.
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++int_digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && is_digit(t[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(t[i])) ++i, ++exp_digits;
        // An exponent mark needs at least one digit, so "1e" and "1e+" are refused rather than
        // read as 1.
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    // The text is now known to be plain decimal, which strtof reads exactly
    // (no hex, inf or nan can reach it).
    std::string copy(t);
    char* end = nullptr;
    // strtof needs a terminated string, which a view into the caller's text is not, hence the
    // copy. "1e39" comes back infinite and is refused; "1e-60" is too small for a float, comes
    // back as zero and is accepted.
    float v = std::strtof(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || std::isinf(v) || std::isnan(v)) return false;
    value = v;
    return true;
}

}  // namespace

// Writes `value` only on success; after a failure it keeps what the caller had there and `status`
// carries the error. The whole text, not just the part from `start`, goes into the message.
void ctoi(const char* text, int length, int start, std::int32_t& value, int& status) {
    std::string_view t;
    status = 0;
    if (number_span(text, length, start, t)) {
        std::size_t i = 0;
        bool neg = false;
        if (t[0] == '+' || t[0] == '-') neg = t[i++] == '-';
        std::int64_t v = 0;
        // A sign alone leaves no characters to read and is refused here.
        bool ok = i < t.size();
        for (; ok && i < t.size(); ++i) {
            if (!is_digit(t[i])) ok = false;
            else {
                v = v * 10 + (t[i] - '0');
                // The limit is one above the largest int32 so that -2147483648 can still be built
                // as a positive number and then negated. An unsigned 2147483648 gets past this and
                // is refused by the range check after the loop.
                if (v > std::int64_t{2147483648}) ok = false;  // stays far from int64 overflow
            }
        }
        if (ok && neg) v = -v;
        if (ok && v >= INT32_MIN && v <= INT32_MAX) {
            value = static_cast<std::int32_t>(v);
            return;
        }
    }
    std::string_view all = length > 0 && text ? std::string_view(text, static_cast<std::size_t>(length)) : "";
    status = zelkerr::set(zst::badnum, "not an integer: " + shown(all));
}

void ctor(const char* text, int length, int start, float& value, int& status) {
    std::string_view t;
    status = 0;
    float v = 0;
    if (number_span(text, length, start, t) && parse_real(t, v)) {
        value = v;
        return;
    }
    std::string_view all = length > 0 && text ? std::string_view(text, static_cast<std::size_t>(length)) : "";
    status = zelkerr::set(zst::badnum, "not a real number: " + shown(all));
}

namespace {

constexpr int unit_max = 16;

// Pads with blanks up to `cap` and writes no terminator. A value longer than `cap` is cut without
// an error.
void fill(char* out, int cap, std::string_view value) {
    for (int i = 0; i < cap; ++i)
        out[i] = static_cast<std::size_t>(i) < value.size() ? value[static_cast<std::size_t>(i)] : ' ';
}

// The cast matters where char is signed: bytes from 128 up, as in UTF-8 text, would otherwise be
// negative and count as separators.
bool is_sep(char c) { return static_cast<unsigned char>(c) <= 32; }

// The tokens are views into `t`, so they are valid only as long as the text behind it. Runs of
// separators yield no empty tokens.
std::vector<std::string_view> tokens(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_sep(t[i])) ++i;
        std::size_t b = i;
        while (i < t.size() && !is_sep(t[i])) ++i;
        if (i > b) out.push_back(t.substr(b, i - b));
    }
    return out;
}

std::string_view significant(const char* t, int len) {
    if (!t || len <= 0) return {};
    auto n = static_cast<std::size_t>(len);
    while (n > 0 && static_cast<unsigned char>(t[n - 1]) <= 32) --n;
    return std::string_view(t, n);
}

// 0 doubles as the mark of an unknown kind. Test it before relying on min_count, which answers 1
// for any kind but linear.
int max_count(std::string_view kind) { return kind == "linear" ? 2 : kind == "poly" ? 4 : 0; }
int min_count(std::string_view kind) { return kind == "linear" ? 2 : 1; }

// Decodes into `rec` (14 values); "" or the reason it cannot.
std::string decode(const std::vector<std::string_view>& tok, std::string_view& kind, std::string_view& unit,
                   int& count, float* rec) {
    std::size_t i = 0;
    // Needs at least one token; sdcal returns before calling when there are none.
    kind = tok[i++];
    if (max_count(kind) == 0) return "unknown kind " + shown(kind);
    if (i == tok.size()) return "no unit";
    unit = tok[i++];
    if (unit.size() > unit_max) return "unit longer than 16 characters";
    // Reads values from token i up to the next keyword or the end, advancing the shared i. The
    // limit is tested before storing, so `to` never receives more than `most` values.
    auto numbers = [&](float* to, int most, int& got) -> std::string {
        got = 0;
        while (i < tok.size() && tok[i] != "err" && tok[i] != "corr") {
            if (got == most) return "too many values: " + shown(tok[i]);
            float v = 0;
            if (!parse_real(tok[i], v)) return "not a number: " + shown(tok[i]);
            to[got++] = v;
            ++i;
        }
        return "";
    };
    // Up to four are read whatever the kind, so three values for linear get the message about
    // linear below and not "too many values".
    std::string why = numbers(rec, 4, count);
    if (!why.empty()) return why;
    if (count < min_count(kind) || count > max_count(kind))
        return kind == "linear" ? "linear needs 2 coefficients" : "poly needs 1 to 4 coefficients";
    if (i < tok.size() && tok[i] == "err") {
        ++i;
        int got = 0;
        // `rec` holds coefficients from 0, errors from 4 and correlations from 8. Fewer errors
        // than coefficients are accepted, and the rest keep the zeros the caller put there.
        why = numbers(rec + 4, count, got);
        if (!why.empty()) return why;
        if (got == 0) return "err without values";
    }
    if (i < tok.size() && tok[i] == "corr") {
        ++i;
        int got = 0;
        why = numbers(rec + 8, 6, got);
        if (!why.empty()) return why;
        if (got != 6) return "corr needs 6 values";
    }
    if (i < tok.size()) return "unexpected " + shown(tok[i]);
    return "";
}

// Negative zero counts as nonzero, so a group holding only -0 is still written and its sign
// survives. NaN also counts, which lets secal's finite check see it.
bool nonzero(float v) { return v != 0.0f || std::signbit(v); }

void put(std::string& out, float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out += ' ';
    out.append(buf, r.ptr);
}

}  // namespace

void sdcal(const char* text, int length, char* kind, int kindcap, char* unit, int unitcap, int& count,
           float* record, int& status) {
    status = 0;
    count = 0;
    fill(kind, std::max(kindcap, 0), "");
    fill(unit, std::max(unitcap, 0), "");
    // The outputs are cleared before anything can fail: empty or malformed text leaves blank kind
    // and unit, count 0 and a zero record. `record` must have room for calrec_used floats.
    for (int i = 0; i < calrec_used; ++i) record[i] = 0.0f;
    std::string_view t = length > 0 && text ? std::string_view(text, static_cast<std::size_t>(length)) : "";
    std::vector<std::string_view> tok = tokens(t);
    if (tok.empty()) return;  // no calibration
    float rec[calrec_used] = {};
    std::string_view k, u;
    int n = 0;
    // Decoding goes into locals, so a failure halfway through leaves no partial values in the
    // caller's record.
    std::string why = decode(tok, k, u, n, rec);
    if (!why.empty()) {
        status = zelkerr::set(zst::badcal, "malformed calibration text: " + why);
        return;
    }
    fill(kind, std::max(kindcap, 0), k);
    fill(unit, std::max(unitcap, 0), u);
    for (int i = 0; i < calrec_used; ++i) record[i] = rec[i];
    count = n;
}

void secal(char* text, int& length, const char* kind, int kindlen, const char* unit, int unitlen, int count,
           const float* record, int& status) {
    status = 0;
    // `length` carries the capacity of `text` in and the bytes written out. It is zeroed at once,
    // so each failure below returns 0 with `text` untouched.
    int cap = std::max(length, 0);
    length = 0;
    std::string_view k = significant(kind, kindlen), u = significant(unit, unitlen);
    auto bad = [&](const std::string& why) {
        status = zelkerr::set(zst::badcal, "cannot encode calibration: " + why);
    };
    if (max_count(k) == 0) return bad("unknown kind " + shown(k));
    if (count < min_count(k) || count > max_count(k))
        return bad(std::to_string(count) + " coefficients for kind " + std::string(k));
    if (u.empty()) return bad("no unit");
    if (u.size() > unit_max) return bad("unit longer than 16 characters");
    // A separator inside the unit would split it into two tokens, and decoding would take the
    // second for a coefficient.
    for (char c : u)
        if (is_sep(c)) return bad("blank in unit");
    // Positions beyond `count` are not part of the calibration.
    bool errors = false, corr = false;
    // Groups that are all zero are left out, because decoding fills them with zeros anyway.
    // Linear, keV, 0 and 0.5 without errors or correlations gives "linear keV 0 0.5"; errors 0 and
    // 0.1 add " err 0 0.1".
    for (int i = 0; i < count; ++i) errors = errors || nonzero(record[4 + i]);
    for (int i = 8; i < calrec_used; ++i) corr = corr || nonzero(record[i]);
    std::string out(k);
    out += ' ';
    out += u;
    std::vector<float> used(record, record + count);
    if (errors) used.insert(used.end(), record + 4, record + 4 + count);
    if (corr) used.insert(used.end(), record + 8, record + calrec_used);
    // parse_real accepts no infinity or NaN, so such a value would make text that cannot be
    // decoded.
    for (float v : used)
        if (!std::isfinite(v)) return bad("a value is not finite");
    for (int i = 0; i < count; ++i) put(out, record[i]);
    if (errors) {
        out += " err";
        for (int i = 0; i < count; ++i) put(out, record[4 + i]);
    }
    if (corr) {
        out += " corr";
        // One nonzero correlation causes all six to be written, since decode refuses any other
        // number.
        for (int i = 8; i < calrec_used; ++i) put(out, record[i]);
    }
    if (static_cast<int>(out.size()) > cap) {
        status = zelkerr::set(zst::toolong, "calibration text of " + std::to_string(out.size()) +
                                                " bytes does not fit " + std::to_string(cap));
        return;
    }
    // No terminator is written; the caller goes by `length`.
    std::memcpy(text, out.data(), out.size());
    length = static_cast<int>(out.size());
}
