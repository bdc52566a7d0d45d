// Numbers here reach fixed report texts: change no bit of any result.
#include "countsumcore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "options.h"

namespace cs {

// Turns operands into title pieces and finished sums into counts: lastof cuts a name to its
// component, addpiece appends it to the caller's title, and tocount converts each channel after
// the last operand. Nothing is kept here between calls; title and length carry the state.
void lastof(char* out, int outcap, const char* name, int namelen) {
    if (outcap <= 0) return;
    const int len = siglen(name, namelen);
    int from = 0;
    // The last character is never taken as the separator: "x/y/" gives "y/".
    for (int i = len - 2; i >= 0; --i) {
        if (name[i] == '/') {
            from = i + 1;
            break;
        }
    }
    const int n = std::min(len - from, outcap);
    std::memset(out, ' ', static_cast<std::size_t>(outcap));
    if (n > 0) std::memcpy(out, name + from, static_cast<std::size_t>(n));
}

bool addpiece(char* title, int& length, std::string_view factor, std::string_view component) {
    const bool plus = length > 0 && !(factor.size() > 0 && factor[0] == '-');
    const std::size_t l1 = static_cast<std::size_t>(length) + (plus ? 1 : 0);
    // Counting the "*", a new length of 253 still fits: 240 characters plus "+", "1.0", "*" and a
    // component of 8 pass, while 9 is refused before title or length changes.
    if (l1 + factor.size() + component.size() + 2 > static_cast<std::size_t>(titlecap) + 1) return false;
    std::size_t at = static_cast<std::size_t>(length);
    if (plus) title[at++] = '+';
    std::memcpy(title + at, factor.data(), factor.size());
    at += factor.size();
    title[at++] = '*';
    std::memcpy(title + at, component.data(), component.size());
    at += component.size();
    length = static_cast<int>(at);
    return true;
}

std::int32_t tocount(float sum) {
    const double d = sum;
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(d)) return 0;
    if (d >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (d <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::trunc(d));
}

}  // namespace cs
