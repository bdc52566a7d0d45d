// Report texts here are a fixed interface: change no byte of their output.
#include "fields.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

std::string ifield(std::int64_t v, int w) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t pow10[] = {1,      10,      100,      1000,      10000,
                                   100000, 1000000, 10000000, 100000000, 1000000000};
constexpr int fixed_decimals_max = 9;
static_assert(std::size(pow10) == fixed_decimals_max + 1);

// The text of "%.*f" for |v| < 2^30 and d <= 9, in integers: v = m * 2^-s
// exactly (m of 53 bits), so v * 10^d is m * 10^d (below 2^83) shifted right
// by s, and the bits shifted out say exactly whether it lies below, at or
// above the half: rounding to nearest, ties to even, as printf rounds the
// exact binary value. A report prints dozens of fields, and printf's general
// conversion cost a short run more than its peak search. Anything else: false.
bool fixedtext(double v, int d, char* out, int& n) {
    const double a = std::fabs(v);
    if (d < 0 || d > fixed_decimals_max || !(a < 0x1p30)) return false;
    int e = 0;
    const double f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1) (0 for 0)
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int s = 53 - e;  // a = m * 2^-s; s > 23 as a < 2^30
    const u128 x = static_cast<u128>(m) * pow10[d];
    std::uint64_t q = 0;
    if (s < 128) {
        q = static_cast<std::uint64_t>(x >> s);
        const u128 rest = x - (static_cast<u128>(q) << s);
        const u128 half = static_cast<u128>(1) << (s - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else x < 2^83 lies below half of 2^s: q stays 0
    std::uint64_t frac = q % pow10[d];
    std::uint64_t whole = q / pow10[d];
    char digits[24];  // reversed: d decimals, the point, up to 10 digits, the sign
    int k = 0;
    for (int i = 0; i < d; ++i, frac /= 10) digits[k++] = static_cast<char>('0' + frac % 10);
    if (d > 0) digits[k++] = '.';
    do {
        digits[k++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    if (std::signbit(v)) digits[k++] = '-';  // as printf: "-0.00" for -0.0 and -0.001
    n = k;
    for (int i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
    return true;
}

}  // namespace

std::string ffield(double v, int w, int d) {
    const std::string stars(static_cast<std::size_t>(w), '*');
    if (!std::isfinite(v)) return stars;
    // Values this large never fit a report field; keep snprintf's text short.
    if (std::fabs(v) >= 1e30) return stars;
    char buf[64];
    int n = 0;
    if (!fixedtext(v, d, buf, n)) n = std::snprintf(buf, sizeof buf, "%.*f", d, v);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return stars;
    std::string s(buf, static_cast<std::size_t>(n));
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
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
