// End-to-end tests of the store tool's list patterns, export, copy, rename
// and info.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "zelk.h"
#include "zelktest.h"

namespace {

// Drives the zelk tool from outside: each test sets up spectra through the tool or harness
// helpers, runs commands, and compares standard output, standard error and exit status with exact
// text. A usage error must end with status 2 and a failed operation with status 1. Where the tool
// has no command to set or show something, InProcess calls the store directly and ident_of reads
// the database through SQLite. Both work on the experiment file that the tool uses, so every
// InProcess sits in its own block and is gone before the next command runs.
class ToolOps : public E2E {
protected:
    // Runs a command that must fail: nothing on standard output, one
    // "zelk: " line on standard error.
    void expect_fail(const std::vector<std::string>& argv, int status) {
        auto r = run(argv);
        // argv[1] labels the message, so argv needs at least two elements.
        EXPECT_EQ(r.status, status) << argv[1] << ": " << r.err;
        EXPECT_EQ(r.out, "") << argv[1];
        EXPECT_EQ(r.err.rfind("zelk: ", 0), 0U) << r.err;
    }
    // Joins the list with show and get of the given names into one string. Equal strings before
    // and after a command mean that neither the set of spectra nor the shown data of these names
    // changed.
    std::string everything(const std::vector<std::string>& names) {
        std::string s = run({"zelk", "list"}).out;
        for (const auto& n : names) s += run({"zelk", "show", n}).out + run({"zelk", "get", n}).out;
        return s;
    }
};

TEST_F(ToolOps, ListTakesAGlobPattern) {
    // Three names contain pattern characters themselves, so escaped and literal matches can be
    // checked. The names are created out of order, which leaves the sorting to the tool.
    for (const char* n : {"hpge/mix", "hpge/cave", "csi/cs137", "csi/co60", "a[1]", "star*", "q?"}) {
        expect({"zelk", "create", n, "0", "1"}, "", 0);
    }
    struct tc {
        const char* pattern;
        const char* names;  // in byte order, one per line
    };
    // The C++ text "a\\[1]" reaches the tool as a\[1], where the backslash makes the bracket
    // literal. In a[[]1] the set [[] holds just the bracket, and 1] follows as plain text.
    const std::vector<tc> cases = {
        {"*", "a[1]\ncsi/co60\ncsi/cs137\nhpge/cave\nhpge/mix\nq?\nstar*\n"},
        {"hpge/*", "hpge/cave\nhpge/mix\n"},
        {"*/c*", "csi/co60\ncsi/cs137\nhpge/cave\n"},  // "*" takes "/" too
        {"csi/c?1*", "csi/cs137\n"},
        {"*6*", "csi/co60\n"},
        {"*mix", "hpge/mix\n"},
        {"[ac]*", "a[1]\ncsi/co60\ncsi/cs137\n"},
        {"[!a-h]*", "q?\nstar*\n"},
        {"[^a-h]*", "q?\nstar*\n"},
        {"a\\[1]", "a[1]\n"},
        {"a[[]1]", "a[1]\n"},
        {"star\\*", "star*\n"},
        {"q\\?", "q?\n"},
        {"q?", "q?\n"},
        {"HPGE/*", ""},  // names are case-sensitive
        {"hpge/", ""},   // a pattern matches whole names
        {"[", ""},       // an open bracket alone is an ordinary character
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string want;
        // Turns "hpge/cave\nhpge/mix\n" into "hpge/cave\t0 1\nhpge/mix\t0 1\n". Every name in the
        // table must end in a newline: without one, nl + 1 wraps to 0 and the loop never advances.
        // An empty table entry gives empty output, still with status 0.
        for (std::string_view rest = c.names; !rest.empty();) {
            auto nl = rest.find('\n');
            want += std::string(rest.substr(0, nl)) + "\t0 1\n";
            rest.remove_prefix(nl + 1);
        }
        expect({"zelk", "list", c.pattern}, want, 0);
    }
    expect_fail({"zelk", "list", "a", "b"}, 2);
}

TEST_F(ToolOps, ExportFormats) {
    // The channels are -2 to 1, and the last count is the largest 32-bit value.
    make_spectrum("s", -2, {5, -3, 0, 2147483647});
    set_title("s", "T \"q\"\\");
    calibrate("s", {"linear", "keV", "1", "0.5"});
    expect({"zelk", "export", "s"}, "-2 5\n-1 -3\n0 0\n1 2147483647\n", 0);
    expect({"zelk", "export", "s", "--format", "xy"}, "-2 5\n-1 -3\n0 0\n1 2147483647\n", 0);
    expect({"zelk", "export", "s", "--format", "csv"}, "channel,count\n-2,5\n-1,-3\n0,0\n1,2147483647\n", 0);
    expect({"zelk", "export", "s", "--format", "json"},
           "{\"name\": \"s\", \"first\": -2, \"count\": 4, \"title\": \"T \\\"q\\\"\\\\\", "
           "\"calibration\": \"linear keV 1 0.5\", \"counts\": [5, -3, 0, 2147483647]}\n",
           0);
    // Layout y has no first channel: it always starts at 0.
    expect_fail({"zelk", "export", "s", "--format", "y"}, 1);
    make_spectrum("z", 0, {7, 0, 9});
    expect({"zelk", "export", "z", "--format", "y"}, "7\n0\n9\n", 0);

    // Two dimensions: csv and json only.
    expect({"zelk", "create", "m", "10", "2", "0", "2"}, "", 0);
    // Channels run fastest: 1 and 2 fill index 0, 3 and 4 fill index 1. The csv rows follow that
    // order, and json has one inner list for each index.
    ASSERT_EQ(run({"zelk", "put", "m"}, "1\n2\n3\n4\n").status, 0);
    expect({"zelk", "export", "m", "--format", "csv"}, "channel,index,count\n10,0,1\n11,0,2\n10,1,3\n11,1,4\n", 0);
    expect({"zelk", "export", "m", "--format", "json"},
           "{\"name\": \"m\", \"first\": 10, \"count\": 2, \"first2\": 0, \"count2\": 2, \"title\": \"\", "
           "\"calibration\": \"\", \"counts\": [[1, 2], [3, 4]]}\n",
           0);
    expect_fail({"zelk", "export", "m", "--format", "y"}, 1);
    expect_fail({"zelk", "export", "m", "--format", "xy"}, 1);

    // JSON strings: control bytes escaped, UTF-8 kept, other bytes as the
    // character of their number.
    make_spectrum("t\tx\xc3\xa9\xe9", 0, {1});
    expect({"zelk", "export", "--format", "json", "--", "t\tx\xc3\xa9\xe9"},
           "{\"name\": \"t\\u0009x\xc3\xa9\\u00e9\", \"first\": 0, \"count\": 1, \"title\": \"\", "
           "\"calibration\": \"\", \"counts\": [1]}\n",
           0);

    // An unknown format is a usage error, status 2, while a known format that does not suit the
    // spectrum gave status 1 above.
    expect_fail({"zelk", "export", "s", "--format", "yx"}, 2);
    expect_fail({"zelk", "export", "s", "--format"}, 2);
    expect_fail({"zelk", "export", "nope"}, 1);
}

TEST_F(ToolOps, ExportedFilesReadBackByTextloadUnchanged) {
    // A real spectrum of the examples, and one with negative channels and
    // extreme counts.
    std::string counts = read_file(std::string(SUITE_SOURCE_DIR) + "/examples/hpge_mix_1k.txt");
    std::vector<std::int64_t> values;
    // The last line of the file needs its newline too, because the next start is nl + 1.
    for (std::size_t at = 0; at < counts.size();) {
        auto nl = counts.find('\n', at);
        values.push_back(std::stoll(counts.substr(at, nl - at)));
        at = nl + 1;
    }
    ASSERT_EQ(values.size(), 1024U);
    make_spectrum("mix", 0, values);
    make_spectrum("odd", -3, {-2147483648LL, 0, 2147483647, -1, 12});
    struct tc {
        const char* name;
        const char* format;
    };
    // "odd" is not tried with y, which has no place for its first channel, -3.
    for (const auto& c : std::vector<tc>{{"mix", "y"}, {"mix", "xy"}, {"odd", "xy"}}) {
        auto r = run({"zelk", "export", c.name, "--format", c.format});
        ASSERT_EQ(r.status, 0) << r.err;
        write_file("out.txt", r.out);
        // "back" is loaded again in each round, so the later rounds also cover replacing a
        // spectrum, the last one with another shape.
        expect({"textload", "-from", "out.txt", "-to", "back", "-format", c.format}, "", 0);
        EXPECT_EQ(counts_of("back"), counts_of(c.name)) << c.name << " " << c.format;
        EXPECT_EQ(run({"zelk", "export", "back", "--format", c.format}).out, r.out);
    }
}

// The store's own operations, in this process, for what the tool cannot set.
class InProcess {
public:
    explicit InProcess(const std::string& db) {
        // The store's connect call takes only a status, so the path travels in the environment,
        // replacing any value already there.
        setenv("ZELK_EXPERIMENT", db.c_str(), 1);
        sexpt(st_);
    }
    ~InProcess() {
        sdisconnect();
        unsetenv("ZELK_EXPERIMENT");
    }
    // A copy would disconnect and clear the variable a second time.
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;
    sid id(const std::string& name) {
        sid i = 0;
        sname(i, name.data(), static_cast<int>(name.size()), st_);
        return st_ == 0 ? i : 0;
    }
    std::string cal(sid i, int number) {
        char t[256];
        int len = 256;
        // len goes in as the size of the buffer and comes back as the length of the text.
        srcaln(i, number, t, len, st_);
        return st_ == 0 ? std::string(t, static_cast<std::size_t>(len)) : "(none)";
    }
    int st_ = 0;
};

std::string ident_of(const std::string& db, const std::string& name) {
    sqlite3* h = nullptr;
    std::string r = "(none)";
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, "SELECT ident FROM spectrum WHERE name = ?1", -1, &s, nullptr);
        // SQLite never treats a blob and a text value as equal, so the name is bound as a blob to
        // match the stored bytes.
        sqlite3_bind_blob(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) {
            // The bytes are copied here because the column pointer is no longer valid after
            // finalize.
            r.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        }
        sqlite3_finalize(s);
    }
    // A failed open can still leave a handle that has to be closed.
    sqlite3_close(h);
    return r;
}

TEST_F(ToolOps, CopyAndRenameKeepEverything) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    make_spectrum("src", -1, {4, 5, 6});
    set_title("src", "Cs-137, 300 s");
    calibrate("src", {"poly", "keV", "1", "0.5", "0.01", "--errors", "0.1", "0.01"});
    {
        // An identification, a second calibration and recorded extremes
        // that differ from the counts: copies must keep them as they are.
        InProcess s(db());
        ASSERT_EQ(s.st_, 0);
        sid i = s.id("src");
        // Starting at 1 makes the check fail if the call never sets the status.
        int st = 1;
        siden(i, "ident text", 10, st);
        ASSERT_EQ(st, 0);
        swcaln(i, 3, "linear keV 0 2", 14, st);
        ASSERT_EQ(st, 0);
        // The counts run from 4 to 6, so a copy that worked out its extremes afresh would not show
        // -7 and 99.
        swmax(i, -7, 99, st);
        ASSERT_EQ(st, 0);
        sname(i, "src", 0, st);
        ASSERT_EQ(st, 0);
    }
    const std::string shown_src = run({"zelk", "show", "src"}).out;
    const std::string counts_src = run({"zelk", "get", "src"}).out;
    // Builds the expected show text from that of src: only the name and label lines may differ.
    // The lengths 9 and 10 are those of "name: src" and "label: src".
    auto as = [&](const std::string& name) {
        std::string s = shown_src;
        s.replace(s.find("name: src"), 9, "name: " + name);
        s.replace(s.find("label: src"), 10, "label: " + name);
        return s;
    };
    expect({"zelk", "copy", "src", "dup"}, "", 0);
    expect({"zelk", "list"}, "dup\t-1 3\nsrc\t-1 3\n", 0);
    expect({"zelk", "show", "dup"}, as("dup"), 0);
    expect({"zelk", "get", "dup"}, counts_src, 0);
    EXPECT_EQ(ident_of(db(), "dup"), "ident text");
    {
        InProcess s(db());
        sid i = s.id("dup");
        EXPECT_EQ(s.cal(i, 3), "linear keV 0 2");
        // Calibrations keep their numbers: number 3 is not moved down into the free place 2.
        EXPECT_EQ(s.cal(i, 2), "(none)");
        std::int32_t lo = 0, hi = 0;
        int st = 1;
        srmax(i, lo, hi, st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(lo, -7);
        EXPECT_EQ(hi, 99);
    }
    // The copy is a spectrum of its own.
    ASSERT_EQ(run({"zelk", "put", "dup"}, "0\n0\n0\n").status, 0);
    expect({"zelk", "get", "src"}, counts_src, 0);

    expect({"zelk", "rename", "src", "dir/moved"}, "", 0);
    expect({"zelk", "list"}, "dir/moved\t-1 3\ndup\t-1 3\n", 0);
    expect({"zelk", "show", "dir/moved"}, as("dir/moved"), 0);
    expect({"zelk", "get", "dir/moved"}, counts_src, 0);
    EXPECT_EQ(ident_of(db(), "dir/moved"), "ident text");
    {
        InProcess s(db());
        EXPECT_EQ(s.cal(s.id("dir/moved"), 3), "linear keV 0 2");
    }

    // Refused: a name that is taken (also the spectrum's own), a missing
    // spectrum; nothing changes.
    const std::string before = everything({"dup", "dir/moved"});
    expect_fail({"zelk", "copy", "dup", "dir/moved"}, 1);
    expect_fail({"zelk", "rename", "dup", "dir/moved"}, 1);
    expect_fail({"zelk", "rename", "dup", "dup"}, 1);
    expect_fail({"zelk", "copy", "nope", "x"}, 1);
    expect_fail({"zelk", "rename", "nope", "x"}, 1);
    expect_fail({"zelk", "copy", "dup"}, 2);
    expect_fail({"zelk", "rename", "dup", std::string(256, 'n')}, 2);
    // The snapshot includes the list, so this also proves that no "x" was created.
    EXPECT_EQ(everything({"dup", "dir/moved"}), before);
}

TEST_F(ToolOps, CopyOfALargeSpectrumGoesInPieces) {
    const int n = 150000;
    expect({"zelk", "create", "big", "0", std::to_string(n)}, "", 0);
    std::string in;
    // The values repeat every 1000 channels, which does not divide 65536, so a piece of that size
    // put in the wrong place would show.
    for (int k = 0; k < n; ++k) in += std::to_string(k % 1000 - 500) + "\n";
    ASSERT_EQ(run({"zelk", "put", "big"}, in).status, 0);
    expect({"zelk", "copy", "big", "big2"}, "", 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(run({"zelk", "get", "big2"}).out == run({"zelk", "get", "big"}).out);
}

// put takes its values in pieces of 65536 and writes the counts once: on a
// server the counts table grows by the new spectrum's zeros and one
// replacement, where a replacement per piece grew it by 16 copies of the
// whole (4 MiB each here). On a file the test checks the counts alone (the
// store's own test counts the writes there).
TEST_F(ToolOps, APutOfALargeSpectrumWritesItsCountsOnce) {
    const int n = 1 << 20;
    const auto size = [&] {
        return std::stoll(server_sql(db(), "SELECT pg_total_relation_size('counts')"));
    };
    expect({"zelk", "create", "big", "0", std::to_string(n)}, "", 0);
    // Measured after create, so that the difference covers the put alone.
    const long long before = on_server() ? size() : 0;
    std::string in;
    for (int k = 0; k < n; ++k) in += std::to_string(k % 1000 - 500) + "\n";
    ASSERT_EQ(run({"zelk", "put", "big"}, in).status, 0);
    if (on_server()) {
        const long long grown = size() - before;
        // The limit is three times the 4 MiB of counts, 12582912 bytes, far below the 64 MiB of 16
        // full copies.
        EXPECT_LT(grown, 3LL * 4 * n) << grown << " bytes";
    }
    const std::string got = run({"zelk", "get", "big"}).out;
    std::string want;
    for (int k = 0; k < n; ++k) want += std::to_string(k) + " " + std::to_string(k % 1000 - 500) + "\n";
    EXPECT_TRUE(got == want);
}

TEST_F(ToolOps, InfoTellsFileVersionSpectraAndSize) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    make_spectrum("a", 0, {1, 2});
    make_spectrum("b", 0, std::vector<std::int64_t>(5000, 3));
    auto r = run({"zelk", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The size is what the database itself counts.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Pages times page size can differ from the length of the file while pages still wait in the
    // write-ahead log.
    sqlite3_prepare_v2(h, "SELECT (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size)",
                       -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const long long bytes = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(h);
    EXPECT_GT(bytes, 20000);  // 5000 counts of 4 bytes at least
    // The whole output is compared, so a new schema version must be entered here too.
    EXPECT_EQ(r.out, "file: " + db() + "\nschema version: 2\nspectra: 2\nsize: " + std::to_string(bytes) +
                         " bytes\n");
    expect_fail({"zelk", "info", "x"}, 2);
    write_file("text.db", "not an experiment at all, only a text file of some length\n");
    expect_fail({"zelk", "-e", "text.db", "info"}, 1);
}

}  // namespace
