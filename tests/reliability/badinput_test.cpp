// The table of bad inputs (docs/bad-inputs.md): every kind of bad input tried
// on the programs it reaches, with exactly what each answers. Every row runs
// the real program on a fresh experiment and checks standard output byte for
// byte and the exit status; nothing may crash (no status of 128 or more) and
// nothing may appear on standard error (the suite writes nothing there, so a
// sanitizer report would show up).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "spefile.h"

namespace {

namespace fs = std::filesystem;

// Rows add this to the programs as a name, a file or an option value. It is far beyond both limits
// that the expected messages state, 128 characters for an option value and 255 bytes for a stored
// spectrum name.
const std::string big(100000, 'n');  // a 100 KB argument
// At 128 characters this is the longest option value the rows expect to be accepted. Row
// long_name_129 stores a spectrum under it and then offers the same name with one more character,
// which must be refused.
const std::string big128(128, 'n');  // what the option lookup sees of it

// The usage texts form the tail of many expected answers, after a first line that says which
// argument was wrong. Output is compared whole, so a reworded usage line in a program has to be
// reworded here as well.
const std::string textload_usage = "usage: textload -from asciiname -to zelkname [-format y|xy|xyy]\n";
const std::string batch_usage =
    "usage: textload-batch asciidir zelkdir asciiname zelkname [asciiname zelkname]... [y|xy]\n";
const std::string recload_usage = "usage: recload -from spename -to zelkname\n";
const std::string crestscan_usage = "usage: crestscan -spectrum specname [-limit lim1 lim2] [-peaks n] [-width w]\n";
const std::string areacalc_usage = "usage: areacalc specname... lim1 lim2\n";
const std::string photofraction_usage = "usage: photofraction -spectrum specname -limit lim1 lim2...\n";
const std::string pfbatch_usage = "usage: photofraction-batch specname... -limit lim1 lim2...\n";
const std::string countsum_usage = "usage: countsum -result specname -spectra [factor] specname...\n";

// The record number of the text reader's messages, blank-padded to 16.
std::string rec(int n) {
    // The width subtraction is unsigned, so the number must not be longer than 16 characters. An
    // int has at most 11 with its sign, so that holds: rec(2) gives "2" and 15 blanks.
    std::string s = std::to_string(n);
    return s + std::string(16 - s.size(), ' ');
}
// The refusal of an option value longer than an argument text.
std::string toolong(const std::string& option) {
    // The option is passed without its dash, which is added here.
    return "value of -" + option + " is too long (at most 128 characters)\n";
}
// gaussfind's warning for an option value it cannot read.
std::string unread(const std::string& option, const std::string& dflt, const std::string& hint = "") {
    // The default is text and not a number, because for -limit it is a phrase such as "(the
    // spectrum's first channel)". A hint goes straight after the option name, so it has to bring
    // its own leading blank.
    return "gaussfind: no readable value of -" + option + hint + "; the default " + dflt + " is used\n";
}
// argv running a program of the suite from a shell command line that ends
// in `exec "$0" "$@"`, the program and its arguments following.
std::vector<std::string> shell(const std::string& script, const std::string& program,
                               const std::vector<std::string>& args) {
    // With sh -c, the first argument after the script becomes $0 and the rest become "$@". That is
    // how the program and its arguments reach the exec without being quoted again. In a pipeline
    // the exit status is that of the last command, so the row sees the program's own status and
    // not that of the feeding command.
    std::vector<std::string> v{"/bin/sh", "-c", script, program_path(program)};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// countsum's store-error form: the message padded to 128 columns, or cut.
std::string pad128(std::string m) {
    // One resize does both jobs: a short message gains blanks up to 128 and a long one loses its
    // end. No line end is added, so the rows that use this expect output without a final newline.
    m.resize(128, ' ');
    return m;
}

// spe record files with any field as given, through the shared builder.
struct spe {
    // The defaults make a consistent file of three counts. A row changes the one field it is
    // about, so that the answer can be put down to that field alone.
    std::string name = "test";
    std::vector<float> counts{1.0f, 2.0f, 3.0f};
    // Because -1 stands for "not given", it cannot itself be tried as a bad channel count or
    // second length; the negative rows use -5 and -4 instead. The first length has no such marker
    // and is passed on in each case.
    std::int32_t len1 = 24, n = -1, len2 = -1;  // -1: the consistent value
    std::string bytes() const {
        spefile::layout l;
        l.len1 = len1;
        if (n != -1) l.n = n;
        if (len2 != -1) l.len2 = len2;
        return spefile::make(name, counts, l);
    }
};

// The two types need each other: the rows hold functions taking a BadInput&, and BadInput derives
// from a template over badcase. Declaring the class here breaks the circle, since a reference
// needs no complete type.
class BadInput;
// One row of the table. The rows are written as positional initialisers, so the order of these
// fields is part of how the table is read: a new field belongs at the end with a default,
// otherwise existing rows would fill the wrong members.
struct badcase {
    // GoogleTest accepts letters, digits and underscores here and wants each name once. The test
    // body also picks out the rows to skip on a server by the start of this text, so renaming a
    // row can change where it runs.
    std::string id;    // the test's name, and the row's in docs/bad-inputs.md
    std::vector<std::string> argv;
    // The placeholders exist because the table is built before any test has its folder. They are
    // filled in when the row runs, here and in argv and env.
    std::string out;   // @DB@: the experiment's path; @DIR@: the working folder
    int status = 0;
    // Runs after SetUp has made good.txt, src/good.txt and spectrum a, and before the program. It
    // may throw to end the test when the staging itself fails.
    std::function<void(BadInput&)> prepare = nullptr;
    std::function<void(BadInput&)> after = nullptr;  // more checks after the run
    bool nodac = false;  // run without root's override of file permissions
    // Entries have the form NAME=VALUE. Several rows set ZELK_EXPERIMENT this way to point the
    // program at another experiment than the fixture's.
    std::vector<std::string> env = {};
    // Compared as it stands: unlike out, this text does not go through fill, so a placeholder
    // written here would be looked for literally. Left empty, it demands that nothing at all
    // appears on standard error.
    std::string err = "";  // standard error, exactly
};
// GoogleTest finds this by its name and argument type when it prints a parameter. Without it the
// row would be shown as a dump of the object's bytes.
void PrintTo(const badcase& c, std::ostream* os) { *os << c.id; }

// Works on its own copy of the text, so the table's row is left with its placeholders.
std::string fill(std::string s, const std::string& dbpath, const std::string& dirpath) {
    // Each search starts again from the beginning, so every occurrence is replaced, but a
    // replacement that contained its own key would make the loop endless. For example
    // "@DIR@/ro/e.db" becomes the working folder followed by "/ro/e.db".
    for (auto [key, value] : {std::pair<std::string, std::string>{"@DB@", dbpath}, {"@DIR@", dirpath}})
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

// The fixture behind each row. The rows' prepare and after functions are lambdas outside the
// class, so whatever they use has to be public here; that is what the thin wrappers around the
// base class are for.
class BadInput : public E2E, public ::testing::WithParamInterface<badcase> {
public:
    // Every row starts from good.txt and src/good.txt (1 2 3), and the
    // spectrum a imported from it.
    void SetUp() override {
        E2E::SetUp();
        file("good.txt", "1\n2\n3\n");
        file("src/good.txt", "1\n2\n3\n");
        auto r = run({"textload", "-from", "good.txt", "-to", "a"});
        // Throwing in SetUp fails the test and keeps its body from running. A row tried without
        // spectrum a would otherwise report a mismatch that has nothing to do with the input it is
        // about.
        if (r.status != 0) throw std::runtime_error("textload of a failed: " + r.out);
    }

    void file(const std::string& rel, std::string_view content) { write_file(rel, content); }
    // For spectra a row needs in advance. A failure throws, so that it is reported as broken
    // staging and not as a wrong answer of the program under test.
    void import(const std::string& from, const std::string& to) {
        auto r = run({"textload", "-from", from, "-to", to});
        if (r.status != 0) throw std::runtime_error("textload to " + to + " failed: " + r.out);
    }
    std::string content(const std::string& rel) { return read_file(rel); }
    std::string output(const std::vector<std::string>& argv) { return run(argv).out; }
    int status(const std::vector<std::string>& argv) { return run(argv).status; }
    std::string path(const std::string& rel) { return (dir() / rel).string(); }
    std::string dbpath() { return db(); }
    std::vector<std::pair<std::int64_t, std::int64_t>> counts(const std::string& name) { return counts_of(name); }
    // The wanted pairs are channel and count, in the order they are read back. The spectrum is
    // first asked for by name, so a missing one is reported as missing, and the comparison is made
    // only when it exists.
    void expect_counts(const std::string& name, const std::vector<std::pair<std::int64_t, std::int64_t>>& want) {
        auto r = run({"zelk", "get", name});
        EXPECT_EQ(r.status, 0) << "no spectrum " << name << ": " << r.err;
        if (r.status == 0) {
            EXPECT_EQ(counts_of(name), want) << name;
        }
    }
    // The counts 1 2 3 are those SetUp loaded. Rows whose program was told to replace a use this
    // to show that a refused input left the old counts in place.
    void expect_a_intact() { expect_counts("a", {{0, 1}, {1, 2}, {2, 3}}); }
    // Compares the complete listing, so an extra spectrum fails as surely as a missing one. A line
    // holds the name, a tab, the first channel and the number of channels: "a\t0 3" is spectrum a
    // with channels 0 to 2.
    void expect_names(const std::string& listing) {
        auto r = run({"zelk", "list"});
        EXPECT_EQ(r.out, listing);
    }

    // The experiment replaced by other bytes (its -wal and -shm gone too).
    void replace_db(const std::string& bytes) {
        // A log left from the old database would lie beside the new bytes, and SQLite could try to
        // apply it to them. Removing a file that is not there is no error for fs::remove.
        for (const char* s : {"", "-wal", "-shm"}) fs::remove(db() + s);
        file("experiment.db", bytes);
    }
    // Three bytes for every spectrum's counts, in the file or on the server.
    void damage_counts() {
        // There is no WHERE clause, so each stored spectrum is hit. The two stores differ just in
        // how SQL writes a byte string: a bytea literal on the server, x'...' in SQLite.
        sql(on_server() ? "UPDATE counts SET data = '\\x010203'::bytea" : "UPDATE counts SET data = x'010203'");
    }
    // Runs SQL on the experiment directly (to damage it on purpose).
    void sql(const std::string& statements) {
        // On a server the statements go through server_sql, since there is no file to open.
        if (on_server()) {
            server_sql(db(), statements);
            return;
        }
        sqlite3* h = nullptr;
        // sqlite3_open creates a missing file. Rows foreign_database and experiment_without_tables
        // depend on it: they delete the experiment and then call this to make a new database with
        // their own contents.
        if (sqlite3_open(db().c_str(), &h) != SQLITE_OK) throw std::runtime_error("cannot open the experiment");
        char* err = nullptr;
        const int rc = sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err);
        // The message belongs to SQLite, so it is copied before being freed. The connection is
        // closed before the throw too, so that a failing statement does not leave it open.
        const std::string why = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(h);
        if (rc != SQLITE_OK) throw std::runtime_error(statements + ": " + why);
    }
    // Overwrites the page at which the named table's b-tree starts.
    void damage_table(const std::string& table) {
        // Works on the database file itself, so it has no meaning on a server; the rows that call
        // it are skipped there.
        sqlite3* h = nullptr;
        sqlite3_open(db().c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, ("SELECT rootpage FROM sqlite_schema WHERE name='" + table + "'").c_str(), -1, &st,
                           nullptr);
        // Zero stands for a table that was not found, which the check further down turns into an
        // exception.
        const int root = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        // The statement has to be finished before the checkpoint, because an open read on the same
        // connection would stand in its way.
        sqlite3_finalize(st);
        // Moves all pages from the write-ahead log into the main file and empties the log.
        // Otherwise the file could lack the newest pages, and a good copy of the damaged page
        // might still be read from the log.
        sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(h, "PRAGMA page_size", -1, &st, nullptr);
        const int page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        sqlite3_finalize(st);
        sqlite3_close(h);
        // Page 1 holds the file header and the schema, so no ordinary table starts there, and 512
        // is SQLite's smallest page size. The check also catches the zeros left by a failed query,
        // before they are used to compute a position.
        if (root < 2 || page < 512) throw std::runtime_error("cannot find the page of " + table);
        std::string bytes = read_file("experiment.db");
        // Page numbers start at 1, hence the minus one: with root page 3 and 4096-byte pages,
        // bytes 8192 to 12287 are overwritten. The file keeps its length and its header, so it
        // still opens as a database and the damage shows when the table is used.
        bytes.replace(static_cast<std::size_t>(root - 1) * static_cast<std::size_t>(page),
                      static_cast<std::size_t>(page), static_cast<std::size_t>(page), '\xa5');
        replace_db(bytes);
    }

    // Fills the placeholders in the arguments and the environment, then starts the program. The
    // caller decides about nodac, as it depends on the user running the tests as well as on the
    // row.
    run_result runcase(const badcase& c, bool nodac) {
        std::vector<std::string> argv;
        for (const auto& a : c.argv) argv.push_back(fill(a, db(), dir().string()));
        std::vector<std::string> env;
        for (const auto& e : c.env) env.push_back(fill(e, db(), dir().string()));
        if (nodac) {
            // setpriv starts the program itself, so it needs the full path. This must come before
            // the insertion, which moves the program away from position 0.
            argv[0] = program_path(argv[0]);
            // Root's capabilities after starting a new program are limited by the bounding set, so
            // taking these two out makes file permissions count for the program. The "--" ends
            // setpriv's own options, so that the program's options are not taken for them.
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
        }
        return run(argv, {}, env);
    }

    // Root reads and writes whatever the permissions say; without these two
    // capabilities it cannot. False when that cannot be arranged here.
    bool candropdac(std::string& why) {
        // An ordinary user is already bound by the permissions, so nothing has to be taken away.
        if (geteuid() != 0) return true;
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            why = "/usr/bin/setpriv is missing";
            return false;
        }
        // The ability is tried out and not assumed, since a container may forbid changing
        // capabilities: cat is run on a file without any permissions and should fail. The probe
        // stays in the working folder, so a row with nodac must not check that folder against a
        // fixed list of names.
        file("probe", "x");
        fs::permissions(dir() / "probe", fs::perms::none);
        auto r = run({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", "/bin/cat",
                      path("probe")});
        fs::permissions(dir() / "probe", fs::perms::owner_read | fs::perms::owner_write);
        if (r.status == 0) why = "setpriv cannot take root's permission override away here";
        return r.status != 0;
    }
};

// Runs one row: the skips come first, then the staging, the program, the comparisons and last the
// row's own checks. Skipping before prepare matters, as the file-store rows would otherwise try to
// stage a file that a server does not have.
TEST_P(BadInput, Answers) {
    const badcase& c = GetParam();
    // Cases that make or damage the experiment file, or name a file as the
    // experiment, are the file store's.
    if (on_server() && (c.id.starts_with("garbage_experiment") || c.id.starts_with("damaged_experiment") ||
                        c.id.starts_with("readonly_") || c.id == "foreign_database" ||
                        c.id == "experiment_without_tables"))
        GTEST_SKIP() << "stages the experiment file itself";
    // The process without the file permissions cannot reach the server's socket.
    if (on_server() && c.nodac) GTEST_SKIP() << "runs as a user the test server does not admit";
    // Only root has permissions to lose; for another user the program is started directly even
    // when the row asks for nodac.
    bool nodac = c.nodac && geteuid() == 0;
    if (c.nodac) {
        std::string why;
        if (!candropdac(why)) GTEST_SKIP() << "needs a file that cannot be read or written: " << why;
    }
    if (c.prepare) c.prepare(*this);
    auto r = runcase(c, nodac);
    std::string cmd;
    // Arguments are cut at 60 characters in the failure text, because some rows pass 100000
    // characters in a single one.
    for (const auto& a : c.argv) cmd += " " + (a.size() > 60 ? a.substr(0, 60) + "..." : a);
    EXPECT_EQ(r.out, fill(c.out, db(), dir().string())) << "command:" << cmd;
    EXPECT_EQ(r.status, c.status) << "command:" << cmd;
    // A shell reports death by signal as 128 plus the signal number, for example 139 for a
    // segmentation fault (11). The equality above would fail as well; this check says in words
    // that the program was killed.
    EXPECT_LT(r.status, 128) << "command:" << cmd << " was killed";
    EXPECT_EQ(r.err, c.err) << "command:" << cmd;
    // The checks above are EXPECTs and do not stop the test, so this runs even when the answer was
    // wrong. The archived rows need that, because their after function gives the folder its write
    // permission back.
    if (c.after) c.after(*this);
}

constexpr char garbagetext[] = "\x00\xff\x01\x02 binary \x7f\xfe garbage \x80\x81\n\x1b[0m";
// The length is given explicitly because the text begins with a zero byte, and a plain conversion
// from a C string would stop there and give an empty string. The minus one leaves out the
// terminator the compiler adds.
const std::string garbage(garbagetext, sizeof garbagetext - 1);

// A fixed 4 KiB of bytes that are no database.
std::string garbagefile() {
    std::string s;
    // The factor 151 is odd, so the low byte runs through all 256 values before repeating, 16
    // times in 4096 bytes. The first bytes are 7, 158 and 53, which is not how an SQLite file
    // begins. Being computed, the same bytes can be made again for comparison afterwards.
    for (int i = 0; i < 4096; ++i) s += static_cast<char>((i * 151 + 7) & 0xff);
    return s;
}
void garbage_db(BadInput& t) { t.replace_db(garbagefile()); }
// Builds the bytes anew and compares them with the file, which shows that a refusing program did
// not write to it. The comparison sits inside EXPECT_TRUE, so a failure prints the short message
// and not two 4 KiB blocks of binary.
void garbage_db_kept(BadInput& t) { EXPECT_TRUE(t.content("experiment.db") == garbagefile()) << "the file changed"; }

// Builds the table when the tests are registered. Arguments and expected texts are computed at
// that time, while the lambdas run later inside their own test; they must therefore capture by
// value or not at all, because the locals of this function are gone by then.
std::vector<badcase> cases() {
    std::vector<badcase> v;
    // Used where the program was told to write to the existing spectrum a: the input must be
    // refused before the old counts are touched.
    const auto a_intact = [](BadInput& t) { t.expect_a_intact(); };

    // Truncated files.
    v.push_back({"truncated_spe_counts", {"recload", "-from", "cut.spe", "-to", "a"}, "error reading file: cut.spe\n", 8,
                 [](BadInput& t) {
                     std::string s = spe{}.bytes();
                     t.file("cut.spe", s.substr(0, s.size() - 6));
                 },
                 a_intact});
    // Twenty bytes are fewer than the 24 that the first record's length announces, so the file
    // ends inside that record.
    v.push_back({"truncated_spe_first_record", {"recload", "-from", "head.spe", "-to", "s"},
                 "error reading file: head.spe\n", 8, [](BadInput& t) { t.file("head.spe", spe{}.bytes().substr(0, 20)); }});
    v.push_back({"truncated_spe_empty", {"recload", "-from", "empty.spe", "-to", "s"}, "error reading file: empty.spe\n",
                 8, [](BadInput& t) { t.file("empty.spe", ""); }});
    // The last line has a channel but no count. The expected answer is success with the two
    // complete pairs, so an unfinished pair at the end is dropped and not treated as an error.
    v.push_back({"truncated_xy_pair", {"textload", "-from", "cut.txt", "-to", "c", "-format", "xy"}, "", 0,
                 [](BadInput& t) { t.file("cut.txt", "5 10\n6 11\n7"); },
                 [](BadInput& t) { t.expect_counts("c", {{5, 10}, {6, 11}}); }});

    // Huge.
    v.push_back({"huge_text_16385_values", {"textload", "-from", "many.txt", "-to", "a"}, "more than 16384 counts\n", 8,
                 [](BadInput& t) { t.file("many.txt", repeat("1\n", 16385)); }, a_intact});
    v.push_back({"huge_text_value", {"textload", "-from", "big.txt", "-to", "a"},
                 "bad count in big.txt at line " + rec(2) + "\n", 8,
                 [](BadInput& t) { t.file("big.txt", "2147483647\n2147483648\n"); }, a_intact});
    v.push_back({"huge_text_item", {"textload", "-from", "digits.txt", "-to", "a"},
                 "bad count in digits.txt at line " + rec(2) + "\n", 8,
                 [](BadInput& t) { t.file("digits.txt", "1\n" + std::string(1000000, '9') + "\n"); }, a_intact});
    v.push_back({"huge_text_line", {"textload", "-from", "sparse.txt", "-to", "a"},
                 "line longer than 1048576 characters in sparse.txt\n", 8,
                 [](BadInput& t) {
                     t.file("sparse.txt", "7 ");
                     // Extending the file fills it with zero bytes up to 16 MiB without writing
                     // them out. There is no newline among them, so the reader sees one line far
                     // beyond 1048576 characters.
                     fs::resize_file(t.path("sparse.txt"), 16 << 20);
                 },
                 a_intact});
    // The line is the 7 and 1048575 blanks, exactly 1048576 characters, so it sits on the limit
    // and must be read. The newline is not counted in that length.
    v.push_back({"huge_text_line_just_fits", {"textload", "-from", "wide.txt", "-to", "s"}, "", 0,
                 [](BadInput& t) { t.file("wide.txt", "7" + std::string((1 << 20) - 1, ' ') + "\n8\n"); },
                 [](BadInput& t) { t.expect_counts("s", {{0, 7}, {1, 8}}); }});
    // The pipe delivers sevens without a line end for as long as it is read, so the program has to
    // give up at its line limit; one that waited for the end of the line would not return.
    v.push_back({"endless_text_line", shell("yes 7 | tr -d '\\n' | exec \"$0\" \"$@\"", "textload",
                                            {"-from", "/dev/stdin", "-to", "a"}),
                 "line longer than 1048576 characters in /dev/stdin\n", 8, nullptr, a_intact});
    // Each length field read from this device is 0 and not the 24 of a proper first record, so the
    // reader has to refuse it without looking for an end of file.
    v.push_back({"endless_spe", {"recload", "-from", "/dev/zero", "-to", "a"}, "error reading file: /dev/zero\n", 8,
                 nullptr, a_intact});
    // The input repeats "y" and newline, so four bytes taken at any even offset give the same
    // little-endian integer, 175704697. Record lengths therefore agree with each other, and it is
    // the channel count, far over 16384, that gets the file refused.
    v.push_back({"endless_spe_pipe", shell("yes | exec \"$0\" \"$@\"", "recload", {"-from", "/dev/stdin", "-to", "a"}),
                 "sorry, spe file has more than 16384 counts\n", 8, nullptr, a_intact});
    v.push_back({"huge_spe_channels", {"recload", "-from", "n.spe", "-to", "s"},
                 "sorry, spe file has more than 16384 counts\n", 8, [](BadInput& t) {
                     spe s;
                     s.n = 16385;
                     t.file("n.spe", s.bytes());
                 }});
    // The largest 32-bit channel count: multiplied by four bytes per count it would overflow a
    // 32-bit size, so the limit has to be applied before any such product is used.
    v.push_back({"huge_spe_channels_max", {"recload", "-from", "n.spe", "-to", "s"},
                 "sorry, spe file has more than 16384 counts\n", 8, [](BadInput& t) {
                     spe s;
                     s.n = 2147483647;
                     t.file("n.spe", s.bytes());
                 }});
    v.push_back({"huge_spe_length", {"recload", "-from", "len.spe", "-to", "s"}, "error reading file: len.spe\n", 8,
                 [](BadInput& t) {
                     spe s;
                     s.len2 = 2147483647;
                     t.file("len.spe", s.bytes());
                 }});
    // 3e38 is still a finite float but far outside the 32-bit integers. It is the second count and
    // the message says channel 1, so channels are numbered from 0 here.
    v.push_back({"huge_spe_count", {"recload", "-from", "huge.spe", "-to", "s"},
                 "bad count at channel 1 in file: huge.spe\n", 8, [](BadInput& t) {
                     spe s;
                     s.counts = {1.0f, 3e38f, 1.0f};
                     t.file("huge.spe", s.bytes());
                 }});
    // The three factors add up to -1e30, so each channel falls far below the 32-bit range. The
    // result is expected to stop at the lowest value, -2147483648, in all three channels and not
    // to wrap round; the program reports success.
    v.push_back({"huge_countsum_factor", {"countsum", "-result", "r", "-spectra", "1e30", "a", "-1e30", "a", "-1e30", "a"},
                 "", 0, nullptr, [](BadInput& t) {
                     t.expect_counts("r", {{0, -2147483648LL}, {1, -2147483648LL}, {2, -2147483648LL}});
                 }});
    v.push_back({"huge_option_number", {"crestscan", "-spectrum", "a", "-peaks", "99999999999"},
                 "invalid PEAKS argument\n" + crestscan_usage, 8});
    // The first limit begins with a minus sign and must still be taken as a number and not as an
    // option.
    v.push_back({"huge_limits", {"areacalc", "a", "-2147483648", "2147483647"}, "first limit lies ouside spectrum: a\n",
                 8});

    // Negative length fields.
    v.push_back({"negative_spe_first_length", {"recload", "-from", "neg.spe", "-to", "s"},
                 "error reading file: neg.spe\n", 8, [](BadInput& t) {
                     spe s;
                     s.len1 = -8;
                     t.file("neg.spe", s.bytes());
                 }});
    v.push_back({"negative_spe_second_length", {"recload", "-from", "neg.spe", "-to", "s"},
                 "error reading file: neg.spe\n", 8, [](BadInput& t) {
                     spe s;
                     s.len2 = -4;
                     t.file("neg.spe", s.bytes());
                 }});
    // A negative channel count gets an answer of its own, "no counts", unlike the negative record
    // lengths above, which count as read errors.
    v.push_back({"negative_spe_channels", {"recload", "-from", "neg.spe", "-to", "s"}, "spe file has no counts!\n", 8,
                 [](BadInput& t) {
                     spe s;
                     s.n = -5;
                     t.file("neg.spe", s.bytes());
                 }});

    // NaN counts and other values that are no numbers.
    v.push_back({"nan_spe_count", {"recload", "-from", "nan.spe", "-to", "a"}, "bad count at channel 1 in file: nan.spe\n",
                 8, [](BadInput& t) {
                     spe s;
                     s.counts = {1.0f, std::numeric_limits<float>::quiet_NaN()};
                     t.file("nan.spe", s.bytes());
                 },
                 a_intact});
    v.push_back({"inf_spe_count", {"recload", "-from", "inf.spe", "-to", "s"}, "bad count at channel 0 in file: inf.spe\n",
                 8, [](BadInput& t) {
                     spe s;
                     s.counts = {-std::numeric_limits<float>::infinity()};
                     t.file("inf.spe", s.bytes());
                 }});
    v.push_back({"nan_text_count", {"textload", "-from", "nan.txt", "-to", "a"},
                 "bad count in nan.txt at line " + rec(2) + "\n", 8, [](BadInput& t) { t.file("nan.txt", "1\nnan\n"); },
                 a_intact});
    // The word is not taken as a factor, although C's number conversion would read it as one. It
    // counts as the name of a spectrum, and the answer is that there is none.
    v.push_back({"nan_countsum_factor", {"countsum", "-result", "r", "-spectra", "nan", "a"},
                 pad128("spectrum not found: nan: ") + "no spectrum named nan\n", 8});
    v.push_back({"nan_limit", {"photofraction", "-spectrum", "a", "-limit", "nan", "5"},
                 "invalid LIMIT argument\n" + photofraction_usage, 8});
    v.push_back({"nan_width", {"crestscan", "-spectrum", "a", "-width", "nan"}, "invalid WIDTH argument\n" + crestscan_usage,
                 8});
    // gaussfind goes on with its default and says so on standard error.
    const std::string gfreport = "Peak finding for a, Title \nNo.     Channel            Area           Fwhm \n";
    v.push_back({"nan_fwhm", {"gaussfind", "-spectrum", "a", "-fwhm", "nan"}, gfreport, 0, nullptr, nullptr, false, {},
                 unread("fwhm", "6")});
    // The second value is the digit 2 followed by the letter O. It must count as unreadable as a
    // whole and not be read as 2, and both options get their own warning, in the order fwhm,
    // accept.
    v.push_back({"unreadable_fwhm_letters", {"gaussfind", "-spectrum", "a", "-fwhm", "abc", "-accept", "2O"}, gfreport, 0,
                 nullptr, nullptr, false, {}, unread("fwhm", "6") + unread("accept", "10")});
    // The value 2 after the doubled dash is not used: the default 6 applies, and the warning
    // carries the extra hint about the dashes.
    v.push_back({"unreadable_fwhm_two_dashes", {"gaussfind", "-spectrum", "a", "--fwhm", "2"}, gfreport, 0, nullptr,
                 nullptr, false, {}, unread("fwhm", "6", " (options take one dash, not --fwhm)")});
    // One unreadable -limit gives two warnings, since each end of the range has its own default.
    // The -fwhm at the end has no value after it and is reported first, whatever the order on the
    // command line.
    v.push_back({"unreadable_limit", {"gaussfind", "-spectrum", "a", "-limit", "x", "-fwhm"}, gfreport, 0, nullptr,
                 nullptr, false, {},
                 unread("fwhm", "6") + unread("limit", "(the spectrum's first channel)") +
                     unread("limit", "(the spectrum's last channel)")});

    // Binary garbage.
    v.push_back({"garbage_text", {"textload", "-from", "garbage.bin", "-to", "a"},
                 "bad count in garbage.bin at line " + rec(1) + "\n", 8,
                 [](BadInput& t) { t.file("garbage.bin", garbage); }, a_intact});
    v.push_back({"garbage_text_xy", {"textload", "-from", "garbage.bin", "-to", "a", "-format", "xy"},
                 "bad channel or count in garbage.bin at line " + rec(1) + "\n", 8,
                 [](BadInput& t) { t.file("garbage.bin", garbage); }, a_intact});
    v.push_back({"garbage_text_after_counts", {"textload", "-from", "mixed.txt", "-to", "a"},
                 "bad count in mixed.txt at line " + rec(3) + "\n", 8,
                 [](BadInput& t) { t.file("mixed.txt", "4\n5\n" + garbage); }, a_intact});
    v.push_back({"garbage_spe_text", {"recload", "-from", "hello.spe", "-to", "s"}, "error reading file: hello.spe\n", 8,
                 [](BadInput& t) { t.file("hello.spe", "hello, this is no spe file at all\n"); }});
    // Four bytes of 0xa5 have the top bit set, so as a signed 32-bit length they are negative.
    v.push_back({"garbage_spe_bytes", {"recload", "-from", "g.spe", "-to", "s"}, "error reading file: g.spe\n", 8,
                 [](BadInput& t) { t.file("g.spe", std::string(64, '\xa5')); }});
    // A lone carriage return ends a line, and the one at the end of the file does not add a
    // fourth, empty count.
    v.push_back({"cr_line_ends", {"textload", "-from", "cr.txt", "-to", "c"}, "", 0,
                 [](BadInput& t) { t.file("cr.txt", "1\r2\r3\r"); },
                 [](BadInput& t) { t.expect_counts("c", {{0, 1}, {1, 2}, {2, 3}}); }});
    // Text after a complete pair is ignored, as with the x on the second line, and the last pair
    // is read although no line end follows it.
    v.push_back({"cr_line_ends_xy", {"textload", "-from", "cr.txt", "-to", "c", "-format", "xy"}, "", 0,
                 [](BadInput& t) { t.file("cr.txt", "5 10\r6 11 x\r7 12"); },
                 [](BadInput& t) { t.expect_counts("c", {{5, 10}, {6, 11}, {7, 12}}); }});
    // These bytes are not valid UTF-8. The name must be stored and found again byte for byte.
    v.push_back({"garbage_name_bytes", {"textload", "-from", "good.txt", "-to", "\xff\xfe\x80"}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_counts("\xff\xfe\x80", {{0, 1}, {1, 2}, {2, 3}}); }});

    // Names with quotes, semicolons and control characters.
    v.push_back({"name_quotes_semicolons", {"textload", "-from", "good.txt", "-to", "it's \"x\"; DROP TABLE spectrum; --"},
                 "", 0, nullptr, [](BadInput& t) {
                     t.expect_counts("it's \"x\"; DROP TABLE spectrum; --", {{0, 1}, {1, 2}, {2, 3}});
                     t.expect_a_intact();
                 }});
    // The tab inside the name is kept and listed as \x09, while the control character at its end
    // is dropped.
    v.push_back({"name_trailing_control", {"textload", "-from", "good.txt", "-to", "a\tb\x07"}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_names("a\t0 3\na\\x09b\t0 3\n"); }});
    // The listing has one line per spectrum, so a newline in a name has to be written as \x0a to
    // keep the lines apart.
    v.push_back({"name_newline", {"textload", "-from", "good.txt", "-to", "two\nlines"}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_names("a\t0 3\ntwo\\x0alines\t0 3\n"); }});
    v.push_back({"name_control_in_message", {"areacalc", "x;y\x01z", "1", "2"}, "spectrum not found: x;y\x01z\n", 8});
    // The two halves of the message treat the escape character differently: the first repeats the
    // name as given, the second shows a question mark in its place. Both are compared byte for
    // byte.
    v.push_back({"name_escape_in_message", {"countsum", "-result", "r", "-spectra", "q'\x1b[31m"},
                 pad128("spectrum not found: q'\x1b[31m: ") + "no spectrum named q'?[31m\n", 8});
    // Shell syntax in a name must stay plain text. The batch stops at the first name it cannot
    // find, so the second does not appear in the answer.
    v.push_back({"name_shell_text", {"photofraction-batch", "x;rm -rf /", "$(id)", "-limit", "1", "2"},
                 "can't access spectrum x;rm -rf /\n", 8});
    v.push_back({"file_name_quotes", {"textload", "-from", "it's; a \"file\".txt", "-to", "q"}, "", 0,
                 [](BadInput& t) { t.file("it's; a \"file\".txt", "9\n"); },
                 [](BadInput& t) { t.expect_counts("q", {{0, 9}}); }});

    // Empty arguments.
    v.push_back({"empty_textload_from", {"textload", "-from", "", "-to", "a"},
                 "missing or invalid FROM argument\n" + textload_usage, 8});
    v.push_back({"empty_textload_to", {"textload", "-from", "good.txt", "-to", ""},
                 "missing or invalid TO argument\n" + textload_usage, 8});
    // An empty format is accepted and behaves like the one-count-per-line form, with channels
    // numbered from 0.
    v.push_back({"empty_textload_format", {"textload", "-from", "good.txt", "-to", "e", "-format", ""}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_counts("e", {{0, 1}, {1, 2}, {2, 3}}); }});
    // With everything empty, source and destination both come down to "/", which the program
    // refuses because it would overwrite its own input.
    v.push_back({"empty_batch_all", {"textload-batch", "", "", "", ""},
                 "textload-batch exiting:\tspectrum would be overwritten.\nsource is same as destination (/)\n", 8});
    // The stored name is the folder, a slash and the given name, so an empty name gives "d/".
    v.push_back({"empty_batch_name", {"textload-batch", "src", "d", "good.txt", ""}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_counts("d/", {{0, 1}, {1, 2}, {2, 3}}); }});
    v.push_back({"empty_recload_from", {"recload", "-from", "", "-to", "a"},
                 "missing or invalid FROM argument\n" + recload_usage, 8});
    v.push_back({"empty_crestscan_spectrum", {"crestscan", "-spectrum", ""},
                 "missing or invalid SPECTRUM argument\n" + crestscan_usage, 8});
    v.push_back({"empty_areacalc_name", {"areacalc", "", "1", "2"}, "missing SPECTRUM argument\n" + areacalc_usage, 8});
    v.push_back({"empty_areacalc_limit", {"areacalc", "a", "", "2"}, "missing LIMIT argument\n" + areacalc_usage, 8});
    v.push_back({"empty_photofraction_spectrum", {"photofraction", "-spectrum", "", "-limit", "1", "2"},
                 "missing or invalid SPECTRUM argument\n" + photofraction_usage, 8});
    v.push_back({"empty_photofraction_batch_name", {"photofraction-batch", "", "b", "-limit", "1", "2"},
                 "missing SPECTRUM argument\n" + pfbatch_usage, 8});
    v.push_back({"empty_countsum_result", {"countsum", "-result", "", "-spectra", "a"},
                 "missing or invalid RESULT argument\n" + countsum_usage, 8});
    v.push_back({"empty_countsum_operand", {"countsum", "-result", "r", "-spectra", ""},
                 "missing or invalid SPECTRA argument\n" + countsum_usage, 8});
    // The heading is printed before the spectrum is looked up, so it appears even though the run
    // fails.
    v.push_back({"empty_gaussfind_spectrum", {"gaussfind", "-spectrum", ""},
                 "Peak finding for , Title \nno spectrum with identifier 0\n", 8});
    // The rows from here on give no arguments at all. The programs with named options complain
    // about the first one they miss, the others about the number of arguments.
    v.push_back({"none_textload", {"textload"}, "missing or invalid FROM argument\n" + textload_usage, 8});
    v.push_back({"none_textload_batch", {"textload-batch"}, "Not enough arguments\n" + batch_usage, 8});
    v.push_back({"none_recload", {"recload"}, "missing or invalid FROM argument\n" + recload_usage, 8});
    v.push_back({"none_crestscan", {"crestscan"}, "missing or invalid SPECTRUM argument\n" + crestscan_usage, 8});
    v.push_back({"none_areacalc", {"areacalc"}, "Not enough arguments\n" + areacalc_usage, 8});
    v.push_back({"none_photofraction", {"photofraction"}, "missing or invalid SPECTRUM argument\n" + photofraction_usage,
                 8});
    v.push_back({"none_photofraction_batch", {"photofraction-batch"}, "Not enough arguments\n" + pfbatch_usage, 8});
    v.push_back({"none_countsum", {"countsum"}, "missing or invalid RESULT argument\n" + countsum_usage, 8});
    // Without the option the name is 80 blanks, and it is printed at that width in both lines.
    // This differs from an option given with an empty value, which has its own row above.
    v.push_back({"none_gaussfind", {"gaussfind"},
                 "Peak finding for " + std::string(80, ' ') + ", Title \nno spectrum named " + std::string(80, ' ') + "\n", 8});

    // 100 KB arguments. The programs with named options refuse a value longer
    // than 128 characters rather than cut it; the front ends take theirs whole.
    v.push_back({"long_textload_from", {"textload", "-from", big, "-to", "x"}, toolong("from"), 8});
    v.push_back({"long_textload_to", {"textload", "-from", "good.txt", "-to", big}, toolong("to"), 8, nullptr,
                 [](BadInput& t) { t.expect_names("a\t0 3\n"); }});
    v.push_back({"long_recload_from", {"recload", "-from", big, "-to", "x"}, toolong("from"), 8});
    v.push_back({"long_batch_file", {"textload-batch", "src", "d", big, "x"}, "unable to open file src/" + big + "\n", 8});
    // The name checked is "d/" plus the 100000 characters, hence 100002 bytes in the message.
    v.push_back({"long_batch_name", {"textload-batch", "src", "d", "good.txt", big},
                 "spectrum name of 100002 bytes is too long (at most 255)\n", 8});
    v.push_back({"long_areacalc_name", {"areacalc", big, "1", "2"}, "spectrum not found: " + big + "\n", 8});
    v.push_back({"long_crestscan_spectrum", {"crestscan", "-spectrum", big}, toolong("spectrum"), 8});
    v.push_back({"long_countsum_operand", {"countsum", "-result", "r", "-spectra", "a", big}, toolong("spectra"), 8,
                 nullptr, [](BadInput& t) { t.expect_names("a\t0 3\n"); }});
    v.push_back({"long_countsum_result", {"countsum", "-result", big128 + "x", "-spectra", "a"}, toolong("result"), 8});
    v.push_back({"long_photofraction_batch_name", {"photofraction-batch", big, "-limit", "1", "2"},
                 "can't access spectrum " + big + "\n", 8});
    v.push_back({"long_photofraction_spectrum", {"photofraction", "-spectrum", big, "-limit", "1", "2"},
                 toolong("spectrum"), 8});
    v.push_back({"long_photofraction_limit", {"photofraction", "-spectrum", "a", "-limit", "1", std::string(200, '2')},
                 toolong("limit"), 8});
    // gaussfind ends with status 1 here, where the other programs with named options end with 8.
    v.push_back({"long_gaussfind_spectrum", {"gaussfind", "-spectrum", big}, toolong("spectrum"), 1});
    // The value is 199 zeros and a 2, in other words the number 2 written in 200 characters. It is
    // refused for its length and not for its value, and not replaced by the default as an
    // unreadable one would be.
    v.push_back({"long_gaussfind_fwhm", {"gaussfind", "-spectrum", "a", "-fwhm", std::string(199, '0') + "2"},
                 "Peak finding for a, Title \n" + toolong("fwhm"), 1});
    v.push_back({"long_number", {"crestscan", "-spectrum", "a", "-limit", std::string(99999, '0') + "1", "2"},
                 toolong("limit"), 8});
    // Two names alike in their first 128 characters are two names: the
    // longer is refused, never taken for the shorter.
    v.push_back({"long_name_129", {"textload", "-from", "good.txt", "-to", big128 + "x"}, toolong("to"), 8,
                 [](BadInput& t) { t.import("good.txt", big128); },
                 [](BadInput& t) { t.expect_names("a\t0 3\n" + big128 + "\t0 3\n"); }});
    // The value has 131 characters, but trailing blanks do not count, so it is accepted and stored
    // under the 128 characters before them.
    v.push_back({"long_name_128_trailing_blanks", {"textload", "-from", "good.txt", "-to", big128 + "   "}, "", 0, nullptr,
                 [](BadInput& t) { t.expect_counts(big128, {{0, 1}, {1, 2}, {2, 3}}); }});
    // More arguments than positions can address: the last would be dropped.
    v.push_back({"too_many_arguments", [] {
                     std::vector<std::string> a{"countsum", "-result", "r", "-spectra"};
                     // The vector includes the program's name, so 32769 entries are 32768
                     // arguments, one more than allowed.
                     a.resize(32768 + 1, "a");
                     return a;
                 }(),
                 "too many arguments (at most 32767)\n", 8, nullptr, [](BadInput& t) { t.expect_names("a\t0 3\n"); }});
    // The largest accepted command line: 32767 arguments, of which three are "-result r -spectra"
    // and 32764 are operands. Adding a that many times gives 32764, 65528 and 98292 for its counts
    // 1, 2 and 3.
    v.push_back({"most_arguments", [] {
                     std::vector<std::string> a{"countsum", "-result", "r", "-spectra"};
                     a.resize(32767 + 1, "a");
                     return a;
                 }(),
                 "", 0, nullptr, [](BadInput& t) { t.expect_counts("r", {{0, 32764}, {1, 65528}, {2, 98292}}); }});
    // areacalc takes its arguments whole, so the length is no obstacle and the x after 99999 zeros
    // is found; the answer is "invalid" and not "too long".
    v.push_back({"long_areacalc_limit", {"areacalc", "a", std::string(99999, '0') + "x", "2"},
                 "invalid LIMIT argument\n" + areacalc_usage, 8});

    // Missing and unreadable files.
    v.push_back({"missing_text", {"textload", "-from", "missing.txt", "-to", "a"}, "unable to open file missing.txt\n", 8,
                 nullptr, a_intact});
    v.push_back({"missing_spe", {"recload", "-from", "missing.spe", "-to", "a"}, "unable to open file: missing.spe\n", 8,
                 nullptr, a_intact});
    // Pairs are loaded one after the other, and an error does not undo the ones before it: d/g
    // stays stored although the run ends with status 8.
    v.push_back({"missing_batch_file", {"textload-batch", "src", "d", "good.txt", "g", "missing.txt", "m"},
                 "unable to open file src/missing.txt\n", 8, nullptr,
                 [](BadInput& t) { t.expect_counts("d/g", {{0, 1}, {1, 2}, {2, 3}}); }});
    // Returns the prepare function for a file that nobody may read. Name and bytes are captured by
    // value because the function runs long after this call has ended. Rows using it must set
    // nodac, or root would read the file all the same.
    const auto locked = [](const std::string& name, const std::string& bytes) {
        return [name, bytes](BadInput& t) {
            t.file(name, bytes);
            fs::permissions(t.path(name), fs::perms::none);
        };
    };
    v.push_back({"unreadable_text", {"textload", "-from", "locked.txt", "-to", "a"}, "unable to open file locked.txt\n", 8,
                 locked("locked.txt", "1\n"), a_intact, true});
    v.push_back({"unreadable_spe", {"recload", "-from", "locked.spe", "-to", "a"}, "unable to open file: locked.spe\n", 8,
                 locked("locked.spe", spe{}.bytes()), a_intact, true});

    // A corrupt, foreign or read-only experiment.
    v.push_back({"garbage_experiment_textload", {"textload", "-from", "good.txt", "-to", "a"},
                 "cannot connect to experiment\n", 8, garbage_db, garbage_db_kept});
    // The programs word this refusal differently, and some add their usage text. Each row
    // therefore spells out its own program's answer.
    v.push_back({"garbage_experiment_textload_batch", {"textload-batch", "src", "d", "good.txt", "a"},
                 "Can't connect to experiment\n" + batch_usage, 8, garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_recload", {"recload", "-from", "ok.spe", "-to", "a"}, "can't connect to experiment\n",
                 8, [](BadInput& t) {
                     garbage_db(t);
                     t.file("ok.spe", spe{}.bytes());
                 },
                 garbage_db_kept});
    v.push_back({"garbage_experiment_crestscan", {"crestscan", "-spectrum", "a"}, "can't connect to experiment\n", 8,
                 garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_areacalc", {"areacalc", "a", "0", "2"}, "Can't connect to experiment\n" + areacalc_usage,
                 8, garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_photofraction", {"photofraction", "-spectrum", "a", "-limit", "1", "2"},
                 "can't connect to experiment\n" + photofraction_usage, 8, garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_photofraction_batch", {"photofraction-batch", "a", "a", "-limit", "1", "2"},
                 "Can't connect to experiment\n" + pfbatch_usage, 8, garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_countsum", {"countsum", "-result", "r", "-spectra", "a"},
                 "can't connect to experiment\n", 8, garbage_db, garbage_db_kept});
    v.push_back({"garbage_experiment_gaussfind", {"gaussfind", "-spectrum", "a"}, "unable to connect to experiment\n", 1,
                 garbage_db, garbage_db_kept});
    v.push_back({"foreign_database", {"textload", "-from", "good.txt", "-to", "a"}, "cannot connect to experiment\n", 8,
                 [](BadInput& t) {
                     for (const char* s : {"", "-wal", "-shm"}) fs::remove(t.dbpath() + s);
                     // Since the old files were just removed, this creates a new, valid SQLite
                     // database that holds one table of someone else.
                     t.sql("CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('x');");
                 },
                 [](BadInput& t) {
                     sqlite3* h = nullptr;
                     sqlite3_open(t.dbpath().c_str(), &h);
                     sqlite3_stmt* st = nullptr;
                     // The schema must still have exactly one entry, the accounts table. A program
                     // that set up its own tables before noticing would raise the number.
                     sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_schema", -1, &st, nullptr);
                     EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
                     EXPECT_EQ(sqlite3_column_int(st, 0), 1) << "the foreign database was changed";
                     sqlite3_finalize(st);
                     sqlite3_close(h);
                 }});
    v.push_back({"damaged_experiment_read", {"crestscan", "-spectrum", "a"},
                 "experiment @DB@: database disk image is malformed\n", 8,
                 [](BadInput& t) { t.damage_table("spectrum"); }});
    v.push_back({"damaged_experiment_write", {"textload", "-from", "good.txt", "-to", "b"},
                 "experiment @DB@: database disk image is malformed\n", 8,
                 [](BadInput& t) { t.damage_table("spectrum"); }});
    // Here it is the counts table that is damaged, so the spectrum table can still be read; the
    // error has to come out while a is being replaced.
    v.push_back({"damaged_experiment_replace", {"textload", "-from", "good.txt", "-to", "a"},
                 "experiment @DB@: database disk image is malformed\n", 8,
                 [](BadInput& t) { t.damage_table("counts"); }, nullptr, false});
    // The database itself is sound and just the stored counts have a wrong form, so the message
    // names the spectrum and not the disk image. This row also runs on a server, where
    // damage_counts has its own statement.
    v.push_back({"damaged_counts", {"crestscan", "-spectrum", "a", "-limit", "0", "2"},
                 "experiment @DB@: counts of spectrum a are damaged\n", 8,
                 [](BadInput& t) { t.damage_counts(); }});
    // Takes the write permission away from the file alone; the folder stays writable, unlike in
    // the archived rows below.
    const auto readonly = [](BadInput& t) { fs::permissions(t.dbpath(), fs::perms::owner_read | fs::perms::group_read); };
    v.push_back({"readonly_experiment_write", {"textload", "-from", "good.txt", "-to", "b"},
                 "experiment @DB@: attempt to write a readonly database\n", 8, readonly, a_intact, true});
    v.push_back({"readonly_experiment_replace", {"textload", "-from", "src/good.txt", "-to", "a"},
                 "experiment @DB@: attempt to write a readonly database\n", 8, readonly, a_intact, true});
    v.push_back({"readonly_experiment_read", {"crestscan", "-spectrum", "a", "-limit", "0", "2"}, " 2\n", 0, readonly,
                 nullptr, true});
    v.push_back({"experiment_is_directory", {"textload", "-from", "good.txt", "-to", "a"}, "cannot connect to experiment\n",
                 8, nullptr, nullptr, false, {"ZELK_EXPERIMENT=@DIR@/src"}});
    v.push_back({"experiment_in_missing_folder", {"crestscan", "-spectrum", "a"}, "can't connect to experiment\n", 8,
                 nullptr, nullptr, false, {"ZELK_EXPERIMENT=@DIR@/nowhere/e.db"}});
    // Names SQLite would take for a database that is no file: refused, and
    // nothing made.
    const auto nothing_made = [](BadInput& t) {
        // The complete list of names allowed in the working folder. The log and its index may or
        // may not be there; any other name means the program created something.
        const std::set<std::string> there{"experiment.db", "experiment.db-wal", "experiment.db-shm", "good.txt", "src"};
        for (const auto& e : fs::directory_iterator(t.path("."))) EXPECT_TRUE(there.count(e.path().filename())) << e.path();
        t.expect_a_intact();
    };
    // SQLite would open this as a database in memory, so the load would appear to succeed and the
    // spectrum would be gone when the program ended.
    v.push_back({"experiment_in_memory", {"textload", "-from", "good.txt", "-to", "m"}, "cannot connect to experiment\n", 8,
                 nullptr, nothing_made, false, {"ZELK_EXPERIMENT=:memory:"}});
    // Read as a URI this names a database in memory, and read as a path it would create a file
    // with an odd name. The check of the folder covers the second case.
    v.push_back({"experiment_memory_uri", {"textload", "-from", "good.txt", "-to", "m"}, "cannot connect to experiment\n",
                 8, nullptr, nothing_made, false, {"ZELK_EXPERIMENT=file:m.db?mode=memory&cache=shared"}});
    // Nothing is made beside a path that is no regular file.
    v.push_back({"experiment_is_pipe", {"crestscan", "-spectrum", "a"}, "can't connect to experiment\n", 8,
                 [](BadInput& t) { ASSERT_EQ(mkfifo(t.path("pipe").c_str(), 0600), 0); },
                 [](BadInput& t) {
                     for (const char* s : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(t.path("pipe") + s)) << s;
                 },
                 false, {"ZELK_EXPERIMENT=@DIR@/pipe"}});
    // Our application id and schema version without our tables: refused,
    // and the file not even switched to WAL.
    v.push_back({"experiment_without_tables", {"textload", "-from", "good.txt", "-to", "a"}, "cannot connect to experiment\n",
                 8,
                 [](BadInput& t) {
                     for (const char* s : {"", "-wal", "-shm"}) fs::remove(t.dbpath() + s);
                     t.sql("PRAGMA application_id=1514490955; PRAGMA user_version=1;");
                 },
                 [](BadInput& t) {
                     // Byte 18 of the SQLite header is the file format write version: 1 for a
                     // rollback journal, 2 for WAL. A program that switched the mode before
                     // checking for its tables would leave a 2 here.
                     EXPECT_EQ(t.content("experiment.db").at(18), 1) << "switched to WAL";
                     EXPECT_FALSE(fs::exists(t.dbpath() + "-wal"));
                 }});
    // A finished experiment in a folder that cannot be written (so no -shm
    // can be made beside it): read as it is; changes refused.
    const auto archived = [](BadInput& t) {
        // The order matters: the copy is made while the folder can still be written, and the
        // folder's own permissions go last. Read and search permission remain, so the file can
        // still be reached by its path.
        fs::create_directory(t.path("ro"));
        fs::copy_file(t.dbpath(), t.path("ro/e.db"));
        fs::permissions(t.path("ro/e.db"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(t.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    };
    const auto archived_kept = [](BadInput& t) {
        // Write permission comes back first, so that the folder can be emptied when the test is
        // cleaned up. After that, any name other than e.db is something the program left beside
        // the file.
        fs::permissions(t.path("ro"), fs::perms::owner_all);
        for (const auto& e : fs::directory_iterator(t.path("ro"))) EXPECT_EQ(e.path().filename(), "e.db");
    };
    v.push_back({"readonly_folder_read", {"crestscan", "-spectrum", "a", "-limit", "0", "2"}, " 2\n", 0, archived,
                 archived_kept, true, {"ZELK_EXPERIMENT=@DIR@/ro/e.db"}});
    v.push_back({"readonly_folder_write", {"textload", "-from", "good.txt", "-to", "b"},
                 "experiment @DIR@/ro/e.db: attempt to write a readonly database\n", 8, archived, archived_kept, true,
                 {"ZELK_EXPERIMENT=@DIR@/ro/e.db"}});
    // The same with the empty log and its index that the last program to
    // close leaves beside the file, archived along with it.
    const auto archived_with_log = [](BadInput& t) {
        fs::create_directory(t.path("ro"));
        // An empty log means that the main file already holds all the data. With pages still in
        // the log, the rows would be testing a different situation from the one they describe.
        ASSERT_EQ(fs::file_size(t.dbpath() + "-wal"), 0u);
        for (const std::string s : {"", "-wal", "-shm"}) {
            fs::copy_file(t.dbpath() + s, t.path("ro/e.db") + s);
            fs::permissions(t.path("ro/e.db") + s, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        fs::permissions(t.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    };
    const auto archived_with_log_kept = [](BadInput& t) {
        fs::permissions(t.path("ro"), fs::perms::owner_all);
        // The names are collected in a set because a directory is listed in no particular order.
        // All three files must still be there with nothing added, and the log must still be empty.
        std::set<std::string> there;
        for (const auto& e : fs::directory_iterator(t.path("ro"))) there.insert(e.path().filename());
        EXPECT_EQ(there, (std::set<std::string>{"e.db", "e.db-shm", "e.db-wal"}));
        EXPECT_EQ(fs::file_size(t.path("ro/e.db-wal")), 0u);
    };
    v.push_back({"readonly_folder_with_log_read", {"crestscan", "-spectrum", "a", "-limit", "0", "2"}, " 2\n", 0,
                 archived_with_log, archived_with_log_kept, true, {"ZELK_EXPERIMENT=@DIR@/ro/e.db"}});
    v.push_back({"readonly_folder_with_log_write", {"textload", "-from", "good.txt", "-to", "b"},
                 "experiment @DIR@/ro/e.db: attempt to write a readonly database\n", 8, archived_with_log,
                 archived_with_log_kept, true, {"ZELK_EXPERIMENT=@DIR@/ro/e.db"}});

    // A directory given as a file.
    v.push_back({"directory_text", {"textload", "-from", "src", "-to", "a"}, "unable to open file src\n", 8, nullptr,
                 a_intact});
    v.push_back({"directory_spe", {"recload", "-from", "src", "-to", "a"}, "unable to open file: src\n", 8, nullptr,
                 a_intact});
    v.push_back({"directory_batch", {"textload-batch", "src", "d", ".", "x"}, "unable to open file src/.\n", 8});

    // Detector files (zelk import) and calibrations.
    static const auto names_a_check = [](BadInput& t) {
        t.expect_a_intact();
        t.expect_names("a\t0 3\n");
    };
    const auto names_a = names_a_check;
    // The number of channels, last minus first plus one, would itself overflow a signed 64-bit
    // integer here. The range must be refused without computing it that way.
    v.push_back({"import_spe_channel_range", {"zelk", "import", "range.spe"}, "", 1,
                 [](BadInput& t) { t.file("range.spe", "$DATA:\r\n0 9223372036854775807\r\n1\r\n"); }, names_a, false, {},
                 "zelk: import: range.spe: spe: section $DATA: channels 0..9223372036854775807 are more than 67108864\n"});
    // The two channels are the largest signed 64-bit number and one more, so the second cannot
    // even be held in that type. Both lie far beyond the 32-bit range the message speaks of.
    v.push_back({"import_csv_first_channel", {"zelk", "import", "far.csv"}, "", 1,
                 [](BadInput& t) { t.file("far.csv", "9223372036854775807,1\n9223372036854775808,2\n"); }, names_a, false,
                 {}, "zelk: import: far.csv: channel numbers beyond the 32-bit range\n"});
    // The duration is 1 followed by 304 zeros, in days. 1e304 still fits a double, but multiplied
    // by 86400 seconds it passes the largest one, about 1.8e308, and becomes infinite. The message
    // shows a shortened form of the text.
    v.push_back({"import_n42_duration", {"zelk", "import", "long.n42"}, "", 1,
                 [](BadInput& t) {
                     t.file("long.n42",
                            "<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\"><RadMeasurement id=\"m\">"
                            "<StartDateTime>2020-01-02T03:04:05Z</StartDateTime><RealTimeDuration>P1" + std::string(304, '0') +
                                "D</RealTimeDuration><Spectrum id=\"s\"><LiveTimeDuration>PT1S</LiveTimeDuration>"
                                "<ChannelData>1 2</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>\n");
                 },
                 names_a, false, {},
                 "zelk: import: long.n42: n42: RealTimeDuration 'P100000000000000000000000000000000000000...' is beyond "
                 "any number of seconds\n"});
    v.push_back({"import_dev_zero", {"zelk", "import", "/dev/zero"}, "", 1, nullptr, names_a, false, {},
                 "zelk: import: /dev/zero: not a spectrum file of a known format (zelk import --help lists them)\n"});
    // Each coefficient fits a single-precision number, but at channel 1 the four add up to 4e38,
    // beyond the largest, about 3.4e38. The energies therefore have to be checked over the
    // channels, not just the coefficients.
    v.push_back({"calibration_overflow", {"zelk", "calibrate", "a", "poly", "keV", "1e38", "1e38", "1e38", "1e38"}, "", 1,
                 nullptr,
                 [](BadInput& t) {
                     t.expect_a_intact();
                     const std::string shown = t.output({"zelk", "show", "a"});
                     EXPECT_NE(shown.find("\ncalibration:\n"), std::string::npos) << shown;
                 },
                 false, {},
                 "zelk: calibrate: a: the calibration is refused: the energy of channel 1, 4e+38, is beyond the "
                 "single-precision range\n"});
    // Efficiencies, activities and their neighbours.
    v.push_back({"certificate_dev_zero", {"zelk", "efficiency", "a", "--certificate", "/dev/zero", "--save", "e"}, "", 1,
                 nullptr, names_a, false, {},
                 "zelk: efficiency: certificate /dev/zero is larger than 1 MiB; nothing stored\n"});
    v.push_back({"certificate_1gib", {"zelk", "efficiency", "a", "--certificate", "big.tsv", "--save", "e"}, "", 1,
                 [](BadInput& t) {
                     t.file("big.tsv", "nuclide\tactivity_Bq\tuncertainty_pct\treference_time\n");
                     fs::resize_file(t.path("big.tsv"), std::uintmax_t{1} << 30);  // sparse: no disk taken
                 },
                 names_a, false, {}, "zelk: efficiency: certificate big.tsv is larger than 1 MiB; nothing stored\n"});
    // --peak-to-total's items are checked before the experiment is opened.
    v.push_back({"peak_to_total_item", {"zelk", "efficiency", "a", "--certificate", "c.tsv", "--save", "e",
                                        "--peak-to-total", "=x"},
                 "", 2, nullptr, names_a, false, {},
                 "zelk: efficiency: --peak-to-total takes SPECTRUM=NUCLIDE items, not '=x'\n"});
    v.push_back({"peak_to_total_unknown", {"zelk", "efficiency", "a", "--certificate", "c.tsv", "--save", "e",
                                           "--peak-to-total", "a=Nope-1"},
                 "", 1, nullptr, names_a, false, {},
                 "zelk: efficiency: --peak-to-total: nuclide Nope-1 is not in the bundled nuclide table\n"});
    v.push_back({"peak_to_total_summing", {"zelk", "efficiency", "a", "--certificate", "c.tsv", "--save", "e",
                                           "--peak-to-total", "a=Co-60"},
                 "", 1, nullptr, names_a, false, {},
                 "zelk: efficiency: --peak-to-total: Co-60 shows summing; the ratio needs a coincidence-free source\n"});
    v.push_back({"activity_nuclide_twice", {"zelk", "activity", "a", "--efficiency", "e", "--nuclides", "Cs-137,Cs-137"},
                 "", 2, nullptr, names_a, false, {}, "zelk: activity: --nuclides names Cs-137 twice\n"});
    v.push_back({"activity_mass_zero", {"zelk", "activity", "a", "--efficiency", "e", "--mass", "0"}, "", 2, nullptr,
                 names_a, false, {}, "zelk: activity: --mass is a positive number of kg, not '0'\n"});
    // 1e-320 kg, below the normal doubles: Bq/kg would be infinite.
    v.push_back({"activity_mass_subnormal", {"zelk", "activity", "a", "--efficiency", "e", "--mass", "1e-320"}, "", 2,
                 nullptr, names_a, false, {}, "zelk: activity: --mass is a positive number of kg, not '1e-320'\n"});
    // The variable is set but empty. Besides the message, the row checks that no destination file
    // was begun.
    v.push_back({"transfer_env_empty", {"zelk", "transfer", "env:ZELK_EMPTY", "copy.db"}, "", 2, nullptr,
                 [](BadInput& t) {
                     names_a_check(t);
                     EXPECT_FALSE(fs::exists(t.path("copy.db")));
                 },
                 false, {"ZELK_EMPTY="},
                 "zelk: transfer: FROM names the environment variable ZELK_EMPTY, which is empty\n"});
    // A connection string with its password in the environment, in a form no
    // URI parser takes (key and value pairs): taken as a file's name, it is
    // named in the message as env:NAME, never by its value.
    v.push_back({"transfer_env_value_hidden", {"zelk", "transfer", "env:ZELK_FROM", "copy.db"}, "", 1, nullptr,
                 [](BadInput& t) {
                     names_a_check(t);
                     EXPECT_FALSE(fs::exists(t.path("copy.db")));
                 },
                 false, {"ZELK_FROM=host=/nonexistent password=S3CRET dbname=x"},
                 "zelk: cannot open experiment env:ZELK_FROM: no such file\n"});
    // big: 1000 s, counts 5 3 2147483647; tiny: 1e-12 s, counts 0 0 2147483647.
    const auto big_and_tiny = [](BadInput& t) {
        // Builds the text of a small spectrum file: the live time is given by the caller, the real
        // time is 1000 s, and the counts are for channels 0 to 2.
        const auto spe = [](const std::string& live, const std::string& counts) {
            return "$SPEC_ID:\r\nx\r\n$DATE_MEA:\r\n01/10/2027 12:00:00\r\n$MEAS_TIM:\r\n" + live +
                   " 1000\r\n$DATA:\r\n0 2\r\n" + counts;
        };
        t.file("big.spe", spe("1000", "5\r\n3\r\n2147483647\r\n"));
        t.file("tiny.spe", spe("0.000000000001", "0\r\n0\r\n2147483647\r\n"));
        for (const char* f : {"big.spe", "tiny.spe"})
            if (t.status({"zelk", "import", f}) != 0) throw std::runtime_error(std::string("import of ") + f);
    };
    // After a refused sum or difference there must be just the three spectra from the staging.
    // This also catches a result of which one part was stored before another overflowed.
    const auto three = [](BadInput& t) {
        t.expect_a_intact();
        t.expect_names("a\t0 3\nbig\t0 3\ntiny\t0 3\n");
    };
    // Channel 2 adds 2147483647 to itself, which gives 4294967294; the other channels, 10 and 6,
    // would fit. One channel out of range is enough to refuse the whole spectrum.
    v.push_back({"sum_count_overflow", {"zelk", "sum", "big", "big", "--to", "s"}, "", 1, big_and_tiny, three, false, {},
                 "zelk: sum: s: channel 2: the count 4294967294 lies outside the 32-bit range; nothing stored\n"});
    // Subtracting a spectrum from itself leaves a net count of 0, so the difference alone would
    // fit. It is the variance, about twice 2147483647 and then times 16 for its unit, that comes
    // to some 6.87e10 and stops the operation.
    v.push_back({"subtract_variance_overflow", {"zelk", "subtract", "big", "big", "--to", "d"}, "", 1, big_and_tiny,
                 three, false, {},
                 "zelk: subtract: d/variance: channel 2: the variance (in sixteenths of a count) 6.871947671e+10 lies "
                 "outside the 32-bit range; nothing stored\n"});
    // r = 1e15: the net count -2.1e24 is beyond 64 bits too, and said as it is.
    v.push_back({"subtract_net_overflow", {"zelk", "subtract", "big", "tiny", "--to", "d"}, "", 1, big_and_tiny, three,
                 false, {},
                 "zelk: subtract: d: channel 2: the net count -2.147483647e+24 lies outside the 32-bit range; nothing "
                 "stored\n"});
    // The header is 32 bytes, the counts 3 times 4 and the trailer 512, together 556; the extra
    // byte makes 557, the two numbers in the warning. The import still succeeds, with status 0 and
    // the spectrum named after the file.
    v.push_back({"import_chn_end_of_file_byte", {"zelk", "import", "eof.chn"}, "eof: 3 channels, chn\n", 0,
                 [](BadInput& t) {
                     // Header (tag, times 10 s and 9 s, 2023-01-02 03:04:05, 3
                     // channels), counts 1 2 3, a trailer without calibration, 1A.
                     std::string b("\xff\xff\x01\x00\x01\x00" "05" "\xf4\x01\x00\x00\xc2\x01\x00\x00" "02JAN231" "0304"
                                   "\x00\x00\x03\x00", 32);
                     // Each count is written as four bytes, lowest first. The braces build the
                     // string from single characters, so the zero bytes are kept.
                     for (char c : {'\1', '\2', '\3'}) b += std::string{c, '\0', '\0', '\0'};
                     b += std::string(512, '\0');
                     t.file("eof.chn", b + "\x1a");
                 },
                 [](BadInput& t) { t.expect_counts("eof", {{0, 1}, {1, 2}, {2, 3}}); }, false, {},
                 "zelk: import: eof.chn: warning: chn: the file has 557 bytes; 3 channels need 556; the bytes past the "
                 "trailer are ignored\n"});
    return v;
}

// The row's id becomes the last part of the test's name, so a single row can be chosen with a
// filter such as Table/BadInput.Answers/nan_width. GoogleTest stops at the start if two rows share
// an id or one contains another kind of character.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<badcase>& i) { return i.param.id; });

}  // namespace
