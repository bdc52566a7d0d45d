// crestscan run as a process against a fresh experiment.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {
// Follows the message only when an option is missing or invalid; failures found later, in
// connecting or in the spectrum, print their message alone. The text carries its own newline, so
// expectations add one only between message and usage.
const std::string usageline =
    "usage: crestscan -spectrum specname [-limit lim1 lim2] [-peaks n] [-width w]\n";

// Tests call example() themselves instead of getting the spectrum from SetUp, so those that put a
// directory at db() start without it.
class Crestscan : public E2E {
protected:
    // The region of the worked example: channels 200 to 220.
    void example() {
        // The highest counts are 60 at 212, 40 at 203, 31 at 208 and 30 at 207; the neighbours 207
        // and 208 show whether a peak's window hides the channel beside it.
        make_spectrum("s", 200, {3, 5, 9, 40, 12, 6, 4, 30, 31, 8, 5, 2, 60, 7, 3, 1, 0, 2, 1, 0, 0});
    }
};
}  // namespace

TEST_F(Crestscan, WorkedExample) {
    example();
    // Half-width 2 excludes 210 to 214 around 212, 201 to 205 around 203 and 206 to 210 around
    // 208. Of what is left, channel 200 with count 3 beats 217 with count 2.
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220", "-peaks", "4", "-width", "2"},
           " 212 203 208 200\n", 0);
    // Half-width 0 excludes just the peak's own channel, so 207 (30) can follow its neighbour 208
    // (31).
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220", "-peaks", "4", "-width", "0"},
           " 212 203 208 207\n", 0);
    // No unexcluded positive count is left after four peaks.
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220", "-peaks", "10", "-width", "3"},
           " 212 203 208 217\n", 0);
    // Limits in the other order, options in another order: the same region.
    expect({"crestscan", "-width", "2", "-limit", "220", "200", "-peaks", "4", "-spectrum", "s"},
           " 212 203 208 200\n", 0);
    // Defaults: two peaks, half-width 5.
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220"}, " 212 203\n", 0);
}

TEST_F(Crestscan, TiesWidthsAndPeakCounts) {
    make_spectrum("t", 8, {1, 0, 7, 7, 7, 0});
    // Among equal counts the highest channel wins: 10, 11 and 12 all hold 7 and come out from the
    // top down.
    expect({"crestscan", "-spectrum", "t", "-limit", "8", "13", "-peaks", "3", "-width", "0"},
           " 12 11 10\n", 0);
    // A negative width makes the window empty, so not even the peak itself is excluded and the
    // same channel is found again for each requested peak.
    expect({"crestscan", "-spectrum", "t", "-limit", "8", "13", "-peaks", "3", "-width", "-1"},
           " 12 12 12\n", 0);
    // With no peaks to list the run still succeeds and prints an empty line.
    expect({"crestscan", "-spectrum", "t", "-limit", "8", "13", "-peaks", "0"}, "\n", 0);
    expect({"crestscan", "-spectrum", "t", "-limit", "8", "13", "-peaks", "-2"}, "\n", 0);
    // Zero and negative counts are never listed.
    make_spectrum("z", 0, {0, -5, 0, -1});
    expect({"crestscan", "-spectrum", "z", "-limit", "0", "3"}, "\n", 0);
}

// 40 requested peaks are 32; sixteen four-digit numbers fill a line of 80.
TEST_F(Crestscan, AtMost32PeaksOnTwoLines) {
    // Counts rise with the channel, 1 at 1000 up to 100 at 1099, so the peaks must come out as
    // 1099, 1098 and so on down to 1068, the 32nd.
    std::vector<std::int64_t> c;
    for (int k = 1; k <= 100; ++k) c.push_back(k);
    make_spectrum("r", 1000, c);
    std::string line1, line2;
    // Appended piece by piece: GCC 12 -O3 warns falsely on " " + string (-Wrestrict).
    for (int ch = 1099; ch >= 1084; --ch) line1.append(" ").append(std::to_string(ch));
    for (int ch = 1083; ch >= 1068; --ch) line2.append(" ").append(std::to_string(ch));
    // Checks the expectation itself: 16 numbers of a blank and four digits make 80 characters.
    ASSERT_EQ(line1.size(), 80u);
    expect({"crestscan", "-spectrum", "r", "-limit", "1000", "1099", "-peaks", "40", "-width", "0"},
           line1 + "\n" + line2 + "\n", 0);
}

TEST_F(Crestscan, DefaultRegionAndOneLimit) {
    make_spectrum("a", 0, std::vector<std::int64_t>(4096, 1));
    // Without -limit the region is 0 to 4096, but this spectrum's 4096 channels end at 4095, so
    // the second limit is the one refused.
    expect({"crestscan", "-spectrum", "a"}, "second limit lies outside spectrum: a\n", 8);
    std::vector<std::int64_t> c(4097, 0);
    c[3000] = 100;  // outside the region 4000 .. 4096
    c[4050] = 5;
    c[4096] = 7;
    make_spectrum("b", 0, c);
    // A single limit replaces the first one and leaves the second at 4096.
    expect({"crestscan", "-spectrum", "b", "-limit", "4000"}, " 4096 4050\n", 0);
    // Over the whole default region 3000 (100) comes first and 4096 (7) second; 4050 (5) falls to
    // the default of two peaks.
    expect({"crestscan", "-spectrum", "b"}, " 3000 4096\n", 0);
}

// Every option check comes before connecting: the experiment here cannot be
// opened at all, and only the usage message appears.
TEST_F(Crestscan, OptionErrorsComeBeforeConnecting) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // A directory where the database file belongs makes opening it fail, so a check made after
    // connecting would show the connection message instead.
    std::filesystem::create_directory(db());
    struct tcase {
        std::vector<std::string> args;
        const char* msg;
    };
    // Cases with two bad options pin the order of the checks: SPECTRUM, LIMIT, PEAKS, WIDTH, with
    // the test for equal limits still ahead of PEAKS. A lone limit of 4096 equals the default
    // second limit and so is not distinct. 2147483648 is one more than a 32-bit integer holds.
    const tcase cases[] = {
        {{}, "missing or invalid SPECTRUM argument"},
        {{"-limit", "1", "2"}, "missing or invalid SPECTRUM argument"},
        {{"-spectrum"}, "missing or invalid SPECTRUM argument"},
        {{"-spectrum", ""}, "missing or invalid SPECTRUM argument"},
        {{"-spectrum", "  \t"}, "missing or invalid SPECTRUM argument"},
        {{"-Spectrum", "s"}, "missing or invalid SPECTRUM argument"},
        {{"-spectrum", "s", "-limit", "abc", "5"}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", "5", "1.5"}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", "5", "-peaks", "3"}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", ""}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", "2147483648", "5"}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", "7", "7"}, "LIMITs must be distinct"},
        {{"-spectrum", "s", "-limit", "4096"}, "LIMITs must be distinct"},
        {{"-spectrum", "s", "-limit", "7", "x", "-peaks", "y"}, "invalid LIMIT argument"},
        {{"-spectrum", "s", "-limit", "7", "7", "-peaks", "y"}, "LIMITs must be distinct"},
        {{"-spectrum", "s", "-peaks", "2.5"}, "invalid PEAKS argument"},
        {{"-spectrum", "s", "-peaks", "99999999999"}, "invalid PEAKS argument"},
        {{"-spectrum", "s", "-peaks", "x", "-width", "y"}, "invalid PEAKS argument"},
        {{"-spectrum", "s", "-width", "w"}, "invalid WIDTH argument"},
        {{"-spectrum", "nosuch", "-width", "1e3"}, "invalid WIDTH argument"},
    };
    for (const auto& t : cases) {
        std::vector<std::string> argv{"crestscan"};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        expect(argv, std::string(t.msg) + "\n" + usageline, 8);
    }
}

TEST_F(Crestscan, NoExperiment) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    std::filesystem::create_directory(db());
    // The options are valid here, so the run gets as far as connecting, and no usage line follows.
    expect({"crestscan", "-spectrum", "s"}, "can't connect to experiment\n", 8);
}

TEST_F(Crestscan, SpectrumAndRegionChecks) {
    example();
    run({"zelk", "create", "two", "0", "10", "0", "2"});
    const std::vector<std::string> s{"crestscan", "-spectrum"};
    // Works on a copy of the common words, so no call leaves its options behind for the next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = s;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    expect(with({"nosuch", "-limit", "200", "220"}), "spectrum not found: nosuch\n", 8);
    expect(with({"two", "-limit", "0", "5"}), "spectrum not 1d: two\n", 8);
    expect(with({"s", "-limit", "199", "210"}), "first limit lies ouside spectrum: s\n", 8);
    // Both limits are outside here, and only the first is reported.
    expect(with({"s", "-limit", "221", "230"}), "first limit lies ouside spectrum: s\n", 8);
    expect(with({"s", "-limit", "210", "221"}), "second limit lies outside spectrum: s\n", 8);
    // The limit check comes before the channel count: this region is far beyond 8192 channels, yet
    // the message is about the first limit. The width of the region, 2^32 channels, does not fit
    // 32 bits.
    expect(with({"s", "-limit", "-2147483648", "2147483647"}),
           "first limit lies ouside spectrum: s\n", 8);
    // The spectrum's first and last channels are inside.
    expect(with({"s", "-limit", "220", "200", "-peaks", "1"}), " 212\n", 0);
}

TEST_F(Crestscan, RegionOf8192ButNot8193Channels) {
    std::vector<std::int64_t> c(8193, 0);
    c[0] = 2;
    c[8191] = 3;
    c[8192] = 9;
    make_spectrum("w", 0, c);
    expect({"crestscan", "-spectrum", "w", "-limit", "0", "8191"}, " 8191 0\n", 0);
    // Also exactly 8192 channels, but not starting at 0. Width 0 is needed to see 8191, which the
    // default half-width of 5 around 8192 would exclude.
    expect({"crestscan", "-spectrum", "w", "-limit", "1", "8192", "-width", "0"}, " 8192 8191\n", 0);
    // One channel more than the maximum; both limits lie inside the spectrum, so the size alone is
    // refused.
    expect({"crestscan", "-spectrum", "w", "-limit", "0", "8192"},
           "integrating over too many channels (8192 maximum)\n", 8);
}

// Regions are not tied to channels 0 to 8191: the search works on the
// region's own channels, wherever they lie.
TEST_F(Crestscan, RegionsBelowZeroAndAbove8191) {
    make_spectrum("neg", -10, {5, 1, 7, 1, 6, 0});
    // Limits that begin with "-" are read as numbers, not as options. The window of -8 covers -9
    // to -7 and that of -6 covers -7 to -5, which leaves -10.
    expect({"crestscan", "-spectrum", "neg", "-limit", "-10", "-5", "-peaks", "5", "-width", "1"},
           " -8 -6 -10\n", 0);
    std::vector<std::int64_t> c(300, 0);
    c[0] = 4;
    c[150] = 8;
    c[299] = 6;
    make_spectrum("high", 2147483347, c);
    // The peak is at 2147483347 + 150. Adding this width to it would pass the 32-bit range; the
    // window must simply cover the whole region and leave no second peak.
    expect({"crestscan", "-spectrum", "high", "-limit", "2147483347", "2147483646", "-peaks", "5",
            "-width", "2147483647"},
           " 2147483497\n", 0);
    // Around offset 150 a half-width of 148 excludes offsets 2 to 298, so both end channels,
    // offsets 0 and 299, just stay available.
    expect({"crestscan", "-spectrum", "high", "-limit", "2147483347", "2147483646", "-peaks", "5",
            "-width", "148"},
           " 2147483497 2147483646 2147483347\n", 0);
}

// Option values are judged whole, however long (not cut to 8 characters).
TEST_F(Crestscan, LongValuesAreJudgedWhole) {
    example();
    expect({"crestscan", "-spectrum", "s", "-limit", "000000000200", "+00000000220", "-peaks",
            "00000000004", "-width", "000000000002"},
           " 212 203 208 200\n", 0);
    // The first eight characters are all zeros and would pass as a number; the trailing x must
    // still make the value invalid.
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220", "-peaks", "4", "-width",
            "0000000002x"},
           "invalid WIDTH argument\n" + usageline, 8);
}

TEST_F(Crestscan, DamagedCountsGiveTheStoreText) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    example();
    // Must succeed before the scan, or the counts would be intact and the expectation below
    // meaningless.
    ASSERT_EQ(run({"regiontamper", "damage", "s"}).status, 0);
    expect({"crestscan", "-spectrum", "s", "-limit", "200", "220"},
           "experiment " + db() + ": counts of spectrum s are damaged\n", 8);
}
