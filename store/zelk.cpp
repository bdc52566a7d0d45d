// The experiment on SQLite.
//
// Layout of the database (schema version 2):
//   spectrum     one row per spectrum: name (a BLOB, so any byte sequence is
//                kept exactly and compared bytewise), shape, title, identification
//                text and the recorded extremes (NULL when not recorded);
//   counts       the counts of a spectrum as one BLOB of little-endian int32,
//                kept apart from `spectrum` so that changing a title or the
//                extremes never rewrites megabytes of counts, and so that the
//                counts can be reached with incremental blob I/O by rowid;
//   calibration  numbered calibration texts;
//   counter      the next spectrum identifier to hand out;
//   fact         what is known of a spectrum's measurement (live time, source
//                file ...), one row per key, a number or a text (version 2).
//
// An experiment of an older version is read as it is (a missing table holds
// nothing) and brought up to date by the first change a program makes to it,
// inside that change's transaction.
#include "zelk.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "storeerr.h"
#include "zelkadmin.h"
#include "zelkfacts.h"
#include "zelktest.h"

namespace {

constexpr int schema_version = 2;
constexpr int experiment_app_id = 0x5a454c4b;  // "ZELK"
constexpr int default_busy_ms = 60000;
constexpr std::int64_t id_max = std::numeric_limits<sid>::max();

const char* const schema_sql =
    "CREATE TABLE spectrum("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL UNIQUE,"
    " first1 INTEGER NOT NULL, count1 INTEGER NOT NULL,"
    " first2 INTEGER NOT NULL, count2 INTEGER NOT NULL, dtype INTEGER NOT NULL,"
    " title BLOB NOT NULL DEFAULT x'', ident BLOB NOT NULL DEFAULT x'',"
    " smallest INTEGER, largest INTEGER);"
    "CREATE TABLE counts(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE calibration(id INTEGER NOT NULL, number INTEGER NOT NULL, text BLOB NOT NULL,"
    " PRIMARY KEY(id, number)) WITHOUT ROWID;"
    "CREATE TABLE counter(next_id INTEGER NOT NULL);"
    "INSERT INTO counter VALUES(1);";

// What each later version adds, in order: upgrades[k] turns version k + 1
// into version k + 2. A new experiment gets schema_sql and all of them.
const char* const upgrades[] = {
    "CREATE TABLE fact(id INTEGER NOT NULL, key BLOB NOT NULL, value NOT NULL,"
    " PRIMARY KEY(id, key)) WITHOUT ROWID;",
};
static_assert(std::size(upgrades) == schema_version - 1, "one upgrade per version after the first");

// Statements, prepared on first use and kept for the whole run.
enum Q {
    q_begin,
    q_commit,
    q_savepoint,
    q_release,
    q_rollback_to,
    q_lookup,
    q_shape,
    q_name,
    q_exists,
    q_insert,
    q_insert_counts,
    q_delete,
    q_delete_counts,
    q_delete_cals,
    q_title,
    q_set_title,
    q_set_ident,
    q_cal,
    q_set_cal,
    q_delete_cal,
    q_max,
    q_set_max,
    q_forget_max,
    q_next_id,
    q_set_next_id,
    q_list,
    q_delete_facts,
    q_fact,
    q_facts,
    q_set_fact,
    q_delete_fact,
    q_count
};

const char* const sql_text[q_count] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "SAVEPOINT op",
    "RELEASE op",
    "ROLLBACK TO op",
    "SELECT id FROM spectrum WHERE name = ?1",
    "SELECT first1, count1, first2, count2, dtype FROM spectrum WHERE id = ?1",
    "SELECT name FROM spectrum WHERE id = ?1",
    "SELECT 1 FROM spectrum WHERE id = ?1",
    "INSERT INTO spectrum(id, name, first1, count1, first2, count2, dtype)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO counts(id, data) VALUES(?1, zeroblob(?2))",
    "DELETE FROM spectrum WHERE id = ?1",
    "DELETE FROM counts WHERE id = ?1",
    "DELETE FROM calibration WHERE id = ?1",
    "SELECT title FROM spectrum WHERE id = ?1",
    "UPDATE spectrum SET title = ?2 WHERE id = ?1",
    "UPDATE spectrum SET ident = ?2 WHERE id = ?1",
    "SELECT text FROM calibration WHERE id = ?1 AND number = ?2",
    "INSERT OR REPLACE INTO calibration(id, number, text) VALUES(?1, ?2, ?3)",
    "DELETE FROM calibration WHERE id = ?1 AND number = ?2",
    "SELECT smallest, largest, count1, count2 FROM spectrum WHERE id = ?1",
    "UPDATE spectrum SET smallest = ?2, largest = ?3 WHERE id = ?1",
    "UPDATE spectrum SET smallest = NULL, largest = NULL"
    " WHERE id = ?1 AND (smallest IS NOT NULL OR largest IS NOT NULL)",
    "SELECT next_id FROM counter",
    "UPDATE counter SET next_id = ?1",
    "SELECT id, name, first1, count1, first2, count2, dtype FROM spectrum ORDER BY name",
    "DELETE FROM fact WHERE id = ?1",
    "SELECT value FROM fact WHERE id = ?1 AND key = ?2",
    "SELECT key, value FROM fact WHERE id = ?1 ORDER BY key",
    "INSERT OR REPLACE INTO fact(id, key, value) VALUES(?1, ?2, ?3)",
    "DELETE FROM fact WHERE id = ?1 AND key = ?2",
};

struct Store {
    sqlite3* db = nullptr;
    std::string path;
    std::string uri;         // the read-only URI it was opened with, if not the path
    sqlite3_stmt* st[q_count] = {};
    bool in_tx = false;      // a write transaction of ours is open
    bool in_read = false;    // a read transaction (a snapshot) of ours is open
    bool broken = false;     // it was undone by a failure before the closing call
    std::int64_t next_local = 1;       // no identifier below this is handed out again
    std::int64_t scan_from = 1;        // where the search for a free identifier goes on
    std::unordered_set<sid> seen;      // identifiers this run has known
    std::string missed;                // the name of the last lookup, when it found nothing
    bool closing_at_exit = false;      // the exit handler is registered
    std::int64_t version = 0;          // schema version of the file as connected
};

Store g;

int fail(int code, std::string text) { return zelkerr::set(code, std::move(text)); }

std::string num(std::int64_t v) { return std::to_string(v); }

std::string_view bytes(const void* p, int n) {
    return n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string_view();
}

// A failure reported by SQLite. A transaction that SQLite undid on the way
// (disk full, I/O error) must not be continued: later changes would be
// committed without the undone ones.
int fail_db(int rc) {
    if (g.in_tx && g.db && sqlite3_get_autocommit(g.db)) {
        g.in_tx = false;
        g.broken = true;
    }
    if (g.in_read && g.db && sqlite3_get_autocommit(g.db)) g.in_read = false;
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return fail(zst::locked, "experiment " + g.path + " is locked");
    const char* what = g.db ? sqlite3_errmsg(g.db) : sqlite3_errstr(rc);
    return fail(zst::io, "experiment " + g.path + ": " + what);
}

// Gives back a statement reset and unbound when the scope ends, so that no
// read transaction stays open between calls.
class Use {
public:
    explicit Use(Q q) {
        sqlite3_stmt*& s = g.st[q];
        if (!s) rc_ = sqlite3_prepare_v3(g.db, sql_text[q], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        s_ = s;
    }
    ~Use() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && s_; }
    int rc() const { return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_; }
    sqlite3_stmt* operator*() const { return s_; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void bind(int i, std::string_view b) {
        // A zero-length BLOB, not NULL, for an empty text.
        sqlite3_bind_blob(s_, i, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(s_); }
    std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string_view blob(int c) const {
        const void* p = sqlite3_column_blob(s_, c);
        return bytes(p, sqlite3_column_bytes(s_, c));
    }

private:
    sqlite3_stmt* s_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows; 0 or a status.
int run(Q q) {
    Use u(q);
    if (!u.ok()) return fail_db(u.rc());
    int rc = u.step();
    return rc == SQLITE_DONE ? 0 : fail_db(rc);
}

// Undoes the part of a failed operation that was done (see SAVEPOINT op).
void undo_op() {
    run(q_rollback_to);
    run(q_release);
}

bool connected(int& status) {
    if (g.db) return true;
    status = fail(zst::noconnect, "no experiment connected");
    return false;
}

int exec(const char* sql) { return sqlite3_exec(g.db, sql, nullptr, nullptr, nullptr); }

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Reads between two closing calls see one snapshot of the experiment: a
// spectrum that another process replaces meanwhile is read wholly old,
// never half old and half gone.
bool reading(int& status) {
    if (!connected(status)) return false;
    if (g.in_tx || g.in_read) return true;
    int rc = exec("BEGIN");
    if (rc != SQLITE_OK) {
        status = fail_db(rc);
        return false;
    }
    g.in_read = true;
    return true;
}

// A program that goes on with the identifier of a failed lookup (never a
// valid one: identifiers are positive) hears which name was not found.
std::string idtext(sid id) {
    if (id <= 0 && !g.missed.empty()) return "no spectrum named " + g.missed;
    return "no spectrum with identifier " + num(id);
}

// The name of spectrum `id` for messages ("?" when it cannot be read).
std::string name_of(sid id) {
    Use u(q_name);
    if (!u.ok()) return "?";
    u.bind(1, id);
    if (u.step() != SQLITE_ROW) return "?";
    return std::string(u.blob(0));
}

// What the file says about itself, read in one statement so that the three
// values come from one snapshot (another process may be creating it).
struct Identity {
    std::int64_t app = 0, version = 0, tables = 0;
};

int identity(Identity& id) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(g.db,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version),"
                                " (SELECT count(*) FROM sqlite_schema)",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            id.app = sqlite3_column_int64(s, 0);
            id.version = sqlite3_column_int64(s, 1);
            id.tables = sqlite3_column_int64(s, 2);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

// Opens the write transaction of this run's changes if none is open.
bool open_change(int& status) {
    if (!connected(status)) return false;
    if (g.broken) {
        status = fail(zst::io, "experiment " + g.path + ": changes undone by an earlier failure");
        return false;
    }
    if (g.in_tx && sqlite3_get_autocommit(g.db)) {
        // The database ended the transaction on its own (after an I/O
        // error, say): what it held is gone, so nothing more may be added.
        g.in_tx = false;
        g.broken = true;
        status = fail(zst::io, "experiment " + g.path + ": changes undone by an earlier failure");
        return false;
    }
    if (g.in_tx) return true;
    if (g.in_read) {
        // Turn the snapshot into the write transaction. That cannot wait for
        // another writer: once it has committed, what this process read is
        // out of date. Changes that rest on lookups begin with swbegin.
        int rc = exec("UPDATE counter SET next_id = next_id WHERE 0");
        if (rc != SQLITE_OK) {
            status = is_busy(rc) ? fail(zst::locked, "experiment " + g.path +
                                                          " changed while this process read it")
                                 : fail_db(rc);
            return false;
        }
        g.in_read = false;
        g.in_tx = true;
        return true;
    }
    Use u(q_begin);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return false;
    }
    int rc = u.step();
    if (rc != SQLITE_DONE) {
        status = fail_db(rc);
        return false;
    }
    g.in_tx = true;
    return true;
}

// Brings an older experiment up to date inside the open write transaction,
// so that the upgrade is committed with the change that needed it (or with
// nothing, when that change is undone).
bool upgrade(int& status) {
    // Another process may have upgraded it since this one connected.
    Identity id;
    int rc = identity(id);
    if (rc != SQLITE_OK) {
        status = fail_db(rc);
        return false;
    }
    g.version = id.version;
    for (std::int64_t v = id.version; v < schema_version; ++v) {
        rc = exec(upgrades[v - 1]);
        if (rc != SQLITE_OK) {
            status = fail_db(rc);
            return false;
        }
    }
    rc = exec(("PRAGMA user_version=" + num(schema_version)).c_str());
    if (rc != SQLITE_OK) {
        status = fail_db(rc);
        return false;
    }
    g.version = schema_version;
    return true;
}

bool begin_change(int& status) {
    if (!open_change(status)) return false;
    return g.version >= schema_version || upgrade(status);
}

// The shape of `id`; status notfound or a database failure otherwise.
bool shape_of(sid id, sshape& out, int& status) {
    Use u(q_shape);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return false;
    }
    u.bind(1, id);
    int rc = u.step();
    if (rc == SQLITE_DONE) {
        status = fail(zst::notfound, idtext(id));
        return false;
    }
    if (rc != SQLITE_ROW) {
        status = fail_db(rc);
        return false;
    }
    out.first1 = static_cast<std::int32_t>(u.i64(0));
    out.count1 = static_cast<std::int32_t>(u.i64(1));
    out.first2 = static_cast<std::int32_t>(u.i64(2));
    out.count2 = static_cast<std::int32_t>(u.i64(3));
    out.dtype = static_cast<std::int32_t>(u.i64(4));
    return true;
}

bool spectrum_exists(sid id, int& status) {
    Use u(q_exists);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return false;
    }
    u.bind(1, id);
    int rc = u.step();
    if (rc == SQLITE_ROW) return true;
    status = rc == SQLITE_DONE ? fail(zst::notfound, idtext(id)) : fail_db(rc);
    return false;
}

// An UPDATE of one spectrum's row: notfound when it has none.
bool update_row(Use& u, sid id, int& status) {
    int rc = u.step();
    if (rc != SQLITE_DONE) {
        status = fail_db(rc);
        return false;
    }
    if (sqlite3_changes(g.db) == 0) {
        status = fail(zst::notfound, idtext(id));
        return false;
    }
    return true;
}

// Copies `text` into an output buffer of capacity `length`, cut to it.
void copy_out(std::string_view text, char* out, int& length) {
    int cap = std::max(length, 0);
    int n = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(cap)));
    if (n > 0) std::memcpy(out, text.data(), static_cast<std::size_t>(n));
    length = n;
}

// What is wrong with a shape ("" when nothing), and the number of counts it
// holds.
std::string shape_problem(const sshape& s, std::int64_t& total) {
    total = s.count2 == 0 ? std::int64_t{s.count1} : std::int64_t{s.count1} * std::max(s.count2, 0);
    if (s.first1 == 0 && s.count1 == 0 && s.first2 == 0 && s.count2 == 0 && s.dtype == 0) {
        total = 0;
        return "";
    }
    if (s.dtype != 4) return "data type " + num(s.dtype);
    if (s.count1 < 0) return "channel count " + num(s.count1);
    if (s.count2 < 0) return "row count " + num(s.count2);
    if (s.count2 == 0 && s.first2 != 0) return "first row " + num(s.first2) + " without rows";
    if (std::int64_t{s.first1} + s.count1 - 1 > id_max || std::int64_t{s.first2} + s.count2 - 1 > id_max)
        return "channels beyond " + num(id_max);
    if (total > zelk_counts_max) return num(total) + " counts, more than " + num(zelk_counts_max);
    return "";
}

bool check_name(const char* name, int length, int& status) {
    if (length >= 1 && length <= zelk_name_max && name) return true;
    if (length > zelk_name_max)
        status = fail(zst::badarg, "spectrum name of " + num(length) + " bytes is too long (at most " +
                                       num(zelk_name_max) + ")");
    else
        status = fail(zst::badarg, "spectrum name length " + num(length) + " is invalid");
    return false;
}

bool check_text(const char* what, sid id, const char* text, int length, int& status) {
    if (length >= 0 && length <= zelk_text_max && (length == 0 || text)) return true;
    if (length > zelk_text_max)
        status = fail(zst::badarg, std::string(what) + " of " + num(length) + " bytes is too long for spectrum " +
                                       name_of(id) + " (at most " + num(zelk_text_max) + ")");
    else
        status = fail(zst::badarg, std::string(what) + " length " + num(length) + " is invalid");
    return false;
}

// Hands out a new identifier: the counter's next value while it lasts, then
// the lowest free identifier this run has never known of.
bool allocate_id(sid& out, int& status) {
    std::int64_t next = 1;
    {
        Use u(q_next_id);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return false;
        }
        int rc = u.step();
        if (rc == SQLITE_ROW) next = u.i64(0);
        else if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return false;
        }
    }
    next = std::max(next, g.next_local);
    if (next >= 1 && next <= id_max) {
        Use u(q_set_next_id);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return false;
        }
        u.bind(1, next + 1);
        int rc = u.step();
        if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return false;
        }
        out = static_cast<sid>(next);
        g.next_local = next + 1;
        return true;
    }
    for (std::int64_t cand = g.scan_from; cand <= id_max; ++cand) {
        sid c = static_cast<sid>(cand);
        if (g.seen.count(c)) continue;
        Use u(q_exists);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return false;
        }
        u.bind(1, c);
        int rc = u.step();
        if (rc == SQLITE_ROW) continue;
        if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return false;
        }
        g.scan_from = cand + 1;
        out = c;
        return true;
    }
    status = fail(zst::io, "experiment " + g.path + " has no free spectrum identifier");
    return false;
}

// Remembers an identifier this run holds or held: should the counter ever
// run out, none of these is handed out again.
void note_id(sid id) { g.seen.insert(id); }

// The range check of sread and swrite. Everything in 64 bits: no sum of two
// 32-bit arguments can overflow here.
bool check_range(sid id, const sshape& sh, std::int64_t first, std::int64_t count, std::int64_t first2,
                 std::int64_t count2, std::int32_t type, int& status) {
    if (type != 4) {
        status = fail(zst::badarg, "data type " + num(type) + " is not supported for spectrum " + name_of(id));
        return false;
    }
    if (count < 0 || count2 < 0) {
        status = fail(zst::badarg, (count < 0 ? "channel count " + num(count) : "row count " + num(count2)) +
                                       " is invalid for spectrum " + name_of(id));
        return false;
    }
    std::int64_t lo = sh.first1, hi = std::int64_t{sh.first1} + sh.count1;  // [lo, hi)
    bool inside = count == 0 ? first >= lo && first <= hi : first >= lo && first + count <= hi;
    if (!inside) {
        std::string span = sh.count1 > 0 ? "(" + num(lo) + ".." + num(hi - 1) + ")" : "(no channels)";
        std::string what = count >= 2 ? "channels " + num(first) + ".." + num(first + count - 1) + " lie"
                                      : "channel " + num(first) + " lies";
        status = fail(zst::outside, what + " outside spectrum " + name_of(id) + " " + span);
        return false;
    }
    std::int64_t rlo = sh.first2, rhi = std::int64_t{sh.first2} + std::max(sh.count2, 1);
    std::int64_t rows = std::max<std::int64_t>(count2, 1);
    if (!(first2 >= rlo && first2 + rows <= rhi)) {
        std::string what = rows >= 2 ? "rows " + num(first2) + ".." + num(first2 + rows - 1) + " lie"
                                     : "row " + num(first2) + " lies";
        status = fail(zst::outside, what + " outside spectrum " + name_of(id) + " (" + num(rlo) + ".." +
                                        num(rhi - 1) + ")");
        return false;
    }
    return true;
}

constexpr bool little = std::endian::native == std::endian::little;

std::int32_t swap32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
    return static_cast<std::int32_t>(u);
}

class Blob {
public:
    ~Blob() {
        if (b_) sqlite3_blob_close(b_);
    }
    int open(sid id, bool write) { return sqlite3_blob_open(g.db, "main", "counts", "data", id, write ? 1 : 0, &b_); }
    int bytes() const { return sqlite3_blob_bytes(b_); }
    int read(void* to, int n, std::int64_t at) { return sqlite3_blob_read(b_, to, n, static_cast<int>(at)); }
    int write(const void* from, int n, std::int64_t at) {
        return sqlite3_blob_write(b_, from, n, static_cast<int>(at));
    }

private:
    sqlite3_blob* b_ = nullptr;
};

// Opens the counts of `id` and checks they have the size of the shape.
bool open_counts(Blob& b, sid id, const sshape& sh, bool write, int& status) {
    int rc = b.open(id, write);
    if (rc != SQLITE_OK) {
        status = fail_db(rc);
        return false;
    }
    std::int64_t want = std::int64_t{sh.count1} * std::max(sh.count2, 1) * 4;
    if (b.bytes() != want) {
        status = fail(zst::io, "experiment " + g.path + ": counts of spectrum " + name_of(id) + " are damaged");
        return false;
    }
    return true;
}

constexpr int chunk = 1 << 16;  // channels per transfer where a copy is needed

int busy_timeout_ms() {
    const char* e = std::getenv("ZELK_BUSY_TIMEOUT_MS");
    if (!e || !*e) return default_busy_ms;
    int v = 0;
    const char* end = e + std::strlen(e);
    auto [p, ec] = std::from_chars(e, end, v);
    if (ec != std::errc() || p != end || v < 0) return default_busy_ms;
    return v;
}

void close_db() {
    for (auto& s : g.st) {
        if (s) sqlite3_finalize(s);
        s = nullptr;
    }
    if (g.db) sqlite3_close_v2(g.db);
    g.db = nullptr;
    g.in_tx = false;
    g.in_read = false;
    g.broken = false;
}


// The tables an experiment of this schema version has and the columns each
// must hold (separated by spaces). A file that claims to be an experiment but
// lacks one of them is refused untouched. A new table is one more line here.
struct table_def {
    const char* name;
    const char* columns;
    std::int64_t since = 1;  // the schema version that added it
};
constexpr table_def schema_tables[] = {
    {"spectrum", "id name first1 count1 first2 count2 dtype title ident smallest largest"},
    {"counts", "id data"},
    {"calibration", "id number text"},
    {"counter", "next_id"},
    {"fact", "id key value", 2},
};

// 0, a status, or -1 when the file was locked (the caller tries again).
int check_schema(const std::string& path, std::int64_t version) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(g.db,
                                "SELECT m.name, p.name FROM sqlite_schema m, pragma_table_info(m.name) p"
                                " WHERE m.type = 'table'",
                                -1, &s, nullptr);
    std::unordered_set<std::string> have;  // "TABLE" and "TABLE COLUMN"
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::string t(bytes(sqlite3_column_text(s, 0), sqlite3_column_bytes(s, 0)));
            have.insert(t);
            have.insert(t + ' ' + std::string(bytes(sqlite3_column_text(s, 1), sqlite3_column_bytes(s, 1))));
        }
    }
    sqlite3_finalize(s);
    if (is_busy(rc)) return -1;
    if (rc != SQLITE_DONE) return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(g.db));
    for (const table_def& t : schema_tables) {
        if (t.since > version) continue;
        const std::string table = t.name;
        if (!have.count(table))
            return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment (no table " + table + ")");
        std::string_view cols = t.columns;
        while (!cols.empty()) {
            std::size_t sp = std::min(cols.find(' '), cols.size());
            std::string col(cols.substr(0, sp));
            cols.remove_prefix(std::min(sp + 1, cols.size()));
            if (!have.count(table + ' ' + col))
                return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment (table " + table +
                                                " has no column " + col + ")");
        }
    }
    return 0;
}

// adopt_once: the file is readable only with a log index this process cannot
// make (a read-only folder or mount without the -shm file).
constexpr int needs_readonly = -2;

// One attempt to refuse or prepare the opened file: 0, a status, -1 when
// another process had it locked in a way the busy handler does not cover
// (switching a new file to WAL, for one): then the caller tries again; or
// needs_readonly.
int adopt_once(const std::string& path) {
    Identity id;
    int rc = identity(id);
    if (is_busy(rc)) return -1;
    if ((rc & 0xff) == SQLITE_NOTADB)
        return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment (not a database)");
    if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN) {
        fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(g.db));
        return needs_readonly;
    }
    if (rc != SQLITE_OK) return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(g.db));
    if (id.app == experiment_app_id && id.version > schema_version)
        return fail(zst::noconnect, "cannot open experiment " + path + ": made by a newer version (format " +
                                        num(id.version) + ")");
    if (id.app == experiment_app_id && id.version >= 1 && id.version <= schema_version) {
        if (int r = check_schema(path, id.version)) return r;
        g.version = id.version;
        // WAL is kept in the file: only a file that someone switched back is
        // switched again (which needs the write lock; reading it does not).
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(g.db, "PRAGMA journal_mode", -1, &s, nullptr);
        bool wal = false;
        if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            wal = bytes(sqlite3_column_text(s, 0), sqlite3_column_bytes(s, 0)) == "wal";
            rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc == SQLITE_OK && !wal && !sqlite3_db_readonly(g.db, "main")) rc = exec("PRAGMA journal_mode=WAL");
        if (is_busy(rc)) return -1;
        if (rc != SQLITE_OK)
            return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(g.db));
        return 0;
    }
    if (id.app != 0 || id.tables != 0 || id.version != 0)
        return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment");
    // A new (empty) file: make it an experiment. Another process may be doing
    // the same right now, so look again inside the write transaction.
    rc = exec("PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) rc = exec("BEGIN IMMEDIATE");
    if (is_busy(rc)) return -1;
    if (rc != SQLITE_OK)
        return fail(zst::noconnect, "cannot create experiment " + path + ": " + sqlite3_errmsg(g.db));
    rc = identity(id);
    if (rc == SQLITE_OK && id.app == 0 && id.tables == 0 && id.version == 0) {
        rc = exec(schema_sql);
        for (const char* up : upgrades)
            if (rc == SQLITE_OK) rc = exec(up);
        if (rc == SQLITE_OK) rc = exec(("PRAGMA application_id=" + num(experiment_app_id)).c_str());
        if (rc == SQLITE_OK) rc = exec(("PRAGMA user_version=" + num(schema_version)).c_str());
        if (rc == SQLITE_OK) rc = exec("COMMIT");
        if (rc == SQLITE_OK) g.version = schema_version;
    } else if (rc == SQLITE_OK) {
        // Someone else was quicker: judge what is there now.
        exec("ROLLBACK");
        return -1;
    }
    if (rc != SQLITE_OK) {
        std::string why = sqlite3_errmsg(g.db);
        exec("ROLLBACK");
        if (is_busy(rc)) return -1;
        return fail(zst::noconnect, "cannot create experiment " + path + ": " + why);
    }
    return 0;
}

// Connecting waits at least this long for another process that holds the
// file for a moment on its own: folding the log into the file as it exits,
// or rebuilding the log's index after a killed run. Those are no writers'
// transactions, so a short busy timeout must not make a reader fail on them.
constexpr int connect_floor_ms = 2000;

int adopt(const std::string& path, int busy_ms) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(std::max(busy_ms, connect_floor_ms));
    for (;;) {
        int r = adopt_once(path);
        if (r >= 0 || r == needs_readonly) return r;
        if (clock::now() >= deadline) return fail(zst::noconnect, "cannot open experiment " + path + ": it is locked");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The experiment is a file: a name SQLite would take for something else (an
// in-memory database, a URI) is refused, and nothing is created beside a
// path that is not a regular file (a device, a folder, a pipe).
int check_path(const std::string& path) {
    std::size_t colon = path.find("://");
    bool scheme = colon != std::string::npos && colon > 0 &&
                  std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(colon),
                              [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
    if (path == ":memory:" || path.starts_with("file:") || scheme)
        return fail(zst::noconnect, "cannot open experiment " + path + ": not a file path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(zst::noconnect, "cannot open experiment " + path + ": not a regular file");
    return 0;
}

// The URI that opens `path` read-only with no log beside it (immutable: no
// -shm file is needed, and none can be made here).
std::string immutable_uri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string u = path.starts_with("/") ? "file://" : "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            u += static_cast<char>(c);
        } else {
            u += '%';
            u += hex[c >> 4];
            u += hex[c & 15];
        }
    }
    return u + "?mode=ro&immutable=1";
}

// Closing the connection at exit lets the last process using the experiment
// fold the log into the file and remove it: a finished program leaves one
// complete file, and the log stays bounded. An open transaction is undone.
void close_at_exit() {
    if (g.db && (g.in_tx || g.in_read)) exec("ROLLBACK");
    close_db();
}

// Opens `path` (read-only through `uri` when given) and makes it this
// process's experiment: 0, a status or needs_readonly.
int connect(const std::string& path, const char* uri) {
    sqlite3* db = nullptr;
    int flags = uri ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(uri ? uri : path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        return fail(zst::noconnect, "cannot open experiment " + path + ": " + why);
    }
    g.db = db;
    g.path = path;
    g.uri = uri ? uri : "";
    sqlite3_extended_result_codes(db, 0);
    int busy_ms = busy_timeout_ms();
    sqlite3_busy_timeout(db, busy_ms);
    int r = adopt(path, busy_ms);
    if (r == 0) {
        // NORMAL keeps a commit cheap (no sync per commit in WAL mode) and
        // still never corrupts; the WAL is cut back after checkpoints.
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA journal_size_limit=16777216");
    } else {
        close_db();
    }
    return r;
}

}  // namespace

std::string sreadonlyuri() { return g.db ? g.uri : std::string(); }

std::string sexptpath() {
    if (g.db) return g.path;
    const char* e = std::getenv("ZELK_EXPERIMENT");
    return e && *e ? std::string(e) : std::string("experiment.db");
}

void sexpt(int& status) {
    status = 0;
    if (g.db) return;
    std::string path = sexptpath();
    if ((status = check_path(path)) != 0) return;
    status = connect(path, nullptr);
    if (status == needs_readonly) {
        // An experiment that cannot be written here: without its log it is
        // complete and is read as it is; with a log this process cannot read
        // it.
        struct stat st {};
        bool log = ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
        status = log ? zelkerr::code() : connect(path, immutable_uri(path).c_str());
        if (status == needs_readonly) status = zelkerr::code();
    }
    if (status == 0 && !g.closing_at_exit) {
        std::atexit(close_at_exit);
        g.closing_at_exit = true;
    }
}

void swbegin(int& status) {
    status = 0;
    if (!connected(status)) return;
    if (g.in_read && !g.in_tx) {
        // Nothing was changed yet: the snapshot is given up, and the lookups
        // that follow see the state the change is made on.
        exec("ROLLBACK");
        g.in_read = false;
    }
    begin_change(status);
}

void sdisconnect() {
    if (g.db && (g.in_tx || g.in_read)) exec("ROLLBACK");
    close_db();
    g.next_local = 1;
    g.scan_from = 1;
    g.seen.clear();
    g.missed.clear();
}

void sexec_for_tests(const char* sql, int& status) {
    status = 0;
    if (!connected(status)) return;
    int rc = exec(sql);
    if (rc != SQLITE_OK) status = fail_db(rc);
}

void sname(sid& id, const char* name, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (length == 0) {
        // The closing call: commits this run's changes.
        if (g.in_tx && sqlite3_get_autocommit(g.db)) {
            g.in_tx = false;
            g.broken = true;
        }
        if (g.broken) {
            g.broken = false;
            status = fail(zst::io, "experiment " + g.path + ": changes undone by an earlier failure");
            return;
        }
        if (g.in_read) {
            exec("ROLLBACK");
            g.in_read = false;
        }
        if (!g.in_tx) return;
        Use u(q_commit);
        int rc = u.ok() ? u.step() : u.rc();
        if (rc == SQLITE_DONE) {
            g.in_tx = false;
            return;
        }
        status = fail_db(rc);
        if (sqlite3_get_autocommit(g.db)) {
            g.in_tx = false;
            g.broken = false;  // this closing call has reported it
        }
        return;
    }
    if (!check_name(name, length, status)) return;
    if (!reading(status)) return;
    Use u(q_lookup);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, bytes(name, length));
    int rc = u.step();
    if (rc == SQLITE_ROW) {
        id = static_cast<sid>(u.i64(0));
        note_id(id);
        g.missed.clear();
    } else if (rc == SQLITE_DONE) {
        g.missed = bytes(name, length);
        status = fail(zst::notfound, "no spectrum named " + g.missed);
    } else {
        status = fail_db(rc);
    }
}

void sdel(sid id, int& status) {
    status = 0;
    if (!begin_change(status)) return;
    if (int s = run(q_savepoint)) {
        status = s;
        return;
    }
    int rc = SQLITE_DONE;
    bool found = false;
    {
        Use u(q_delete);
        if (!u.ok()) rc = u.rc();
        else {
            u.bind(1, id);
            rc = u.step();
            found = rc == SQLITE_DONE && sqlite3_changes(g.db) > 0;
        }
    }
    for (Q q : {q_delete_counts, q_delete_cals, q_delete_facts}) {
        if (rc != SQLITE_DONE || !found) break;
        Use u(q);
        if (!u.ok()) rc = u.rc();
        else {
            u.bind(1, id);
            rc = u.step();
        }
    }
    if (rc != SQLITE_DONE) {
        status = fail_db(rc);
        if (g.in_tx) undo_op();
        return;
    }
    if (int s = run(q_release)) {
        status = s;
        return;
    }
    if (!found) {
        status = fail(zst::notfound, idtext(id));
        return;
    }
    note_id(id);
}

void sdef(sid& id, const sshape& shape, const char* name, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_name(name, length, status)) return;
    std::string nm(bytes(name, length));
    const sshape& s = shape;
    std::int64_t total = 0;
    const std::string bad = shape_problem(s, total);
    if (!bad.empty()) {
        status = fail(zst::badarg, "invalid shape for spectrum " + nm + ": " + bad);
        return;
    }
    if (!begin_change(status)) return;
    {
        Use u(q_lookup);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return;
        }
        u.bind(1, nm);
        int rc = u.step();
        if (rc == SQLITE_ROW) {
            status = fail(zst::exists, "spectrum " + nm + " exists already");
            return;
        }
        if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return;
        }
    }
    if (int st = run(q_savepoint)) {
        status = st;
        return;
    }
    sid nid = 0;
    int rc = SQLITE_DONE;
    if (!allocate_id(nid, status)) {
        if (g.in_tx) undo_op();
        return;
    }
    {
        Use u(q_insert);
        if (!u.ok()) rc = u.rc();
        else {
            u.bind(1, nid);
            u.bind(2, nm);
            u.bind(3, s.first1);
            u.bind(4, s.count1);
            u.bind(5, s.first2);
            u.bind(6, s.count2);
            u.bind(7, s.dtype);
            rc = u.step();
        }
    }
    if (rc == SQLITE_DONE) {
        Use u(q_insert_counts);
        if (!u.ok()) rc = u.rc();
        else {
            u.bind(1, nid);
            u.bind(2, total * 4);
            rc = u.step();
        }
    }
    if (rc != SQLITE_DONE) {
        status = fail_db(rc);
        if (g.in_tx) undo_op();
        return;
    }
    if (int st = run(q_release)) {
        status = st;
        return;
    }
    id = nid;
    note_id(nid);
}

void sinq(sid id, sshape& shape, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape s;
    if (shape_of(id, s, status)) shape = s;
}

void sread(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
           std::int32_t* counts, std::int32_t type, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    if (!check_range(id, sh, first, count, first2, count2, type, status)) return;
    if (count == 0) return;
    if (!counts) {
        status = fail(zst::badarg, "no buffer for the counts of spectrum " + name_of(id));
        return;
    }
    Blob b;
    if (!open_counts(b, id, sh, false, status)) return;
    std::int64_t rows = std::max(count2, 1);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int32_t* to = counts + r * count;
        std::int64_t at = ((first2 + r - sh.first2) * std::int64_t{sh.count1} + (first - sh.first1)) * 4;
        int rc = b.read(to, count * 4, at);
        if (rc != SQLITE_OK) {
            status = fail_db(rc);
            return;
        }
        if constexpr (!little)
            for (std::int32_t i = 0; i < count; ++i) to[i] = swap32(to[i]);
    }
}

void swrite(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
            const std::int32_t* counts, std::int32_t type, int& status) {
    status = 0;
    if (!connected(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    if (!check_range(id, sh, first, count, first2, count2, type, status)) return;
    if (count == 0) return;
    if (!counts) {
        status = fail(zst::badarg, "no buffer for the counts of spectrum " + name_of(id));
        return;
    }
    if (!begin_change(status)) return;
    {
        Blob b;
        if (!open_counts(b, id, sh, true, status)) return;
        std::int64_t rows = std::max(count2, 1);
        std::vector<std::int32_t> tmp;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int32_t* from = counts + r * count;
            std::int64_t at = ((first2 + r - sh.first2) * std::int64_t{sh.count1} + (first - sh.first1)) * 4;
            int rc = SQLITE_OK;
            if constexpr (little) {
                rc = b.write(from, count * 4, at);
            } else {
                tmp.resize(chunk);
                for (std::int32_t done = 0; done < count && rc == SQLITE_OK;) {
                    std::int32_t n = std::min(chunk, count - done);
                    for (std::int32_t i = 0; i < n; ++i) tmp[i] = swap32(from[done + i]);
                    rc = b.write(tmp.data(), n * 4, at + std::int64_t{done} * 4);
                    done += n;
                }
            }
            if (rc != SQLITE_OK) {
                status = fail_db(rc);
                return;
            }
        }
    }
    // The recorded extremes no longer describe the counts.
    Use u(q_forget_max);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    int rc = u.step();
    if (rc != SQLITE_DONE) status = fail_db(rc);
}

namespace {
// One text of spectrum `id` (the query's first column), cut to the buffer.
void read_text(Q q, sid id, char* out, int& length, int& status) {
    status = 0;
    if (!reading(status)) return;
    Use u(q);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    int rc = u.step();
    if (rc == SQLITE_ROW) copy_out(u.blob(0), out, length);
    else status = rc == SQLITE_DONE ? fail(zst::notfound, idtext(id)) : fail_db(rc);
}
}  // namespace

void srtit(sid id, char* title, int& length, int& status) { read_text(q_title, id, title, length, status); }

namespace {
void write_text(Q q, const char* what, sid id, const char* text, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_text(what, id, text, length, status)) return;
    if (!begin_change(status)) return;
    Use u(q);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    u.bind(2, bytes(text, length));
    update_row(u, id, status);
}

// Reads calibration `number`; `absent` is the status when it has none.
void read_cal(sid id, int number, char* text, int& length, int& status, bool absent_ok) {
    status = 0;
    if (!reading(status)) return;
    if (!spectrum_exists(id, status)) return;
    if (number < 1) {
        status = fail(zst::badarg, "calibration number " + num(number) + " is invalid for spectrum " + name_of(id));
        return;
    }
    Use u(q_cal);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    u.bind(2, number);
    int rc = u.step();
    if (rc == SQLITE_DONE) {
        if (absent_ok) length = 0;
        else status = fail(zst::nocal, "spectrum " + name_of(id) + " has no calibration " + num(number));
        return;
    }
    if (rc != SQLITE_ROW) {
        status = fail_db(rc);
        return;
    }
    std::string_view t = u.blob(0);
    if (static_cast<std::int64_t>(t.size()) > std::max(length, 0)) {
        int cap = std::max(length, 0);
        length = 0;
        status = fail(zst::toolong, "calibration of spectrum " + name_of(id) + " does not fit " + num(cap) + " bytes");
        return;
    }
    copy_out(t, text, length);
}

void write_cal(sid id, int number, const char* text, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_text("calibration", id, text, length, status)) return;
    if (!begin_change(status)) return;
    if (!spectrum_exists(id, status)) return;
    if (number < 1) {
        status = fail(zst::badarg, "calibration number " + num(number) + " is invalid for spectrum " + name_of(id));
        return;
    }
    // An empty text removes the calibration.
    Use u(length > 0 ? q_set_cal : q_delete_cal);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    u.bind(2, number);
    if (length > 0) u.bind(3, bytes(text, length));
    int rc = u.step();
    if (rc != SQLITE_DONE) status = fail_db(rc);
}
}  // namespace

void swtit(sid id, const char* title, int length, int& status) {
    write_text(q_set_title, "title", id, title, length, status);
}

void srcal(sid id, char* text, int& length, int& status) { read_cal(id, 1, text, length, status, true); }

void swcal(sid id, const char* text, int length, int& status) { write_cal(id, 1, text, length, status); }

void srcaln(sid id, int number, char* text, int& length, int& status) {
    read_cal(id, number, text, length, status, false);
}

void swcaln(sid id, int number, const char* text, int length, int& status) {
    write_cal(id, number, text, length, status);
}

// A spectrum's label is the name it was defined with.
void srlab(sid id, char* label, int& length, int& status) { read_text(q_name, id, label, length, status); }

void siden(sid id, const char* text, int length, int& status) {
    write_text(q_set_ident, "identification", id, text, length, status);
}

void srmax(sid id, std::int32_t& smallest, std::int32_t& largest, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    {
        Use u(q_max);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return;
        }
        u.bind(1, id);
        int rc = u.step();
        if (rc != SQLITE_ROW) {
            status = rc == SQLITE_DONE ? fail(zst::notfound, idtext(id)) : fail_db(rc);
            return;
        }
        if (!u.null(0) && !u.null(1)) {
            smallest = static_cast<std::int32_t>(u.i64(0));
            largest = static_cast<std::int32_t>(u.i64(1));
            return;
        }
    }
    // Not recorded: go through the counts a chunk at a time.
    std::int64_t total = std::int64_t{sh.count1} * std::max(sh.count2, 1);
    std::int32_t lo = 0, hi = 0;
    if (total > 0) {
        Blob b;
        if (!open_counts(b, id, sh, false, status)) return;
        std::vector<std::int32_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(total, chunk)));
        lo = std::numeric_limits<std::int32_t>::max();
        hi = std::numeric_limits<std::int32_t>::min();
        for (std::int64_t done = 0; done < total;) {
            int n = static_cast<int>(std::min<std::int64_t>(chunk, total - done));
            int rc = b.read(buf.data(), n * 4, done * 4);
            if (rc != SQLITE_OK) {
                status = fail_db(rc);
                return;
            }
            for (int i = 0; i < n; ++i) {
                std::int32_t v = little ? buf[static_cast<std::size_t>(i)] : swap32(buf[static_cast<std::size_t>(i)]);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            done += n;
        }
    }
    smallest = lo;
    largest = hi;
}

void swmax(sid id, std::int32_t smallest, std::int32_t largest, int& status) {
    status = 0;
    if (!begin_change(status)) return;
    Use u(q_set_max);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    u.bind(2, smallest);
    u.bind(3, largest);
    update_row(u, id, status);
}

void serror(char* text, int& length) { copy_out(zelkerr::text(), text, length); }

void exstop(int status) {
    std::string t;
    if (status == 1123072) t = "stream number outside 1..3";
    else if (status == 1188608) t = "stream already open";
    else if (status == 1254144) t = "stream not open";
    else if (status != 0 && status == zelkerr::code() && !zelkerr::text().empty()) t = zelkerr::text();
    else t = "store status " + num(status);
    t += '\n';
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
    std::exit(8);
}

void slist(const std::function<void(sid id, std::string_view name, const sshape& shape)>& each, int& status) {
    status = 0;
    if (!connected(status)) return;
    struct Item {
        sid id;
        std::string name;
        sshape shape;
    };
    std::vector<Item> items;
    {
        Use u(q_list);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return;
        }
        int rc;
        while ((rc = u.step()) == SQLITE_ROW) {
            Item it;
            it.id = static_cast<sid>(u.i64(0));
            it.name = std::string(u.blob(1));
            it.shape.first1 = static_cast<std::int32_t>(u.i64(2));
            it.shape.count1 = static_cast<std::int32_t>(u.i64(3));
            it.shape.first2 = static_cast<std::int32_t>(u.i64(4));
            it.shape.count2 = static_cast<std::int32_t>(u.i64(5));
            it.shape.dtype = static_cast<std::int32_t>(u.i64(6));
            items.push_back(std::move(it));
        }
        if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return;
        }
    }
    // Called after the statement is done, so `each` may use the store.
    for (const Item& it : items) each(it.id, it.name, it.shape);
}

namespace {
// A name or text for a line of the check's report: control characters as "?".
std::string shown(std::string_view t) {
    std::string r(t);
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return r;
}

// Runs `sql` and hands every row to `row`; the statement's final code.
template <class Row>
int each_row(const char* sql, Row&& row) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(g.db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    return rc;
}

// The store's own invariants, which the database's structural check cannot
// know: every spectrum's shape is one sdef accepts, its counts row exists and
// holds exactly the counts of the shape, no counts or calibration belong to
// nothing, and the identifier counter lies above every identifier.
int check_invariants(std::vector<std::string>& problems) {
    std::int64_t largest = 0;
    int rc = each_row(
        "SELECT s.id, s.name, s.first1, s.count1, s.first2, s.count2, s.dtype,"
        " typeof(s.name) = 'blob' AND typeof(s.first1) = 'integer' AND typeof(s.count1) = 'integer'"
        " AND typeof(s.first2) = 'integer' AND typeof(s.count2) = 'integer' AND typeof(s.dtype) = 'integer',"
        " length(CAST(s.title AS BLOB)), length(CAST(s.ident AS BLOB)), c.id IS NOT NULL, typeof(c.data) = 'blob',"
        " length(CAST(c.data AS BLOB))"
        " FROM spectrum s LEFT JOIN counts c ON c.id = s.id ORDER BY s.name",
        [&](sqlite3_stmt* st) {
            const std::int64_t id = sqlite3_column_int64(st, 0);
            largest = std::max(largest, id);
            const std::string name = shown(bytes(sqlite3_column_blob(st, 1), sqlite3_column_bytes(st, 1)));
            const std::string who = "spectrum " + name + " (identifier " + num(id) + "): ";
            const auto say = [&](const std::string& what) { problems.push_back(who + what); };
            if (id < 1 || id > id_max) say("identifier outside 1.." + num(id_max));
            const int namelen = sqlite3_column_bytes(st, 1);
            if (namelen < 1 || namelen > zelk_name_max) say("name of " + num(namelen) + " bytes");
            if (!sqlite3_column_int(st, 7)) {
                say("name or shape of the wrong type");
                return;
            }
            for (int c : {8, 9})
                if (sqlite3_column_int64(st, c) > zelk_text_max)
                    say(std::string(c == 8 ? "title" : "identification") + " of " +
                        num(sqlite3_column_int64(st, c)) + " bytes");
            std::int64_t v[5];
            for (int k = 0; k < 5; ++k) v[k] = sqlite3_column_int64(st, 2 + k);
            if (std::any_of(v, v + 5, [](std::int64_t x) { return x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max(); })) {
                say("shape outside the 32-bit range");
                return;
            }
            const sshape sh{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                            static_cast<std::int32_t>(v[2]), static_cast<std::int32_t>(v[3]),
                            static_cast<std::int32_t>(v[4])};
            std::int64_t total = 0;
            const std::string bad = shape_problem(sh, total);
            if (!bad.empty()) {
                say("invalid shape: " + bad);
                return;
            }
            if (!sqlite3_column_int(st, 10)) {
                say("no counts");
                return;
            }
            const std::int64_t have = sqlite3_column_int64(st, 12);
            if (!sqlite3_column_int(st, 11) || have != total * 4)
                say("counts of " + num(have) + " bytes where the shape holds " + num(total) + " counts (" +
                    num(total * 4) + " bytes)");
        });
    if (rc != SQLITE_DONE) return rc;
    rc = each_row("SELECT id FROM counts WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id", [&](sqlite3_stmt* st) {
        problems.push_back("counts of identifier " + num(sqlite3_column_int64(st, 0)) + " belong to no spectrum");
    });
    if (rc != SQLITE_DONE) return rc;
    rc = each_row(
        "SELECT id, number, id IN (SELECT id FROM spectrum), length(CAST(text AS BLOB)) FROM calibration"
        " ORDER BY id, number",
        [&](sqlite3_stmt* st) {
            const std::string who = "calibration " + num(sqlite3_column_int64(st, 1)) + " of identifier " +
                                    num(sqlite3_column_int64(st, 0));
            if (!sqlite3_column_int(st, 2)) problems.push_back(who + " belongs to no spectrum");
            if (sqlite3_column_int64(st, 1) < 1) problems.push_back(who + ": number below 1");
            const std::int64_t len = sqlite3_column_int64(st, 3);
            if (len < 1 || len > zelk_text_max) problems.push_back(who + ": text of " + num(len) + " bytes");
        });
    if (rc != SQLITE_DONE) return rc;
    if (g.version >= 2) {
        rc = each_row("SELECT DISTINCT id FROM fact WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id",
                      [&](sqlite3_stmt* st) {
                          problems.push_back("facts of identifier " + num(sqlite3_column_int64(st, 0)) +
                                             " belong to no spectrum");
                      });
        if (rc != SQLITE_DONE) return rc;
    }
    std::vector<std::int64_t> counters;
    bool whole = true;
    rc = each_row("SELECT next_id, typeof(next_id) = 'integer' FROM counter", [&](sqlite3_stmt* st) {
        counters.push_back(sqlite3_column_int64(st, 0));
        whole = whole && sqlite3_column_int(st, 1);
    });
    if (rc != SQLITE_DONE) return rc;
    if (counters.size() != 1)
        problems.push_back("identifier counter: " + num(static_cast<std::int64_t>(counters.size())) +
                           " rows instead of one");
    else if (!whole || counters[0] <= largest || counters[0] < 1 || counters[0] > id_max + 1)
        problems.push_back("identifier counter " + num(counters[0]) + " is not above the largest identifier " +
                           num(largest) + " (and at most " + num(id_max + 1) + ")");
    return SQLITE_OK;
}
}  // namespace

void scheck(std::string& result, int& status) {
    status = 0;
    if (!connected(status)) return;
    std::vector<std::string> problems;
    int rc = each_row("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        problems.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    });
    if (rc != SQLITE_DONE) {
        status = fail_db(rc);
        return;
    }
    // The store's invariants only on a structurally sound file: the queries
    // would stop at the first damaged page.
    if (problems.size() == 1 && problems[0] == "ok") {
        problems.clear();
        rc = check_invariants(problems);
        if (rc != SQLITE_OK) {
            status = fail_db(rc);
            return;
        }
        if (problems.empty()) problems.push_back("ok");
    }
    result.clear();
    for (const std::string& p : problems) result += (result.empty() ? "" : "\n") + p;
}

namespace {
bool check_key(sid id, std::string_view key, int& status) {
    if (!key.empty() && key.size() <= zelk_factkey_max) return true;
    status = fail(zst::badarg, "fact key of " + num(static_cast<std::int64_t>(key.size())) +
                                   " bytes is invalid for spectrum " + name_of(id));
    return false;
}

// Sets or (value nullptr, as_number false) removes a fact.
void write_fact(sid id, std::string_view key, const double* x, const std::string_view* text, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_key(id, key, status)) return;
    if (text && !check_text("fact", id, text->data(), static_cast<int>(text->size()), status)) return;
    if (x && !std::isfinite(*x)) {
        status = fail(zst::badarg, "fact " + std::string(key) + " is not a finite number");
        return;
    }
    if (!begin_change(status)) return;
    if (!spectrum_exists(id, status)) return;
    Use u(x || text ? q_set_fact : q_delete_fact);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return;
    }
    u.bind(1, id);
    u.bind(2, key);
    if (x) sqlite3_bind_double(*u, 3, *x);
    else if (text) u.bind(3, *text);
    int rc = u.step();
    if (rc != SQLITE_DONE) status = fail_db(rc);
}

// One fact; `f.key` empty when absent.
bool read_fact(sid id, std::string_view key, sfact& f, int& status) {
    status = 0;
    f = sfact{};
    if (!reading(status)) return false;
    if (!check_key(id, key, status)) return false;
    if (!spectrum_exists(id, status)) return false;
    if (g.version < 2) return true;  // an older experiment keeps no facts
    Use u(q_fact);
    if (!u.ok()) {
        status = fail_db(u.rc());
        return false;
    }
    u.bind(1, id);
    u.bind(2, key);
    int rc = u.step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
        status = fail_db(rc);
        return false;
    }
    f.key = std::string(key);
    int type = sqlite3_column_type(*u, 0);
    f.number = type == SQLITE_FLOAT || type == SQLITE_INTEGER;
    if (f.number) f.x = sqlite3_column_double(*u, 0);
    else f.text = std::string(u.blob(0));
    return true;
}
}  // namespace

void swfactnum(sid id, std::string_view key, double value, int& status) {
    write_fact(id, key, &value, nullptr, status);
}

void swfacttext(sid id, std::string_view key, std::string_view text, int& status) {
    write_fact(id, key, nullptr, &text, status);
}

void sdelfact(sid id, std::string_view key, int& status) { write_fact(id, key, nullptr, nullptr, status); }

void srfactnum(sid id, std::string_view key, double& value, bool& present, int& status) {
    sfact f;
    present = false;
    if (!read_fact(id, key, f, status) || f.key.empty()) return;
    if (!f.number) {
        status = fail(zst::badarg, "fact " + f.key + " of spectrum " + name_of(id) + " is a text, not a number");
        return;
    }
    value = f.x;
    present = true;
}

void srfacttext(sid id, std::string_view key, std::string& text, bool& present, int& status) {
    sfact f;
    present = false;
    if (!read_fact(id, key, f, status) || f.key.empty()) return;
    if (f.number) {
        status = fail(zst::badarg, "fact " + f.key + " of spectrum " + name_of(id) + " is a number, not a text");
        return;
    }
    text = f.text;
    present = true;
}

void srfacts(sid id, std::vector<sfact>& facts, int& status) {
    status = 0;
    if (!reading(status)) return;
    if (!spectrum_exists(id, status)) return;
    std::vector<sfact> out;
    if (g.version >= 2) {
        Use u(q_facts);
        if (!u.ok()) {
            status = fail_db(u.rc());
            return;
        }
        u.bind(1, id);
        int rc;
        while ((rc = u.step()) == SQLITE_ROW) {
            sfact f;
            f.key = std::string(u.blob(0));
            int type = sqlite3_column_type(*u, 1);
            f.number = type == SQLITE_FLOAT || type == SQLITE_INTEGER;
            if (f.number) f.x = sqlite3_column_double(*u, 1);
            else f.text = std::string(u.blob(1));
            out.push_back(std::move(f));
        }
        if (rc != SQLITE_DONE) {
            status = fail_db(rc);
            return;
        }
    }
    facts = std::move(out);
}
