// Opening an experiment file: refusing what is not one, making a new file
// one, and reading an experiment that cannot be written here.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "db.h"

namespace zstore::sqlite {

namespace {

int fail(int code, std::string text) { return zelkerr::set(code, std::move(text)); }

bool is_busy(int rc) { return check(rc) == res::busy; }

int exec(sqlite3* conn, const char* sql) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr); }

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

// Every table and column of `version` is there, each table a table: the
// usual case, answered from the schema SQLite has already parsed, with no
// query. Anything else (or a busy file) goes to check_schema, which says
// what is missing.
bool schema_complete(sqlite3* conn, std::int64_t version) {
    for (const table_def& t : schema_tables) {
        if (t.since > version) continue;
        std::string_view cols = t.columns;
        while (!cols.empty()) {
            std::size_t sp = std::min(cols.find(' '), cols.size());
            const std::string col(cols.substr(0, sp));
            cols.remove_prefix(std::min(sp + 1, cols.size()));
            // Fails for a view, a missing table or a missing column.
            if (sqlite3_table_column_metadata(conn, "main", t.name, col.c_str(), nullptr, nullptr, nullptr, nullptr,
                                              nullptr) != SQLITE_OK)
                return false;
        }
    }
    return true;
}

// 0, a status, or -1 when the file was locked (the caller tries again).
int check_schema(sqlite3* conn, const std::string& path, std::int64_t version) {
    if (schema_complete(conn, version)) return 0;
    std::unordered_set<std::string> have;  // "TABLE" and "TABLE COLUMN"
    int rc = each_row(conn,
                      "SELECT m.name, p.name FROM sqlite_schema m, pragma_table_info(m.name) p"
                      " WHERE m.type = 'table'",
                      [&](sqlite3_stmt* s) {
                          std::string t(text_of(s, 0));
                          have.insert(t);
                          have.insert(t + ' ' + std::string(text_of(s, 1)));
                      });
    if (is_busy(rc)) return -1;
    if (rc != SQLITE_DONE) return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(conn));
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

// The file is readable only with a log index this process cannot make (a
// read-only folder or mount without the -shm file).
constexpr int needs_readonly = -2;

// One attempt to refuse or prepare the opened file: 0, a status, -1 when
// another process had it locked in a way the busy handler does not cover
// (switching a new file to WAL, for one): then the caller tries again; or
// needs_readonly. `version` gets the file's schema version.
int adopt_once(sqlite3* conn, const std::string& path, std::int64_t& version) {
    identity id;
    int rc = read_identity(conn, id);
    if (is_busy(rc)) return -1;
    if ((rc & 0xff) == SQLITE_NOTADB)
        return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment (not a database)");
    if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN) {
        fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(conn));
        return needs_readonly;
    }
    if (rc != SQLITE_OK) return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(conn));
    if (id.app == experiment_app_id && id.version > schema_version)
        return fail(zst::noconnect, "cannot open experiment " + path + ": made by a newer version (format " +
                                        num(id.version) + ")");
    if (id.app == experiment_app_id && id.version >= 1 && id.version <= schema_version) {
        if (int r = check_schema(conn, path, id.version)) return r;
        version = id.version;
        // WAL is kept in the file: only a file that someone switched back is
        // switched again (which needs the write lock; reading it does not).
        bool wal = false;
        rc = each_row(conn, "PRAGMA journal_mode", [&](sqlite3_stmt* s) { wal = text_of(s, 0) == "wal"; });
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        if (rc == SQLITE_OK && !wal && !sqlite3_db_readonly(conn, "main")) rc = exec(conn, "PRAGMA journal_mode=WAL");
        if (is_busy(rc)) return -1;
        if (rc != SQLITE_OK)
            return fail(zst::noconnect, "cannot open experiment " + path + ": " + sqlite3_errmsg(conn));
        return 0;
    }
    if (id.app != 0 || id.tables != 0 || id.version != 0)
        return fail(zst::noconnect, "cannot open experiment " + path + ": not an experiment");
    // A new (empty) file: make it an experiment. Another process may be doing
    // the same right now, so look again inside the write transaction.
    rc = exec(conn, "PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) rc = exec(conn, "BEGIN IMMEDIATE");
    if (is_busy(rc)) return -1;
    if (rc != SQLITE_OK)
        return fail(zst::noconnect, "cannot create experiment " + path + ": " + sqlite3_errmsg(conn));
    rc = read_identity(conn, id);
    if (rc == SQLITE_OK && id.app == 0 && id.tables == 0 && id.version == 0) {
        rc = exec(conn, schema_sql);
        for (const char* up : upgrades)
            if (rc == SQLITE_OK) rc = exec(conn, up);
        if (rc == SQLITE_OK) rc = exec(conn, ("PRAGMA application_id=" + num(experiment_app_id)).c_str());
        if (rc == SQLITE_OK) rc = exec(conn, ("PRAGMA user_version=" + num(schema_version)).c_str());
        if (rc == SQLITE_OK) rc = exec(conn, "COMMIT");
        if (rc == SQLITE_OK) version = schema_version;
    } else if (rc == SQLITE_OK) {
        // Someone else was quicker: judge what is there now.
        exec(conn, "ROLLBACK");
        return -1;
    }
    if (rc != SQLITE_OK) {
        std::string why = sqlite3_errmsg(conn);
        exec(conn, "ROLLBACK");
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

int adopt(sqlite3* conn, const std::string& path, int busy_ms, std::int64_t& version) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(std::max(busy_ms, connect_floor_ms));
    for (;;) {
        int r = adopt_once(conn, path, version);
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

// SQLite's settings for the whole process, before its first connection. A
// run reads a few pages: the page cache takes memory page by page as they
// are read, not in one block of twenty pages written through at once (each
// page of memory first written costs the run a page fault). The store is
// used by one thread at a time (zelk serve holds a lock around every use),
// so SQLite's own mutexes and its count of memory in use are dead weight: a
// sixth of a short run's instructions. Small blocks come from lists of its
// own (memory.cpp). A process that asked for sessions on several threads
// first (threads()) gets SQLite's multi-thread mode instead: its own
// mutexes guard what connections share, each connection is used by one
// thread at a time, and blocks come from malloc, which any thread may call.
// True in that mode.
std::atomic<bool> threads_wanted{false};

bool configure() {
    static const bool threaded = [] {
        const bool threads = threads_wanted.load();
        if (!threads) use_small_blocks();
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(threads ? SQLITE_CONFIG_MULTITHREAD : SQLITE_CONFIG_SINGLETHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return threads;
    }();
    return threaded;
}

// Opens `path` (read-only through `uri` when given) as an experiment: the
// backend, or nullptr with `status` a status or needs_readonly.
std::unique_ptr<backend> connect(const std::string& path, const char* uri, int& status) {
    const bool threaded = configure();
    sqlite3* raw = nullptr;
    int flags = uri ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (threaded) flags |= SQLITE_OPEN_NOMUTEX;  // one thread at a time per connection
    int rc = sqlite3_open_v2(uri ? uri : path.c_str(), &raw, flags, nullptr);
    db_ptr conn(raw);
    if (rc != SQLITE_OK) {
        status = fail(zst::noconnect, "cannot open experiment " + path + ": " +
                                          (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 0);
    int busy_ms = busy_timeout_ms();
    sqlite3_busy_timeout(raw, busy_ms);
    std::int64_t version = 0;
    status = adopt(raw, path, busy_ms, version);
    if (status != 0) return nullptr;
    // A reading run reads each page of counts once and the trees' few pages
    // a handful of times: a cache of four clean pages reuses their memory,
    // where a larger one takes a new slot, and so new pages of memory (each
    // dear to map), for every page read. Rereading a tree page from the
    // system's cache costs less. A connection that writes gets the usual
    // cache back, and its settings for writing (db::prepare).
    // The last connection to close folds the log into the file and cuts it
    // to nothing, but leaves it and its index in place: making and removing
    // the two files cost every run some 70 microseconds of a millisecond (four
    // changes to the folder, each journaled by the file system). The cut
    // needs a size limit set, whatever its value; after checkpoints a
    // writer's log goes back to that limit.
    exec(raw, "PRAGMA cache_size=4; PRAGMA journal_size_limit=16777216");
    int keep = 1;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    return std::make_unique<db>(std::move(conn), path, uri ? uri : "", version);
}

}  // namespace

bool threads() {
    threads_wanted = true;
    return configure();
}

std::unique_ptr<backend> open(const std::string& path, int& status) {
    if ((status = check_path(path)) != 0) return nullptr;
    auto b = connect(path, nullptr, status);
    if (status == needs_readonly) {
        // An experiment that cannot be written here: without its log it is
        // complete and is read as it is; with a log this process cannot read
        // it.
        struct stat st {};
        bool log = ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
        if (log) status = zelkerr::code();
        else b = connect(path, immutable_uri(path).c_str(), status);
        if (status == needs_readonly) status = zelkerr::code();
    }
    return status == 0 ? std::move(b) : nullptr;
}

}  // namespace zstore::sqlite
