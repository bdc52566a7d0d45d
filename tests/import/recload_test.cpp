// recload end to end: spe record files into the experiment.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "importtest.h"
#include "spefile.h"

namespace {

using Recload = Import;

// Runs recload on spe files built byte by byte with spefile and checks its output, its exit status
// and what it leaves in the experiment. The tests write a file, run the command through expect or
// run, then read the result back with counts_of, title_of and exists. A successful import prints
// nothing and ends with 0; the failures print a message, followed by the usage line for bad
// arguments, and end with 8.
const std::string usageline = "usage: recload -from spename -to zelkname\n";

TEST_F(Recload, ImportsRoundedCountsWithTheNameAsTitle) {
    // Halves are where rounding rules differ: 0.5 and 2.5 must become 1 and 3, while rounding to
    // even would give 0 and 2.
    write_file("a.spe", spefile::make("Co60", {0.5f, 1.4f, -0.5f, -1.5f, 2.5f, 0.49f, 1e6f}));
    expect({"recload", "-from", "a.spe", "-to", "s"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(0, {1, 1, -1, -2, 3, 0, 1000000}));
    EXPECT_EQ(title_of("s"), "Co60");
}

TEST_F(Recload, TitleIsTheNameWithoutTrailingBlanksOrZeros) {
    // The names are raw bytes because make would pad them with blanks. The strings with zero bytes
    // need the explicit length 8, else they would end at their first zero. Blanks between letters
    // must stay.
    const struct {
        std::string raw;
        std::string title;
    } cases[] = {
        {"        ", ""},
        {std::string(8, '\0'), ""},
        {"abc     ", "abc"},
        {std::string("abc\0\0\0\0\0", 8), "abc"},
        {"a b c d ", "a b c d"},
        {"ABCDEFGH", "ABCDEFGH"},
    };
    for (const auto& c : cases) {
        write_file("a.spe", spefile::make8(c.raw, {1.0f}));
        expect({"recload", "-from", "a.spe", "-to", "s"}, "", 0);
        EXPECT_EQ(title_of("s"), c.title) << c.title;
    }
}

TEST_F(Recload, SkipsExtraRecordDataAndWhatFollows) {
    spefile::layout l;
    l.extra1 = 40;  // a first record of 64 bytes
    // The second length becomes 4 * 2 + 12 = 20, of which only the first 8 bytes are counts.
    l.extra2 = 12;
    l.tail = "more";
    write_file("a.spe", spefile::make("x", {4.0f, 5.0f}, l));
    expect({"recload", "-from", "a.spe", "-to", "s"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(0, {4, 5}));
}

TEST_F(Recload, Takes16384CountsAndRefuses16385BeforeReadingThem) {
    std::vector<float> v(16384, 2.0f);
    v.back() = 7.0f;
    write_file("a.spe", spefile::make("big", v));
    expect({"recload", "-from", "a.spe", "-to", "s"}, "", 0);
    auto c = counts_of("s");
    ASSERT_EQ(c.size(), 16384u);
    EXPECT_EQ(c.back(), std::make_pair(std::int64_t{16383}, std::int64_t{7}));

    spefile::layout l;
    // The first record claims 16385 counts and the file ends right after it, so a reader that went
    // on to the counts would report a read error instead.
    l.n = 16385;
    l.nosecond = true;
    write_file("b.spe", spefile::make("big", {}, l));
    expect({"recload", "-from", "b.spe", "-to", "s"}, "sorry, spe file has more than 16384 counts\n", 8);
}

TEST_F(Recload, FileMessages) {
    // A file of 52 bytes: 32 for the first record with its two lengths, 20 for the second. The cut
    // at 30 falls in the first closing length, the cut 6 before the end inside the third count.
    const std::string good = spefile::make("ok", {1.0f, 2.0f, 3.0f});
    spefile::layout short1;
    short1.len1 = 20;
    spefile::layout short2;
    short2.len2 = 8;
    spefile::layout none;
    none.n = 0;
    const std::string unreadable = "error reading file: a.spe\n";
    const struct {
        std::string content;
        std::string out;
    } cases[] = {
        {spefile::make("x", {1.0f}, short1), unreadable},
        {spefile::make("x", {1.0f, 2.0f, 3.0f}, short2), unreadable},
        {"", unreadable},
        {good.substr(0, 30), unreadable},
        {good.substr(0, good.size() - 6), unreadable},
        {spefile::make("x", {1.0f}, none), "spe file has no counts!\n"},
        {spefile::make("x", {1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}),
         "bad count at channel 2 in file: a.spe\n"},
        {spefile::make("x", {-3e9f}), "bad count at channel 0 in file: a.spe\n"},
    };
    for (const auto& c : cases) {
        write_file("a.spe", c.content);
        expect({"recload", "-from", "a.spe", "-to", "s"}, c.out, 8);
    }
    expect({"recload", "-from", "nofile.spe", "-to", "s"}, "unable to open file: nofile.spe\n", 8);
    EXPECT_FALSE(exists("s"));
}

TEST_F(Recload, UsageMessages) {
    const std::string from = "missing or invalid FROM argument\n" + usageline;
    const std::string to = "missing or invalid TO argument\n" + usageline;
    expect({"recload"}, from, 8);
    expect({"recload", "-to", "s", "-from"}, from, 8);
    expect({"recload", "-from", " ", "-to", "s"}, from, 8);
    // The file does not exist, yet the message is about TO: arguments are judged before the file
    // is opened.
    expect({"recload", "-from", "nofile.spe"}, to, 8);
    expect({"recload", "-from", "nofile.spe", "-to", ""}, to, 8);
}

TEST_F(Recload, ReadsTheFileBeforeConnecting) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    write_file("experiment.db", "this is no experiment\n");
    write_file("bad.spe", "");
    // Connecting would fail as well, so this message proves that the file is read first.
    expect({"recload", "-from", "bad.spe", "-to", "s"}, "error reading file: bad.spe\n", 8);
    write_file("good.spe", spefile::make("x", {1.0f}));
    expect({"recload", "-from", "good.spe", "-to", "s"}, "can't connect to experiment\n", 8);
}

TEST_F(Recload, ReplacesButAFailedImportLeavesTheOldSpectrum) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // Starting at channel 3 makes a replacement visible, since an imported spectrum starts at 0.
    make_spectrum("s", 3, {1, 2, 3});
    set_title("s", "old");
    write_file("bad.spe", spefile::make("x", {1.0f}).substr(0, 10));
    expect({"recload", "-from", "bad.spe", "-to", "s"}, "error reading file: bad.spe\n", 8);
    EXPECT_EQ(counts_of("s"), seq(3, {1, 2, 3}));

    write_file("a.spe", spefile::make("new", {9.0f}));
    {
        // The block ends the other writer's life before the spectrum is read back and before the
        // same file is imported successfully below.
        otherwriter other(db(), true);
        auto r = run({"recload", "-from", "a.spe", "-to", "s"}, {}, {"ZELK_BUSY_TIMEOUT_MS=50"});
        EXPECT_EQ(r.out, "experiment " + db() + " is locked\n");
        EXPECT_EQ(r.status, 8);
    }
    EXPECT_EQ(counts_of("s"), seq(3, {1, 2, 3}));
    EXPECT_EQ(title_of("s"), "old");

    expect({"recload", "-from", "a.spe", "-to", "s"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(0, {9}));
    EXPECT_EQ(title_of("s"), "new");
}

}  // namespace
