// Test helper: builds spe record files byte by byte, little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spefile {

// What may differ from a well-formed file.
struct layout {
    std::optional<std::int32_t> len1;      // first record's length fields (default 24 + extra1)
    std::optional<std::int32_t> closing1;  // its closing length (default len1)
    int extra1 = 0;                        // data bytes after the 24 the reader takes
    std::optional<std::int32_t> n;         // channel count (default: number of counts)
    std::optional<std::int32_t> len2;      // second record's length fields (default 4n + extra2)
    int extra2 = 0;
    bool nosecond = false;                 // file ends after the first record
    std::string tail;                      // bytes after the second record
};

inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// name: up to 8 characters, blank-padded.
inline std::string make(const std::string& name, const std::vector<float>& counts,
                        const layout& l = {}) {
    std::string s;
    const std::int32_t l1 = l.len1.value_or(24 + l.extra1);
    put32(s, static_cast<std::uint32_t>(l1));
    std::string nm = name.substr(0, 8);
    nm.resize(8, ' ');
    s += nm;
    put32(s, static_cast<std::uint32_t>(l.n.value_or(static_cast<std::int32_t>(counts.size()))));
    put32(s, 1);
    put32(s, 2);
    put32(s, 3);
    s.append(static_cast<std::size_t>(l.extra1), 'x');
    put32(s, static_cast<std::uint32_t>(l.closing1.value_or(l1)));
    if (l.nosecond) return s;
    const std::int32_t l2 =
        l.len2.value_or(static_cast<std::int32_t>(4 * counts.size()) + l.extra2);
    put32(s, static_cast<std::uint32_t>(l2));
    for (float v : counts) put32(s, std::bit_cast<std::uint32_t>(v));
    s.append(static_cast<std::size_t>(l.extra2), 'y');
    put32(s, static_cast<std::uint32_t>(l2));
    s += l.tail;
    return s;
}

// A name given as its 8 raw bytes (zero bytes, blanks, anything).
inline std::string make8(const std::string& raw8, const std::vector<float>& counts) {
    std::string s = make("", counts);
    s.replace(4, 8, raw8.substr(0, 8));
    return s;
}

}  // namespace spefile
