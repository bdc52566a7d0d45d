// The check of an experiment file (SQLite's structural check, then the
// store's invariants) and the look at the committed experiment that the
// store tool's copy and info take through a second, read-only connection.
#include <algorithm>
#include <limits>

#include "db.h"
#include "zelkadmin.h"

namespace zstore::sqlite {

namespace {

constexpr std::int64_t id_max = std::numeric_limits<sid>::max();

// A name or text for a line of the check's report: control characters as "?".
std::string shown(std::string_view t) {
    std::string r(t);
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return r;
}

std::string_view blob_of(sqlite3_stmt* s, int c) {
    const void* p = sqlite3_column_blob(s, c);
    int n = sqlite3_column_bytes(s, c);
    return p && n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                      : std::string_view();
}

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

int db::committed(sid id, std::string& ident, std::vector<int>& numbers) {
    int status = 0;
    peek p(path_, uri_, status);
    if (!p.ok()) return status;
    status = p.query("SELECT ident FROM spectrum WHERE id = ?1", &id,
                     [&](sqlite3_stmt* s) { ident = std::string(blob_of(s, 0)); });
    if (status != 0) return status;
    return p.query("SELECT number FROM calibration WHERE id = ?1 ORDER BY number", &id,
                   [&](sqlite3_stmt* s) { numbers.push_back(sqlite3_column_int(s, 0)); });
}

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
    // The store's invariants only on a structurally sound file: the queries
    // would stop at the first damaged page.
    if (problems.size() == 1 && problems[0] == "ok") {
        problems.clear();
        if (res r = check_invariants(problems); r != res::ok) return r;
        if (problems.empty()) problems.push_back("ok");
    }
    return res::ok;
}

// The store's own invariants, which the database's structural check cannot
// know: every spectrum's shape is one sdef accepts, its counts row exists and
// holds exactly the counts of the shape, no counts or calibration belong to
// nothing, and the identifier counter lies above every identifier.
res db::check_invariants(std::vector<std::string>& problems) {
    std::int64_t largest = 0;
    int rc = each_row(
        db_.get(),
        "SELECT s.id, s.name, s.first1, s.count1, s.first2, s.count2, s.dtype,"
        " typeof(s.name) = 'blob' AND typeof(s.first1) = 'integer' AND typeof(s.count1) = 'integer'"
        " AND typeof(s.first2) = 'integer' AND typeof(s.count2) = 'integer' AND typeof(s.dtype) = 'integer',"
        " length(CAST(s.title AS BLOB)), length(CAST(s.ident AS BLOB)), c.id IS NOT NULL, typeof(c.data) = 'blob',"
        " length(CAST(c.data AS BLOB))"
        " FROM spectrum s LEFT JOIN counts c ON c.id = s.id ORDER BY s.name",
        [&](sqlite3_stmt* st) {
            const std::int64_t id = sqlite3_column_int64(st, 0);
            largest = std::max(largest, id);
            const std::string name = shown(blob_of(st, 1));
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
    if (rc != SQLITE_DONE) return check(rc);
    rc = each_row(db_.get(), "SELECT id FROM counts WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id",
                  [&](sqlite3_stmt* st) {
                      problems.push_back("counts of identifier " + num(sqlite3_column_int64(st, 0)) +
                                         " belong to no spectrum");
                  });
    if (rc != SQLITE_DONE) return check(rc);
    rc = each_row(
        db_.get(),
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
    if (rc != SQLITE_DONE) return check(rc);
    if (version_ >= 2) {
        rc = each_row(db_.get(), "SELECT DISTINCT id FROM fact WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id",
                      [&](sqlite3_stmt* st) {
                          problems.push_back("facts of identifier " + num(sqlite3_column_int64(st, 0)) +
                                             " belong to no spectrum");
                      });
        if (rc != SQLITE_DONE) return check(rc);
    }
    std::vector<std::int64_t> counters;
    bool whole = true;
    rc = each_row(db_.get(), "SELECT next_id, typeof(next_id) = 'integer' FROM counter", [&](sqlite3_stmt* st) {
        counters.push_back(sqlite3_column_int64(st, 0));
        whole = whole && sqlite3_column_int(st, 1);
    });
    if (rc != SQLITE_DONE) return check(rc);
    if (counters.size() != 1)
        problems.push_back("identifier counter: " + num(static_cast<std::int64_t>(counters.size())) +
                           " rows instead of one");
    else if (!whole || counters[0] <= largest || counters[0] < 1 || counters[0] > id_max + 1)
        problems.push_back("identifier counter " + num(counters[0]) + " is not above the largest identifier " +
                           num(largest) + " (and at most " + num(id_max + 1) + ")");
    return res::ok;
}

}  // namespace zstore::sqlite
