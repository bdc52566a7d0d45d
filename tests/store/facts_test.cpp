// Measurement facts of the experiment: typed values per spectrum, carried by
// copy and rename, gone with the spectrum, and the upgrade of an experiment
// made before facts existed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rawfile.h"
#include "zelk.h"
#include "zelkadmin.h"
#include "zelkfacts.h"
#include "zelktest.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh experiment file in a temporary directory of its own. The store works on
// one current connection and reports through a status argument, so the helpers start st at -1: a
// call that left it unset would fail the check instead of passing as 0.
class Facts : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops a connection left by an earlier test, so that sexpt below opens the path set here.
        sdisconnect();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/factstestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "exp.db").string();
        setenv("ZELK_EXPERIMENT", path_.c_str(), 1);
        int st = -1;
        sexpt(st);
        ASSERT_EQ(st, 0) << last_error();
    }
    void TearDown() override {
        // Disconnect first, so that the store no longer has the file open when its directory goes.
        sdisconnect();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The new spectrum stays uncommitted until commit() is called. The helper returns a value, so
    // it can only use EXPECT: a failure is recorded and the test goes on.
    sid make(const std::string& name) {
        sid id = 0;
        int st = -1;
        sdef(id, sshape{0, 4, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
        EXPECT_EQ(st, 0) << last_error();
        return id;
    }
    // An sname call with an empty name ends the transaction. Until then raw_int, which looks at
    // the file from outside, does not see the changes.
    void commit() {
        sid none = 0;
        int st = -1;
        sname(none, "", 0, st);
        ASSERT_EQ(st, 0) << last_error();
    }
    sid lookup(const std::string& name) {
        sid id = 0;
        int st = -1;
        sname(id, name.data(), static_cast<int>(name.size()), st);
        EXPECT_EQ(st, 0) << last_error();
        return id;
    }
    std::vector<sfact> all(sid id) {
        std::vector<sfact> f;
        int st = -1;
        srfacts(id, f, st);
        EXPECT_EQ(st, 0) << last_error();
        return f;
    }
    // The facts as one comparable text.
    std::string text(sid id) {
        std::string s;
        // Numbers print with six decimals and texts stand in quotes, so 5 gives live_time=5.000000
        // and can't be mistaken for the text '5'. The order is the one srfacts returns.
        for (const auto& f : all(id)) s += f.key + "=" + (f.number ? std::to_string(f.x) : "'" + f.text + "'") + ";";
        return s;
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(Facts, AreTypedPerSpectrumAndListedByKey) {
    sid a = make("a"), b = make("b");
    int st = -1;
    swfactnum(a, zfact::real_time, 849.51, st);
    ASSERT_EQ(st, 0) << last_error();
    swfactnum(a, zfact::live_time, 841.42, st);
    swfacttext(a, zfact::source, "x.cnf", st);
    swfacttext(b, zfact::source, "y.spe", st);
    swfactnum(a, zfact::live_time, 841.5, st);  // replaces
    commit();

    double x = 0;
    bool present = false;
    srfactnum(a, zfact::live_time, x, present, st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(present);
    EXPECT_EQ(x, 841.5);
    std::string t;
    srfacttext(b, zfact::source, t, present, st);
    EXPECT_TRUE(present);
    EXPECT_EQ(t, "y.spe");
    // An absent fact is no error: status 0 with present false, unlike the wrong kind of fact
    // below.
    srfactnum(b, zfact::live_time, x, present, st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(present);
    // real_time was written first but is listed second, which shows the order by key; live_time
    // appears once, with its second value.
    EXPECT_EQ(text(a), "live_time=841.500000;real_time=849.510000;source='x.cnf';");

    // The wrong kind, a bad key, a value that is no number, no spectrum.
    srfactnum(a, zfact::source, x, present, st);
    EXPECT_EQ(st, zst::badarg);
    srfacttext(a, zfact::real_time, t, present, st);
    EXPECT_EQ(st, zst::badarg);
    swfactnum(a, "", 1, st);
    EXPECT_EQ(st, zst::badarg);
    swfactnum(a, std::string(65, 'k'), 1, st);
    EXPECT_EQ(st, zst::badarg);
    swfactnum(a, "k", std::nan(""), st);
    EXPECT_EQ(st, zst::badarg);
    swfactnum(9999, "k", 1, st);
    EXPECT_EQ(st, zst::notfound);
    srfactnum(9999, "k", x, present, st);
    EXPECT_EQ(st, zst::notfound);

    sdelfact(a, zfact::source, st);
    EXPECT_EQ(st, 0);
    sdelfact(a, zfact::source, st);  // absent already: no failure
    EXPECT_EQ(st, 0);
    commit();
    EXPECT_EQ(text(a), "live_time=841.500000;real_time=849.510000;");
}

TEST_F(Facts, GoWithCopyRenameAndDelete) {
    sid a = make("a");
    int st = -1;
    swfactnum(a, zfact::real_time, 10, st);
    swfacttext(a, zfact::detector, "HPGe", st);
    commit();
    const std::string want = text(a);
    sid c = 0;
    scopy(a, "c", 1, c, st);
    ASSERT_EQ(st, 0) << last_error();
    commit();
    EXPECT_EQ(text(lookup("c")), want);
    sid r = lookup("c");
    srename(r, "r", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    commit();
    EXPECT_EQ(text(lookup("r")), want);
    sdel(lookup("r"), st);
    ASSERT_EQ(st, 0);
    sdel(lookup("a"), st);
    commit();
    // Counts the rows of all spectra, so facts left behind by the copy or the rename would show
    // here too.
    EXPECT_EQ(raw_int(path_, "SELECT count(*) FROM fact"), 0);
    // A new spectrum that gets an old identifier starts without facts.
    EXPECT_EQ(all(make("n")).size(), 0U);
}

TEST_F(Facts, AnOlderExperimentIsReadAsItIsAndUpgradedByItsFirstChange) {
    make("old");
    commit();
    // The table is dropped behind the store's back, so the store must be disconnected and find the
    // old layout when it opens the file again.
    sdisconnect();
    // What an experiment of the first version looks like.
    raw_sql(path_, "DROP TABLE fact; PRAGMA user_version=1;");

    int st = -1;
    sexpt(st);
    ASSERT_EQ(st, 0) << last_error();
    sid id = lookup("old");
    EXPECT_EQ(all(id).size(), 0U);
    double x = 0;
    // Starts as true, so the check below proves that the call itself cleared it.
    bool present = true;
    srfactnum(id, zfact::live_time, x, present, st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(present);
    commit();
    EXPECT_EQ(raw_int(path_, "PRAGMA user_version"), 1) << "reading must not upgrade";

    // A change that is never committed leaves the old version too.
    swtit(id, "t", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    // Disconnecting without commit() discards the title together with the upgrade it set off.
    sdisconnect();
    EXPECT_EQ(raw_int(path_, "PRAGMA user_version"), 1);
    // The version number alone would not reveal a fact table left by a half-undone upgrade.
    EXPECT_EQ(raw_int(path_, "SELECT count(*) FROM sqlite_schema WHERE name = 'fact'"), 0);

    sexpt(st);
    id = lookup("old");
    swfactnum(id, zfact::live_time, 5, st);
    ASSERT_EQ(st, 0) << last_error();
    commit();
    // The upgrade and the fact that caused it reach the file in the same commit.
    EXPECT_EQ(raw_int(path_, "PRAGMA user_version"), 2);
    EXPECT_EQ(text(id), "live_time=5.000000;");
}

}  // namespace
