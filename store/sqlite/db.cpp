// The experiment in an SQLite file: its statements, the schema upgrades and
// the counts through incremental blob I/O.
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
#include "db.h"

#include <algorithm>
#include <iterator>

namespace zstore::sqlite {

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

// upgrades[k] turns version k + 1 into version k + 2.
const char* const upgrades[schema_version - 1] = {
    "CREATE TABLE fact(id INTEGER NOT NULL, key BLOB NOT NULL, value NOT NULL,"
    " PRIMARY KEY(id, key)) WITHOUT ROWID;",
};

namespace {

const char* const sql_text[] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    // A write that changes nothing: it takes the write lock, which SQLite
    // refuses (busy) when the snapshot is no longer the latest.
    "UPDATE counter SET next_id = next_id WHERE 0",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT op",
    "RELEASE op",
    "ROLLBACK TO op",
    "SELECT id FROM spectrum WHERE name = ?1",
    // The shape brings along the row's other answers a run asks for next.
    "SELECT first1, count1, first2, count2, dtype, smallest, largest, title FROM spectrum WHERE id = ?1",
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
    // One value column: read as a number when it holds one, else as text.
    "SELECT value, value FROM fact WHERE id = ?1 AND key = ?2",
    "SELECT key, value, value FROM fact WHERE id = ?1 ORDER BY key",
    "INSERT OR REPLACE INTO fact(id, key, value) VALUES(?1, ?2, ?3)",
    "INSERT OR REPLACE INTO fact(id, key, value) VALUES(?1, ?2, ?3)",
    "DELETE FROM fact WHERE id = ?1 AND key = ?2",
    "SELECT s.id, s.name, s.first1, s.count1, s.first2, s.count2, s.dtype,"
    " typeof(s.name) = 'blob' AND typeof(s.first1) = 'integer' AND typeof(s.count1) = 'integer'"
    " AND typeof(s.first2) = 'integer' AND typeof(s.count2) = 'integer' AND typeof(s.dtype) = 'integer',"
    " length(CAST(s.title AS BLOB)), length(CAST(s.ident AS BLOB)), c.id IS NOT NULL, typeof(c.data) = 'blob',"
    " length(CAST(c.data AS BLOB))"
    " FROM spectrum s LEFT JOIN counts c ON c.id = s.id ORDER BY s.name",
    "SELECT id FROM counts WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id",
    "SELECT id, number, id IN (SELECT id FROM spectrum), length(CAST(text AS BLOB)) FROM calibration"
    " ORDER BY id, number",
    "SELECT DISTINCT id FROM fact WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id",
    "SELECT next_id, typeof(next_id) = 'integer' FROM counter",
    "SELECT ident FROM spectrum WHERE id = ?1",
    "SELECT number FROM calibration WHERE id = ?1 ORDER BY number",
    "UPDATE spectrum SET smallest = ?2, largest = ?3 WHERE id = ?1",
    // The lookup of a snapshot brings the shape's answers along: the row is
    // found through the name's index, one statement instead of two.
    "SELECT id, first1, count1, first2, count2, dtype, smallest, largest, title FROM spectrum WHERE name = ?1",
};
static_assert(std::size(sql_text) == nq, "one SQL text per statement");

class blob final : public counts {
public:
    explicit blob(sqlite3_blob* b) : b_(b) {}
    ~blob() override { sqlite3_blob_close(b_); }
    blob(const blob&) = delete;
    blob& operator=(const blob&) = delete;
    std::int64_t bytes() const override { return sqlite3_blob_bytes(b_); }
    // The range lies inside the blob (the caller checked it against the
    // shape, and the shape against bytes()), whose size fits an int.
    res read(void* to, std::int64_t n, std::int64_t at) override {
        return check(sqlite3_blob_read(b_, to, static_cast<int>(n), static_cast<int>(at)));
    }
    res write(const void* from, std::int64_t n, std::int64_t at) override {
        note_counts_written(n);
        return check(sqlite3_blob_write(b_, from, static_cast<int>(n), static_cast<int>(at)));
    }
    res flush() override { return res::ok; }  // blob writes go to the transaction at once

private:
    sqlite3_blob* b_;
};

}  // namespace

int read_identity(sqlite3* conn, identity& id) {
    // Plain pragmas in one read transaction: one snapshot, and far cheaper
    // to prepare than their table-valued forms in one statement.
    const bool own = sqlite3_get_autocommit(conn) != 0;
    int rc = own ? sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) : SQLITE_OK;
    const auto one = [conn, &rc](const char* sql, std::int64_t& v) {
        if (rc == SQLITE_OK) rc = each_row(conn, sql, [&](sqlite3_stmt* s) { v = sqlite3_column_int64(s, 0); });
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    };
    id = identity{};
    one("PRAGMA application_id", id.app);
    one("PRAGMA user_version", id.version);
    if (id.app == 0 && id.version == 0) one("SELECT count(*) FROM sqlite_schema", id.tables);
    if (own && !sqlite3_get_autocommit(conn)) {
        int end = sqlite3_exec(conn, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = end;
    }
    return rc;
}

void db::batch_snapshot() {
    // A reading run's cache of four pages (connect.cpp) has recycled every
    // page before the next spectrum asks for it again. The spectra of a batch
    // go through the same pages of the four trees (the names' index, the
    // spectra, their calibrations and counts: three levels each in an
    // experiment of 100,000 spectra), each worth the page of memory it
    // takes. The first spectrum reads with room for 16 pages; the rest get
    // room for as many as it missed, one page more: the tree pages stay, and
    // the counts' own pages are recycled in turn (the least recently used
    // first), with no page of memory taken that is not used again.
    int missed = 0, most = 0;
    if (batch_snapshots_ == 0) {
        sqlite3_db_status(db_.get(), SQLITE_DBSTATUS_CACHE_MISS, &missed, &most, 1);
        exec("PRAGMA cache_size=16");
    } else if (batch_snapshots_ == 1) {
        sqlite3_db_status(db_.get(), SQLITE_DBSTATUS_CACHE_MISS, &missed, &most, 0);
        // At most SQLite's usual 2 MB.
        const int want = std::clamp(missed + 1, 4, 500);
        if (want != 16) exec(("PRAGMA cache_size=" + std::to_string(want)).c_str());
    }
    ++batch_snapshots_;
}

statement* db::prepare(q which, res& r) {
    auto& s = st_[static_cast<std::size_t>(which)];
    if (!s) {
        // A change is under way: SQLite's usual cache (2,000 KiB) for it, as
        // a batch of changes goes through the same tree pages for every
        // spectrum; a run that only reads keeps the small one of connect,
        // and needs neither setting after it. NORMAL keeps a commit cheap
        // (no sync per commit in WAL mode) and still never corrupts.
        if (which == q::begin_write || which == q::promote)
            exec("PRAGMA cache_size=-2000; PRAGMA synchronous=NORMAL");
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v3(db_.get(), sql_text[static_cast<int>(which)], -1, SQLITE_PREPARE_PERSISTENT,
                                    &raw, nullptr);
        if (rc != SQLITE_OK || !raw) {
            sqlite3_finalize(raw);
            r = rc == SQLITE_OK ? res::error : check(rc);
            return nullptr;
        }
        s = std::make_unique<stmt>(db_.get(), raw);
    }
    r = res::ok;
    return s.get();
}

res db::upgrade(std::int64_t& version) {
    // Another process may have upgraded it since this one connected.
    identity id;
    int rc = read_identity(db_.get(), id);
    if (rc != SQLITE_OK) return check(rc);
    version_ = version = id.version;
    for (std::int64_t v = id.version; v < schema_version; ++v)
        if ((rc = exec(upgrades[v - 1])) != SQLITE_OK) return check(rc);
    rc = exec(("PRAGMA user_version=" + num(schema_version)).c_str());
    if (rc != SQLITE_OK) return check(rc);
    version_ = version = schema_version;
    return res::ok;
}

res db::open_counts(sid id, bool write, std::int64_t, std::unique_ptr<counts>& out) {
    sqlite3_blob* b = nullptr;
    int rc = sqlite3_blob_open(db_.get(), "main", "counts", "data", id, write ? 1 : 0, &b);
    if (rc != SQLITE_OK) {
        if (b) sqlite3_blob_close(b);
        return check(rc);
    }
    out = std::make_unique<blob>(b);
    return res::ok;
}

}  // namespace zstore::sqlite
