// The experiment in a PostgreSQL database: the backend's pieces shared by its
// files (pg.cpp: statements, transactions, counts; connect.cpp: connecting,
// making a database an experiment, the look at the committed experiment).
//
// The write lock is the lock on the counter's one row: every change begins
// by updating it, so writers take turns (waiting up to the busy timeout as
// lock_timeout), and a snapshot that another writer has committed past
// cannot become a change (the update fails with a serialization failure).
// Counts are one bytea per spectrum, moved as binary parameters.
#pragma once

#include "libpq.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace zstore::pg {

struct finish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct clear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using conn_ptr = std::unique_ptr<PGconn, finish>;
using result_ptr = std::unique_ptr<PGresult, clear>;

// The statements of the counts, after the shared ones.
enum class cq { size = nq, slice, whole, set, count_ };
inline constexpr int ncq = static_cast<int>(cq::count_);

class db;

class stmt final : public statement {
public:
    stmt(db& owner, int index) : db_(owner), index_(index) {}
    void bind(int i, std::int64_t v) override;
    void bind(int i, double v) override;
    void bind(int i, std::string_view b) override;
    res step() override;
    std::int64_t i64(int c) const override;
    bool null(int c) const override { return PQgetisnull(r_.get(), row_, c); }
    bool number(int c) const override { return !null(c); }
    double real(int c) const override;
    std::string_view blob(int c) const override;
    std::int64_t changes() const override { return changes_; }
    void reset() override;

private:
    std::string& slot(int i);

    db& db_;
    int index_;
    bool prepared_ = false;
    std::vector<std::string> values_;  // binary parameters, from $1
    result_ptr r_;
    int row_ = -1;
    std::int64_t changes_ = 0;
};

class db final : public backend {
public:
    db(conn_ptr conn, std::string conninfo, std::string shown)
        : conn_(std::move(conn)), conninfo_(std::move(conninfo)), shown_(std::move(shown)) {}
    statement* prepare(q which, res& r) override { return get(static_cast<int>(which), r); }
    stmt* get(int index, res& r);
    bool in_transaction() const override;
    void recover() override;
    std::string reason() const override { return reason_; }
    std::int64_t version() const override { return schema_version; }
    res upgrade(std::int64_t& version) override {
        version = schema_version;  // a server experiment starts at the current version
        return res::ok;
    }
    res open_counts(sid id, bool write, std::unique_ptr<counts>& out) override;
    res verify(std::vector<std::string>& problems) override {
        problems.assign(1, "ok");  // the server keeps its own structure sound
        return res::ok;
    }
    int info(sexptinfo& info) override;
    std::string shown() const override { return shown_; }
    res exec_for_tests(const char* sql) override { return check(result_ptr(PQexec(conn_.get(), sql))); }

    PGconn* conn() const { return conn_.get(); }
    // The one place a result becomes the store's: ok, busy or error, keeping
    // the server's reason.
    res check(const result_ptr& r);

private:
    conn_ptr conn_;
    std::string conninfo_;
    std::string shown_;
    std::string reason_;
    std::array<std::unique_ptr<stmt>, ncq> st_;
};

// The SQL of statement `index` (q, then cq), and whether it runs as a plain
// command (transaction control: no parameters, no rows).
const char* sql_of(int index, bool& plain);

// Connects to the database `uri` names; nullptr and a status otherwise.
std::unique_ptr<backend> open(const std::string& uri, int& status);
// The URI without its password.
std::string without_password(const std::string& uri);

}  // namespace zstore::pg
