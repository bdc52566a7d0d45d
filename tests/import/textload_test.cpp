// textload end to end: options, the reader's messages, replacing spectra.
#include <string>
#include <vector>

#include "importtest.h"

namespace {

using Textload = Import;

// Runs textload with its -from, -to and -format options and checks messages, exit status and
// stored spectra. The tests follow the order the program works in: options first, then the
// connection, then reading the file, and last the replacement of the spectrum. Failures end with
// status 8, and an existing spectrum of that name must survive them, whether the text is bad, the
// experiment is locked or the commit fails. Layout y numbers its counts from channel 0, while xy
// takes the first channel from the file.
const std::string usageline =
    "usage: textload -from asciiname -to zelkname [-format y|xy|xyy]\n";

// The record number of a message is padded with blanks to 16 columns.
std::string at(const std::string& record) {
    // The number of blanks is unsigned, so the record number must have at most 16 characters;
    // "16385" gets 11 blanks.
    return record + std::string(16 - record.size(), ' ');
}

TEST_F(Textload, ImportsCountsFromChannelZero) {
    // Blank lines use up no channel, and only the first item of a line counts: 17 from the third
    // line and 12 from "12abc". Four counts fill channels 0 to 3.
    write_file("a.txt", "5\n\n17 23 99\n12abc\n   -3\n\n");
    expect({"textload", "-from", "a.txt", "-to", "s"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(0, {5, 17, 12, -3}));
    // A text file brings no title with it.
    EXPECT_EQ(title_of("s"), "");
}

TEST_F(Textload, LayoutXYStartsAtTheFilesFirstChannel) {
    // Blanks and a comma both separate a channel from its count, and the empty line does not break
    // the sequence from 101 to 102.
    write_file("a.txt", "100 7\n101 8\n\n102,9\n");
    expect({"textload", "-from", "a.txt", "-to", "s", "-format", "xy"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(100, {7, 8, 9}));

    // Negative channels, a pair over two lines, and a lone channel at the end.
    write_file("n.txt", "-2 1\n-1\n2\n0 3\n1\n");
    expect({"textload", "-format", "xy", "-to", "neg", "-from", "n.txt"}, "", 0);
    // Channel -1 takes its count 2 from the next line, and the final 1 has no count and is
    // dropped, which leaves channels -2 to 0.
    EXPECT_EQ(counts_of("neg"), seq(-2, {1, 2, 3}));
}

TEST_F(Textload, FormatDefaultsToY) {
    // Two columns tell the layouts apart: y stores 100 and 101 from channel 0, xy would store 7
    // and 8 from channel 100.
    write_file("a.txt", "100 7\n101 8\n");
    // A -format without a value, or with an empty or blank one, counts as not given rather than as
    // invalid.
    const std::vector<std::vector<std::string>> cmds = {
        {"textload", "-from", "a.txt", "-to", "s"},
        {"textload", "-from", "a.txt", "-to", "s", "-format", "y"},
        {"textload", "-from", "a.txt", "-to", "s", "-format"},
        {"textload", "-from", "a.txt", "-to", "s", "-format", ""},
        {"textload", "-from", "a.txt", "-to", "s", "-format", "  "},
    };
    for (const auto& c : cmds) {
        expect(c, "", 0);
        EXPECT_EQ(counts_of("s"), seq(0, {100, 101}));
    }
}

TEST_F(Textload, UsageMessagesInOptionOrder) {
    write_file("a.txt", "1\n");
    const std::string from = "missing or invalid FROM argument\n" + usageline;
    const std::string to = "missing or invalid TO argument\n" + usageline;
    const std::string format = "invalid FORMAT argument\n" + usageline;
    // FROM is judged before TO and TO before FORMAT, wherever the options stand on the command
    // line. So "-format bad -to s" complains about the missing FROM, and "-from a.txt -format bad"
    // about TO. Layout names are matched with their case.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"textload"}, from},
        {{"textload", "-to", "s"}, from},
        {{"textload", "-to", "s", "-from"}, from},
        {{"textload", "-from", "", "-to", "s"}, from},
        {{"textload", "-format", "bad", "-to", "s"}, from},
        {{"textload", "-from", "a.txt"}, to},
        {{"textload", "-from", "a.txt", "-to"}, to},
        {{"textload", "-from", "a.txt", "-to", "   "}, to},
        {{"textload", "-from", "a.txt", "-format", "bad"}, to},
        {{"textload", "-from", "a.txt", "-to", "s", "-format", "xyy"}, format},
        {{"textload", "-from", "a.txt", "-to", "s", "-format", "Y"}, format},
        {{"textload", "-from", "a.txt", "-to", "s", "-format", "yy"}, format},
        {{"textload", "-from", "a.txt", "-to", "s", "-format", "XY"}, format},
        // Options are checked before the file is looked at.
        {{"textload", "-from", "nofile.txt", "-to", "s", "-format", "x"}, format},
    };
    for (const auto& [argv, out] : cases) expect(argv, out, 8);
    // Several cases name an existing file and a usable target, so this shows that a bad format
    // stops the import before anything is stored.
    EXPECT_FALSE(exists("s"));
}

TEST_F(Textload, ReaderMessages) {
    // Fills the table exactly. One more valid item is then too many, but a bad one is still
    // reported as bad with record number 16385, because an item is judged before the room for it.
    std::string big = ramp(16384);
    // Record numbers count items or pairs, not lines: 12.5 stands on the fifth line but is record
    // 3. The values 2147483648 and -2147483649 lie just outside the 32-bit range. A lone channel
    // in layout xy gives no counts at all.
    const struct {
        const char* format;
        std::string content;
        std::string out;
    } cases[] = {
        {"y", "1\n2\n\n\n12.5\n", "bad count in a.txt at line " + at("3") + "\n"},
        {"y", "1e3\n", "bad count in a.txt at line " + at("1") + "\n"},
        {"y", "1\n2147483648\n", "bad count in a.txt at line " + at("2") + "\n"},
        {"y", "1\n-2147483649\n", "bad count in a.txt at line " + at("2") + "\n"},
        {"y", "3*5\n", "bad count in a.txt at line " + at("1") + "\n"},
        {"y", "\n   \n\t\n", "no counts at all in a.txt\n"},
        {"y", "", "no counts at all in a.txt\n"},
        {"y", big + "16384\n", "more than 16384 counts\n"},
        {"y", big + "\n\n1.5\n", "bad count in a.txt at line " + at("16385") + "\n"},
        {"xy", "5 10\n6 11\n8 12\n", "non-consecutive channel number in a.txt at line " + at("3") + "\n"},
        {"xy", "5 10\n\n5 11\n", "non-consecutive channel number in a.txt at line " + at("2") + "\n"},
        {"xy", "1 1\n2 x\n", "bad channel or count in a.txt at line " + at("2") + "\n"},
        {"xy", "1 1\n2,,5\n", "bad channel or count in a.txt at line " + at("2") + "\n"},
        {"xy", "1.0 1\n", "bad channel or count in a.txt at line " + at("1") + "\n"},
        {"xy", "7\n", "no counts at all in a.txt\n"},
    };
    for (const auto& c : cases) {
        write_file("a.txt", c.content);
        expect({"textload", "-from", "a.txt", "-to", "s", "-format", c.format}, c.out, 8);
    }
    EXPECT_FALSE(exists("s"));

    expect({"textload", "-from", "nofile.txt", "-to", "s"}, "unable to open file nofile.txt\n", 8);
    // Writing d/x.txt makes d a directory, which must be refused like a file that cannot be
    // opened.
    write_file("d/x.txt", "1\n");
    expect({"textload", "-from", "d", "-to", "s"}, "unable to open file d\n", 8);
    EXPECT_FALSE(exists("s"));
}

TEST_F(Textload, Takes16384CountsAndNoMore) {
    // The blank lines after the last count must not be taken for a 16385th one. With step 3 the
    // last count is 16383 * 3 = 49149.
    write_file("a.txt", ramp(16384, 3) + "\n\n");
    expect({"textload", "-from", "a.txt", "-to", "s"}, "", 0);
    auto c = counts_of("s");
    ASSERT_EQ(c.size(), 16384u);
    EXPECT_EQ(c.front(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(c.back(), std::make_pair(std::int64_t{16383}, std::int64_t{49149}));

    std::string pairs;
    // The channels run from -5 to 16379, so their numbers stay below 16384; it is the number of
    // pairs, 16385, that passes the limit.
    for (int i = 0; i < 16385; ++i) pairs += std::to_string(i - 5) + " 1\n";
    write_file("b.txt", pairs);
    expect({"textload", "-from", "b.txt", "-to", "s", "-format", "xy"}, "more than 16384 counts\n", 8);
}

TEST_F(Textload, ReadsAPipeToItsEnd) {
    // Not a regular file: read in growing pieces until its end (here well
    // over one piece).
    std::string text;
    // Seven digits, two blanks and a line end make 10 bytes a line, 163840 bytes in all.
    for (int i = 0; i < 16384; ++i) text += std::to_string(1000000 + i) + "  \n";
    // The second argument of run is the text the program finds on its standard input.
    auto r = run({"textload", "-from", "/dev/stdin", "-to", "s"}, text);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    auto c = counts_of("s");
    ASSERT_EQ(c.size(), 16384u);
    EXPECT_EQ(c.back(), std::make_pair(std::int64_t{16383}, std::int64_t{1016383}));
}

TEST_F(Textload, ConnectsBeforeReadingTheFile) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    write_file("experiment.db", "this is no experiment\n");
    // The file does not exist either, so the message shows that the connection is tried first.
    // recload does it the other way round and reads its file before connecting.
    expect({"textload", "-from", "nofile.txt", "-to", "s"}, "cannot connect to experiment\n", 8);
}

TEST_F(Textload, ReplacesTheSpectrumOfThatName) {
    // Longer than the new spectrum and starting at another channel, so that old counts left over
    // after the import would show in the comparison.
    make_spectrum("s", 7, {9, 9, 9, 9, 9});
    set_title("s", "old one");
    write_file("a.txt", "1\n2\n");
    expect({"textload", "-from", "a.txt", "-to", "s"}, "", 0);
    EXPECT_EQ(counts_of("s"), seq(0, {1, 2}));
    EXPECT_EQ(title_of("s"), "");  // the new spectrum has no title
    write_file("b.txt", "4 5\n5 6\n6 7\n");
    expect({"textload", "-from", "b.txt", "-to", "s", "-format", "xy"}, "", 0);
    // The range is taken from the new file again: it starts at 4, not at the 0 of the spectrum it
    // replaces.
    EXPECT_EQ(counts_of("s"), seq(4, {5, 6, 7}));
}

TEST_F(Textload, AFailedImportLeavesTheOldSpectrum) {
    make_spectrum("s", 0, {1, 2, 3});
    // The first line is valid, so the failure comes when one count has already been read.
    write_file("bad.txt", "1\nx\n");
    expect({"textload", "-from", "bad.txt", "-to", "s"}, "bad count in bad.txt at line " + at("2") + "\n", 8);
    EXPECT_EQ(counts_of("s"), seq(0, {1, 2, 3}));
}

// Another process holds the experiment's write lock for longer than the busy
// timeout: the import says so and changes nothing (on a server the refusal
// comes with the lookup after the lock is asked for).
TEST_F(Textload, ALockedExperimentIsReportedAndChangesNothing) {
    make_spectrum("s", 0, {1, 2, 3});
    write_file("good.txt", "7\n8\n");
    {
        // The lock lasts until the end of this block, so the spectrum can be read back after it.
        otherwriter other(db(), true);
        auto r = run({"textload", "-from", "good.txt", "-to", "s"}, {}, {"ZELK_BUSY_TIMEOUT_MS=50"});
        EXPECT_EQ(r.out, "experiment " + db() + " is locked\n");
        EXPECT_EQ(r.status, 8);
    }
    EXPECT_EQ(counts_of("s"), seq(0, {1, 2, 3}));
}

TEST_F(Textload, AFailedCommitIsAFailure) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // The deletion, creation and writing all succeed; only the closing call
    // cannot store them. That must neither pass for an import nor lose the old
    // spectrum.
    make_spectrum("s", 0, {1, 2, 3});
    // The file itself is valid and just fits the table, so neither reading nor the count limit can
    // cause the failure.
    write_file("big.txt", ramp(16384));
    // Outlives the block, so that the other connection is closed before the checks below.
    run_result r;
    {
        otherwriter keepopen(db(), false);
        r = run_smallfiles({"textload", "-from", "big.txt", "-to", "s"});
    }
    // The text for a failed store differs from the one for a locked experiment, though both end
    // with status 8.
    EXPECT_EQ(r.out, "experiment " + db() + ": disk I/O error\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(counts_of("s"), seq(0, {1, 2, 3}));
}

}  // namespace
