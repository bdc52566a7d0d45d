// The arithmetic and text pieces of photofraction and countsum, checked
// directly on cases the end-to-end tests cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "countsumcore.h"
#include "photofrac.h"

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The wanted channel is (100 - a0) / a1, cut toward zero: a0 -2.5 and a1 2 give 102.5 / 2 = 51.25,
// hence 51. A quotient too large for the result is held at plus or minus 2 to the 40th, so the
// conversion to an integer stays defined.
TEST(PfChannel100, TruncatesTowardZeroInDoublePrecision) {
    struct { float a0, a1; std::int64_t want; } cases[] = {
        {0.0f, 0.5f, 200},
        // 100 / 0.1f is 999.99998... in double; in single precision it would round to 1000.
        {0.0f, 0.1f, 999},
        {150.0f, 1.0f, -50},
        // -0.39999... truncates to 0, not to -1.
        {100.2f, 0.5f, 0},
        {-2.5f, 2.0f, 51},
        // Far beyond any position: held where no 32-bit tag reaches.
        {0.0f, 1e-30f, std::int64_t{1} << 40},
        {3e38f, 1e-30f, -(std::int64_t{1} << 40)},
    };
    for (const auto& c : cases) {
        // A value no row expects, so a call that returns true without storing a channel fails.
        std::int64_t ch = -12345;
        ASSERT_TRUE(pf::channel100(c.a0, c.a1, ch)) << c.a0 << " " << c.a1;
        EXPECT_EQ(ch, c.want) << c.a0 << " " << c.a1;
    }
}

TEST(PfChannel100, RefusesSlopeNotAboveZeroAndNonFiniteCoefficients) {
    // Negative zero compares equal to zero and is refused with it. NaN makes every ordered
    // comparison false, so it has to be caught by a check that fails on it. An infinite slope
    // would give 100 / inf = 0, a plausible channel, so looking at the quotient alone is not
    // enough.
    struct { float a0, a1; } cases[] = {{0, 0}, {0, -0.0f}, {0, -1}, {0, nan}, {nan, 1}, {inf, 1}, {0, inf}};
    for (const auto& c : cases) {
        std::int64_t ch = 7;
        EXPECT_FALSE(pf::channel100(c.a0, c.a1, ch)) << c.a0 << " " << c.a1;
        // A refusal leaves the caller's value as it was.
        EXPECT_EQ(ch, 7);
    }
}

TEST(PfSums, RegionsBoundsIncludedAndPositionsNotReadCountZero) {
    // Position p holds p + 1; only `nread` of them count as read.
    std::vector<std::int32_t> table(20);
    for (int p = 0; p < 20; ++p) table[static_cast<std::size_t>(p)] = p + 1;
    struct {
        std::vector<std::int32_t> tags;
        int nread;
        // The total runs from ch100 to the highest tag, both included, whatever the regions cover.
        // In the first row the peak takes positions 2 to 4 (3 + 4 + 5 = 12), while the total
        // starts at 3 and takes 4 + 5 = 9.
        std::int64_t ch100, peak, total;
    } cases[] = {
        {{2, 4}, 10, 3, 3 + 4 + 5, 4 + 5},
        // Shared boundary 3 counts in both regions.
        {{1, 3, 3, 5}, 10, 0, (2 + 3 + 4) + (4 + 5 + 6), 21},
        // Negative bounds and bounds past the end reach only the channels read.
        {{-5, 1, 8, 20}, 10, -3, (1 + 2) + (9 + 10), 55},
        // Counts beyond the channels read are never used, whatever the table holds.
        {{0, 19}, 5, 0, 15, 15},
        // A 100 keV channel above the highest tag: an empty total.
        {{0, 2}, 10, 3, 6, 0},
    };
    for (const auto& c : cases) {
        // Both outputs must be written even when nothing is summed; a total left alone in the
        // empty case would stay -1 instead of 0.
        std::int64_t peak = -1, total = -1;
        pf::sums(table.data(), c.nread, c.tags.data(), static_cast<int>(c.tags.size()), c.ch100, peak, total);
        EXPECT_EQ(peak, c.peak) << c.tags[0] << " nread " << c.nread;
        EXPECT_EQ(total, c.total) << c.tags[0] << " nread " << c.nread;
    }
}

TEST(PfSums, DoNotWrapBeyond32Bits) {
    std::vector<std::int32_t> table(4, std::numeric_limits<std::int32_t>::max());
    // Channel 1 belongs to both regions, so the peak adds 2 + 3 = 5 full counts and exceeds the
    // total, which takes each of the four channels once.
    const std::int32_t tags[] = {0, 1, 1, 3};
    std::int64_t peak = 0, total = 0;
    pf::sums(table.data(), 4, tags, 4, 0, peak, total);
    EXPECT_EQ(peak, 5 * std::int64_t{2147483647});
    EXPECT_EQ(total, 4 * std::int64_t{2147483647});
}

// Spans of every length and alignment, negative counts and the extremes of
// 32 bits among them: the sums are the plain ones.
TEST(PfSums, EveryLengthAndSignSumsExactly) {
    std::vector<std::int32_t> table(64);
    // The multiplication scatters the values over the 32-bit range and every third one has its
    // sign flipped. The table is the same on each run, so a failing span can be reproduced.
    for (std::size_t p = 0; p < table.size(); ++p)
        table[p] = static_cast<std::int32_t>((p * 2654435761u) >> 1) * (p % 3 == 0 ? -1 : 1);
    table[5] = std::numeric_limits<std::int32_t>::min();
    table[6] = std::numeric_limits<std::int32_t>::max();
    // Eight starting positions vary the alignment. Each begins with hi = lo - 1, an empty region
    // that must sum to 0, and grows to the end of the table.
    for (int lo = 0; lo < 8; ++lo)
        for (int hi = lo - 1; hi < 64; ++hi) {
            const std::int32_t tags[] = {lo, hi};
            std::int64_t want = 0;
            for (int p = lo; p <= hi; ++p) want += table[static_cast<std::size_t>(p)];
            std::int64_t peak = 0, total = 0;
            // With lo as the 100 keV channel the total covers the same span as the single region,
            // so one expected sum checks both results.
            pf::sums(table.data(), 64, tags, 2, lo, peak, total);
            EXPECT_EQ(peak, want) << lo << ".." << hi;
            EXPECT_EQ(total, want) << lo << ".." << hi;
        }
}

TEST(PfReport, UncalibratedTwoRegions) {
    const std::int32_t tags[] = {250, 260, 300, 310};
    // The ratio is handed over already in percent: 100 * 22 / 111 = 19.8198. The report only
    // formats it.
    EXPECT_EQ(pf::report("flat", 200, tags, 4, false, 22, 111, static_cast<float>(2200.0 / 111.0)),
              "Photofraction for spectrum flat (channel for 100 keV is  200)\n"
              "peaks defined:  250: 260    300: 310   \n"
              " spectrum not calibrated---assuming 2 channels per keV\n"
              "Peak:      22, Total:     111, Peak/Total:  19.8198%\n");
}

TEST(PfReport, FiveRegionsPerLineThenContinuationOrEmptyLine) {
    std::int32_t tags[20];
    for (int i = 0; i < 20; ++i) tags[i] = i + 1;
    const std::string head = "Photofraction for spectrum s (channel for 100 keV is   10)\n";
    const std::string line1 =
        "peaks defined:    1:   2      3:   4      5:   6      7:   8      9:  10   \n";
    const std::string cont = "                     11:  12   ";  // 19 blanks, then the group
    const std::string tail = "Peak:       1, Total:       1, Peak/Total: 100.0000%\n";
    // A line break follows each fifth group and one more follows the whole list. Ten tags fill the
    // first line exactly, so the second break leaves an empty line; twelve tags put one group on a
    // continuation line, which that break then ends.
    EXPECT_EQ(pf::report("s", 10, tags, 10, true, 1, 1, 100.0f), head + line1 + "\n" + tail);
    EXPECT_EQ(pf::report("s", 10, tags, 12, true, 1, 1, 100.0f), head + line1 + cont + "\n" + tail);
    const std::string line2 =
        "                     11:  12     13:  14     15:  16     17:  18     19:  20   \n";
    EXPECT_EQ(pf::report("s", 10, tags, 20, true, 1, 1, 100.0f), head + line1 + line2 + "\n" + tail);
}

TEST(PfReport, FieldsTooWideShowAsterisks) {
    const std::int32_t tags[] = {-5, 10000};
    EXPECT_EQ(pf::report("x", 10000, tags, 2, true, 10000000, -1000000, 1000.0f),
              "Photofraction for spectrum x (channel for 100 keV is ****)\n"
              "peaks defined:   -5:****   \n"
              "Peak: *******, Total: *******, Peak/Total: ********%\n");
    // The widest values that still fit: seven characters for the counts, the minus sign included,
    // and eight for the ratio. 999.99994 prints as 999.9999, whereas 1000.0000 would need a ninth.
    EXPECT_EQ(pf::report("x", -50, tags, 2, true, 9999999, -999999, 999.99994f),
              "Photofraction for spectrum x (channel for 100 keV is  -50)\n"
              "peaks defined:   -5:****   \n"
              "Peak: 9999999, Total: -999999, Peak/Total: 999.9999%\n");
}

TEST(PfGetlimit, HandsOutEachArgumentWholeLengthWithinCapacity) {
    std::string long131(131, '0'), long140(140, '7');
    long131.back() = '5';
    char a0[] = "250", a1[] = "x";
    std::vector<char*> args{a0, a1, long131.data(), long140.data()};
    setlimits(args.data(), static_cast<int>(args.size()));

    // A guarded buffer: nothing may be written past the capacity given.
    char buf[16];
    // len goes in as the capacity and comes back as the argument's full length, so it is set again
    // before every call. The fill character and the status 99 expose anything the call writes or
    // fails to write.
    auto next = [&](int cap, int& len, int& status) {
        std::memset(buf, '#', sizeof buf);
        len = cap;
        status = 99;
        getlimit(buf, len, status);
    };
    int len = 0, status = 0;
    next(8, len, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(len, 3);
    // The fill character right after the text shows that neither a terminator nor padding is
    // added.
    EXPECT_EQ(std::string(buf, 4), "250#");
    next(8, len, status);
    EXPECT_EQ(std::string(buf, 2), "x#");
    next(8, len, status);
    // Only eight characters are copied, but the length reported is the whole 131. A caller
    // recognizes a cut argument by a length above its capacity.
    EXPECT_EQ(len, 131);
    EXPECT_EQ(std::string(buf, 9), "00000000#");
    next(8, len, status);
    EXPECT_EQ(len, 140);
    EXPECT_EQ(std::string(buf, 9), "77777777#");
    next(8, len, status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(len, 8);  // untouched
    EXPECT_EQ(buf[0], '#');

    // Reading starts again at the first argument, even after the list has run out.
    resetlimits();
    next(8, len, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(buf, 3), "250");
    // With a count of 0 the first request already reports the end, although the array still holds
    // arguments.
    setlimits(args.data(), 0);
    next(8, len, status);
    EXPECT_EQ(status, -1);
}

TEST(CsLastof, LastComponentBlankFilled) {
    // The name is split at the last slash that has something after it. A slash in final position
    // stays part of the component, so "x/y/" gives "y/" and a lone "/" gives itself.
    struct { std::string name, want; } cases[] = {
        {"run1/ge1", "ge1"}, {"x/y/", "y/"}, {"/abs", "abs"}, {"plain", "plain"},
        {"/", "/"},          {"a/b   ", "b"}, {"a//b", "b"},
    };
    char out[16];
    for (const auto& c : cases) {
        std::memset(out, 'Z', sizeof out);  // a longer earlier component leaves no trace
        cs::lastof(out, sizeof out, c.name.data(), static_cast<int>(c.name.size()));
        // The whole field is compared, so the blanks after the component are checked too.
        EXPECT_EQ(std::string(out, sizeof out), c.want + std::string(sizeof out - c.want.size(), ' ')) << c.name;
    }
}

TEST(CsAddpiece, PlusUnlessFirstOrNegativeFactor) {
    char title[cs::titlecap];
    // The length carries the state from call to call; 0 marks an empty title, whose first piece
    // gets no plus sign. The factor is copied as text, so "1.0" is not shortened to "1".
    int len = 0;
    EXPECT_TRUE(cs::addpiece(title, len, "-1", "a"));
    EXPECT_TRUE(cs::addpiece(title, len, "1.0", "b"));
    EXPECT_TRUE(cs::addpiece(title, len, "-0.5", "c"));
    EXPECT_TRUE(cs::addpiece(title, len, "2", "d"));
    EXPECT_EQ(std::string(title, static_cast<std::size_t>(len)), "-1*a+1.0*b-0.5*c+2*d");
}

TEST(CsAddpiece, TitleNeverLongerThan253AndLaterShortPieceStillFits) {
    char title[cs::titlecap];
    int len = 0;
    const std::string first(243, 'a');  // "1.0*" + 243 = 247 characters
    ASSERT_TRUE(cs::addpiece(title, len, "1.0", first));
    ASSERT_EQ(len, 247);
    // A refused piece must leave the length alone, since a plus sign counted before the check
    // would use up room the later short piece needs.
    EXPECT_FALSE(cs::addpiece(title, len, "1.0", "bbbbbbbbbb"));  // 262: left out with its "+"
    EXPECT_EQ(len, 247);
    EXPECT_FALSE(cs::addpiece(title, len, "1.0", "bb"));  // 254
    EXPECT_EQ(len, 247);
    EXPECT_TRUE(cs::addpiece(title, len, "1.0", "b"));  // exactly 253
    EXPECT_EQ(len, 253);
    EXPECT_EQ(std::string(title + 247, 6), "+1.0*b");
    // An empty name still costs the factor and the asterisk, three characters here, so a full
    // title refuses it.
    EXPECT_FALSE(cs::addpiece(title, len, "-1", ""));
    EXPECT_EQ(len, 253);

    len = 248;
    EXPECT_TRUE(cs::addpiece(title, len, "-1", "d"));  // no "+": 252
    // 248 + 4 = 252; an added plus sign would also have fitted, giving 253, so the length proves
    // there is none.
    EXPECT_EQ(len, 252);
}

TEST(CsTocount, TruncatesTowardZeroAndClampsTo32Bits) {
    constexpr std::int32_t mx = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t mn = std::numeric_limits<std::int32_t>::min();
    // Converting a float outside the 32-bit range to an integer is undefined, so the limits are
    // applied first. Floats just below 2147483648 lie 128 apart, which makes 2147483520 the
    // largest that converts unchanged. The upper limit itself has no exact float: it rounds to
    // 2147483648, which must already clamp. NaN has no nearest count and gives 0.
    struct { float sum; std::int32_t want; } cases[] = {
        {1.5f, 1},          {-1.5f, -1},        {0.99f, 0},        {-0.99f, 0},
        {16777216.0f, 16777216}, {2147483520.0f, 2147483520},
        {2147483648.0f, mx}, {3e9f, mx},        {inf, mx},
        {-2147483648.0f, mn}, {-3e9f, mn},      {-inf, mn},        {nan, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cs::tocount(c.sum), c.want) << c.sum;
}

}  // namespace
