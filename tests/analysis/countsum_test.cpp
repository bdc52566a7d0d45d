// countsum end to end: sums, ranges, titles and calibrations of the result,
// messages, and that a failed sum changes nothing in the experiment.
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "otherwriter.h"

namespace {

using counts = std::vector<std::pair<std::int64_t, std::int64_t>>;

const std::string U = "usage: countsum -result specname -spectra [factor] specname...\n";

// The store-error exit: the message in 128 columns, then the store's text.
std::string storeerror(const std::string& msg, const std::string& text) {
    std::string s = msg;
    s.resize(128, ' ');
    return s + text + "\n";
}

class Countsum : public E2E {
protected:
    // Channel `first` on, holding the values v.
    counts at(std::int64_t first, const std::vector<std::int64_t>& v) {
        counts c;
        for (auto x : v) c.emplace_back(first++, x);
        return c;
    }
    void sum(const std::string& result, const std::vector<std::string>& words) {
        std::vector<std::string> argv{"countsum", "-result", result, "-spectra"};
        argv.insert(argv.end(), words.begin(), words.end());
        expect(argv, "", 0);
    }
    // A line of "zelk show NAME" without its "key: " part.
    std::string shown(const std::string& name, const std::string& key) {
        auto r = run({"zelk", "show", "--", name});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + ":", 0) == 0) return line.size() > key.size() + 1 ? line.substr(key.size() + 2) : "";
        }
        ADD_FAILURE() << "no " << key << " line for " << name << ": " << r.out;
        return "";
    }
};

TEST_F(Countsum, WeightedSumTruncatedWithTitle) {
    make_spectrum("a", 0, {10, 20, 30});
    make_spectrum("b", 0, {1, 2, 3});
    make_spectrum("c", 0, {-3, 3});
    sum("r", {"a", "0.5", "b"});  // 10.5 and 31.5 truncate
    EXPECT_EQ(counts_of("r"), at(0, {10, 21, 31}));
    EXPECT_EQ(shown("r", "title"), "1.0*a+0.5*b");
    sum("r", {"2", "a"});  // the factor text as typed
    EXPECT_EQ(counts_of("r"), at(0, {20, 40, 60}));
    EXPECT_EQ(shown("r", "title"), "2*a");
    sum("r", {"a", "-1", "b"});  // no "+" before a factor beginning with "-"
    EXPECT_EQ(counts_of("r"), at(0, {9, 18, 27}));
    EXPECT_EQ(shown("r", "title"), "1.0*a-1*b");
    sum("r", {"0.5", "c"});  // -1.5 truncates toward zero
    EXPECT_EQ(counts_of("r"), at(0, {-1, 1}));
    // A factor text longer than 32 characters is taken whole.
    const std::string f = "0.50000000000000000000000000000000000001";
    sum("r", {f, "a"});
    EXPECT_EQ(counts_of("r"), at(0, {5, 10, 15}));
    EXPECT_EQ(shown("r", "title"), f + "*a");
}

TEST_F(Countsum, ResultMayBeAnOperand) {
    make_spectrum("a", 0, {10, 20, 30});
    make_spectrum("b", 0, {1, 2, 3});
    sum("a", {"a", "b"});
    EXPECT_EQ(counts_of("a"), at(0, {11, 22, 33}));
    EXPECT_EQ(shown("a", "title"), "1.0*a+1.0*b");
}

TEST_F(Countsum, ResultSpansAllOperands) {
    make_spectrum("a", 0, std::vector<std::int64_t>(100, 1));
    make_spectrum("b", 0, std::vector<std::int64_t>(200, 2));
    sum("r", {"a", "b"});
    counts want = at(0, std::vector<std::int64_t>(100, 3));
    for (auto c : at(100, std::vector<std::int64_t>(100, 2))) want.push_back(c);
    EXPECT_EQ(counts_of("r"), want);

    make_spectrum("hi", 100, std::vector<std::int64_t>(100, 1));
    make_spectrum("lo", 0, std::vector<std::int64_t>(50, 2));
    want = at(0, std::vector<std::int64_t>(50, 2));
    for (auto c : at(50, std::vector<std::int64_t>(50, 0))) want.push_back(c);
    for (auto c : at(100, std::vector<std::int64_t>(100, 1))) want.push_back(c);
    sum("r", {"hi", "lo"});
    EXPECT_EQ(counts_of("r"), want);
    sum("r", {"lo", "hi"});
    EXPECT_EQ(counts_of("r"), want);
}

TEST_F(Countsum, OnlyChannels0To16383Count) {
    make_spectrum("top", 16380, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    make_spectrum("neg", -3, {1, 2, 3, 4, 5});
    make_spectrum("above", 20000, {7, 7, 7});
    make_spectrum("below", -10, {7, 7, 7});
    make_spectrum("a", 5, {1, 2});
    sum("r", {"top"});
    EXPECT_EQ(counts_of("r"), at(16380, {1, 2, 3, 4}));
    sum("r", {"neg"});
    EXPECT_EQ(counts_of("r"), at(0, {4, 5}));
    // Operands with no channel in range add nothing, not even to the range,
    // but they are operands of the title.
    sum("r", {"above", "a", "below"});
    EXPECT_EQ(counts_of("r"), at(5, {1, 2}));
    EXPECT_EQ(shown("r", "title"), "1.0*above+1.0*a+1.0*below");
    // Nothing in range at all: an empty result.
    sum("r", {"above"});
    EXPECT_EQ(shown("r", "shape"), "0 0");
    EXPECT_EQ(counts_of("r"), counts{});
}

TEST_F(Countsum, SingleSumsAndClampedCounts) {
    make_spectrum("a", 0, {16777217, 2000000000, -2000000000, 3});
    // 2^24 + 1 is held as 2^24; 4e9 and -4e9 do not fit 32 bits.
    sum("r", {"a"});
    EXPECT_EQ(counts_of("r"), at(0, {16777216, 2000000000, -2000000000, 3}));
    sum("r", {"2", "a"});
    EXPECT_EQ(counts_of("r"), at(0, {33554432, 2147483647, -2147483648LL, 6}));
}

TEST_F(Countsum, TitleUsesLastNameComponentsAndStaysWithin253) {
    for (const char* n : {"run1/ge1", "x/y/", "/abs", "plain", "averyveryverylongname", "dir/s"})
        make_spectrum(n, 0, {1});
    sum("r", {"run1/ge1", "x/y/", "/abs", "plain", "averyveryverylongname", "dir/s"});
    EXPECT_EQ(shown("r", "title"), "1.0*ge1+1.0*y/+1.0*abs+1.0*plain+1.0*averyveryverylongname+1.0*s");

    const std::string a(120, 'a'), b(118, 'b'), c(10, 'c');
    for (const auto& n : {a, b, c, std::string("d"), std::string("dd")}) make_spectrum(n, 0, {1});
    // 124 + 123 = 247; "+1.0*" and c would make 262 and is left out; "+1.0*d" makes exactly 253.
    sum("r", {a, b, c, "d"});
    EXPECT_EQ(shown("r", "title"), "1.0*" + a + "+1.0*" + b + "+1.0*d");
    sum("r", {a, b, "dd"});  // 254
    EXPECT_EQ(shown("r", "title"), "1.0*" + a + "+1.0*" + b);
    EXPECT_EQ(counts_of("r"), at(0, {3}));
}

TEST_F(Countsum, FirstCalibrationTaken) {
    make_spectrum("a", 0, {1});
    make_spectrum("b", 0, {2});
    make_spectrum("c", 0, {3});
    calibrate("b", {"linear", "keV", "1", "0.5"});
    calibrate("c", {"linear", "keV", "5", "2"});
    sum("r", {"a", "b", "c"});
    const std::string bcal = shown("b", "calibration");
    EXPECT_FALSE(bcal.empty());
    EXPECT_NE(bcal, shown("c", "calibration"));
    EXPECT_EQ(shown("r", "calibration"), bcal);
    sum("r", {"a"});
    EXPECT_EQ(shown("r", "calibration"), "");
}

TEST_F(Countsum, Failures) {
    make_spectrum("a", 0, {1, 2, 3});
    ASSERT_EQ(run({"zelk", "create", "m", "0", "4", "0", "2"}).status, 0);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-spectra", "a"}, "missing or invalid RESULT argument\n" + U},
        {{"-result", "", "-spectra", "a"}, "missing or invalid RESULT argument\n" + U},
        {{"-result", "r", "-spectra"}, "missing or invalid SPECTRA argument\n"},
        {{"-result", "r"}, "missing or invalid SPECTRA argument\n"},
        {{"-result", "r", "-spectra", "a", "0.5"}, "missing or invalid SPECTRA argument\n" + U},
        // An empty name is no operand.
        {{"-result", "r", "-spectra", "a", ""}, "missing or invalid SPECTRA argument\n" + U},
        {{"-result", "r", "-spectra", "0.5", ""}, "missing or invalid SPECTRA argument\n" + U},
        {{"-result", "r", "-spectra", "m"}, "spectrum not 1d: m\n"},
        // Operand words are taken one at a time: the missing one stops the run
        // before the dangling factor is seen.
        {{"-result", "r", "-spectra", "a", "nope", "0.5"},
         storeerror("spectrum not found: nope: ", "no spectrum named nope")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"countsum"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        expect(argv, c.out, 8);
    }
    EXPECT_EQ(run({"zelk", "show", "r"}).status, 1);  // no result was made
}

TEST_F(Countsum, ConnectionRefusedAfterResultChecked) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    write_file("experiment.db", std::string(4096, 'x'));
    expect({"countsum", "-result", "r", "-spectra", "a"}, "can't connect to experiment\n", 8);
    expect({"countsum", "-spectra", "a"}, "missing or invalid RESULT argument\n" + U, 8);
}

// Store failures are injected by changing the experiment file behind the
// store's back: a trigger that aborts or damages the counts of a spectrum
// being created, or counts that no longer fit their spectrum's shape.
class CountsumStoreFailure : public Countsum {
protected:
    void inject(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    std::string damaged(const std::string& name) {
        return "experiment " + this->db() + ": counts of spectrum " + name + " are damaged";
    }
    void SetUp() override {
        Countsum::SetUp();
        make_spectrum("a", 0, {10, 20, 30});
        make_spectrum("b", 0, {1, 2, 3});
        set_title("a", "old a");
        calibrate("b", {"linear", "keV", "1", "0.5"});
    }
    // a and b exactly as made above.
    void intact() {
        EXPECT_EQ(counts_of("a"), at(0, {10, 20, 30}));
        EXPECT_EQ(shown("a", "title"), "old a");
        EXPECT_EQ(counts_of("b"), at(0, {1, 2, 3}));
        EXPECT_FALSE(shown("b", "calibration").empty());
    }
};

// A failure after the old spectrum of the result's name was deleted leaves
// it as it was, also when it is one of the operands.
TEST_F(CountsumStoreFailure, CreateFailsOldSpectrumIntact) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    inject("CREATE TRIGGER fail_counts BEFORE INSERT ON counts "
           "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    for (const std::string result : {"a", "b"}) {
        expect({"countsum", "-result", result, "-spectra", "a", "0.5", "b"},
               storeerror("unable to create spectrum: " + result + ": ",
                          "experiment " + this->db() + ": injected failure"),
               8);
        intact();
    }
}

TEST_F(CountsumStoreFailure, WriteFailsOldSpectrumIntact) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    inject("CREATE TRIGGER shrink_counts AFTER INSERT ON counts "
           "BEGIN UPDATE counts SET data = zeroblob(4) WHERE id = NEW.id; END;");
    expect({"countsum", "-result", "a", "-spectra", "a", "b"},
           storeerror("unable to write spectrum: a: ", damaged("a")), 8);
    intact();
}

TEST_F(CountsumStoreFailure, ReadFails) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    make_spectrum("bad", 0, {1, 2, 3});
    inject("UPDATE counts SET data = zeroblob(4) WHERE id = "
           "(SELECT id FROM spectrum WHERE name = CAST('bad' AS BLOB));");
    expect({"countsum", "-result", "a", "-spectra", "b", "bad"},
           storeerror("unable to read spectrum: bad: ", damaged("bad")), 8);
    intact();
}

// Every change succeeds but the closing call cannot commit them: that is no
// sum, and the old spectrum stays.
TEST_F(CountsumStoreFailure, CommitFailsOldSpectrumIntact) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    std::vector<std::int64_t> big(16384, 7);
    make_spectrum("c", 0, big);
    run_result r;
    {
        otherwriter keepopen(db(), false);  // keeps the log from being reset
        r = run_smallfiles({"countsum", "-result", "a", "-spectra", "a", "c"});
    }
    EXPECT_EQ(r.out, storeerror("unable to write spectrum: a: ",
                                "experiment " + this->db() + ": disk I/O error"));
    EXPECT_EQ(r.status, 8);
    intact();
}

}  // namespace
