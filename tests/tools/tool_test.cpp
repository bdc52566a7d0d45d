// End-to-end tests of the store tool zelk.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "quib.h"

#include <sqlite3.h>

namespace {

int siglen_of(const char* t, int n) {
    while (n > 0 && static_cast<unsigned char>(t[n - 1]) <= ' ') --n;
    return n;
}

class Tool : public E2E {
protected:
    // The harness writes standard input to a child that may already have
    // exited without reading it (a command that fails early): that must be a
    // short write, not the end of the test process.
    void SetUp() override {
        E2E::SetUp();
        oldpipe_ = std::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        std::signal(SIGPIPE, oldpipe_);
        E2E::TearDown();
    }

    // Everything the tool can see of the experiment: list, then show and get
    // of each named spectrum.
    std::string snapshot(const std::vector<std::string>& names) {
        std::string s = run({"zelk", "list"}).out;
        for (const auto& n : names) {
            s += run({"zelk", "show", "--", n}).out;
            s += run({"zelk", "get", "--", n}).out;
        }
        return s;
    }

    // Runs a command that must fail: nothing on standard output, one
    // "zelk: " line on standard error, the given status.
    void expect_fail(const std::vector<std::string>& argv, int status, std::string_view input = {}) {
        auto r = run(argv, input);
        std::string cmd;
        for (const auto& a : argv) cmd.append(" ").append(a, 0, 30);  // not " " + ...: GCC 12 -O3 warns falsely (-Wrestrict)
        EXPECT_EQ(r.status, status) << cmd << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(r.err.rfind("zelk: ", 0), 0U) << cmd << "\nstderr: " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << cmd << "\nstderr: " << r.err;
    }

private:
    void (*oldpipe_)(int) = SIG_DFL;
};

TEST_F(Tool, RoundTripInAFreshExperiment) {
    expect({"zelk", "list"}, "", 0);
    expect({"zelk", "create", "ge1", "-2", "5"}, "", 0);
    expect({"zelk", "get", "ge1"}, "-2 0\n-1 0\n0 0\n1 0\n2 0\n", 0);
    // Blank lines, blanks around values, CRLF line ends and a last line
    // without its line end are all taken.
    auto r = run({"zelk", "put", "ge1"}, "7\n\n  -3 \r\n2147483647\n\t\n-2147483648");
    EXPECT_EQ(r.status, 0) << r.err;
    expect({"zelk", "get", "ge1"}, "-2 7\n-1 -3\n0 2147483647\n1 -2147483648\n2 0\n", 0);
    // From a given channel, leaving the others alone.
    r = run({"zelk", "put", "ge1", "1"}, "11\n12\n");
    EXPECT_EQ(r.status, 0) << r.err;
    expect({"zelk", "get", "ge1"}, "-2 7\n-1 -3\n0 2147483647\n1 11\n2 12\n", 0);

    expect({"zelk", "title", "ge1", "Co-60, run 3"}, "", 0);
    expect({"zelk", "show", "ge1"}, "name: ge1\nshape: -2 5\ntitle: Co-60, run 3\ncalibration:\nlabel: ge1\n", 0);
    expect({"zelk", "create", "b", "0", "3"}, "", 0);
    expect({"zelk", "list"}, "b\t0 3\nge1\t-2 5\n", 0);

    expect({"zelk", "delete", "ge1"}, "", 0);
    expect({"zelk", "list"}, "b\t0 3\n", 0);
    expect_fail({"zelk", "show", "ge1"}, 1);
    // The name is free again, and a new spectrum of it starts at zero.
    expect({"zelk", "create", "ge1", "0", "2"}, "", 0);
    expect({"zelk", "get", "ge1"}, "0 0\n1 0\n", 0);
    expect({"zelk", "check"}, "ok\n", 0);
}

TEST_F(Tool, TwoDimensionalSpectra) {
    expect({"zelk", "create", "m", "10", "3", "-1", "2"}, "", 0);
    expect({"zelk", "list"}, "m\t10 3 -1 2\n", 0);
    expect({"zelk", "show", "m"}, "name: m\nshape: 10 3 -1 2\ntitle:\ncalibration:\nlabel: m\n", 0);
    // From channel 12 of index -1 the values run on into index 0.
    auto r = run({"zelk", "put", "m", "12", "-1"}, "1\n2\n3\n");
    EXPECT_EQ(r.status, 0) << r.err;
    expect({"zelk", "get", "m"},
           "10 -1 0\n11 -1 0\n12 -1 1\n"
           "10 0 2\n11 0 3\n12 0 0\n",
           0);
    r = run({"zelk", "put", "m"}, "4\n5\n6\n7\n8\n9\n");
    EXPECT_EQ(r.status, 0) << r.err;
    expect({"zelk", "get", "m"},
           "10 -1 4\n11 -1 5\n12 -1 6\n"
           "10 0 7\n11 0 8\n12 0 9\n",
           0);
    auto before = snapshot({"m"});
    expect_fail({"zelk", "put", "m", "11", "0"}, 1, "1\n2\n3\n");  // one too many
    expect_fail({"zelk", "put", "m", "10", "1"}, 1, "1\n");        // no index 1
    EXPECT_EQ(snapshot({"m"}), before);
}

TEST_F(Tool, LargeSpectraGoThroughInPieces) {
    // More than one piece of counts in both directions.
    const int n = 200000;
    expect({"zelk", "create", "big", "5", std::to_string(n)}, "", 0);
    std::string in, want;
    for (int k = 0; k < n; ++k) {
        in += std::to_string(k * 7 - 3) + "\n";
        want += std::to_string(k + 5) + " " + std::to_string(k * 7 - 3) + "\n";
    }
    auto r = run({"zelk", "put", "big"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"zelk", "get", "big"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == want) << "get of 'big' differs from what was put";
    // A bad value after the first pieces were written leaves every count as
    // it was.
    std::string bad = repeat("1\n", n - 1) + "x\n";
    expect_fail({"zelk", "put", "big"}, 1, bad);
    r = run({"zelk", "get", "big"});
    EXPECT_TRUE(r.out == want) << "a failed put changed 'big'";
    // So does one value too many.
    expect_fail({"zelk", "put", "big"}, 1, repeat("1\n", n + 1));
    r = run({"zelk", "get", "big"});
    EXPECT_TRUE(r.out == want) << "a failed put changed 'big'";
}

TEST_F(Tool, CalibrationRoundTripsThroughShow) {
    expect({"zelk", "create", "s", "0", "4"}, "", 0);
    struct cal_case {
        std::vector<std::string> args;
        const char* kind;
        int count;
        std::vector<float> record;  // a0..a3 s0..s3 r01 r02 r03 r12 r13 r23
    };
    const std::vector<cal_case> cases = {
        {{"linear", "keV", "1.5", "0.25"}, "linear", 2, {1.5F, 0.25F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"linear", "keV", "-0.1", "0.3333333", "--errors", "0.01", "2e-4", "--correlations", "-0.5",
          "0", "0", "0", "0", "0"},
         "linear",
         2,
         {-0.1F, 0.3333333F, 0, 0, 0.01F, 2e-4F, 0, 0, -0.5F, 0, 0, 0, 0, 0}},
        {{"poly", "MeV", "1", "2.", ".5", "-1e-7", "--errors", "0.1", "0.2", "0.3"},
         "poly",
         4,
         {1, 2, 0.5F, -1e-7F, 0.1F, 0.2F, 0.3F, 0, 0, 0, 0, 0, 0, 0}},
        {{"poly", "keV", "3", "2", "1", "--correlations", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6"},
         "poly",
         3,
         {3, 2, 1, 0, 0, 0, 0, 0, 0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> argv{"zelk", "calibrate", "s"};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << tc.args[0] << " " << tc.args[2] << ": " << r.err;
        auto shown = run({"zelk", "show", "s"}).out;
        const std::string head = "name: s\nshape: 0 4\ntitle:\ncalibration: ";
        ASSERT_EQ(shown.rfind(head, 0), 0U) << shown;
        const std::string tail = "\nlabel: s\n";
        ASSERT_EQ(shown.size() - shown.rfind(tail), tail.size()) << shown;
        std::string text = shown.substr(head.size(), shown.size() - head.size() - tail.size());
        char kind[16], unit[16];
        int count = -1, st = 1;
        float rec[32];
        sdcal(text.data(), static_cast<int>(text.size()), kind, 16, unit, 16, count, rec, st);
        ASSERT_EQ(st, 0) << text;
        EXPECT_EQ(std::string(kind, static_cast<std::size_t>(siglen_of(kind, 16))), tc.kind) << text;
        EXPECT_EQ(std::string(unit, static_cast<std::size_t>(siglen_of(unit, 16))), tc.args[1]) << text;
        EXPECT_EQ(count, tc.count) << text;
        for (int k = 0; k < 14; ++k) EXPECT_EQ(rec[k], tc.record[static_cast<std::size_t>(k)]) << text << " at " << k;
    }
    // The text itself is the store's readable form.
    calibrate("s", {"linear", "keV", "1", "0.5", "--errors", "0.1", "0.01"});
    expect({"zelk", "show", "s"},
           "name: s\nshape: 0 4\ntitle:\ncalibration: linear keV 1 0.5 err 0.1 0.01\nlabel: s\n", 0);
    expect({"zelk", "uncalibrate", "s"}, "", 0);
    expect({"zelk", "show", "s"}, "name: s\nshape: 0 4\ntitle:\ncalibration:\nlabel: s\n", 0);
}

TEST_F(Tool, ExperimentIsChosenByEnvironmentOrOption) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    namespace fs = std::filesystem;
    // The harness names dir()/experiment.db in ZELK_EXPERIMENT.
    expect({"zelk", "create", "env", "0", "1"}, "", 0);
    EXPECT_TRUE(fs::exists(db()));
    // -e picks another file, relative to the working folder; it is created.
    expect({"zelk", "-e", "other.db", "create", "opt", "0", "2"}, "", 0);
    EXPECT_TRUE(fs::exists(dir() / "other.db"));
    expect({"zelk", "-e", "other.db", "list"}, "opt\t0 2\n", 0);
    expect({"zelk", "-e", (dir() / "other.db").string(), "list"}, "opt\t0 2\n", 0);
    expect({"zelk", "list"}, "env\t0 1\n", 0);
    // Without ZELK_EXPERIMENT: experiment.db of the working folder.
    fs::create_directory(dir() / "sub");
    const std::string env = "/usr/bin/env";
    const std::string zelk = program_path("zelk");
    expect({env, "-u", "ZELK_EXPERIMENT", "-C", "sub", zelk, "create", "cwd", "0", "3"}, "", 0);
    EXPECT_TRUE(fs::exists(dir() / "sub" / "experiment.db"));
    expect({env, "-u", "ZELK_EXPERIMENT", "-C", "sub", zelk, "list"}, "cwd\t0 3\n", 0);
    expect({"zelk", "list"}, "env\t0 1\n", 0);
    // A path that cannot be opened is a failed operation.
    expect_fail({"zelk", "-e", (dir() / "no" / "such" / "x.db").string(), "list"}, 1);
    write_file("text.db", "this is not an experiment, it is a text file of some length\n");
    expect_fail({"zelk", "-e", "text.db", "list"}, 1);
}

TEST_F(Tool, UsageErrorsChangeNothing) {
    namespace fs = std::filesystem;
    const std::vector<std::vector<std::string>> cases = {
        {"zelk"},
        {"zelk", "-e"},
        {"zelk", "-e", "", "list"},
        {"zelk", "-e", "a.db", "-e", "b.db", "list"},
        {"zelk", "-x", "list"},
        {"zelk", "frobnicate"},
        {"zelk", "list", "a", "b"},
        {"zelk", "help", "frobnicate"},
        {"zelk", "show"},
        {"zelk", "show", "a", "b"},
        {"zelk", "show", ""},
        {"zelk", "show", std::string(256, 'n')},
        {"zelk", "get", "--bogus", "s"},
        {"zelk", "create", "s", "0"},
        {"zelk", "create", "n", "0", "3", "0"},
        {"zelk", "create", "n", "zero", "3"},
        {"zelk", "create", "n", "0", "2147483648"},
        {"zelk", "create", "n", "0", "3", "0", "1", "9"},
        {"zelk", "put"},
        {"zelk", "put", "s", "1.5"},
        {"zelk", "put", "s", "0", "0", "0"},
        {"zelk", "put", "s", "0", "0"},  // an index for a one-dimensional spectrum
        {"zelk", "delete"},
        {"zelk", "title", "s"},
        {"zelk", "title", "s", "a", "b"},
        {"zelk", "calibrate", "s", "linear", "keV", "1"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "3", "4", "5"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "x"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--errors", "0.1"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--errors", "1", "2", "3"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--errors", "1", "2", "--errors", "1", "2"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--correlations", "1", "2", "3"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--correlations", "0", "0", "0", "0", "0", "y"},
        {"zelk", "calibrate", "s", "linear", "keV", "1", "2", "--frob"},
        {"zelk", "uncalibrate"},
        {"zelk", "check", "now"},
    };
    // Before any experiment exists, a usage error does not even create one.
    for (const auto& argv : cases) {
        if (argv == std::vector<std::string>{"zelk", "put", "s", "0", "0"}) continue;  // needs s
        expect_fail(argv, 2);
    }
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_FALSE(fs::exists(dir() / "a.db"));

    make_spectrum("s", 0, {1, 2, 3});
    set_title("s", "kept");
    calibrate("s", {"linear", "keV", "1", "2"});
    const auto before = snapshot({"s"});
    for (const auto& argv : cases) expect_fail(argv, 2, "9\n9\n");
    EXPECT_EQ(snapshot({"s"}), before);
}

TEST_F(Tool, FailedOperationsChangeNothing) {
    make_spectrum("s", 0, {1, 2, 3});
    set_title("s", "kept");
    calibrate("s", {"linear", "keV", "1", "2"});
    make_spectrum("t", 100, {4, 5});
    const auto before = snapshot({"s", "t"});
    struct fail_case {
        std::vector<std::string> argv;
        std::string input;
    };
    const std::vector<fail_case> cases = {
        {{"zelk", "show", "nope"}, ""},
        {{"zelk", "get", "nope"}, ""},
        {{"zelk", "delete", "nope"}, ""},
        {{"zelk", "title", "nope", "x"}, ""},
        {{"zelk", "calibrate", "nope", "linear", "keV", "1", "2"}, ""},
        {{"zelk", "uncalibrate", "nope"}, ""},
        {{"zelk", "put", "nope"}, "1\n"},
        {{"zelk", "create", "s", "0", "9"}, ""},  // the name exists
        {{"zelk", "create", "S ", "2147483647", "2"}, ""},  // channels beyond the 32-bit range
        {{"zelk", "create", "S ", "0", "-1"}, ""},
        {{"zelk", "put", "s"}, "1\n2\n3\n4\n"},        // one value too many
        {{"zelk", "put", "t", "101"}, "7\n8\n"},         // too many from channel 101
        {{"zelk", "put", "t", "99"}, "7\n"},              // channel outside
        {{"zelk", "put", "t", "102"}, ""},                 // channel outside, even with no values
        {{"zelk", "put", "s"}, "1\n2x\n"},
        {{"zelk", "put", "s"}, "1\n2147483648\n"},      // beyond the 32-bit range
        {{"zelk", "put", "s"}, "-2147483649\n"},
        {{"zelk", "put", "s"}, "1.0\n"},
        {{"zelk", "put", "s"}, "1 2\n"},
        {{"zelk", "put", "s"}, "0x10\n"},
        {{"zelk", "put", "s"}, "9\n" + std::string(5000, ' ') + "1\n"},  // a line too long
        {{"zelk", "put", "s"}, std::string("5\n\0\n", 4)},
        {{"zelk", "calibrate", "s", "cubic", "keV", "1", "2"}, ""},  // no such kind
        {{"zelk", "calibrate", "s", "linear", "keV", "1", "2", "3"}, ""},  // a line has 2
        {{"zelk", "calibrate", "s", "linear", "a-unit-much-too-long-for-its-field", "1", "2"}, ""},
        // Energies beyond the single-precision range on the spectrum's channels.
        {{"zelk", "calibrate", "s", "poly", "keV", "1e38", "1e38", "1e38", "1e38"}, ""},
        {{"zelk", "calibrate", "s", "linear", "keV", "0", "3e38"}, ""},
        {{"zelk", "calibrate", "t", "poly", "keV", "0", "0", "0", "1e33"}, ""},  // 101^3 · 1e33
    };
    for (const auto& tc : cases) expect_fail(tc.argv, 1, tc.input);
    EXPECT_EQ(snapshot({"s", "t"}), before);
}

TEST_F(Tool, NamesAreBytesNeverInterpreted) {
    const std::vector<std::string> names = {
        "with blank",
        "dir/sub/name",
        "x'); DROP TABLE spectra; --",
        "\"quoted\" $HOME `id` *",
        "-dash",
        "--help",
        "tab\there",
        "new\nline",
        "back\\slash",
        "\xc3\xa9t\xc3\xa9",
        std::string(255, 'z'),
        "Case",
        "case",
    };
    std::int32_t k = 0;
    for (const auto& n : names) {
        ++k;
        expect({"zelk", "create", "--", n, "0", "1"}, "", 0);
        auto r = run({"zelk", "put", "--", n}, std::to_string(k) + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    k = 0;
    for (const auto& n : names) {
        ++k;
        expect({"zelk", "get", "--", n}, "0 " + std::to_string(k) + "\n", 0);
    }
    // Control bytes and the backslash are shown escaped, so that one
    // spectrum is one line.
    expect({"zelk", "list"},
           "\"quoted\" $HOME `id` *\t0 1\n"
           "--help\t0 1\n"
           "-dash\t0 1\n"
           "Case\t0 1\n"
           "back\\\\slash\t0 1\n"
           "case\t0 1\n"
           "dir/sub/name\t0 1\n"
           "new\\x0aline\t0 1\n"
           "tab\\x09here\t0 1\n"
           "with blank\t0 1\n"
           "x'); DROP TABLE spectra; --\t0 1\n" +
               std::string(255, 'z') + "\t0 1\n" +
               "\xc3\xa9t\xc3\xa9\t0 1\n",
           0);
    expect({"zelk", "show", "--", "new\nline"}, "name: new\\x0aline\nshape: 0 1\ntitle:\ncalibration:\nlabel: new\\x0aline\n", 0);
    // A title is bytes too.
    expect({"zelk", "title", "--", "-dash", "-5 keV\tpeak"}, "", 0);
    expect({"zelk", "show", "--", "-dash"}, "name: -dash\nshape: 0 1\ntitle: -5 keV\\x09peak\ncalibration:\nlabel: -dash\n", 0);
    expect({"zelk", "delete", "--", "x'); DROP TABLE spectra; --"}, "", 0);
    auto r = run({"zelk", "list"});
    EXPECT_EQ(r.out.find("DROP"), std::string::npos);
    EXPECT_NE(r.out.find("dir/sub/name\t0 1\n"), std::string::npos);
    expect({"zelk", "check"}, "ok\n", 0);
}

TEST_F(Tool, HelpGoesToStandardOutput) {
    auto r = run({"zelk", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: zelk [-e EXPERIMENT] COMMAND [ARGUMENTS]\n", 0), 0U);
    for (const char* c : {"list", "show", "get", "create", "put", "delete", "title", "calibrate",
                          "uncalibrate", "check"}) {
        EXPECT_NE(r.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
        // Help wins over whatever else the command line holds.
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"zelk", c, "--help"}, {"zelk", c, "x", "-h", "y", "z", "w"}, {"zelk", "help", c}}) {
            auto h = run(argv);
            EXPECT_EQ(h.status, 0) << c;
            EXPECT_EQ(h.err, "") << c;
            EXPECT_EQ(h.out.rfind(std::string("usage: zelk ") + c, 0), 0U) << h.out;
        }
    }
    expect({"zelk", "create", "--help"},
           "usage: zelk create NAME FIRST COUNT [FIRST2 COUNT2]\n\n"
           "Creates the spectrum NAME with channels FIRST .. FIRST+COUNT-1 and, when\n"
           "FIRST2 and COUNT2 are given, indices FIRST2 .. FIRST2+COUNT2-1 of a second\n"
           "dimension. Every count is 0. Refuses a name that exists already.\n",
           0);
    EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(Tool, OutputThatCannotBeWrittenIsAFailure) {
    make_spectrum("s", 0, {1, 2, 3});
    auto r = run({"/bin/sh", "-c", "exec \"$0\" get s >/dev/full", program_path("zelk")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: cannot write standard output\n");
}

TEST_F(Tool, CheckReportsADamagedExperiment) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    expect({"zelk", "create", "first", "0", "10"}, "", 0);
    expect({"zelk", "create", "marker-q", "0", "10"}, "", 0);
    expect({"zelk", "create", "second", "0", "10"}, "", 0);
    expect({"zelk", "check"}, "ok\n", 0);
    // Move everything into the main file, then change one byte of a name
    // where it first appears there: the table and the index of the names no
    // longer agree, while every page stays readable.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string bytes = read_file("experiment.db");
    auto at = bytes.find("marker-q");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 7] = 'z';
    write_file("experiment.db", bytes);

    auto r = run({"zelk", "check"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("index"), std::string::npos) << r.out;
    EXPECT_NE(r.out, "ok\n");
    EXPECT_EQ(r.err, "zelk: check: the experiment " + this->db() + " has problems\n");
}

}  // namespace
