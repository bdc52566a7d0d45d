// The peak search of crestscan on tables indexed from the region's start.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "crestsearch.h"

namespace {
std::vector<std::int32_t> search(const std::vector<std::int32_t>& c, std::int32_t lo,
                                 std::int32_t npeaks, std::int32_t width) {
    std::vector<std::uint8_t> mask(c.size(), 7);  // the search clears it
    std::int32_t peaks[crest_max];
    const auto hi = static_cast<std::int32_t>(lo + static_cast<std::int64_t>(c.size()) - 1);
    const int n = crestsearch(c.data(), mask.data(), lo, hi, npeaks, width, peaks);
    return {peaks, peaks + n};
}
using v = std::vector<std::int32_t>;
}  // namespace

TEST(Crestsearch, WindowsTiesAndEnd) {
    const v c{3, 5, 9, 40, 12, 6, 4, 30, 31, 8, 5, 2, 60, 7, 3, 1, 0, 2, 1, 0, 0};
    EXPECT_EQ(search(c, 200, 4, 2), (v{212, 203, 208, 200}));
    EXPECT_EQ(search(c, 200, 4, 0), (v{212, 203, 208, 207}));
    EXPECT_EQ(search(c, 200, 10, 3), (v{212, 203, 208, 217}));
    EXPECT_EQ(search({4, 4, 4}, 10, 3, 0), (v{12, 11, 10}));
    EXPECT_EQ(search({1, 9, 2}, 0, 3, -1), (v{1, 1, 1}));
    EXPECT_EQ(search({1, 9, 2}, 0, 0, 5), v{});
    EXPECT_EQ(search({1, 9, 2}, 0, -4, 5), v{});
    EXPECT_EQ(search({0, -3, 0}, 0, 2, 5), v{});
}

TEST(Crestsearch, AtMost32Peaks) {
    std::vector<std::int32_t> c(100);
    for (int k = 0; k < 100; ++k) c[k] = k + 1;
    const v got = search(c, 0, 40, 0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), 99);
    EXPECT_EQ(got.back(), 68);
}

// Regions below channel 0 and at the top of the 32-bit range, with windows
// that would pass it: the tables are indexed by offset, the windows clipped.
TEST(Crestsearch, ExtremeChannelsAndWidths) {
    constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(search({5, 1, 7, 1, 6}, -10, 3, 1), (v{-8, -6, -10}));
    EXPECT_EQ(search({5, 1, 7}, top - 2, 3, top), (v{top}));
    EXPECT_EQ(search({5, 1, 7}, bottom, 3, top), (v{bottom + 2}));
    EXPECT_EQ(search({5, 1, 7}, top - 2, 3, bottom), (v{top, top, top}));
    // The whole 8192-channel table, the window reaching past both ends.
    std::vector<std::int32_t> c(analysis_channels, 0);
    c[0] = 3;
    c[analysis_channels - 1] = 4;
    EXPECT_EQ(search(c, 8192, 3, 8191), (v{16383}));
    EXPECT_EQ(search(c, 8192, 3, 8190), (v{16383, 8192}));
}
