// The experiment on a server (ZELK_TEST_PG names it; skipped otherwise):
// what a server adds to the store's promises — a database of something else
// refused, passwords kept out of messages, a lost connection or a refused
// write leaving the old spectrum, writers that wait, one snapshot per run,
// many writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "experiment.h"
#include "rawfile.h"
#include "zelk.h"
#include "zelkadmin.h"
#include "zelkfacts.h"
#include "zelktest.h"
#include "piecewise.h"

namespace {

TEST_F(Server, MakesAnExperimentAndKeepsItAcrossConnections) {
    connect();
    put("a/b", 5, 7);
    int st = -1;
    swtit(lookup("a/b"), "t\0x", 3, st);
    ASSERT_EQ(st, 0);
    swcaln(lookup("a/b"), 2, "linear keV 1 2", 14, st);
    ASSERT_EQ(st, 0);
    close_changes();
    sdisconnect();
    connect();
    EXPECT_EQ(get("a/b", 5), (std::vector<std::int32_t>{7, 8, 9, 10, 11}));
    char t[16];
    int n = sizeof t;
    srtit(lookup("a/b"), t, n, st);
    EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), std::string("t\0x", 3));
    n = sizeof t;
    srcaln(lookup("a/b"), 2, t, n, st);
    EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), "linear keV 1 2");
}

TEST_F(Server, RefusesADatabaseOfSomethingElse) {
    struct Case {
        const char* sql;
        std::string reason;
        bool made = false;  // an experiment first, then the SQL
    };
    const Case cases[] = {
        {"CREATE TABLE t(x int)", "not an experiment"},
        {"CREATE TABLE experiment(application_id int8, version int8); INSERT INTO experiment VALUES(1514490955, 3)",
         "made by a newer version (format 3)"},
        {"CREATE TABLE experiment(application_id int8, version int8); INSERT INTO experiment VALUES(1514490955, 2)",
         "not an experiment (no table spectrum)"},
        {"ALTER TABLE fact DROP COLUMN txt", "not an experiment (table fact has no column txt)", true},
    };
    for (const Case& c : cases) {
        const std::string u = other();
        setenv("ZELK_EXPERIMENT", u.c_str(), 1);
        int st = -1;
        if (c.made) {
            sexpt(st);
            ASSERT_EQ(st, 0) << last_error();
            sdisconnect();
        }
        const std::string tables =
            server_sql(u, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
        server_sql(u, c.sql);
        sexpt(st);
        EXPECT_EQ(st, zst::noconnect) << c.sql;
        EXPECT_EQ(last_error(), "cannot open experiment " + u + ": " + c.reason);
        // Left as it was: nothing created beside its tables.
        EXPECT_EQ(server_sql(u, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
                  c.made ? tables : "1");
    }
}

// Every form in which libpq takes a password, as libpq parses it: in messages
// the URI is rebuilt without it; a URI with no password is shown as given; a
// stray "@" (an unencoded "/" in a password) is refused before libpq reads the
// rest of the password as host, port and database.
TEST_F(Server, NoPasswordInAnyMessage) {
    const std::string host = uri_.substr(uri_.find("?host=") + 6);
    const bool plain = host.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") == std::string::npos;
    struct form {
        std::string uri;    // DB stands for the database
        std::string shown;  // "" when shown as given
        bool refused;       // refused before connecting
    };
    const std::string rebuilt = "postgresql://zelk@/DB?host=" + host;
    const std::vector<form> forms = {
        {"postgresql://zelk:s3cret@/DB?host=" + host, rebuilt, false},
        {"postgres://zelk@/DB?host=" + host + "&password=s3cret", "postgres://zelk@/DB?host=" + host, false},
        {"postgresql://zelk@/DB?host=" + host + "&pass%77ord=s3cret", rebuilt, false},
        {"postgresql://zelk@/DB?%70assword=s3cret&host=" + host, rebuilt, false},
        {"postgresql://zelk:s3%63ret@/DB?host=" + host, rebuilt, false},
        {"postgresql://zelk:s3?cret@/DB?host=" + host, rebuilt, false},
        {"postgresql://zelk:s3?cr/et@/DB?host=" + host, "postgresql://(a URI that does not parse)", true},
        {"postgresql://zelk@/DB?host=" + host + "&application_name=a%20b&password=s3cret",
         rebuilt + "&application_name=a%20b", false},
        {"postgresql://zelk@/DB?host=" + host, "", false},
        {"postgresql://zelk:s3/cret@/DB?host=" + host, "postgresql://(a URI with an unencoded \"@\")", true},
        {"postgresql://zelk:12/34@/DB?host=" + host, "postgresql://(a URI with an unencoded \"@\")", true},
        {"postgresql://zelk:s3cret@/DB?host=" + host + "&bad", "postgresql://(a URI that does not parse)", true},
    };
    const auto with = [](std::string u, const std::string& db) {
        for (std::size_t at = u.find("DB"); at != std::string::npos; at = u.find("DB", at + db.size()))
            u.replace(at, 2, db);
        return u;
    };
    for (const form& f : forms) {
        // A database that does not exist: the connection fails.
        const std::string u = with(f.uri, "nosuch");
        setenv("ZELK_EXPERIMENT", u.c_str(), 1);
        int st = -1;
        sexpt(st);
        EXPECT_EQ(st, zst::noconnect) << u;
        std::string e = last_error();
        EXPECT_EQ(e.find("cret"), std::string::npos) << e;
        EXPECT_EQ(e.find("34"), std::string::npos) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos);
        const std::string shown = f.shown.empty() ? u : with(f.shown, "nosuch");
        if (plain || f.refused) {
            EXPECT_EQ(e.rfind("cannot connect to experiment " + shown + ": ", 0), 0u) << e;
        }
        if (f.refused) continue;
        // The test's own database: the connection succeeds (the server
        // trusts the socket), and the experiment is shown without it.
        st = -1;
        sother o(with(f.uri, name_), false, st);
        ASSERT_EQ(st, 0) << last_error();
        EXPECT_EQ(o.shown().find("cret"), std::string::npos) << o.shown();
        if (plain) {
            EXPECT_EQ(o.shown(), f.shown.empty() ? with(f.uri, name_) : with(f.shown, name_));
        }
    }
    sdisconnect();
}

// The writer's server session ends in the middle of a replacement: the
// spectrum stays wholly old, and the run hears it and fails (the write may
// have gone out without waiting, and then the commit hears it).
TEST_F(Server, ALostConnectionLeavesTheOldSpectrum) {
    connect();
    put("s", 4, 100);
    sid id = 0;
    ASSERT_EQ(begin_replacing("s", 6, id), 0);
    int st = -1;
    server_sql(uri_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                     " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    const std::int32_t c[6] = {1, 2, 3, 4, 5, 6};
    swrite(id, 0, 6, 0, 0, c, 4, st);
    const int written = st;
    sid none = 0;
    sname(none, "", 0, st);
    EXPECT_NE(st, 0);
    EXPECT_EQ(written != 0 ? written : st, zst::io) << last_error();
    sdisconnect();
    connect();
    EXPECT_EQ(get("s", 4), (std::vector<std::int32_t>{100, 101, 102, 103}));
    sshape sh;
    sinq(lookup("s"), sh, st);
    EXPECT_EQ(sh.count1, 4);
}

// A statement sent without waiting fails on the server (a constraint the
// test adds refuses it): the first call that waits for it reports the
// server's reason (at the latest the commit, which then fails), the spectrum
// stays wholly old, nothing is left of the new one, and the next spectrum of
// the run is stored as usual on the same connection. Refused are the new
// spectrum's row, its counts as written (two constraints), and the empty
// counts row of a spectrum never written, which goes with the commit.
TEST_F(Server, ARefusedDeferredStatementFailsTheChange) {
    struct Case {
        const char* table;
        const char* constraint;
        bool written;  // the replacement writes counts
    };
    const Case cases[] = {
        {"spectrum", "count1 <= 4", true},
        {"counts", "length(data) <= 16", true},
        {"counts", "position('\\x07000000'::bytea IN data) = 0", true},
        {"counts", "length(data) <= 16", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.constraint) + (c.written ? ", written" : ", not written"));
        const std::string u = other();
        setenv("ZELK_EXPERIMENT", u.c_str(), 1);
        connect();
        put("s", 4, 100);
        server_sql(u, std::string("ALTER TABLE ") + c.table + " ADD CONSTRAINT small CHECK (" + c.constraint + ")");
        const std::string refused = "experiment " + u + ": new row for relation \"" + c.table +
                                    "\" violates check constraint \"small\"";
        sid id = 0;
        int st = begin_replacing("s", 6, id);
        std::string first = st != 0 ? last_error() : "";
        if (c.written && st == 0) {
            const std::int32_t v[6] = {2, 3, 5, 7, 11, 13};
            swrite(id, 0, 6, 0, 0, v, 4, st);
            if (st != 0) first = last_error();
        }
        sid none = 0;
        sname(none, "", 0, st);
        EXPECT_NE(st, 0);
        if (first.empty()) first = last_error();
        EXPECT_EQ(first, refused);
        put("t", 3, 1);  // every statement of a replacement used again, on the same connection
        sdisconnect();
        connect();
        EXPECT_EQ(get("s", 4), (std::vector<std::int32_t>{100, 101, 102, 103}));
        EXPECT_EQ(get("t", 3), (std::vector<std::int32_t>{1, 2, 3}));
        std::string report;
        scheck(report, st);
        EXPECT_EQ(report, "ok");
        sdisconnect();
    }
}

// A lookup brings the spectrum's shape, recorded extremes, title and first
// calibration along; a change in the same transaction must not leave them as
// they were brought.
TEST_F(Server, WhatALookupBringsGivesWayToAChange) {
    connect();
    put("s", 4, 100);  // a whole write: 100..103 recorded
    int st = -1;
    // A stored title and two calibrations: the lookup brings the first.
    swbegin(st);
    swtit(lookup("s"), "old", 3, st);
    swcaln(lookup("s"), 2, "linear keV 5 6", 14, st);
    swcal(lookup("s"), "linear keV 3 4", 14, st);
    ASSERT_EQ(st, 0) << last_error();
    close_changes();
    swbegin(st);
    const sid id = lookup("s");
    const auto extremes = [&] {
        std::int32_t lo = 0, hi = 0;
        srmax(id, lo, hi, st);
        EXPECT_EQ(st, 0) << last_error();
        return std::pair{lo, hi};
    };
    const auto text = [&](void (*reader)(sid, char*, int&, int&)) {
        char t[32];
        int n = sizeof t;
        reader(id, t, n, st);
        EXPECT_EQ(st, 0) << last_error();
        return std::string(t, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(extremes(), std::pair(100, 103));
    EXPECT_EQ(text(srtit), "old");
    EXPECT_EQ(text(srcal), "linear keV 3 4");
    const std::int32_t whole[4] = {7, 1, 9, 3};
    swrite(id, 0, 4, 0, 0, whole, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(extremes(), std::pair(1, 9));
    const std::int32_t part[1] = {50};
    swrite(id, 2, 1, 0, 0, part, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(extremes(), std::pair(1, 50));
    swtit(id, "new", 3, st);
    swcal(id, "linear keV 1 2", 14, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(text(srtit), "new");
    EXPECT_EQ(text(srcal), "linear keV 1 2");
    close_changes();
}

// Counts larger than a lookup or an open brings whole (1 MiB) are read and
// written a range at a time.
TEST_F(Server, ALargeSpectrumGoesARangeAtATime) {
    connect();
    constexpr int n = 300000;
    put("big", n, 1);
    const auto range = [&](int first, int count) {
        std::vector<std::int32_t> c(static_cast<std::size_t>(count));
        int st = -1;
        sread(lookup("big"), first, count, 0, 0, c.data(), 4, st);
        EXPECT_EQ(st, 0) << last_error();
        close_changes();
        return c;
    };
    EXPECT_EQ(range(n - 3, 3), (std::vector<std::int32_t>{n - 2, n - 1, n}));
    int st = -1;
    swbegin(st);
    const std::int32_t v[1] = {-7};
    swrite(lookup("big"), 5, 1, 0, 0, v, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    close_changes();
    EXPECT_EQ(range(4, 3), (std::vector<std::int32_t>{5, -7, 7}));
    EXPECT_EQ(range(n - 1, 1), (std::vector<std::int32_t>{n}));
}

// A new spectrum's counts before its first write read as zeros, a write of
// part of them keeps the rest zero, a spectrum never written is stored with
// zero counts, extremes set before a write are forgotten by it, and one made
// and deleted in the same change leaves nothing.
TEST_F(Server, ANewSpectrumsCountsBeforeAndBetweenWrites) {
    connect();
    int st = -1;
    swbegin(st);
    ASSERT_EQ(st, 0);
    sid a = 0, b = 0, gone = 0;
    sdef(a, sshape{0, 3, 0, 2, 4}, "a", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    std::int32_t c[6] = {9, 9, 9, 9, 9, 9};
    sread(a, 0, 3, 0, 2, c, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(std::vector<std::int32_t>(c, c + 6), std::vector<std::int32_t>(6, 0));
    const std::int32_t row[3] = {4, 5, 6};
    swrite(a, 0, 3, 1, 1, row, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    const std::int32_t one = 7;
    swrite(a, 1, 1, 0, 1, &one, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    sdef(b, sshape{0, 2, 0, 0, 4}, "b", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    // Extremes recorded before a write no longer hold after it.
    swmax(b, -5, 50, st);
    ASSERT_EQ(st, 0) << last_error();
    const std::int32_t two[2] = {3, 8};
    swrite(b, 0, 2, 0, 0, two, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    std::int32_t lo = 0, hi = 0;
    srmax(b, lo, hi, st);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 8);
    sid never = 0;
    sdef(never, sshape{0, 2, 0, 0, 4}, "never", 5, st);
    ASSERT_EQ(st, 0) << last_error();
    sdef(gone, sshape{0, 2, 0, 0, 4}, "gone", 4, st);
    ASSERT_EQ(st, 0) << last_error();
    sdel(gone, st);
    ASSERT_EQ(st, 0) << last_error();
    sid none = 0;
    sname(none, "", 0, st);
    ASSERT_EQ(st, 0) << last_error();
    sdisconnect();
    connect();
    sread(lookup("a"), 0, 3, 0, 2, c, 4, st);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_EQ(std::vector<std::int32_t>(c, c + 6), (std::vector<std::int32_t>{0, 7, 0, 4, 5, 6}));
    EXPECT_EQ(get("b", 2), (std::vector<std::int32_t>{3, 8}));
    EXPECT_EQ(get("never", 2), (std::vector<std::int32_t>{0, 0}));
    std::string report;
    scheck(report, st);
    EXPECT_EQ(report, "ok");
    EXPECT_EQ(server_sql(uri_, "SELECT count(*) FROM counts"), "3");
    sdisconnect();
}

// Inside one change, what the run looks up follows what it has done: a name
// made, deleted and made again.
TEST_F(Server, AChangeSeesItsOwnSteps) {
    connect();
    put("old", 2, 0);
    int st = -1;
    swbegin(st);
    ASSERT_EQ(st, 0);
    sid id = -1;
    sname(id, "n", 1, st);
    EXPECT_EQ(st, zst::notfound);
    sdef(id, sshape{5, 3, 0, 0, 4}, "n", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(lookup("n"), id);
    sshape sh;
    sinq(id, sh, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sh.first1, 5);
    EXPECT_EQ(sh.count1, 3);
    sdel(id, st);
    ASSERT_EQ(st, 0);
    sid gone = -1;
    sname(gone, "n", 1, st);
    EXPECT_EQ(st, zst::notfound);
    sinq(id, sh, st);
    EXPECT_EQ(st, zst::notfound);
    // Made again; a second definition of it is refused.
    sdef(id, sshape{0, 4, 0, 0, 4}, "n", 1, st);
    ASSERT_EQ(st, 0);
    sid again = 0;
    sdef(again, sshape{0, 4, 0, 0, 4}, "n", 1, st);
    EXPECT_EQ(st, zst::exists);
    const std::int32_t v[4] = {9, 8, 7, 6};
    swrite(id, 0, 4, 0, 0, v, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    close_changes();
    sdisconnect();
    connect();
    EXPECT_EQ(get("n", 4), (std::vector<std::int32_t>{9, 8, 7, 6}));
    EXPECT_EQ(get("old", 2), (std::vector<std::int32_t>{0, 1}));
}

// A second writer waits for the first; with a short busy timeout it fails
// with the file store's text. The lock goes out with the call after swbegin,
// which reports a refusal.
TEST_F(Server, WritersWaitForEachOther) {
    connect();
    put("w", 2, 0);
    sdisconnect();
    for (int timeout_ms : {60000, 200}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int st = 0;
            sexpt(st);
            swbegin(st);
            lookup("w");  // the lock is held from here
            char b = 'x';
            if (::write(ready[1], &b, 1) != 1) _exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            put("w", 2, 50);
            _exit(st == 0 ? 0 : 1);
        }
        close(ready[1]);
        char b = 0;
        ASSERT_EQ(::read(ready[0], &b, 1), 1);
        close(ready[0]);
        setenv("ZELK_BUSY_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
        connect();
        int st = -1;
        swbegin(st);
        ASSERT_EQ(st, 0);
        sid id = 0;
        sname(id, "w", 1, st);
        if (timeout_ms == 200) {
            EXPECT_EQ(st, zst::locked);
            EXPECT_EQ(last_error(), "experiment " + uri_ + " is locked");
        } else {
            EXPECT_EQ(st, 0) << last_error();
            EXPECT_EQ(get("w", 2), (std::vector<std::int32_t>{50, 51}));  // after the other's commit
        }
        EXPECT_EQ(reap(pid), 0);
        sdisconnect();
        unsetenv("ZELK_BUSY_TIMEOUT_MS");
    }
}

// Reads of one run see one snapshot; a change after them, without swbegin,
// once another writer has committed, is refused.
TEST_F(Server, ReadsSeeOneSnapshot) {
    connect();
    put("r", 3, 1);
    EXPECT_EQ(get("r", 3), (std::vector<std::int32_t>{1, 2, 3}));
    // Another writer, taking the write lock as the store does.
    server_sql(uri_, "BEGIN; UPDATE counter SET next_id = next_id;"
                     " UPDATE counts SET data = '\\x141500001600000017000000'::bytea; COMMIT");
    EXPECT_EQ(get("r", 3), (std::vector<std::int32_t>{1, 2, 3}));
    int st = -1;
    swtit(lookup("r"), "x", 1, st);
    EXPECT_EQ(st, zst::locked);
    EXPECT_EQ(last_error(), "experiment " + uri_ + " changed while this process read it");
    close_changes();
    EXPECT_EQ(get("r", 3), (std::vector<std::int32_t>{0x1514, 22, 23}));
}

// Rows changed behind the store's back: the check holds shapes against the
// counts as it does in a file.
TEST_F(Server, CheckFindsShapesThatDoNotFitTheCounts) {
    struct Case {
        const char* sql;
        const char* report;
    };
    const Case cases[] = {
        {"UPDATE counts SET data = '\\x0102'::bytea",
         "spectrum k (identifier 1): counts of 2 bytes where the shape holds 4 counts (16 bytes)"},
        {"UPDATE spectrum SET count1 = 5", "spectrum k (identifier 1): counts of 16 bytes where the shape holds 5 counts (20 bytes)"},
        {"UPDATE spectrum SET count2 = 2, first2 = 1",
         "spectrum k (identifier 1): counts of 16 bytes where the shape holds 8 counts (32 bytes)"},
        {"UPDATE spectrum SET dtype = 3", "spectrum k (identifier 1): invalid shape: data type 3"},
        {"DELETE FROM counts", "spectrum k (identifier 1): no counts"},
    };
    for (const Case& c : cases) {
        connect();
        put("k", 4, 0);
        std::string report;
        int st = -1;
        scheck(report, st);
        EXPECT_EQ(report, "ok");
        sdisconnect();
        server_sql(uri_, c.sql);
        connect();
        scheck(report, st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(report, c.report) << c.sql;
        sdisconnect();
        server_sql(uri_, "DELETE FROM spectrum; DELETE FROM counts; UPDATE counter SET next_id = 1");
    }
}

// Copy, rename and a copy from another experiment write a large spectrum's
// counts once (piecewise.h).
TEST_F(Server, ALargeSpectrumsCountsAreWrittenOnce) {
    connect();
    expect_counts_written_once();
}

}  // namespace

// A deletion takes the spectrum's counts, calibrations and facts along (in
// one statement on a server); within the transaction its name is then free
// and names nothing, another spectrum's name is still found, and the new
// spectrum under the old name starts empty.
TEST_F(Server, ADeletionTakesItsRowsAlong) {
    connect();
    put("d", 3, 5);
    put("e", 2, 1);
    int st = -1;
    swcaln(lookup("d"), 2, "linear keV 1 2", 14, st);
    ASSERT_EQ(st, 0) << last_error();
    swfactnum(lookup("d"), zfact::live_time, 2.5, st);
    ASSERT_EQ(st, 0) << last_error();
    close_changes();
    swbegin(st);
    ASSERT_EQ(st, 0);
    const sid d = lookup("d");
    sdel(d, st);
    ASSERT_EQ(st, 0) << last_error();
    sdel(d, st);
    EXPECT_EQ(st, zst::notfound);
    lookup("d", st);
    EXPECT_EQ(st, zst::notfound);
    EXPECT_EQ(get("e", 2), (std::vector<std::int32_t>{1, 2}));
    sid n = 0;
    sdef(n, sshape{0, 3, 0, 0, 4}, "d", 1, st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_NE(n, d);
    std::vector<sfact> facts;
    srfacts(n, facts, st);
    EXPECT_TRUE(facts.empty());
    char text[32];
    int len = sizeof text;
    srcaln(n, 2, text, len, st);
    EXPECT_EQ(st, zst::nocal);
    close_changes();
    EXPECT_EQ(get("d", 3), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(server_sql(uri_, "SELECT (SELECT count(*) FROM counts) || ' ' || (SELECT count(*) FROM calibration)"
                               " || ' ' || (SELECT count(*) FROM fact)"),
              "2 0 0");
    std::string report;
    scheck(report, st);
    EXPECT_EQ(report, "ok");
}

namespace {

// A version of a spectrum: every count and the title hold its tag.
constexpr int conc_channels = 64;
std::int32_t tag_of(int process, int round, int name) { return process * 100000 + round * 10 + name + 1; }

// In a child: replaces each of `names` (in that order, in one transaction)
// by a spectrum holding `tag`; "" or what failed. Every identifier sdef
// hands out goes to `ids`.
std::string replace_all(const std::vector<std::string>& names, std::int32_t tag, std::vector<sid>& ids) {
    int st = 0;
    swbegin(st);
    if (st != 0) return "swbegin: " + last_error();
    const std::vector<std::int32_t> c(conc_channels, tag);
    const std::string t = std::to_string(tag);
    for (const std::string& n : names) {
        const int len = static_cast<int>(n.size());
        sid id = 0;
        sname(id, n.data(), len, st);
        if (st == 0) sdel(id, st);
        if (st != 0 && st != zst::notfound) return "replacing " + n + ": " + last_error();
        id = 0;
        sdef(id, sshape{0, conc_channels, 0, 0, 4}, n.data(), len, st);
        if (st == 0) swtit(id, t.data(), static_cast<int>(t.size()), st);
        if (st == 0) swrite(id, 0, conc_channels, 0, 0, c.data(), 4, st);
        if (st != 0) return "writing " + n + ": " + last_error();
        ids.push_back(id);
    }
    sid none = 0;
    sname(none, nullptr, 0, st);
    return st == 0 ? "" : "committing: " + last_error();
}

// In a child: reads `name` in a snapshot of its own; "" when it is whole
// (every count the tag its title names).
std::string read_whole(const std::string& name) {
    int st = 0;
    sid id = 0;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    std::string problem;
    char t[32];
    int n = sizeof t;
    std::vector<std::int32_t> c(conc_channels, -1);
    if (st == 0) srtit(id, t, n, st);
    if (st == 0) sread(id, 0, conc_channels, 0, 0, c.data(), 4, st);
    if (st != 0) {
        problem = "reading " + name + ": " + last_error();
    } else {
        const std::int32_t tag = std::atoi(std::string(t, static_cast<std::size_t>(n)).c_str());
        for (std::int32_t v : c)
            if (v != tag) problem = name + " is not whole: title " + std::to_string(tag) + ", a count " + std::to_string(v);
    }
    sid none = 0;
    sname(none, nullptr, 0, st);
    return problem;
}

}  // namespace

// Writer processes at once, each replacing a name of its own and names they
// share, one name or two in one transaction (in orders that differ between
// processes), while a reader reads the shared ones: no change fails (none
// as busy), every read sees a spectrum wholly of one version, no identifier
// is handed out twice, and what is left is the last version each name got.
TEST_F(Server, ConcurrentWritersOfDistinctAndSharedNames) {
    constexpr int writers = 6, rounds = 30;
    const std::vector<std::string> shared = {"sh/a", "sh/b", "sh/c"};
    connect();
    std::vector<sid> all;  // every identifier sdef handed out
    ASSERT_EQ(replace_all(shared, 0, all), "");
    sdisconnect();
    // Round r of process p: its own name, then (r odd) two shared names in
    // one transaction, the pair and its order turning with p and r, or
    // (r even) one shared name.
    const auto plan = [&](int p, int r) {
        std::vector<std::vector<std::string>> txs{{"own/" + std::to_string(p)}};
        const std::string& a = shared[static_cast<std::size_t>((p + r) % 3)];
        const std::string& b = shared[static_cast<std::size_t>((p + r + 1) % 3)];
        if (r % 2 == 1) txs.push_back(p % 2 ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a});
        else txs.push_back({a});
        return txs;
    };
    struct child {
        pid_t pid;
        int out;  // its pipe: the identifiers it got (as text), then its failure
    };
    std::vector<child> kids;
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    for (int p = 0; p <= writers; ++p) {  // process `writers` reads
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            close(stop[1]);
            int st = 0;
            sexpt(st);
            std::string problem = st == 0 ? "" : "connecting: " + last_error();
            std::vector<sid> ids;
            if (p < writers) {
                for (int r = 0; r < rounds && problem.empty(); ++r) {
                    int k = 0;
                    for (const auto& names : plan(p, r)) {
                        problem = replace_all(names, tag_of(p, r, k++), ids);
                        if (!problem.empty()) break;
                    }
                }
            } else {
                // Reads until the writers are done (the stop pipe closes).
                fcntl(stop[0], F_SETFL, O_NONBLOCK);
                char b;
                for (int i = 0; problem.empty() && ::read(stop[0], &b, 1) != 0; ++i)
                    problem = read_whole(shared[static_cast<std::size_t>(i % 3)]);
            }
            std::string text;
            for (sid id : ids) text += std::to_string(id) + " ";
            text += "\n" + problem;
            const bool sent = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(problem.empty() && sent ? 0 : 1);
        }
        close(out[1]);
        kids.push_back({pid, out[0]});
    }
    close(stop[0]);
    const auto collect = [&](const child& k, int p) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(k.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(k.out);
        EXPECT_EQ(reap(k.pid), 0) << "process " << p << ": " << text.substr(text.find('\n') + 1);
        std::istringstream in(text.substr(0, text.find('\n')));
        for (long id; in >> id;) all.push_back(static_cast<sid>(id));
    };
    for (int p = 0; p < writers; ++p) collect(kids[static_cast<std::size_t>(p)], p);
    close(stop[1]);
    collect(kids.back(), writers);

    // Every sdef a new identifier, never one handed out before.
    std::vector<sid> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an identifier handed out twice";
    std::size_t defs = shared.size();
    for (int p = 0; p < writers; ++p)
        for (int r = 0; r < rounds; ++r)
            for (const auto& names : plan(p, r)) defs += names.size();
    EXPECT_EQ(all.size(), defs);

    // Each own name holds its process's last version; each shared name the
    // last version some process gave it; nothing else is there.
    connect();
    for (int p = 0; p < writers; ++p)
        EXPECT_EQ(get("own/" + std::to_string(p), 2),
                  std::vector<std::int32_t>(2, tag_of(p, rounds - 1, 0)));
    for (const std::string& n : shared) {
        std::set<std::int32_t> lasts;
        for (int p = 0; p < writers; ++p) {
            std::int32_t last = -1;
            for (int r = 0; r < rounds; ++r) {
                int k = 0;
                for (const auto& names : plan(p, r)) {
                    if (std::find(names.begin(), names.end(), n) != names.end()) last = tag_of(p, r, k);
                    ++k;
                }
            }
            if (last >= 0) lasts.insert(last);
        }
        const std::vector<std::int32_t> c = get(n, conc_channels);
        EXPECT_TRUE(lasts.count(c[0])) << n << " holds " << c[0];
        EXPECT_EQ(c, std::vector<std::int32_t>(conc_channels, c[0])) << n;
        EXPECT_EQ(title(lookup(n)), std::to_string(c[0])) << n;
    }
    std::size_t listed = 0;
    int st = -1;
    slist([&](sid, std::string_view, const sshape&) { ++listed; }, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(listed, writers + shared.size());
    std::string report;
    scheck(report, st);
    EXPECT_EQ(report, "ok");
}
