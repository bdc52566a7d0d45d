// The experiment in an SQLite file: the backend's pieces shared by its files
// (db.cpp: statements, transactions, counts; connect.cpp: opening and making
// a file an experiment; check.cpp: the check and the look at the committed
// experiment).
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>

#include "backend.h"

namespace zstore::sqlite {

inline constexpr int experiment_app_id = 0x5a454c4b;  // "ZELK"

struct close_db {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using db_ptr = std::unique_ptr<sqlite3, close_db>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, finalize>;

// The one place SQLite's result codes become the store's.
inline res check(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK: return res::ok;
    case SQLITE_ROW: return res::row;
    case SQLITE_DONE: return res::done;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return res::busy;
    default: return res::error;
    }
}

class stmt final : public statement {
public:
    stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    void bind(int i, std::int64_t v) override { sqlite3_bind_int64(s_.get(), i, v); }
    void bind(int i, double v) override { sqlite3_bind_double(s_.get(), i, v); }
    void bind(int i, std::string_view b) override {
        sqlite3_bind_blob(s_.get(), i, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    }
    res step() override { return check(sqlite3_step(s_.get())); }
    std::int64_t i64(int c) const override { return sqlite3_column_int64(s_.get(), c); }
    bool null(int c) const override { return sqlite3_column_type(s_.get(), c) == SQLITE_NULL; }
    bool number(int c) const override {
        int t = sqlite3_column_type(s_.get(), c);
        return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
    }
    double real(int c) const override { return sqlite3_column_double(s_.get(), c); }
    std::string_view blob(int c) const override {
        const void* p = sqlite3_column_blob(s_.get(), c);
        int n = sqlite3_column_bytes(s_.get(), c);
        return n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                     : std::string_view();
    }
    std::int64_t changes() const override { return sqlite3_changes64(db_); }
    void reset() override {
        sqlite3_reset(s_.get());
        sqlite3_clear_bindings(s_.get());
    }

private:
    sqlite3* db_;
    stmt_ptr s_;
};

// Runs `sql` once (not kept) and hands every row to `row`; SQLite's final code.
template <class Row>
int each_row(sqlite3* db, const char* sql, Row&& row) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt_ptr s(raw);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) row(s.get());
    return rc;
}

inline std::string_view text_of(sqlite3_stmt* s, int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    int n = sqlite3_column_bytes(s, c);
    return t && n > 0 ? std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n))
                      : std::string_view();
}

// What the file says about itself, read in one transaction so that the
// values come from one snapshot (another process may be creating it). The
// tables are counted only when the file has neither id nor version (a new
// file, or a foreign one): nothing else depends on them.
struct identity {
    std::int64_t app = 0, version = 0, tables = 0;
};
int read_identity(sqlite3* db, identity& id);

// What the first version's tables and each later version add: a new
// experiment gets all of them.
extern const char* const schema_sql;
extern const char* const upgrades[schema_version - 1];

class db final : public backend {
public:
    db(db_ptr conn, std::string path, std::string uri, std::int64_t version)
        : db_(std::move(conn)), path_(std::move(path)), uri_(std::move(uri)), version_(version) {}
    statement* prepare(q which, res& r) override;
    bool in_transaction() const override { return !sqlite3_get_autocommit(db_.get()); }
    bool shape_brings_row() const override { return true; }
    std::string reason() const override { return sqlite3_errmsg(db_.get()); }
    std::int64_t version() const override { return version_; }
    res upgrade(std::int64_t& version) override;
    res open_counts(sid id, bool write, std::int64_t expected, std::unique_ptr<counts>& out) override;
    res verify(std::vector<std::string>& problems) override;
    int info(sexptinfo& info) override;
    std::string shown() const override { return path_; }
    std::string readonly_uri() const override { return uri_; }
    res exec_for_tests(const char* sql) override { return check(exec(sql)); }
    void batch_snapshot() override;

private:
    int exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

    // Statements go before the connection they belong to is closed.
    db_ptr db_;
    std::string path_;
    std::string uri_;  // the read-only URI it was opened with, if not the path
    std::int64_t version_;
    std::array<std::unique_ptr<stmt>, nq> st_;
    int batch_snapshots_ = 0;  // snapshots of a batch begun
};

// SQLite's allocations of small blocks from lists of this process
// (memory.cpp); before SQLite's first use.
void use_small_blocks();

// Sets SQLite up for connections on several threads (each used by one
// thread at a time) unless this process set it up already: true when it
// runs so (see connect.cpp).
bool threads();

// Opens `path` as an experiment file (see connect.cpp).
std::unique_ptr<backend> open(const std::string& path, int& status);

}  // namespace zstore::sqlite
