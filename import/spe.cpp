#include "spe.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

// The file's byte order is fixed, whatever the host's.
inline std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::int32_t lei32(const unsigned char* p) { return static_cast<std::int32_t>(le32(p)); }

}  // namespace

bool roundcount(float v, std::int32_t& out) {
    if (!std::isfinite(v)) return false;
    // In double the sum is exact for every float that can round to a nonzero
    // integer, so no half is lost to the addition.
    const double d = static_cast<double>(v);
    const double r = d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
    if (r < -2147483648.0 || r > 2147483647.0) return false;
    out = static_cast<std::int32_t>(r);
    return true;
}

speresult parsespe(const unsigned char* data, std::size_t size, std::int32_t* counts) {
    speresult r;
    // Offsets are worked out in 64 bits: the lengths come from the file and
    // may be anything.
    const auto fits = [size](std::int64_t off, std::int64_t len) {
        return off >= 0 && len >= 0 && off + len <= static_cast<std::int64_t>(size);
    };

    // First record: its length, name, n and three further integers, then the
    // rest of its data and its closing length, which must all be there.
    if (!fits(0, 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const std::int64_t l1 = lei32(data);
    if (l1 < 24 || !fits(4, l1 + 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    std::memcpy(r.name, data + 4, 8);
    r.n = lei32(data + 12);
    if (r.n <= 0) {
        r.fail = spefail::nocounts;
        return r;
    }
    if (r.n > maxcounts) {
        r.fail = spefail::toomany;
        return r;
    }

    // Second record: at least 4n bytes of data, framed completely.
    const std::int64_t at2 = 8 + l1;
    if (!fits(at2, 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const std::int64_t l2 = lei32(data + at2);
    if (l2 < 4 * static_cast<std::int64_t>(r.n) || !fits(at2 + 4, l2 + 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const unsigned char* reals = data + at2 + 4;
    for (std::int32_t i = 0; i < r.n; ++i) {
        const float v = std::bit_cast<float>(le32(reals + 4 * static_cast<std::size_t>(i)));
        if (!roundcount(v, counts[i])) {
            r.fail = spefail::badcount;
            r.channel = i;
            return r;
        }
    }
    return r;
}

std::string spemessage(const speresult& r, const std::string& path) {
    switch (r.fail) {
        case spefail::none:
            return {};
        case spefail::unreadable:
            return "error reading file: " + path;
        case spefail::nocounts:
            return "spe file has no counts!";
        case spefail::toomany:
            return "sorry, spe file has more than 16384 counts";
        case spefail::badcount:
            return "bad count at channel " + std::to_string(r.channel) + " in file: " + path;
    }
    return {};
}
