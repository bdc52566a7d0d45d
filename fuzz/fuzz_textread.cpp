// Fuzz target: the text spectrum reader's core (parsey, parsexy), which never
// ends the program, checked against a plain reference reading of the format
// described in docs/import.md. The table of counts is exactly import_max long
// and the data exactly its own size, so any access outside either is caught.
//
// Input: byte 0 chooses the layout (bit 0: xy) and whether the rest is
// expanded (bits 1 and 2 both set: a quarter of the inputs, as an expanded
// one costs as much as a hundred others). Expanded inputs repeat a short body
// as about 16384 lines,
// so small inputs reach the table's limit: bytes 1..4 give the first channel
// (xy), byte 5 how far past 16370 lines to go, the rest (at most 64 bytes) is
// the body of each line, preceded in layout xy by the line's channel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "textread.h"

namespace {

struct reference {
    textfail fail = textfail::none;
    std::int32_t first = 0;
    std::int32_t n = 0;
    std::int32_t record = 1;
    std::vector<std::int32_t> counts;
    std::size_t at = 0;  // where a bad item, a count too many or a channel out of sequence ended
};

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// One item at d[i]: [sign] digits, not followed by a point, an exponent
// letter, a star or a sign, and within the 32-bit range. The range is judged
// on the digit string itself (leading zeros dropped, then length and value).
bool item(std::string_view d, std::size_t& i, std::int32_t& v) {
    std::size_t j = i;
    bool neg = false;
    if (j < d.size() && (d[j] == '+' || d[j] == '-')) {
        neg = d[j] == '-';
        ++j;
    }
    const std::size_t b = j;
    while (j < d.size() && digit(d[j])) ++j;
    i = j;  // where the item ends, whatever it holds
    if (j == b) return false;
    if (j < d.size() && std::string_view(".dDeEqQ*+-").find(d[j]) != std::string_view::npos) return false;
    std::string_view digits = d.substr(b, j - b);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 10) return false;
    std::int64_t mag = 0;
    for (char c : digits) mag = mag * 10 + (c - '0');
    if (mag > (neg ? 2147483648LL : 2147483647LL)) return false;
    v = static_cast<std::int32_t>(neg ? -mag : mag);
    return true;
}

void skip(std::string_view d, std::size_t& i) {
    while (i < d.size() && separator(d[i])) ++i;
}

// A line ends at a line feed or a carriage return.
void restofline(std::string_view d, std::size_t& i) {
    while (i < d.size() && d[i] != '\n' && d[i] != '\r') ++i;
    if (i < d.size()) ++i;
}

// Where the first line longer than maxline has its character maxline + 1
// (npos: none). Unless an item ending before it decided the answer, the
// line is refused there.
std::size_t overflow(std::string_view d) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        len = d[i] == '\n' || d[i] == '\r' ? 0 : len + 1;
        if (len > maxline) return i;
    }
    return std::string_view::npos;
}
bool decided(const reference& r) {
    return r.fail == textfail::bad || r.fail == textfail::toomany || r.fail == textfail::nonconsecutive;
}

reference refy(std::string_view d) {
    reference r;
    std::size_t i = 0;
    for (;;) {
        skip(d, i);
        if (i == d.size()) break;
        std::int32_t v = 0;
        if (!item(d, i, v)) {
            r.fail = textfail::bad;
            r.at = i;
            return r;
        }
        if (r.n == import_max) {
            r.fail = textfail::toomany;
            r.at = i;
            return r;
        }
        r.counts.push_back(v);
        ++r.n;
        ++r.record;
        restofline(d, i);
    }
    if (r.n == 0) r.fail = textfail::empty;
    return r;
}

reference refxy(std::string_view d) {
    reference r;
    std::size_t i = 0;
    for (;;) {
        skip(d, i);
        if (i == d.size()) break;
        std::int32_t ch = 0, v = 0;
        if (!item(d, i, ch)) {
            r.fail = textfail::bad;
            r.at = i;
            return r;
        }
        skip(d, i);
        if (i < d.size() && d[i] == ',') {
            ++i;
            skip(d, i);
        }
        if (i == d.size()) break;  // a channel without its count ends the file
        if (!item(d, i, v)) {
            r.fail = textfail::bad;
            r.at = i;
            return r;
        }
        if (r.n == 0) r.first = ch;
        if (r.n == import_max) {
            r.fail = textfail::toomany;
            r.at = i;
            return r;
        }
        if (std::int64_t{ch} != std::int64_t{r.first} + r.n) {
            r.fail = textfail::nonconsecutive;
            r.at = i;
            return r;
        }
        r.counts.push_back(v);
        ++r.n;
        ++r.record;
        restofline(d, i);
    }
    if (r.n == 0) r.fail = textfail::empty;
    return r;
}

std::string expand(const std::uint8_t* data, std::size_t size, bool xy) {
    std::uint32_t first = 0;
    for (std::size_t k = 1; k <= 4 && k < size; ++k) first = first << 8 | data[k];
    const int lines = 16370 + (size > 5 ? data[5] % 32 : 0);
    const std::size_t at = std::min<std::size_t>(size, 6);
    const std::string body(reinterpret_cast<const char*>(data) + at, std::min<std::size_t>(size - at, 64));
    std::string out;
    std::int64_t ch = static_cast<std::int32_t>(first);
    for (int k = 0; k < lines; ++k, ++ch) {
        if (xy) out.append(std::to_string(ch)).append(" ");
        out.append(body);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool xy = data[0] & 1;
    std::string text = (data[0] & 6) == 6 ? expand(data, size, xy)
                                     : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Exactly sized copies: one byte past the data or the table is outside.
    std::vector<char> exact(text.begin(), text.end());
    std::vector<std::int32_t> counts(import_max, INT32_MIN + 7);
    const char* p = exact.empty() ? nullptr : exact.data();
    textresult got = xy ? parsexy(p, exact.size(), counts.data()) : parsey(p, exact.size(), counts.data());
    reference want = xy ? refxy(text) : refy(text);
    if (const std::size_t over = overflow(text); over != std::string_view::npos && !(decided(want) && want.at < over))
        want.fail = textfail::longline;

    FUZZ_REQUIRE(got.fail == want.fail);
    if (got.fail == textfail::bad || got.fail == textfail::nonconsecutive)
        FUZZ_REQUIRE(got.record == want.record);
    if (got.fail == textfail::none) {
        FUZZ_REQUIRE(got.n >= 1 && got.n <= import_max);
        FUZZ_REQUIRE(got.n == want.n);
        FUZZ_REQUIRE(got.first == want.first);
        FUZZ_REQUIRE(!xy ? got.first == 0 : true);
        FUZZ_REQUIRE(std::equal(want.counts.begin(), want.counts.end(), counts.begin()));
        // Nothing beyond the counts read is touched.
        for (std::size_t k = static_cast<std::size_t>(got.n); k < counts.size(); ++k)
            FUZZ_REQUIRE(counts[k] == INT32_MIN + 7);
    }

    // The message of a failure names the file and, for bad data, the record
    // padded to 16 columns.
    const std::string name = "counts.txt  ";
    const std::string m = textmessage(got, name.data(), static_cast<int>(name.size()), xy);
    if (got.fail == textfail::none) FUZZ_REQUIRE(m.empty());
    if (got.fail == textfail::bad || got.fail == textfail::nonconsecutive) {
        const std::string rec = std::to_string(got.record);
        FUZZ_REQUIRE(m.size() >= 16 && m.find("counts.txt at line " + rec) != std::string::npos);
        FUZZ_REQUIRE(m.compare(m.size() - 16, 16, rec + std::string(16 - rec.size(), ' ')) == 0);
    }
    if (got.fail == textfail::empty) FUZZ_REQUIRE(m == "no counts at all in counts.txt");
    if (got.fail == textfail::toomany) FUZZ_REQUIRE(m == "more than 16384 counts");
    if (got.fail == textfail::longline) FUZZ_REQUIRE(m == "line longer than 1048576 characters in counts.txt");
    return 0;
}
