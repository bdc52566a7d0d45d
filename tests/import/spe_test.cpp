// The spe record file's framing and the rounding of its counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "spe.h"
#include "spefile.h"

namespace {

// Checks parsespe, roundcount and spemessage on bytes in memory, without running a program. Both
// parse helpers hand parsespe a table one element larger than import_max and filled with a marker,
// and the marker in the extra element must survive the call. The files come from spefile::make,
// whose layout argument distorts chosen fields while the rest stays well-formed. The tests then
// look at the kind of failure, the channel count, the name and the converted counts.
speresult parse(const std::string& bytes, std::vector<std::int32_t>& counts) {
    counts.assign(import_max + 1, 0x5a5a5a5a);
    auto r = parsespe(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      counts.data());
    EXPECT_EQ(counts[import_max], 0x5a5a5a5a) << "wrote past the table";
    return r;
}

// For tests that need only the result; the check for a write past the table still runs.
speresult parse(const std::string& bytes) {
    std::vector<std::int32_t> counts;
    return parse(bytes, counts);
}

TEST(RoundCount, HalvesGoAwayFromZero) {
    // Adding 0.5 and cutting off the fraction would fail here: in float arithmetic 0.49999997 +
    // 0.5 becomes 1, and 8388609 + 0.5 becomes 8388610. 2147483520 is the largest float below
    // 2^31.
    const struct {
        float v;
        std::int32_t want;
    } cases[] = {
        {0.5f, 1},          {1.4f, 1},           {-0.5f, -1},         {-1.5f, -2},
        {2.5f, 3},          {-2.5f, -3},         {0.49f, 0},          {0.0f, 0},
        {-0.0f, 0},         {0.49999997f, 0},    {-0.49999997f, 0},   {1e-45f, 0},
        {8388609.0f, 8388609}, {8388607.5f, 8388608}, {-8388607.5f, -8388608},
        {2147483520.0f, 2147483520}, {-2147483648.0f, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        // A value no case expects, so that a result of 0 proves that roundcount stored it.
        std::int32_t out = 12345;
        EXPECT_TRUE(roundcount(c.v, out)) << c.v;
        EXPECT_EQ(out, c.want) << c.v;
    }
}

TEST(RoundCount, RefusesWhatNoIntegerCounts) {
    // 2147483648 is one more than the largest 32-bit integer, and -2147483904 is the next float
    // below the smallest one.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 2147483648.0f, -2147483904.0f,
                         3e38f};
    for (float v : bad) {
        std::int32_t out = 12345;
        EXPECT_FALSE(roundcount(v, out)) << v;
        // A refused value must leave the output as it was.
        EXPECT_EQ(out, 12345);
    }
}

TEST(ParseSpe, ConvertsTheCountsAndKeepsTheName) {
    std::vector<std::int32_t> counts;
    auto r = parse(spefile::make("Co60", {0.5f, 1.4f, -0.5f, -1.5f, 1000.0f}), counts);
    ASSERT_EQ(r.fail, spefail::none);
    // The name has no terminating zero to rely on, hence the length 8. Its padding blanks are
    // still there after parsing.
    EXPECT_EQ(std::string(r.name, 8), "Co60    ");
    ASSERT_EQ(r.n, 5);
    EXPECT_EQ(std::vector<std::int32_t>(counts.begin(), counts.begin() + 5),
              (std::vector<std::int32_t>{1, 1, -1, -2, 1000}));
}

TEST(ParseSpe, SkipsExtraDataInBothRecordsAndAfterThem) {
    spefile::layout l;
    l.extra1 = 12;
    l.extra2 = 8;
    l.tail = "trailing bytes";
    // The true length here is 24 + 12 = 36.
    l.closing1 = 999;  // closing lengths are not compared
    std::vector<std::int32_t> counts;
    auto r = parse(spefile::make("abc", {7.0f, 8.0f}, l), counts);
    ASSERT_EQ(r.fail, spefail::none);
    EXPECT_EQ(r.n, 2);
    EXPECT_EQ(counts[0], 7);
    EXPECT_EQ(counts[1], 8);
}

TEST(ParseSpe, TakesExactly16384Counts) {
    std::vector<float> v(16384);
    // Count i equals its channel, so the last element shows whether the final count landed in its
    // place. Floats hold integers of this size exactly.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    std::vector<std::int32_t> counts;
    auto r = parse(spefile::make("big", v), counts);
    ASSERT_EQ(r.fail, spefail::none);
    EXPECT_EQ(r.n, 16384);
    EXPECT_EQ(counts[16383], 16383);
}

TEST(ParseSpe, RefusesBrokenFraming) {
    const std::string good = spefile::make("Co60", {1.0f, 2.0f, 3.0f});
    // Gives the same three-count file with one length field changed by the layout.
    auto with = [](spefile::layout l) { return spefile::make("Co60", {1.0f, 2.0f, 3.0f}, l); };
    spefile::layout short1;
    short1.len1 = 20;
    spefile::layout negative1;
    negative1.len1 = -4;
    spefile::layout huge1;
    // Adding even the 4 bytes of a length field to this value overflows 32 bits, so a bounds check
    // done that way could let it pass.
    huge1.len1 = 2147483647;
    spefile::layout short2;
    short2.len2 = 8;  // less than 4n
    spefile::layout negative2;
    negative2.len2 = -1;
    spefile::layout huge2;
    huge2.len2 = 2147483647;

    // The whole file has 52 bytes: the first record fills bytes 0 to 31, the second length 32 to
    // 35, the counts 36 to 47 and the closing length 48 to 51.
    const std::string cases[] = {
        "",
        good.substr(0, 3),
        good.substr(0, 20),                 // inside the first record
        good.substr(0, 4 + 24 + 2),         // the first closing length cut
        good.substr(0, 4 + 24 + 4),         // no second record
        good.substr(0, 4 + 24 + 4 + 4 + 8), // counts cut
        good.substr(0, good.size() - 1),    // second closing length cut
        with(short1),
        with(negative1),
        with(huge1),
        with(short2),
        with(negative2),
        with(huge2),
    };
    // Prints the size on failure, because the content is binary.
    for (const auto& c : cases) EXPECT_EQ(parse(c).fail, spefail::unreadable) << c.size();
}

TEST(ParseSpe, JudgesTheChannelCountBeforeTheSecondRecord) {
    spefile::layout l;
    // The second record does hold a count; the channel count in the first record decides alone.
    l.n = 0;
    EXPECT_EQ(parse(spefile::make("x", {1.0f}, l)).fail, spefail::nocounts);
    l.n = -3;
    EXPECT_EQ(parse(spefile::make("x", {1.0f}, l)).fail, spefail::nocounts);
    l.n = 16385;
    // With no second record present, toomany rather than unreadable shows that the limit is judged
    // first.
    l.nosecond = true;
    EXPECT_EQ(parse(spefile::make("x", {}, l)).fail, spefail::toomany);
}

TEST(ParseSpe, RefusesCountsThatAreNoIntegers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto r = parse(spefile::make("x", {1.0f, 2.0f, nan}));
    EXPECT_EQ(r.fail, spefail::badcount);
    // Channels are numbered from 0, so the third count is channel 2.
    EXPECT_EQ(r.channel, 2);
    r = parse(spefile::make("x", {3e9f}));
    EXPECT_EQ(r.fail, spefail::badcount);
    EXPECT_EQ(r.channel, 0);
    EXPECT_EQ(spemessage(r, "a.spe"), "bad count at channel 0 in file: a.spe");
}

TEST(SpeMessage, NamesThePath) {
    // Only the fail field is set, as these three messages need no channel. The texts for nocounts
    // and toomany do not contain the path.
    speresult r;
    r.fail = spefail::unreadable;
    EXPECT_EQ(spemessage(r, "d/a.spe"), "error reading file: d/a.spe");
    r.fail = spefail::nocounts;
    EXPECT_EQ(spemessage(r, "d/a.spe"), "spe file has no counts!");
    r.fail = spefail::toomany;
    EXPECT_EQ(spemessage(r, "d/a.spe"), "sorry, spe file has more than 16384 counts");
}

}  // namespace
