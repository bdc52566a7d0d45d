// textload-batch end to end: the positional front end and its pairs.
#include <string>
#include <vector>

#include "importtest.h"

namespace {

using TextloadBatch = Import;

// Runs textload-batch, which takes two directories, then pairs of file and spectrum names, then an
// optional layout. A file is read from asciidir/asciiname and stored as zelkdir/zelkname, pair
// after pair in the order given, and the first failing pair ends the run with status 8. The tests
// check the output and then the spectra, to show which pairs were imported, which were left alone
// and which were never reached. The program name is a parameter here because the usage line
// repeats the name used to start the program.
std::string usageline(const std::string& prog) {
    return "usage: " + prog +
           " asciidir zelkdir asciiname zelkname [asciiname zelkname]... [y|xy]\n";
}

// Pads a record number to the 16 columns the message gives it: "3" is followed by 15 blanks. The
// number must not be longer than 16 characters, since the subtraction is unsigned.
std::string at(const std::string& record) {
    return record + std::string(16 - record.size(), ' ');
}

TEST_F(TextloadBatch, NeedsTwoDirectoriesAndAPair) {
    const std::string out = "Not enough arguments\n" + usageline("textload-batch");
    expect({"textload-batch"}, out, 8);
    // Three arguments are one short of the smallest valid call, two directories and one pair.
    expect({"textload-batch", "data", "run1", "a.txt"}, out, 8);
    // The usage line names the program as it was started.
    const std::string path = program_path("textload-batch");
    expect({path, "data"}, "Not enough arguments\n" + usageline(path), 8);
}

TEST_F(TextloadBatch, ConnectsAfterCountingArguments) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    write_file("experiment.db", "this is no experiment\n");
    const std::string out = "Can't connect to experiment\n" + usageline("textload-batch");
    expect({"textload-batch", "data", "run1", "a.txt", "a"}, out, 8);
    // The fifth argument would be refused as a layout, but the connection error comes first: the
    // order is argument count, connection, layout.
    expect({"textload-batch", "data", "run1", "a.txt", "a", "b.txt"}, out, 8);
}

TEST_F(TextloadBatch, ImportsOnePairAsLayoutY) {
    // Layout y takes the first item of a line, so the 4 is ignored.
    write_file("data/a.txt", "3 4\n5\n");
    expect({"textload-batch", "data", "run1", "a.txt", "a"}, "", 0);
    EXPECT_EQ(counts_of("run1/a"), seq(0, {3, 5}));
}

TEST_F(TextloadBatch, ImportsEveryPairWithTheLastArgumentAsLayout) {
    write_file("data/a.txt", "10 1\n11 2\n");
    write_file("data/b.txt", "-1,5\n0,6\n1,7\n");
    // Seven arguments are two directories, two pairs and one left over, which is the layout. It
    // applies to both files, and their spectra start at the channels the files name, 10 and -1.
    expect({"textload-batch", "data", "run1", "a.txt", "a", "b.txt", "bee", "xy"}, "", 0);
    EXPECT_EQ(counts_of("run1/a"), seq(10, {1, 2}));
    EXPECT_EQ(counts_of("run1/bee"), seq(-1, {5, 6, 7}));

    // An empty layout text is layout y.
    expect({"textload-batch", "data", "run1", "a.txt", "a", ""}, "", 0);
    // Read as layout y, the same file gives its channel column as counts, starting at channel 0.
    EXPECT_EQ(counts_of("run1/a"), seq(0, {10, 11}));
    expect({"textload-batch", "data", "run1", "a.txt", "a", "y"}, "", 0);
    EXPECT_EQ(counts_of("run1/a"), seq(0, {10, 11}));
}

TEST_F(TextloadBatch, AnOddLastArgumentIsTheLayoutEvenWhenMeantAsAFile) {
    write_file("data/a.txt", "1\n");
    write_file("data/b.txt", "2\n");
    expect({"textload-batch", "data", "run1", "a.txt", "a", "b.txt"},
           "invalid FORMAT argument\n" + usageline("textload-batch"), 8);
    // The layout is judged before the first pair is imported, so even the complete pair leaves
    // nothing behind.
    EXPECT_FALSE(exists("run1/a"));
    expect({"textload-batch", "data", "run1", "a.txt", "a", "Y"},
           "invalid FORMAT argument\n" + usageline("textload-batch"), 8);
}

TEST_F(TextloadBatch, JoinsDirectoriesWithOneSlash) {
    write_file("data/a.txt", "8\n");
    // The slash is added even after a directory that ends in one. The file system treats
    // data//a.txt as data/a.txt, but a spectrum name is compared as it stands, so run1//a and
    // run1/a are different spectra.
    expect({"textload-batch", "data/", "run1/", "a.txt", "a"}, "", 0);
    EXPECT_EQ(counts_of("run1//a"), seq(0, {8}));
    EXPECT_FALSE(exists("run1/a"));
    expect({"textload-batch", "data/", "run1", "nofile.txt", "a"},
           "unable to open file data//nofile.txt\n", 8);
}

TEST_F(TextloadBatch, AFailingPairStopsTheRun) {
    make_spectrum("run1/b", 0, {4, 4});
    write_file("data/a.txt", "1\n");
    // The bad item is on the fourth line but is record 3, because blank lines are not counted.
    write_file("data/b.txt", "1\n\n2\nnone\n");
    write_file("data/c.txt", "3\n");
    expect({"textload-batch", "data", "run1", "a.txt", "a", "b.txt", "b", "c.txt", "c"},
           "bad count in data/b.txt at line " + at("3") + "\n", 8);
    EXPECT_EQ(counts_of("run1/a"), seq(0, {1}));     // earlier pairs stay imported
    EXPECT_EQ(counts_of("run1/b"), seq(0, {4, 4}));  // the failing pair's old spectrum stays
    EXPECT_FALSE(exists("run1/c"));                  // later pairs are not touched
}

TEST_F(TextloadBatch, RefusesToOverwriteTheSourceAfterEarlierPairs) {
    write_file("d/a.txt", "1\n");
    write_file("d/b.txt", "2\n");
    write_file("d/c.txt", "3\n");
    // With d as both directories, the second pair has d/b.txt as its file and as its spectrum
    // name, which is refused. The first pair has been stored by then, and the third is never
    // reached.
    expect({"textload-batch", "d", "d", "a.txt", "a", "b.txt", "b.txt", "c.txt", "c"},
           "textload-batch exiting:\tspectrum would be overwritten.\n"
           "source is same as destination (d/b.txt)\n",
           8);
    EXPECT_EQ(counts_of("d/a"), seq(0, {1}));
    EXPECT_FALSE(exists("d/b.txt"));
    EXPECT_FALSE(exists("d/c"));
}

TEST_F(TextloadBatch, TakesLongPathsAndNamesUpToTheStoresLimit) {
    // The path of the file has 120 + 1 + 100 = 221 bytes.
    const std::string dir(120, 'd');
    const std::string file(100, 'f');
    write_file(dir + "/" + file, "5\n6\n");
    const std::string zdir(150, 'z');
    const std::string name(104, 'n');  // 150 + 1 + 104 = 255 bytes, the store's limit
    expect({"textload-batch", dir, zdir, file, name}, "", 0);
    EXPECT_EQ(counts_of(zdir + "/" + name), seq(0, {5, 6}));

    // One byte more makes 150 + 1 + 105 = 256.
    expect({"textload-batch", dir, zdir, file, name + "n"},
           "spectrum name of 256 bytes is too long (at most 255)\n", 8);
}

TEST_F(TextloadBatch, ImportsThe16384CountsOfEachPair) {
    write_file("data/a.txt", ramp(16384));
    // Doubled values tell the two spectra apart: the last count is 16383 here in the first and
    // 32766 in the second, so counts carried over from the first pair would show.
    write_file("data/b.txt", ramp(16384, 2));
    expect({"textload-batch", "data", "run1", "a.txt", "a", "b.txt", "b"}, "", 0);
    auto a = counts_of("run1/a");
    auto b = counts_of("run1/b");
    ASSERT_EQ(a.size(), 16384u);
    ASSERT_EQ(b.size(), 16384u);
    EXPECT_EQ(a.back().second, 16383);
    EXPECT_EQ(b.back().second, 32766);
}

TEST_F(TextloadBatch, AFailedImportLeavesTheOldSpectrum) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    make_spectrum("run1/a", 0, {1, 2, 3});
    write_file("data/a.txt", "7\n");
    {
        otherwriter other(db(), true);
        // The short timeout keeps the test from waiting long for a lock that is held until the
        // block ends.
        auto r = run({"textload-batch", "data", "run1", "a.txt", "a"}, {}, {"ZELK_BUSY_TIMEOUT_MS=50"});
        EXPECT_EQ(r.out, "experiment " + db() + " is locked\n");
        EXPECT_EQ(r.status, 8);
    }
    EXPECT_EQ(counts_of("run1/a"), seq(0, {1, 2, 3}));
}

TEST_F(TextloadBatch, AFailedCommitStopsTheRun) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // Every change of the first pair succeeds but cannot be committed.
    make_spectrum("run1/a", 0, {1, 2, 3});
    write_file("data/a.txt", ramp(4096));
    write_file("data/b.txt", "5\n");
    // Declared outside the block so that the other connection is gone before the result and the
    // spectra are checked.
    run_result r;
    {
        otherwriter keepopen(db(), false);
        r = run_smallfiles({"textload-batch", "data", "run1", "a.txt", "a", "b.txt", "b"});
    }
    EXPECT_EQ(r.out, "experiment " + db() + ": disk I/O error\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(counts_of("run1/a"), seq(0, {1, 2, 3}));
    // The second pair is a good file, so its absence shows that the run stopped at the failed
    // commit.
    EXPECT_FALSE(exists("run1/b"));
}

}  // namespace
