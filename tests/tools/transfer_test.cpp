// End-to-end tests of zelk transfer: everything a spectrum holds arrives
// (file to file, and through a server when ZELK_TEST_PG names one), names
// the receiving experiment holds already are refused or replaced, and a
// transfer that fails partway leaves the receiving experiment as it was.
// The receiving experiment is db(), so the e2e run against a server takes
// these to a server as well.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "zelk.h"
#include "zelkfacts.h"
#include "zelktest.h"

namespace {

bool is_uri(const std::string& exp) { return exp.rfind("postgres", 0) == 0; }

std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The first value of `sql` on an experiment file; "(none)" without a row.
std::string file_sql(const std::string& path, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string r = "(none)";
    if (sqlite3_open(path.c_str(), &h) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 10000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) r = sqlite3_errmsg(h);
        else if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            r = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return r;
}

// The identification text, which no command shows, in hex.
std::string ident_of(const std::string& exp, const std::string& name) {
    if (is_uri(exp))
        return server_sql(exp, "SELECT encode(ident, 'hex') FROM spectrum WHERE name = decode('" + hex(name) + "', 'hex')");
    return file_sql(exp, "SELECT lower(hex(ident)) FROM spectrum WHERE hex(name) = upper('" + hex(name) + "')");
}

// "" when the texts are equal, else their first line that differs: the texts
// run to many thousand lines, too many for a diff of the whole.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    std::size_t at = 0, line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n') ++line;
        ++at;
    }
    const auto line_of = [&](const std::string& s) {
        const std::size_t b = s.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t from = b == std::string::npos || at == 0 ? 0 : b + 1;
        return s.substr(from, s.find('\n', from) - from);
    };
    return "line " + std::to_string(line) + ": \"" + line_of(got) + "\" where \"" + line_of(want) + "\" was expected";
}

// The store's own operations on `exp`, in this process.
class InProcess {
public:
    explicit InProcess(const std::string& exp) {
        sdisconnect();
        setenv("ZELK_EXPERIMENT", exp.c_str(), 1);
        sexpt(st);
    }
    ~InProcess() {
        sdisconnect();
        unsetenv("ZELK_EXPERIMENT");
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;
    sid define(const std::string& name, const sshape& shape, std::vector<std::int32_t> counts = {}) {
        sid id = 0;
        if (st == 0) sdef(id, shape, name.data(), static_cast<int>(name.size()), st);
        if (st == 0 && !counts.empty())
            swrite(id, shape.first1, shape.count1, shape.first2, shape.count2, counts.data(), 4, st);
        return id;
    }
    sid id(const std::string& name) {
        sid i = 0;
        int s = 0;
        sname(i, name.data(), static_cast<int>(name.size()), s);
        return i;
    }
    // What no command shows: calibrations 1 to 4 and the extremes.
    std::string hidden(const std::string& name) {
        const sid i = id(name);
        std::string r;
        for (int number = 1; number <= 4; ++number) {
            char t[256];
            int len = sizeof t, s = 0;
            srcaln(i, number, t, len, s);
            r += "cal " + std::to_string(number) + ": " + (s == 0 ? std::string(t, static_cast<std::size_t>(len)) : "-") + "\n";
        }
        std::int32_t lo = 0, hi = 0;
        int s = 0;
        srmax(i, lo, hi, s);
        return r + "max: " + std::to_string(lo) + " " + std::to_string(hi) + " (" + std::to_string(s) + ")\n";
    }
    void commit() {
        sid none = 0;
        if (st == 0) sname(none, "", 0, st);
    }
    int st = -1;
};

// Names of the fixture: with a control byte, in a folder, two dimensions,
// no channels, and more channels than one piece of a copy (65,536).
const std::string odd("odd\x01name", 8);
const std::vector<std::string> fixture_names = {"big", "empty", odd, "plain", "two/d"};

class Transfer : public E2E {
protected:
    std::string file(const std::string& name) const { return (dir() / name).string(); }

    // An experiment holding every kind of thing the store keeps.
    void fill(const std::string& exp) {
        InProcess s(exp);
        ASSERT_EQ(s.st, 0);
        swbegin(s.st);
        const sid plain = s.define("plain", {-3, 5, 0, 0, 4}, {7, -1, 0, 2147483647, 5});
        swtit(plain, "t\0x", 3, s.st);
        swcal(plain, "linear keV 1 2", 14, s.st);
        swcaln(plain, 3, "poly MeV 0 1 0.5", 16, s.st);
        siden(plain, "det 7", 5, s.st);
        swfactnum(plain, zfact::live_time, 12.25, s.st);
        swfacttext(plain, zfact::source, "run 4.spe", s.st);
        swfacttext(plain, "operator", "", s.st);
        swmax(plain, -70, 990, s.st);  // recorded as it is, not as the counts give
        s.define("two/d", {1, 3, 2, 2, 4}, {1, 2, 3, 4, 5, 6});
        s.define("empty", {0, 0, 0, 0, 4});
        swtit(s.define(odd, {0, 1, 0, 0, 4}, {42}), "odd", 3, s.st);
        std::vector<std::int32_t> big(70000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int32_t>(i * 3);
        s.define("big", {0, 70000, 0, 0, 4}, big);
        s.commit();
        ASSERT_EQ(s.st, 0);
    }

    // Everything the experiment holds of `names`, as the commands print it
    // and as only the store's operations read it.
    std::string everything(const std::string& exp, const std::vector<std::string>& names) {
        const std::vector<std::string> env{"ZELK_EXPERIMENT=" + exp};
        std::string s = run({"zelk", "list"}, {}, env).out;
        for (const auto& n : names) {
            s += run({"zelk", "show", n}, {}, env).out + run({"zelk", "show", n, "--format", "json"}, {}, env).out;
            s += run({"zelk", "get", n}, {}, env).out + "ident: " + ident_of(exp, n) + "\n";
        }
        InProcess p(exp);
        for (const auto& n : names) s += p.hidden(n);
        return s;
    }

    void expect_sound(const std::string& exp) {
        auto r = run({"zelk", "check"}, {}, {"ZELK_EXPERIMENT=" + exp});
        EXPECT_EQ(r.out, "ok\n") << exp << ": " << r.err;
        EXPECT_EQ(r.status, 0);
    }
};

TEST_F(Transfer, FileToFileKeepsEverything) {
    const std::string from = file("from.db"), to = file("to.db");
    ASSERT_NO_FATAL_FAILURE(fill(from));
    const std::string before = everything(from, fixture_names);
    ASSERT_NE(before.find("fact operator:"), std::string::npos);
    ASSERT_NE(before.find("cal 3: poly MeV 0 1 0.5"), std::string::npos);
    ASSERT_NE(before.find("max: -70 990 (0)"), std::string::npos);

    auto r = run({"zelk", "transfer", from, to});
    EXPECT_EQ(r.out, "5 spectra transferred\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(difference(everything(to, fixture_names), before), "");
    EXPECT_EQ(difference(everything(from, fixture_names), before), "");
    expect_sound(to);

    // A FROM that does not exist is refused, not made; an empty one gives
    // nothing, and TO stays.
    r = run({"zelk", "transfer", file("none.db"), to});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: cannot open experiment " + file("none.db") + ": no such file\n");
    EXPECT_FALSE(std::filesystem::exists(file("none.db")));
    ASSERT_EQ(run({"zelk", "-e", file("empty.db"), "list"}).status, 0);
    expect({"zelk", "transfer", file("empty.db"), to}, "0 spectra transferred\n", 0);
    EXPECT_EQ(difference(everything(to, fixture_names), before), "");
}

TEST_F(Transfer, FileToServerAndBack) {
    if (test_server().empty()) GTEST_SKIP() << "no server (ZELK_TEST_PG)";
    std::string database;
    const std::string server = make_database(database);
    const std::string from = file("from.db"), back = file("back.db");
    ASSERT_NO_FATAL_FAILURE(fill(from));
    const std::string before = everything(from, fixture_names);

    expect({"zelk", "transfer", from, server}, "5 spectra transferred\n", 0);
    EXPECT_EQ(difference(everything(server, fixture_names), before), "");
    expect_sound(server);
    expect({"zelk", "transfer", server, back}, "5 spectra transferred\n", 0);
    EXPECT_EQ(difference(everything(back, fixture_names), before), "");
    expect_sound(back);
    drop_database(database);
}

// TO holds "plain" (another spectrum) and "keep": refused without --replace,
// TO untouched; with it "plain" becomes FROM's and "keep" stays.
TEST_F(Transfer, ANameToHoldsIsRefusedOrReplaced) {
    const std::string from = file("from.db");
    ASSERT_NO_FATAL_FAILURE(fill(from));
    make_spectrum("plain", 0, {1, 2});
    set_title("plain", "TO's own");
    make_spectrum("keep", 5, {9});
    const std::vector<std::string> names = {"keep", "plain"};
    const std::string before = everything(db(), names);

    auto r = run({"zelk", "transfer", from, db()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: transfer: a spectrum named plain exists already in " + db() + " (--replace replaces it)\n");
    EXPECT_EQ(everything(db(), names), before);

    expect({"zelk", "transfer", from, db(), "--replace"}, "5 spectra transferred\n", 0);
    std::string want = everything(from, fixture_names);
    want.insert(want.find("odd"), "keep\t5 1\n");  // its place in the list, which comes first
    EXPECT_EQ(difference(everything(db(), fixture_names), want), "");
    expect({"zelk", "get", "keep"}, "5 9\n", 0);
    expect_sound(db());
}

// FROM's second spectrum (in name order) has damaged counts: the first is
// already copied when the transfer fails, and TO must not keep it.
TEST_F(Transfer, AFailurePartwayLeavesToAsItWas) {
    const std::string from = file("from.db");
    {
        InProcess s(from);
        swbegin(s.st);
        for (const char* n : {"a", "b", "c"}) s.define(n, {0, 3, 0, 0, 4}, {1, 2, 3});
        s.commit();
        ASSERT_EQ(s.st, 0);
    }
    ASSERT_EQ(file_sql(from, "UPDATE counts SET data = x'0102' WHERE id = (SELECT id FROM spectrum WHERE name = "
                             "CAST('b' AS BLOB)) RETURNING id"),
              "2");
    make_spectrum("keep", 0, {4});
    const std::string before = everything(db(), {"keep"});

    auto r = run({"zelk", "transfer", from, db()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: experiment " + from + ": counts of spectrum b are damaged\n");
    EXPECT_EQ(everything(db(), {"keep"}), before);
    expect({"zelk", "list"}, "keep\t0 1\n", 0);
    expect_sound(db());
}

// A calibration whose energies are not finite on the spectrum's channels
// (stored before zelk calibrate refused it) is not carried into TO.
TEST_F(Transfer, ACalibrationBeyondRangeIsRefused) {
    const std::string from = file("from.db");
    {
        InProcess s(from);
        swbegin(s.st);
        s.define("fine", {0, 3, 0, 0, 4}, {1, 2, 3});
        const sid hot = s.define("hot", {0, 3, 0, 0, 4}, {1, 2, 3});
        const std::string cal = "poly keV 1e38 1e38 1e38 1e38";
        swcal(hot, cal.data(), static_cast<int>(cal.size()), s.st);
        s.commit();
        ASSERT_EQ(s.st, 0);
    }
    make_spectrum("keep", 0, {4});
    const std::string before = everything(db(), {"keep"});
    auto r = run({"zelk", "transfer", from, db()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zelk: transfer: hot: the calibration is refused: the energy of channel 1, 4e+38, is beyond the "
              "single-precision range\n");
    EXPECT_EQ(everything(db(), {"keep"}), before);
    expect({"zelk", "list"}, "keep\t0 1\n", 0);
}

TEST_F(Transfer, BadCommandLines) {
    const std::string from = file("from.db");
    ASSERT_EQ(run({"zelk", "-e", from, "create", "s", "0", "1"}).status, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"zelk", "transfer"},
        {"zelk", "transfer", from},
        {"zelk", "transfer", from, db(), "third"},
        {"zelk", "transfer", from, db(), "--force"},
        {"zelk", "transfer", "", db()},
        {"zelk", "transfer", from, from},
        {"zelk", "transfer", from, (dir() / "." / "from.db").string()},
    };
    for (const auto& argv : cases) {
        auto r = run(argv);
        EXPECT_EQ(r.status, 2) << argv.size() << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zelk: ", 0), 0U) << r.err;
    }
    expect({"zelk", "list"}, "", 0);
    // The two refusals of this command's own, word for word.
    auto r = run({"zelk", "transfer", from, from});
    EXPECT_EQ(r.err, "zelk: transfer: FROM and TO are the same experiment\n");
    r = run({"zelk", "transfer", "", db()});
    EXPECT_EQ(r.err, "zelk: transfer: FROM and TO each name an experiment\n");
    // One spectrum is counted in the singular.
    expect({"zelk", "transfer", from, db()}, "1 spectrum transferred\n", 0);
    expect({"zelk", "list"}, "s\t0 1\n", 0);
}

}  // namespace
