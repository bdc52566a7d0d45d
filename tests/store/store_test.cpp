// The experiment's contract: connection, names and identifiers, shapes,
// subrange transfers, texts, extremes, transactions and locking, errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../harness/logfile.h"
#include "experiment.h"
#include "rawfile.h"
#include "zelk.h"
#include "zelkadmin.h"
#include "zelktest.h"
#include "piecewise.h"

namespace fs = std::filesystem;

namespace {

// Works on unsigned values so that a set top bit is carried as plain bits. Only values whose two
// halves rejoin exactly come back unchanged, which is what the identifier test asserts for the
// small identifiers and for one with bit 15 set.
sid join16(sid id) {
    // How the peak search keeps an identifier: two halves, each sign-extended.
    auto lo = static_cast<std::int32_t>(static_cast<std::int16_t>(id & 0xffff));
    auto hi = static_cast<std::int32_t>(static_cast<std::int16_t>((id >> 16) & 0xffff));
    // Sign extension turns the low half of 0x7fff8000 into 0xffff8000. Without the mask its upper
    // ones would be or-ed over the high half and give 0xffff8000. With it the parts are 0x7fff0000
    // and 0x8000, which join to the original. The cast before the shift keeps a negative high half
    // out of a signed shift.
    return static_cast<sid>((static_cast<std::uint32_t>(hi) << 16) | (static_cast<std::uint32_t>(lo) & 0xffffu));
}

TEST_F(Store, ConnectCreatesAnExperimentAndReopensIt) {
    connect();
    connect();  // a second sexpt is harmless
    EXPECT_EQ(sexptpath(), path_);
    EXPECT_TRUE(fs::exists(path_));
    make("a", 0, 4);
    close_changes();
    sdisconnect();
    // These two header values are how a connect recognises its own files. 2 is the current format;
    // the refusal test below uses 3 as a newer one. The application id is the same number that the
    // raw SQL there writes in decimal, 1514490955.
    EXPECT_EQ(raw_int(path_, "PRAGMA user_version"), 2);
    EXPECT_EQ(raw_int(path_, "PRAGMA application_id"), 0x5a454c4b);
    // Finding "a" through a fresh connection shows that the closing call committed it, not merely
    // that the first connection remembered it.
    connect();
    int st = -1;
    EXPECT_NE(lookup("a", st), 0);
    EXPECT_EQ(st, 0);
    std::string result;
    scheck(result, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(result, "ok");
}

TEST_F(Store, WithoutTheVariableTheWorkingDirectoryHoldsExperimentDb) {
    unsetenv("ZELK_EXPERIMENT");
    EXPECT_EQ(sexptpath(), "experiment.db");
    // The default path is relative, so it is resolved against the working directory at the time of
    // sexpt. That directory belongs to the whole process and is put back before any check, since
    // TearDown deletes the temporary one.
    auto here = fs::current_path();
    fs::current_path(dir_);
    int st = -1;
    sexpt(st);
    fs::current_path(here);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_TRUE(fs::exists(dir_ / "experiment.db"));
}

TEST_F(Store, RefusesWhatIsNotAnExperiment) {
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    };
    std::string notdb = (dir_ / "text.db").string();
    // The text is 14 + 5 + 4 + 200 + 1 = 224 bytes long. The same size is compared after the loop
    // to show that the refused connect neither emptied nor extended the file.
    const std::string content = "channel count\n0 12\n1 7\n" + std::string(200, 'x') + "\n";
    std::ofstream(notdb) << content;
    std::string other = (dir_ / "other.db").string();
    raw_sql(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    std::string newer = (dir_ / "newer.db").string();
    // The application id matches and only the version is too high. The message has to name the
    // version, so this must be decided before the missing tables are looked at.
    raw_sql(newer, "CREATE TABLE t(x); PRAGMA application_id=1514490955; PRAGMA user_version=3;");
    std::string missing = (dir_ / "no/such/dir/exp.db").string();
    // Our application id and version, but not our tables.
    std::string bare = (dir_ / "bare.db").string();
    raw_sql(bare, "PRAGMA application_id=1514490955; PRAGMA user_version=1;");
    std::string partial = (dir_ / "partial.db").string();
    // All four tables of the first version exist here, so the refusal has to come from the
    // columns. The spectrum table has id and name, which makes first1 the first one found missing
    // and the one named in the message.
    raw_sql(partial, "CREATE TABLE spectrum(id INTEGER PRIMARY KEY, name BLOB); CREATE TABLE counts(id, data);"
                     "CREATE TABLE calibration(id, number, text); CREATE TABLE counter(next_id);"
                     "PRAGMA application_id=1514490955; PRAGMA user_version=1;");
    // Every name present, but one table a view; every table, one column short
    // in the table the second version added.
    const std::string tables =
        "CREATE TABLE counts(id, data); CREATE TABLE calibration(id, number, text); CREATE TABLE counter(next_id);";
    // One column list serves both a CREATE TABLE and a CREATE VIEW below, so the view has exactly
    // the columns a genuine table would have and differs only in the kind of object it is.
    const std::string spectrum = "spectrum(id, name, first1, count1, first2, count2, dtype, title, ident, smallest, largest)";
    std::string view = (dir_ / "view.db").string();
    raw_sql(view, "CREATE TABLE s(id, name, first1, count1, first2, count2, dtype, title, ident, smallest, largest);"
                  "CREATE VIEW " + spectrum + " AS SELECT * FROM s;" + tables +
                  "PRAGMA application_id=1514490955; PRAGMA user_version=1;");
    std::string nofact = (dir_ / "nofact.db").string();
    // With version 2 the fact table is required as well. Its columns id and key are present, so
    // the check must get as far as value, after accepting the four older tables.
    raw_sql(nofact, "CREATE TABLE " + spectrum + ";" + tables + "CREATE TABLE fact(id, key);" +
                        "PRAGMA application_id=1514490955; PRAGMA user_version=2;");
    std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = (dir_ / "folder").string();
    fs::create_directory(folder);
    const Case cases[] = {
        {"not SQLite", notdb, "cannot open experiment " + notdb + ": not an experiment (not a database)"},
        {"foreign SQLite", other, "cannot open experiment " + other + ": not an experiment"},
        {"newer schema", newer, "cannot open experiment " + newer + ": made by a newer version (format 3)"},
        {"missing folder", missing, "cannot open experiment " + missing + ": unable to open database file"},
        {"our id, no tables", bare, "cannot open experiment " + bare + ": not an experiment (no table spectrum)"},
        {"our id, columns missing", partial,
         "cannot open experiment " + partial + ": not an experiment (table spectrum has no column first1)"},
        {"our id, a view for a table", view,
         "cannot open experiment " + view + ": not an experiment (no table spectrum)"},
        {"second version, a column missing", nofact,
         "cannot open experiment " + nofact + ": not an experiment (table fact has no column value)"},
        {"in memory", ":memory:", "cannot open experiment :memory:: not a file path"},
        {"URI", "file:mem?mode=memory", "cannot open experiment file:mem?mode=memory: not a file path"},
        {"server URI", "zelk://host/exp", "cannot open experiment zelk://host/exp: not a file path"},
        {"pipe", fifo, "cannot open experiment " + fifo + ": not a regular file"},
        {"folder", folder, "cannot open experiment " + folder + ": not a regular file"},
    };
    // Each round starts disconnected, because a second sexpt on an open connection succeeds
    // without looking at the new path. The lookup at the end must then replace the connect message
    // with its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdisconnect();
        setenv("ZELK_EXPERIMENT", c.file.c_str(), 1);
        int st = -1;
        sexpt(st);
        EXPECT_EQ(st, zst::noconnect);
        EXPECT_EQ(last_error(), c.message);
        // Without a connection every operation fails cleanly.
        sid id = 0;
        sname(id, "a", 1, st);
        EXPECT_EQ(st, zst::noconnect);
        EXPECT_EQ(last_error(), "no experiment connected");
    }
    // The foreign files are left as they were (not even switched to WAL),
    // and nothing is made beside what is no regular file.
    EXPECT_EQ(raw_int(other, "SELECT x FROM t"), 1);
    EXPECT_EQ(raw_int(other, "PRAGMA application_id"), 0);
    EXPECT_EQ(fs::file_size(notdb), content.size());
    for (const std::string& f : {bare, partial, view, nofact}) {
        std::ifstream in(f, std::ios::binary);
        // Byte 18 of an SQLite header is the write version: 1 for a rollback journal, 2 for WAL.
        // The buffer starts zeroed, so a file too short to hold a header gives 0 and fails the
        // comparison too.
        char header[20] = {};
        in.read(header, sizeof header);
        EXPECT_EQ(header[18], 1) << f << " was switched to WAL";
    }
    for (const std::string& f : {fifo, folder, bare, partial, view, nofact})
        for (const char* s : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(f + s)) << f + s;
    EXPECT_FALSE(fs::exists(dir_ / ":memory:"));
}

TEST_P(Backends, NamesAreExactBytes) {
    connect();
    const std::string names[] = {"Ge/run1", "ge/run1", "x y", std::string("a\0b", 3), "\xff\xfe",
                                 std::string(255, 'n'), "run1 "};
    std::vector<sid> ids;
    for (const auto& n : names) ids.push_back(make(n, 0, 1));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        int st = -1;
        EXPECT_EQ(lookup(names[i], st), ids[i]) << i;
        EXPECT_EQ(st, 0);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }
    int st = -1;
    sid id = 77;
    sname(id, "run1", 4, st);  // "run1 " does not match "run1"
    EXPECT_EQ(st, zst::notfound);
    EXPECT_EQ(id, 77);  // untouched on failure
    EXPECT_EQ(last_error(), "no spectrum named run1");
    sname(id, "a\nb\x1b", 4, st);
    EXPECT_EQ(last_error(), "no spectrum named a?b?");  // one printable line
    std::string longname(256, 'n');
    sname(id, longname.data(), 256, st);
    EXPECT_EQ(st, zst::badarg);
    EXPECT_EQ(last_error(), "spectrum name of 256 bytes is too long (at most 255)");
    sdef(id, sshape{0, 1, 0, 0, 4}, longname.data(), 256, st);
    EXPECT_EQ(st, zst::badarg);
    sname(id, "x", -1, st);
    EXPECT_EQ(st, zst::badarg);
    EXPECT_EQ(last_error(), "spectrum name length -1 is invalid");
    sdef(id, sshape{0, 1, 0, 0, 4}, "Ge/run1", 7, st);
    EXPECT_EQ(st, zst::exists);
    EXPECT_EQ(last_error(), "spectrum Ge/run1 exists already");

    // slist: byte order.
    std::vector<std::string> listed;
    slist([&](sid, std::string_view n, const sshape&) { listed.emplace_back(n); }, st);
    EXPECT_EQ(st, 0);
    std::vector<std::string> sorted(std::begin(names), std::end(names));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed, sorted);
}

TEST_F(Store, IdentifiersSurviveSixteenBitHalvesAndAreNotReusedWithinARun) {
    connect();
    sid a = make("a", 0, 2);
    sid b = make("b", 0, 2);
    close_changes();
    for (sid id : {a, b}) {
        EXPECT_GT(id, 0);
        EXPECT_EQ(join16(id), id);
    }
    // Identifiers with bit 15 and bit 31-1 set: the halves are sign-extended
    // on the way and must still join to the same value.
    sdisconnect();
    // Raises the stored counter directly, with the store disconnected, so that the next definition
    // gets a chosen identifier without two thousand million spectra being made first.
    raw_sql(path_, "UPDATE counter SET next_id = 2147450880");  // 0x7fff8000
    connect();
    sid big = make("big", 0, 2);
    EXPECT_EQ(big, 0x7fff8000);
    EXPECT_EQ(join16(big), big);
    int st = -1;
    sid joined = join16(big);
    std::int32_t c[2] = {5, 6};
    swrite(joined, 0, 2, 0, 0, c, 4, st);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_EQ(read(big, 0, 2), (std::vector<std::int32_t>{5, 6}));

    // A deleted identifier names nothing, even after new spectra are made.
    sdel(a, st);
    EXPECT_EQ(st, 0);
    // The name is free again at once, inside the same pending transaction, but the identifier is
    // not. A program that still holds the old one must get notfound instead of silently reaching
    // the new spectrum.
    sid again = make("a", 0, 2);
    EXPECT_NE(again, a);
    sshape sh;
    sinq(a, sh, st);
    EXPECT_EQ(st, zst::notfound);
    EXPECT_EQ(last_error(), "no spectrum with identifier " + std::to_string(a));
    sdel(a, st);
    EXPECT_EQ(st, zst::notfound);
    close_changes();
}

TEST_F(Store, WhenTheCounterRunsOutFreeIdentifiersUnknownToTheRunAreUsed) {
    connect();
    sid a = make("a", 0, 1);  // 1
    sid b = make("b", 0, 1);  // 2
    make("c", 0, 1);          // 3
    close_changes();
    sdisconnect();
    // This is the largest value a 32-bit identifier can take. The next definition uses it up,
    // after which counting upward has nothing left and a free number must be searched for from
    // below.
    raw_sql(path_, "UPDATE counter SET next_id = 2147483647");
    connect();
    sid last = make("last", 0, 1);
    EXPECT_EQ(last, 2147483647);
    int st = -1;
    sdel(a, st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(lookup("b", st), b);
    // The search skips 1 although no spectrum has it any more, because this run may still hold it
    // from before the deletion.
    sid next = make("d", 0, 1);
    // 1 was deleted by this run, 2 and 3 are taken: the next free one is 4.
    EXPECT_EQ(next, 4);
    close_changes();
}

TEST_P(Backends, ShapesAreCheckedWhenDefined) {
    connect();
    struct Case {
        sshape s;
        std::string message;
    };
    const Case bad[] = {
        {{0, 10, 0, 0, 3}, "invalid shape for spectrum s: data type 3"},
        {{0, -1, 0, 0, 4}, "invalid shape for spectrum s: channel count -1"},
        {{0, 10, 0, -2, 4}, "invalid shape for spectrum s: row count -2"},
        {{0, 10, 5, 0, 4}, "invalid shape for spectrum s: first row 5 without rows"},
        {{2147483600, 100, 0, 0, 4}, "invalid shape for spectrum s: channels beyond 2147483647"},
        {{0, 8192, 0, 8193, 4}, "invalid shape for spectrum s: 67117056 counts, more than 67108864"},
        {{0, 0, 0, 0, 1}, "invalid shape for spectrum s: data type 1"},
    };
    for (const Case& c : bad) {
        sid id = 5;
        int st = -1;
        sdef(id, c.s, "s", 1, st);
        EXPECT_EQ(st, zst::badarg);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(id, 5);
    }
    // Accepted: a 2-D shape, a negative first channel, and the all-zero
    // shape (a spectrum without counts).
    const sshape good[] = {{-5, 10, 0, 0, 4}, {100, 20, 3, 4, 4}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 4}};
    int k = 0;
    for (const sshape& s : good) {
        std::string n = "g";  // not "g" + std::to_string(): GCC 12 -O3 warns falsely (-Wrestrict)
        n += std::to_string(k++);
        sid id = make(n, s.first1, s.count1, s.first2, s.count2);
        if (s.dtype == 0) {
            int st = -1;
            sdef(id, s, "zero", 4, st);
            ASSERT_EQ(st, 0) << last_error();
            sshape got;
            sinq(id, got, st);
            EXPECT_EQ(got.dtype, 0);
            continue;
        }
        sshape got{9, 9, 9, 9, 9};
        int st = -1;
        sinq(id, got, st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(got.first1, s.first1);
        EXPECT_EQ(got.count1, s.count1);
        EXPECT_EQ(got.first2, s.first2);
        EXPECT_EQ(got.count2, s.count2);
        EXPECT_EQ(got.dtype, 4);
        std::int32_t lo = 1, hi = 1;
        srmax(id, lo, hi, st);  // a new spectrum holds zeros
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 0);
    }
}

TEST_F(Store, SubrangesOfOneDimensionalSpectra) {
    connect();
    sid id = make("s", 100, 200);  // channels 100..299
    write(id, 100, std::vector<std::int32_t>(200, 7));
    // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int and
    // the minus sign is applied only afterwards. Channel 150 is index 50 of a read that starts at
    // 100, so the four values land in all[50] to all[53].
    write(id, 150, {1, -2, 2147483647, -2147483647 - 1});
    write(id, 299, {42});
    auto all = read(id, 100, 200);
    EXPECT_EQ(all[49], 7);
    EXPECT_EQ(all[50], 1);
    EXPECT_EQ(all[51], -2);
    EXPECT_EQ(all[52], 2147483647);
    EXPECT_EQ(all[53], -2147483647 - 1);
    EXPECT_EQ(all[54], 7);
    EXPECT_EQ(all[199], 42);
    EXPECT_EQ(read(id, 151, 2), (std::vector<std::int32_t>{-2, 2147483647}));

    // A read fills exactly `count` values.
    std::int32_t buf[6] = {-9, -9, -9, -9, -9, -9};
    int st = -1;
    // Channels 298 and 299 hold 7 and 42 and go to buf[2] and buf[3]. The two -9 on either side
    // act as guards against a write before or after the requested range.
    sread(id, 298, 2, 0, 0, buf + 2, 4, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ((std::vector<std::int32_t>(buf, buf + 6)), (std::vector<std::int32_t>{-9, -9, 7, 42, -9, -9}));

    // Bytes on disk: little-endian int32.
    close_changes();
    // substr counts bytes from 1. Channel 150 lies 50 counts into the data, so it starts at byte
    // 200, which is position 201. The eight bytes are 1 and -2, each with its lowest byte first.
    EXPECT_EQ(raw_int(path_, "SELECT hex(substr(data, 201, 8)) = '01000000FEFFFFFF' FROM counts WHERE id = " +
                                 std::to_string(id)),
              1);

    struct Case {
        std::int32_t first, count, first2, count2, type;
        int status;
        std::string message;
    };
    // An empty range may start at 300, one past the last channel, but not at 301. The end must be
    // computed in more than 32 bits: 2147483647 + 2147483647 - 1 is 4294967293, which would wrap
    // to a small number in an int. A one-dimensional spectrum has the single row 0, which can be
    // asked for with a row count of 0 or 1.
    const Case cases[] = {
        {100, 200, 0, 0, 4, 0, ""},
        {300, 0, 0, 0, 4, 0, ""},  // an empty range at the end
        {100, 0, 0, 0, 4, 0, ""},
        {200, 200, 0, 0, 4, zst::outside, "channels 200..399 lie outside spectrum s (100..299)"},
        {99, 2, 0, 0, 4, zst::outside, "channels 99..100 lie outside spectrum s (100..299)"},
        {300, 1, 0, 0, 4, zst::outside, "channel 300 lies outside spectrum s (100..299)"},
        {301, 0, 0, 0, 4, zst::outside, "channel 301 lies outside spectrum s (100..299)"},
        {2147483647, 2147483647, 0, 0, 4, zst::outside,
         "channels 2147483647..4294967293 lie outside spectrum s (100..299)"},
        {-2147483647 - 1, 5, 0, 0, 4, zst::outside,
         "channels -2147483648..-2147483644 lie outside spectrum s (100..299)"},
        {100, -1, 0, 0, 4, zst::badarg, "channel count -1 is invalid for spectrum s"},
        {100, 1, 0, -1, 4, zst::badarg, "row count -1 is invalid for spectrum s"},
        {100, 1, 1, 0, 4, zst::outside, "row 1 lies outside spectrum s (0..0)"},
        {100, 1, 0, 2, 4, zst::outside, "rows 0..1 lie outside spectrum s (0..0)"},
        {100, 1, 0, 1, 4, 0, ""},
        {100, 1, 0, 0, 2, zst::badarg, "data type 2 is not supported for spectrum s"},
    };
    // Room for 200 values, the largest count among the accepted cases. The refused cases ask for
    // up to 2147483647, so the range has to be judged before the buffer is touched.
    std::vector<std::int32_t> sink(200, -9);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.count));
        sread(id, c.first, c.count, c.first2, c.count2, sink.data(), c.type, st);
        EXPECT_EQ(st, c.status);
        if (c.status) {
            EXPECT_EQ(last_error(), c.message);
        }
        // Reading and writing must judge a range alike, with the same status and text. In the
        // accepted cases the write puts back the values just read, so the spectrum stays the same
        // from case to case.
        swrite(id, c.first, c.count, c.first2, c.count2, sink.data(), c.type, st);
        EXPECT_EQ(st, c.status);
        if (c.status) {
            EXPECT_EQ(last_error(), c.message);
        }
        sink.assign(200, -9);
    }
    std::int32_t one = 0;
    sread(12345, 0, 1, 0, 0, &one, 4, st);
    EXPECT_EQ(st, zst::notfound);
    EXPECT_EQ(last_error(), "no spectrum with identifier 12345");
}

TEST_P(Backends, TwoDimensionalSpectraAreRowMajor) {
    connect();
    sid id = make("m", 10, 4, 5, 3);  // channels 10..13, rows 5..7
    std::vector<std::int32_t> all(12);
    for (int i = 0; i < 12; ++i) all[static_cast<std::size_t>(i)] = i;
    int st = -1;
    swrite(id, 10, 4, 5, 3, all.data(), 4, st);
    ASSERT_EQ(st, 0);
    std::int32_t block[4] = {};
    sread(id, 11, 2, 6, 2, block, 4, st);  // channels 11..12 of rows 6 and 7
    ASSERT_EQ(st, 0);
    EXPECT_EQ((std::vector<std::int32_t>(block, block + 4)), (std::vector<std::int32_t>{5, 6, 9, 10}));
    std::int32_t row[4] = {};
    sread(id, 10, 4, 7, 0, row, 4, st);  // count2 0: the one row 7
    ASSERT_EQ(st, 0);
    EXPECT_EQ((std::vector<std::int32_t>(row, row + 4)), (std::vector<std::int32_t>{8, 9, 10, 11}));
    std::int32_t w[2] = {-1, -2};
    swrite(id, 13, 1, 5, 2, w, 4, st);  // channel 13 of rows 5 and 6
    ASSERT_EQ(st, 0);
    sread(id, 10, 4, 5, 3, all.data(), 4, st);
    EXPECT_EQ(all, (std::vector<std::int32_t>{0, 1, 2, -1, 4, 5, 6, -2, 8, 9, 10, 11}));
    sread(id, 10, 1, 7, 2, row, 4, st);
    EXPECT_EQ(st, zst::outside);
    EXPECT_EQ(last_error(), "rows 7..8 lie outside spectrum m (5..7)");
    sread(id, 10, 1, 4, 0, row, 4, st);
    EXPECT_EQ(last_error(), "row 4 lies outside spectrum m (5..7)");
    std::int32_t lo = 0, hi = 0;
    srmax(id, lo, hi, st);
    EXPECT_EQ(lo, -2);
    EXPECT_EQ(hi, 11);
}

TEST_P(Backends, SixteenMebiChannelsGoThroughInPieces) {
    connect();
    constexpr std::int32_t n = 16 * 1024 * 1024;
    // The bound is on this process's processor time, which other work on a
    // loaded machine does not stretch the way it stretches the wall clock.
    const std::clock_t t0 = std::clock();
    sid id = make("big", 0, n);
    std::vector<std::int32_t> tail(4096);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::int32_t>(i) - 1000;
    write(id, n - 4096, tail);
    write(id, n / 2, {123456789});
    close_changes();
    EXPECT_EQ(read(id, n - 4096, 4096), tail);
    EXPECT_EQ(read(id, n / 2 - 1, 3), (std::vector<std::int32_t>{0, 123456789, 0}));
    std::int32_t lo = 0, hi = 0;
    int st = -1;
    srmax(id, lo, hi, st);  // computed from the counts, a chunk at a time
    EXPECT_EQ(st, 0);
    EXPECT_EQ(lo, -1000);
    EXPECT_EQ(hi, 123456789);
    std::int32_t v = 0;
    sread(id, n - 1, 2, 0, 0, &v, 4, st);
    EXPECT_EQ(st, zst::outside);
    EXPECT_EQ(last_error(), "channels 16777215..16777216 lie outside spectrum big (0..16777215)");
    // The whole spectrum in one call, too.
    std::vector<std::int32_t> whole(static_cast<std::size_t>(n));
    sread(id, 0, n, 0, 0, whole.data(), 4, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(whole[static_cast<std::size_t>(n / 2)], 123456789);
    EXPECT_EQ(whole[static_cast<std::size_t>(n - 1)], 3095);
    const double secs = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    EXPECT_LT(secs, 30.0);
}

TEST_P(Backends, TitlesLabelsAndIdentification) {
    connect();
    sid id = make("Ge/run 7", 0, 3);
    EXPECT_EQ(title(id), "");
    int st = -1;
    std::string t = "peak\tsearch " + std::string(200, 't');
    swtit(id, t.data(), static_cast<int>(t.size()), st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(title(id), t);
    char small[8];
    int n = sizeof small;
    srtit(id, small, n, st);  // cut to the caller's capacity
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(small, static_cast<std::size_t>(n)), t.substr(0, 8));
    std::string huge(zelk_text_max + 1, 'x');
    swtit(id, huge.data(), static_cast<int>(huge.size()), st);
    EXPECT_EQ(st, zst::badarg);
    EXPECT_EQ(last_error(), "title of 1025 bytes is too long for spectrum Ge/run 7 (at most 1024)");
    EXPECT_EQ(title(id), t);
    swtit(id, "", 0, st);
    EXPECT_EQ(title(id), "");

    char label[80];
    n = sizeof label;
    srlab(id, label, n, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(label, static_cast<std::size_t>(n)), "Ge/run 7");
    siden(id, "det 3", 5, st);
    EXPECT_EQ(st, 0);
    siden(999, "det 3", 5, st);
    EXPECT_EQ(st, zst::notfound);
    swtit(999, "x", 1, st);
    EXPECT_EQ(last_error(), "no spectrum with identifier 999");
}

TEST_P(Backends, CalibrationTexts) {
    connect();
    sid id = make("c", 0, 3);
    char text[256];
    int n = sizeof text, st = -1;
    srcal(id, text, n, st);  // uncalibrated: status 0, length 0
    EXPECT_EQ(st, 0);
    EXPECT_EQ(n, 0);
    n = sizeof text;
    srcaln(id, 2, text, n, st);
    EXPECT_EQ(st, zst::nocal);
    EXPECT_EQ(last_error(), "spectrum c has no calibration 2");
    const std::string one = "linear keV 1 0.5", two = "poly MeV 0 0.001 1e-09";
    swcal(id, one.data(), static_cast<int>(one.size()), st);
    ASSERT_EQ(st, 0);
    swcaln(id, 2, two.data(), static_cast<int>(two.size()), st);
    ASSERT_EQ(st, 0);
    n = sizeof text;
    srcal(id, text, n, st);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), one);
    n = sizeof text;
    srcaln(id, 1, text, n, st);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), one);
    n = sizeof text;
    srcaln(id, 2, text, n, st);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), two);
    // A calibration never comes back cut: it would decode to something else.
    n = 10;
    srcal(id, text, n, st);
    EXPECT_EQ(st, zst::toolong);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(last_error(), "calibration of spectrum c does not fit 10 bytes");
    srcaln(id, 0, text, n, st);
    EXPECT_EQ(st, zst::badarg);
    EXPECT_EQ(last_error(), "calibration number 0 is invalid for spectrum c");
    swcal(id, "", 0, st);  // an empty text removes it
    EXPECT_EQ(st, 0);
    n = sizeof text;
    srcal(id, text, n, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(n, 0);
    swcal(4242, one.data(), 3, st);
    EXPECT_EQ(st, zst::notfound);
    n = sizeof text;
    srcal(4242, text, n, st);
    EXPECT_EQ(st, zst::notfound);
    // Deleting a spectrum takes its calibrations along.
    sdel(id, st);
    sid again = make("c", 0, 3);
    n = sizeof text;
    srcaln(again, 2, text, n, st);
    EXPECT_EQ(st, zst::nocal);
}

TEST_P(Backends, RecordedExtremesUntilTheCountsChange) {
    connect();
    sid id = make("e", 0, 5);
    write(id, 0, {3, 9, -4, 2, 0});
    int st = -1;
    std::int32_t lo = 0, hi = 0;
    srmax(id, lo, hi, st);
    EXPECT_EQ(lo, -4);
    EXPECT_EQ(hi, 9);
    swmax(id, 0, 100, st);  // what a writer states is what is reported
    ASSERT_EQ(st, 0);
    srmax(id, lo, hi, st);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 100);
    write(id, 1, {50});
    srmax(id, lo, hi, st);
    EXPECT_EQ(lo, -4);
    EXPECT_EQ(hi, 50);
    swmax(777, 0, 1, st);
    EXPECT_EQ(st, zst::notfound);
    srmax(777, lo, hi, st);
    EXPECT_EQ(st, zst::notfound);
    // Computed over several pieces: the extremes in the last, partial one.
    sid big = make("big", 0, 2500);
    write(big, 0, std::vector<std::int32_t>(2500, 7));
    write(big, 2498, {12, -8});
    srmax(big, lo, hi, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(lo, -8);
    EXPECT_EQ(hi, 12);
}

// A write of the whole spectrum records its extremes (srmax then reads no
// counts); a write of a part forgets them. Two-dimensional: all rows.
TEST_F(Store, AWholeWriteRecordsItsExtremes) {
    connect();
    sid id = make("w", 2, 3);
    write(id, 2, {5, -2, 9});
    close_changes();
    // Packs both columns into one number because raw_int returns a single integer. 99 stands in
    // for a null: the pair -2 and 9 gives -1991, and two forgotten extremes give 99099.
    const std::string pair = "SELECT coalesce(smallest, 99) * 1000 + coalesce(largest, 99) FROM spectrum WHERE id = ";
    EXPECT_EQ(raw_int(path_, pair + std::to_string(id)), -2 * 1000 + 9);
    write(id, 3, {100});
    close_changes();
    EXPECT_EQ(raw_int(path_, pair + std::to_string(id)), 99 * 1000 + 99);
    int st = -1;
    sid plane = 0;
    sdef(plane, sshape{0, 2, 4, 2, 4}, "plane", 5, st);
    ASSERT_EQ(st, 0) << last_error();
    const std::int32_t rows[4] = {3, 8, -6, 1};
    // Rows 4 and 5 are both covered, so this counts as a whole write. The smallest value is in the
    // second row and the largest in the first, so a pass over one row alone would record a wrong
    // pair.
    swrite(plane, 0, 2, 4, 2, rows, 4, st);
    ASSERT_EQ(st, 0) << last_error();
    close_changes();
    EXPECT_EQ(raw_int(path_, pair + std::to_string(plane)), -6 * 1000 + 8);
}

// A read snapshot answers again what it has read of a spectrum's row (the
// shape brings the extremes and title along), but only while it lasts: not
// past its end, and not inside a change.
TEST_F(Store, WhatASnapshotHasReadHoldsOnlyForIt) {
    connect();
    sid id = make("s", 0, 4);
    write(id, 0, {100, 101, 102, 103});  // a whole write: 100..103 recorded
    int st = -1;
    swtit(id, "old", 3, st);
    close_changes();
    const auto extremes = [&] {
        std::int32_t lo = 0, hi = 0;
        srmax(id, lo, hi, st);
        EXPECT_EQ(st, 0) << last_error();
        return std::pair{lo, hi};
    };
    id = lookup("s", st);
    EXPECT_EQ(read(id, 0, 4)[3], 103);
    EXPECT_EQ(title(id), "old");
    EXPECT_EQ(extremes(), std::pair(100, 103));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sdisconnect();
        int s2 = 0;
        sexpt(s2);
        sid other = 0;
        sname(other, "s", 1, s2);
        swtit(other, "new", 3, s2);
        const std::int32_t part[1] = {50};
        if (s2 == 0) swrite(other, 2, 1, 0, 0, part, 4, s2);  // the extremes forgotten
        if (s2 == 0) sname(other, "", 0, s2);
        _exit(s2 == 0 ? 0 : 1);
    }
    ASSERT_EQ(reap(pid), 0);
    EXPECT_EQ(title(id), "old");  // the same snapshot
    EXPECT_EQ(extremes(), std::pair(100, 103));
    close_changes();
    EXPECT_EQ(title(id), "new");
    EXPECT_EQ(extremes(), std::pair(50, 103));
    EXPECT_EQ(read(id, 2, 1)[0], 50);
    swbegin(st);
    swtit(id, "mine", 4, st);
    EXPECT_EQ(title(id), "mine");
    write(id, 0, {1, 2, 3, 4});
    EXPECT_EQ(extremes(), std::pair(1, 4));
    close_changes();
    EXPECT_EQ(title(id), "mine");
    EXPECT_EQ(extremes(), std::pair(1, 4));
}

// SQLite's blocks, small and large, keep their contents as they grow and
// shrink across the sizes kept in the small lists, and freed ones serve again.
TEST_F(Store, SqliteBlocksKeepTheirContents) {
    connect();  // SQLite set up as the programs set it up
    const int sizes[] = {1, 7, 8, 9, 100, 504, 505, 512, 513, 4096, 70000};
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<unsigned char*> blocks;
        for (int n : sizes) {
            auto* p = static_cast<unsigned char*>(sqlite3_malloc(n));
            ASSERT_NE(p, nullptr);
            EXPECT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(n));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
            std::memset(p, n & 0xff, static_cast<std::size_t>(n));
            blocks.push_back(p);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const int n = sizes[i];
            const auto same = [&](const unsigned char* p, int len) {
                for (int j = 0; j < len; ++j)
                    if (p[j] != (n & 0xff)) return false;
                return true;
            };
            auto* grown = static_cast<unsigned char*>(sqlite3_realloc(blocks[i], 3 * n + 5));
            ASSERT_NE(grown, nullptr);
            EXPECT_GE(sqlite3_msize(grown), static_cast<sqlite3_uint64>(3 * n + 5));
            EXPECT_TRUE(same(grown, n)) << n;
            std::memset(grown, n & 0xff, static_cast<std::size_t>(3 * n + 5));
            auto* shrunk = static_cast<unsigned char*>(sqlite3_realloc(grown, 3));
            ASSERT_NE(shrunk, nullptr);
            EXPECT_TRUE(same(shrunk, 3)) << n;
            blocks[i] = shrunk;
        }
        for (auto* p : blocks) sqlite3_free(p);
    }
    // The experiment works on after all that.
    sid id = make("m", 0, 3);
    write(id, 0, {4, 5, 6});
    close_changes();
    EXPECT_EQ(read(id, 0, 3)[2], 6);
}

TEST_F(Store, ChangesAreVisibleToOthersOnlyAfterTheClosingCall) {
    connect();
    sid a = make("a", 0, 2);
    write(a, 0, {1, 2});
    close_changes();
    int st = -1;
    // Deletion, definition and counts form one transaction. Others go from the old spectrum with 2
    // channels straight to the new one with 3 and at no time find the name missing.
    sdel(a, st);
    sid b = make("a", 0, 3);
    write(b, 0, {4, 5, 6});
    // This run sees its own changes ...
    EXPECT_EQ(lookup("a", st), b);
    EXPECT_EQ(read(b, 0, 3), (std::vector<std::int32_t>{4, 5, 6}));
    // ... another connection does not yet.
    EXPECT_EQ(raw_int(path_, "SELECT count1 FROM spectrum WHERE name = CAST('a' AS BLOB)"), 2);
    close_changes();
    EXPECT_EQ(raw_int(path_, "SELECT count1 FROM spectrum WHERE name = CAST('a' AS BLOB)"), 3);
    // A closing call without changes is fine, and so is the identifier 0.
    close_changes();
}

TEST_F(Store, AFailedDefinitionLeavesNoHalfSpectrum) {
    connect();
    sid a = make("a", 0, 10);
    close_changes();
    int st = -1;
    sdel(a, st);
    ASSERT_EQ(st, 0);
    // SQLite does not lower this limit below the present size of the database, so asking for one
    // page freezes the file at its current length. The 4 MiB of counts defined next cannot fit.
    sexec_for_tests("PRAGMA max_page_count = 1", st);  // no room to grow
    ASSERT_EQ(st, 0);
    sid id = 9;
    sdef(id, sshape{0, 1 << 20, 0, 0, 4}, "big", 3, st);
    EXPECT_EQ(st, zst::io);
    EXPECT_EQ(last_error(), "experiment " + path_ + ": database or disk is full");
    EXPECT_EQ(id, 9);
    // The failed definition removed its own traces while the transaction was still open, so the
    // name is already unknown here and not only after the disconnect.
    lookup("big", st);
    EXPECT_EQ(st, zst::notfound);
    // A program stops here (no closing call): the deletion of "a" is undone.
    sdisconnect();
    connect();
    EXPECT_EQ(lookup("a", st), a);
    EXPECT_EQ(st, 0);
    std::string result;
    scheck(result, st);
    EXPECT_EQ(result, "ok");
}

TEST_F(Store, ATransactionTheDatabaseGaveUpIsNotContinued) {
    connect();
    sid a = make("a", 0, 1);
    sid b = make("b", 0, 1);
    close_changes();
    int st = -1;
    sdel(a, st);
    ASSERT_EQ(st, 0);
    // Ends the transaction without the store being told. If the store did not notice, the next
    // call would begin a new transaction and commit the later changes without the deletion they
    // were made together with.
    sexec_for_tests("ROLLBACK", st);  // as the database does after some I/O errors
    ASSERT_EQ(st, 0);
    const std::string undone = "experiment " + path_ + ": changes undone by an earlier failure";
    swtit(b, "t", 1, st);
    EXPECT_EQ(st, zst::io);
    EXPECT_EQ(last_error(), undone);
    sdel(b, st);
    EXPECT_EQ(st, zst::io);
    sid none = 0;
    // Reporting the loss here also clears it. Up to this call each change is refused; after it,
    // lookups find both spectra again and a new title can be set and committed.
    sname(none, "", 0, st);  // the closing call reports it
    EXPECT_EQ(st, zst::io);
    EXPECT_EQ(last_error(), undone);
    // Nothing of it reached the experiment; the next changes start afresh.
    EXPECT_EQ(lookup("a", st), a);
    EXPECT_EQ(lookup("b", st), b);
    EXPECT_EQ(title(b), "");
    swtit(b, "t", 1, st);
    EXPECT_EQ(st, 0);
    close_changes();
    sdisconnect();
    connect();
    EXPECT_EQ(title(b), "t");
}

// A writer that ends before its closing call leaves the experiment as it was;
// its earlier closing calls stay committed.
TEST_F(Store, AWriterEndingBeforeItsClosingCallChangesNothing) {
    connect();
    sid old = make("target", 0, 3);
    write(old, 0, {10, 20, 30});
    int st0 = -1;
    swtit(old, "old", 3, st0);
    ASSERT_EQ(st0, 0);
    close_changes();
    // An SQLite connection must not be used on both sides of a fork, so the parent closes its own
    // first and each child opens another.
    sdisconnect();
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "SIGKILL" : "_exit");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int st = 0;
            sexpt(st);
            sid id = 0;
            // Named differently in each round because the first round's spectrum stays in the
            // experiment and a second definition under that name would be refused.
            std::string kept = kill ? "kept2" : "kept1";
            sdef(id, sshape{0, 1, 0, 0, 4}, kept.data(), 5, st);
            // The length 0 commits the definition above. All that follows belongs to a second
            // transaction, which the child leaves open.
            sname(id, "", 0, st);  // committed
            sname(id, "target", 6, st);
            sdel(id, st);
            sdef(id, sshape{0, 5, 0, 0, 4}, "target", 6, st);
            std::int32_t c[5] = {1, 1, 1, 1, 1};
            swrite(id, 0, 5, 0, 0, c, 4, st);
            swtit(id, "new", 3, st);
            swcal(id, "linear keV 0 1", 14, st);
            if (st != 0) _exit(3);
            // SIGKILL cannot be caught, so no cleanup code runs at all. The other round ends
            // through _exit, which skips the exit handlers but closes the files in the normal way.
            if (kill) raise(SIGKILL);
            _exit(0);
        }
        EXPECT_EQ(reap(pid), kill ? 128 + SIGKILL : 0);
    }
    connect();
    int st = -1;
    sid id = lookup("target", st);
    ASSERT_EQ(st, 0);
    // The same identifier as before shows that the deletion itself was undone, and not that a
    // spectrum of that name was made again.
    EXPECT_EQ(id, old);
    EXPECT_EQ(read(id, 0, 3), (std::vector<std::int32_t>{10, 20, 30}));
    EXPECT_EQ(title(id), "old");
    lookup("kept1", st);
    EXPECT_EQ(st, 0);
    lookup("kept2", st);
    EXPECT_EQ(st, 0);
    std::string result;
    scheck(result, st);
    EXPECT_EQ(result, "ok");
}

TEST_F(Store, TwoProcessesWritingAtOnceBothSucceed) {
    connect();  // create the file first
    sdisconnect();
    constexpr int per = 150;
    // Runs in a child, where a failed assertion would not reach the parent's results. It therefore
    // returns a different number for each step, and the parent sees through reap which one failed.
    auto writer = [&](char tag) {
        int st = 0;
        sexpt(st);
        if (st) return 10;
        std::vector<std::int32_t> c(1000, tag);
        for (int i = 0; i < per; ++i) {
            std::string name = std::string(1, tag) + "/" + std::to_string(i);
            sid id = 0;
            sdef(id, sshape{0, 1000, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
            if (st) return 11;
            swrite(id, 0, 1000, 0, 0, c.data(), 4, st);
            if (st) return 12;
            // Both also replace one shared name; inside the transaction the
            // lookup and the replacement cannot interleave with the other.
            sid shared = 0;
            sname(shared, "shared", 6, st);
            // Only the first round of the first writer finds the name missing. That status is not
            // an error here: the definition below is made in either case and sets the status anew.
            if (st == 0) {
                sdel(shared, st);
                if (st) return 13;
            }
            sdef(shared, sshape{0, 1, 0, 0, 4}, "shared", 6, st);
            if (st) return 14;
            // Committing in each round releases the write lock, so the two processes take turns
            // 150 times instead of one waiting for the other to finish.
            sname(id, "", 0, st);
            if (st) return 15;
        }
        return 0;
    };
    pid_t p1 = fork();
    if (p1 == 0) _exit(writer('a'));
    pid_t p2 = fork();
    if (p2 == 0) _exit(writer('b'));
    EXPECT_EQ(reap(p1), 0);
    EXPECT_EQ(reap(p2), 0);
    connect();
    int n = 0, st = -1;
    slist([&](sid, std::string_view, const sshape&) { ++n; }, st);
    // Each process adds 150 names of its own and both share one, which makes 301. A lost commit
    // would lower the number.
    EXPECT_EQ(n, 2 * per + 1);
    int st2 = -1;
    sid id = lookup("b/" + std::to_string(per - 1), st2);
    EXPECT_EQ(st2, 0);
    EXPECT_EQ(read(id, 999, 1), std::vector<std::int32_t>{'b'});
}

TEST_F(Store, ProcessesConnectingToANewFileAtOnceAllSucceed) {
    // Whether the processes collide while creating the file depends on timing, so the attempt is
    // repeated ten times, each with a file that does not exist yet.
    for (int round = 0; round < 10; ++round) {
        std::string file = (dir_ / ("fresh" + std::to_string(round) + ".db")).string();
        setenv("ZELK_EXPERIMENT", file.c_str(), 1);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 4; ++k) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                char c;
                // End of file arrives only when no process holds the write end. A child that kept
                // its inherited copy would wait for itself forever.
                close(start[1]);
                // The global scope is spelled out because the fixture has a member named read,
                // which would be found first. A result of 0 is end of file, the common start
                // signal; no byte is ever sent.
                if (::read(start[0], &c, 1) != 0) _exit(2);  // all start when the pipe closes
                int st = 0;
                sexpt(st);
                if (st) _exit(3);
                std::string name = "p";
                name += std::to_string(k);
                sid id = 0;
                sdef(id, sshape{0, 10, 0, 0, 4}, name.data(), 2, st);
                sname(id, "", 0, st);
                _exit(st ? 4 : 0);
            }
            kids.push_back(pid);
        }
        close(start[0]);
        // Closing the last write end releases all four children together, after every one of them
        // has been forked.
        close(start[1]);
        for (pid_t pid : kids) EXPECT_EQ(reap(pid), 0) << "round " << round;
        EXPECT_EQ(raw_int(file, "SELECT count(*) FROM spectrum"), 4);
    }
}

TEST_F(Store, ALockHeldTooLongIsReported) {
    connect();
    make("x", 0, 1);
    close_changes();
    sdisconnect();
    // Two pipes, one for each direction: the child says on go that it holds the lock, and the
    // parent says on done that it may end. The order of events thus does not depend on sleeping
    // for a while.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int st = 0;
        sexpt(st);
        sid id = 0;
        sname(id, "x", 1, st);
        swtit(id, "busy", 4, st);  // holds the write transaction
        char c = st == 0 ? 'y' : 'n';
        if (::write(go[1], &c, 1) != 1) _exit(2);
        // Keeps the transaction open until the parent has finished its two attempts. If the parent
        // died, the pipe's closing would not be a byte and the child would report 2.
        if (::read(done[0], &c, 1) != 1) _exit(2);
        _exit(0);  // never commits
    }
    char c = 0;
    ASSERT_EQ(::read(go[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Set after the fork, so the short timeout applies to the parent alone, and before the connect
    // that follows.
    setenv("ZELK_BUSY_TIMEOUT_MS", "200", 1);
    connect();
    int st = -1;
    sid id = lookup("x", st);  // reading needs no lock
    ASSERT_EQ(st, 0);
    // A snapshot cannot become a change while another process writes: that is
    // said at once, not after the timeout.
    swtit(id, "mine", 4, st);
    EXPECT_EQ(st, zst::locked);
    EXPECT_EQ(last_error(), "experiment " + path_ + " changed while this process read it");
    // swbegin waits for the lock, up to the timeout.
    auto t0 = std::chrono::steady_clock::now();
    swbegin(st);
    auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(st, zst::locked);
    EXPECT_EQ(last_error(), "experiment " + path_ + " is locked");
    EXPECT_GE(waited, 0.15);
    // Far above the 200 ms asked for, so a busy machine passes, and still
    // half the 60 s default that an ignored setting would wait.
    EXPECT_LT(waited, 30.0);
    // Releases the child. Waiting for its end before trying again makes sure that its lock is
    // gone, so the second swbegin does not depend on timing.
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    EXPECT_EQ(reap(pid), 0);
    // Once the other writer is gone the change goes through.
    swbegin(st);
    EXPECT_EQ(st, 0) << last_error();
    // Looked up again because the experiment could have changed since the first lookup. Now the
    // write lock is held, so the answer stays valid until the closing call.
    id = lookup("x", st);
    swtit(id, "mine", 4, st);
    EXPECT_EQ(st, 0) << last_error();
    close_changes();
    EXPECT_EQ(title(id), "mine");
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

// Reads up to the closing call see one snapshot: a spectrum that another
// process replaces meanwhile is still read whole, and the replacement shows
// after the closing call. A replacement that begins with swbegin deletes
// what is there when it holds the lock, so two replacers of one name both
// succeed.
TEST_F(Store, ReadsSeeOneSnapshotAndReplacersTakeTurns) {
    connect();
    sid a = make("a", 0, 3);
    int st = -1;
    std::int32_t v[3] = {1, 2, 3};
    swrite(a, 0, 3, 0, 0, v, 4, st);
    close_changes();
    sdisconnect();

    auto replace = [](std::int32_t value) {
        int s2 = 0;
        sexpt(s2);
        // Takes the write lock before the lookup. Looking first would open a read snapshot, and a
        // commit by another process in between would make the later deletion fail as locked.
        swbegin(s2);
        sid id = 0;
        sname(id, "a", 1, s2);
        // A missing name is no failure here; it only means there is nothing to delete. The
        // definition then overwrites the notfound status.
        if (s2 == 0) sdel(id, s2);
        id = 0;
        sdef(id, sshape{0, 3, 0, 0, 4}, "a", 1, s2);
        if (s2 != 0) return false;
        std::int32_t w[3] = {value, value, value};
        swrite(id, 0, 3, 0, 0, w, 4, s2);
        if (s2 != 0) return false;
        sname(id, "a", 0, s2);
        return s2 == 0;
    };

    connect();
    // The first read after connecting fixes the snapshot, so it has to come before the fork for
    // the replacement to happen behind it.
    sid id = lookup("a", st);
    ASSERT_EQ(st, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sdisconnect();
        _exit(replace(7) ? 0 : 1);
    }
    // Waiting here makes sure the replacement is committed before the read. The old identifier no
    // longer exists in the experiment by then and is readable only through the snapshot.
    ASSERT_EQ(reap(pid), 0);
    std::int32_t got[3] = {};
    sread(id, 0, 3, 0, 0, got, 4, st);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_EQ(got[2], 3);  // the old spectrum, whole
    sid none = 0;
    sname(none, "a", 0, st);
    // The new spectrum has an identifier of its own, so the name must be looked up again; the old
    // identifier would not lead to it.
    id = lookup("a", st);
    sread(id, 0, 3, 0, 0, got, 4, st);
    EXPECT_EQ(got[0], 7);
    sname(none, "a", 0, st);
    sdisconnect();

    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            bool ok = true;
            // Four processes make 50 replacements each and stop at the first failure, so a single
            // refused turn among the 200 is enough to fail the test.
            for (int i = 0; i < 50 && ok; ++i) ok = replace(k * 100 + i);
            _exit(ok ? 0 : 1);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) EXPECT_EQ(reap(p), 0);
}

// exstop: one line on standard output, status 8.
// A process that ends folds the log into the file (it is the last one to
// use the experiment) and removes it: the file alone is the whole
// experiment, whether the process committed, or stopped before its closing
// call.
TEST_F(Store, AnEndedProcessLeavesTheFileCompleteOnItsOwn) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "stopped before the closing call");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int st = 0;
            sexpt(st);
            sid id = 0;
            const std::string name = commit ? "kept" : "dropped";
            sdef(id, sshape{0, 3, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
            const std::int32_t v[3] = {4, 5, 6};
            swrite(id, 0, 3, 0, 0, v, 4, st);
            if (commit) sname(id, "", 0, st);
            std::exit(st == 0 ? 0 : 3);
        }
        EXPECT_EQ(reap(pid), 0);
        EXPECT_TRUE(log_is_empty(path_));
    }
    // A copy of the file alone holds what was committed.
    fs::create_directory(dir_ / "copy");
    fs::copy_file(path_, dir_ / "copy/exp.db");
    setenv("ZELK_EXPERIMENT", (dir_ / "copy/exp.db").c_str(), 1);
    connect();
    int st = -1;
    sid id = lookup("kept", st);
    ASSERT_EQ(st, 0) << last_error();
    EXPECT_EQ(read(id, 0, 3), (std::vector<std::int32_t>{4, 5, 6}));
    lookup("dropped", st);
    EXPECT_EQ(st, zst::notfound);
}

// A process holding the file for a moment on its own (as one folding the log
// in at its exit does) does not make a reader with a short busy timeout fail
// to connect: that is no writer's transaction.
TEST_F(Store, AReaderConnectsPastAMomentaryExclusiveLock) {
    connect();
    make("x", 0, 1);
    close_changes();
    sdisconnect();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        // In exclusive locking mode SQLite keeps the file lock after the COMMIT, until the
        // connection is closed. The file is therefore held although no transaction is open. The
        // handle is opened directly because the store's calls offer no such mode.
        int rc = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
        char c = rc == SQLITE_OK ? 'y' : 'n';
        if (::write(go[1], &c, 1) != 1) _exit(2);
        // Holds the lock for 0.3 seconds after the parent has been told, so that the parent's
        // connect begins while the file is still taken.
        usleep(300000);
        sqlite3_close(db);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(go[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // With a timeout of 0 a busy database is reported at once. The connect can succeed only if it
    // waits for such a lock independently of this setting.
    setenv("ZELK_BUSY_TIMEOUT_MS", "0", 1);
    connect();
    int st = -1;
    lookup("x", st);
    EXPECT_EQ(st, 0) << last_error();
    EXPECT_EQ(reap(pid), 0);
    close(go[0]);
    close(go[1]);
}

// A lookup that found nothing is named when the program goes on with the
// identifier it did not get.
TEST_P(Backends, AnOperationAfterAFailedLookupNamesIt) {
    connect();
    int st = -1;
    sid id = lookup("absent", st);
    EXPECT_EQ(st, zst::notfound);
    sshape sh;
    sinq(id, sh, st);
    EXPECT_EQ(st, zst::notfound);
    EXPECT_EQ(last_error(), "no spectrum named absent");
    // Each read of the row in the snapshot, whichever asks first.
    char text[16];
    std::int32_t lo = 0, hi = 0;
    const std::function<void()> reads[] = {
        [&] { int n = sizeof text; srtit(id, text, n, st); },
        [&] { int n = sizeof text; srcal(id, text, n, st); },
        [&] { srmax(id, lo, hi, st); },
    };
    for (const auto& read : reads) {
        st = -1;
        read();
        EXPECT_EQ(st, zst::notfound);
        EXPECT_EQ(last_error(), "no spectrum named absent");
    }
    sid a = make("a", 0, 1);
    close_changes();
    lookup("a", st);
    ASSERT_EQ(st, 0);
    sinq(0, sh, st);
    EXPECT_EQ(last_error(), "no spectrum with identifier 0");
    sinq(a + 1, sh, st);
    EXPECT_EQ(last_error(), "no spectrum with identifier " + std::to_string(a + 1));
}

// zelk check: beyond the database's structural check, the store's own
// invariants, each problem on a line of its own.
TEST_F(Store, TheCheckFindsWhatTheProgramsWouldRefuse) {
    connect();
    // Made in this order, the spectra get the identifiers 1 to 6 and plane gets 7, which the
    // expected messages rely on. The two named good and twod are left untouched and must not
    // appear in the result.
    for (const char* n : {"good", "short", "long", "nocounts", "negative", "twod"}) make(n, 0, 4);
    make("plane", 0, 2, 0, 3);
    int st = -1;
    close_changes();
    std::string result;
    scheck(result, st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(result, "ok");
    sdisconnect();
    // Names are blobs, hence the hexadecimal literals. Four channels need 16 bytes, so 12 is too
    // few and 20 too many. The plane keeps its 2 * 3 * 4 = 24 bytes while its shape now claims 2 *
    // 5 = 10 counts, or 40 bytes. The last four changes add rows that belong to no spectrum and a
    // counter below the identifiers in use.
    raw_sql(path_,
            "UPDATE counts SET data = zeroblob(12) WHERE id = (SELECT id FROM spectrum WHERE name = x'73686f7274');"
            "UPDATE counts SET data = zeroblob(20) WHERE id = (SELECT id FROM spectrum WHERE name = x'6c6f6e67');"
            "DELETE FROM counts WHERE id = (SELECT id FROM spectrum WHERE name = x'6e6f636f756e7473');"
            "UPDATE spectrum SET count1 = -4 WHERE name = x'6e65676174697665';"
            "UPDATE spectrum SET count2 = 5 WHERE name = x'706c616e65';"
            "INSERT INTO counts VALUES(77, zeroblob(4));"
            "INSERT INTO calibration VALUES(78, 1, x'41');"
            "INSERT INTO fact VALUES(79, x'6b', 1.5);"
            "UPDATE counter SET next_id = -3;");
    connect();
    scheck(result, st);
    // Finding problems is a successful check: the status stays 0 and the findings are in the text,
    // so a caller has to compare the result with "ok".
    ASSERT_EQ(st, 0) << last_error();
    // Spectra come first in byte order of their names, not by identifier, then the rows without a
    // spectrum, then the counter. Lines are separated by a newline with none after the last. The
    // counter may reach 2147483648, one above the largest identifier, which is its state once all
    // have been handed out.
    EXPECT_EQ(result,
              "spectrum long (identifier 3): counts of 20 bytes where the shape holds 4 counts (16 bytes)\n"
              "spectrum negative (identifier 5): invalid shape: channel count -4\n"
              "spectrum nocounts (identifier 4): no counts\n"
              "spectrum plane (identifier 7): counts of 24 bytes where the shape holds 10 counts (40 bytes)\n"
              "spectrum short (identifier 2): counts of 12 bytes where the shape holds 4 counts (16 bytes)\n"
              "counts of identifier 77 belong to no spectrum\n"
              "calibration 1 of identifier 78 belongs to no spectrum\n"
              "facts of identifier 79 belong to no spectrum\n"
              "identifier counter -3 is not above the largest identifier 7 (and at most 2147483648)");
}

TEST_P(Backends, ExstopPrintsTheTextForTheStatus) {
    connect();
    sdisconnect();
    struct Case {
        int status;
        bool after_error;
        std::string out;
    };
    const Case cases[] = {
        {zst::notfound, true, "no spectrum with identifier 31\n"},
        {zst::outside, true, "store status 105\n"},  // not the last error's code
        {42, false, "store status 42\n"},
    };
    for (const Case& c : cases) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            int st = 0;
            if (c.after_error) {
                sexpt(st);
                sshape sh;
                sinq(31, sh, st);
            }
            exstop(c.status);
        }
        close(out[1]);
        std::string got;
        char buf[256];
        ssize_t k;
        while ((k = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(k));
        close(out[0]);
        EXPECT_EQ(reap(pid), 8);
        EXPECT_EQ(got, c.out);
    }
}

TEST_P(Backends, SerrorCutsToTheCapacity) {
    connect();
    sshape sh;
    int st = -1;
    sinq(31, sh, st);
    char t[10];
    std::memset(t, '#', sizeof t);
    int n = 5;
    serror(t, n);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(t, 10), "no sp#####");
    n = 0;
    serror(t, n);
    EXPECT_EQ(n, 0);
}

// The promises above that hold for either backend, on each.
INSTANTIATE_TEST_SUITE_P(Both, Backends, ::testing::Values(backend::file, backend::server),
                         [](const ::testing::TestParamInfo<backend>& i) {
                             return i.param == backend::file ? "file" : "server";
                         });

// Copy, rename and a copy from another experiment write a large spectrum's
// counts once (piecewise.h).
TEST_F(Store, ALargeSpectrumsCountsAreWrittenOnce) {
    connect();
    expect_counts_written_once();
}

}  // namespace
