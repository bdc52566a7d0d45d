// The structural check of an experiment file and the look at the committed experiment that the
// store tool's info takes through a second, read-only connection.
#include "db.h"
#include "zelkadmin.h"

namespace zstore::sqlite {

namespace {

// A read-only look at the committed experiment.
class peek {
public:
    explicit peek(const std::string& path, const std::string& uri, int& status) : path_(path) {
        sqlite3* raw = nullptr;
        int rc = uri.empty() ? sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr)
                             : sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK) {
            status = fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
            return;
        }
        sqlite3_busy_timeout(raw, 60000);
        ok_ = true;
    }
    bool ok() const { return ok_; }

    // Runs `sql` with `id` bound to ?1 (when given) and hands each row to
    // `row`; 0 or a status.
    template <class Row>
    int query(const char* sql, const sid* id, Row&& row) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
        stmt_ptr s(raw);
        if (rc == SQLITE_OK && id) sqlite3_bind_int64(raw, 1, *id);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
        return rc == SQLITE_DONE ? 0 : fail(sqlite3_errmsg(db_.get()));
    }

private:
    int fail(const char* why) const { return zelkerr::set(zst::io, "cannot read experiment " + path_ + ": " + why); }

    db_ptr db_;
    std::string path_;
    bool ok_ = false;
};

}  // namespace

int db::info(sexptinfo& info) {
    int status = 0;
    peek p(path_, uri_, status);
    if (!p.ok()) return status;
    return p.query(
        "SELECT (SELECT user_version FROM pragma_user_version),"
        " (SELECT count(*) FROM spectrum),"
        " (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size)",
        nullptr, [&](sqlite3_stmt* s) {
            info.version = sqlite3_column_int64(s, 0);
            info.spectra = sqlite3_column_int64(s, 1);
            info.bytes = sqlite3_column_int64(s, 2);
        });
}

res db::verify(std::vector<std::string>& problems) {
    int rc = each_row(db_.get(), "PRAGMA integrity_check",
                      [&](sqlite3_stmt* st) { problems.emplace_back(text_of(st, 0)); });
    if (rc != SQLITE_DONE) return check(rc);
    return res::ok;
}

}  // namespace zstore::sqlite
