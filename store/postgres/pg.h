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
#include <string_view>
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

// The statements of the counts, after the shared ones: `fill` writes a
// spectrum's first counts row (its empty one held back), `zeros` the empty
// row after all. `peek` is the lookup of a snapshot: it brings the counts
// along too (those of a usual size), which a reader asks for next.
enum class cq { size = nq, slice, whole, set, fill, zeros, peek, count_ };

inline bool is_lookup(int index) {
    return index == static_cast<int>(q::lookup) || index == static_cast<int>(q::lookup_row) ||
           index == static_cast<int>(cq::peek);
}
inline constexpr int ncq = static_cast<int>(cq::count_);

class db;

// Counts up to this size are fetched whole as they are opened (1 MiB: 262,144
// channels); a larger spectrum is read a range at a time.
inline constexpr std::int64_t whole_max = std::int64_t{1} << 20;

// The big-endian number of n bytes at p (binary parameters and results).
inline std::uint64_t be(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

class stmt final : public statement {
public:
    stmt(db& owner, int index) : db_(owner), index_(index) {}
    void bind(int i, std::int64_t v) override;
    void bind(int i, double v) override;
    void bind(int i, std::string_view b) override;
    res step() override;
    std::int64_t i64(int c) const override;
    bool null(int c) const override { return !known_ && PQgetisnull(r_.get(), row_, c); }
    bool number(int c) const override { return !null(c); }
    double real(int c) const override;
    std::string_view blob(int c) const override;  // a known row's: its text
    std::int64_t changes() const override { return changes_; }
    void reset() override;
    void now_prepared() { prepared_ = true; }
    bool prepared() const { return prepared_; }

private:
    res outcome();  // of the result in r_
    std::string& slot(int i);

    db& db_;
    int index_;
    bool known_ = false;  // the row is the transaction's knowledge, not a result
    std::vector<std::int64_t> row_of_known_;
    std::string text_of_known_;
    bool used_ = false;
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
    statement* prepare(q which, res& r) override {
        return get(which == q::lookup && snapshot_ ? static_cast<int>(cq::peek) : static_cast<int>(which), r);
    }
    stmt* get(int index, res& r);
    bool in_transaction() const override;
    void recover() override;
    std::string reason() const override { return reason_; }
    std::int64_t version() const override { return schema_version; }
    res upgrade(std::int64_t& version) override {
        version = schema_version;  // a server experiment starts at the current version
        return res::ok;
    }
    res open_counts(sid id, bool write, std::int64_t expected, std::unique_ptr<counts>& out) override;
    res verify(std::vector<std::string>& problems) override {
        problems.assign(1, "ok");  // the server keeps its own structure sound
        return res::ok;
    }
    int info(sexptinfo& info) override;
    std::string shown() const override { return shown_; }
    void defer(bool on) override { defer_ = on; }
    res exec_for_tests(const char* sql) override {
        write_zeros();
        settle();
        return check(result_ptr(PQexec(conn_.get(), sql)));
    }

    PGconn* conn() const { return conn_.get(); }
    // The one place a result becomes the store's: ok, busy or error, keeping
    // the server's reason.
    res check(const result_ptr& r);

    // The pipeline of statements sent without waiting: whether it is on,
    // how many results it owes, and (entering it when off) whether it can
    // take more.
    bool deferring() const { return defer_; }
    bool owing() const { return !owed_.empty(); }
    bool pipeline();
    // Sends the statement that takes the write lock (after begin_write's
    // BEGIN); its result, the counter, is owed.
    bool send_lock();
    // One more result owed: a statement's, or the preparing of `prepare`;
    // `counter`: the counter's value as the write lock was taken.
    void sent(stmt* prepare, bool counter = false) { owed_.push_back(due{prepare, counter}); }
    // Waits for every result owed; the first failure, and the last result
    // in `last` when given (the statement whose result is wanted).
    res settle(result_ptr* last = nullptr);
    // The connection's failure, kept as the reason.
    res lost();
    // What the open transaction knows without asking the server: the last
    // name it looked up, the last row read or made (shape_is and the rest),
    // and the spectrum it made (size of counts, whether extremes were set).
    // Statement `index` with `values` is about to run: note() keeps or
    // forgets that knowledge; knows() gives the row it would read (empty:
    // none) when it is known.
    void note(int index, const std::vector<std::string>& values);
    void looked_up(const std::string& name, bool found, std::int64_t id);
    // The shape (first1, count1, first2, count2, dtype) of spectrum `id` as read.
    void shape_is(std::int64_t id, const std::array<std::int64_t, 5>& shape);
    // Its extremes as recorded, its title, its calibration 1 (none when
    // `cal` is null) and its counts.
    void max_is(std::int64_t smallest, std::int64_t largest);
    void texts_are(std::string_view title, const std::string_view* cal);
    void counts_are(std::string_view counts);
    // The counter's value as the write lock was taken.
    void counter_is(std::int64_t next);
    // The spectrum of the last q::del is gone (with its counts, calibrations
    // and facts): the name last looked up, when it was that spectrum's, now
    // names nothing.
    void deleted();
    // A known row's one text column (a title, a calibration) goes to `text`.
    bool knows(int index, const std::vector<std::string>& values, std::vector<std::int64_t>& row,
               std::string& text) const;

    // hold() true: statement `index` need not run now. A new spectrum's
    // extremes are not there to forget, and its empty counts row is held
    // back, so that its first write stores the counts in its place. before() runs ahead of every statement: it writes the
    // held row when the statement would read it or the transaction ends,
    // and drops it when what made the spectrum is undone.
    res before(int index, const std::vector<std::string>& values);
    bool hold(int index, const std::vector<std::string>& values);
    bool holds_zeros_of(sid id) const { return zeros_ && zeros_id_ == std::int64_t{id}; }
    void drop_zeros() { zeros_ = false; }
    res write_zeros();

private:
    static void tidy(std::string& why);

    conn_ptr conn_;
    std::string conninfo_;
    std::string shown_;
    std::string reason_;
    std::array<std::unique_ptr<stmt>, ncq> st_;
    bool defer_ = false;
    struct due {
        stmt* prepared;
        bool counter;
    };
    std::vector<due> owed_;
    void forget();
    bool looked_ = false, looked_found_ = false;
    std::string looked_name_;
    std::int64_t looked_id_ = 0;
    bool fresh_ = false;
    std::int64_t fresh_id_ = 0, fresh_bytes_ = -1;
    bool fresh_max_ = false;  // its extremes were set
    bool seen_ = false;  // the last shape read or made
    std::int64_t seen_id_ = 0;
    std::array<std::int64_t, 5> seen_shape_{};
    bool seen_max_ = false;
    std::int64_t seen_smallest_ = 0, seen_largest_ = 0;
    bool seen_title_known_ = false, seen_cal_known_ = false, seen_has_cal_ = false, seen_counts_known_ = false;
    std::string seen_title_, seen_cal_, seen_counts_;
    bool snapshot_ = false;  // the transaction is a snapshot (begin_read)
    // The last statement deleted spectrum deleted_id_ (q::del, or one of the
    // deletions of its rows after it); del_name_: the name last looked up
    // was that spectrum's.
    bool deleting_ = false, del_name_ = false;
    std::int64_t deleted_id_ = 0;
    bool counter_known_ = false;
    std::int64_t counter_ = 0;
    bool zeros_ = false;
    std::int64_t zeros_id_ = 0, zeros_bytes_ = 0;
    std::uint64_t ops_ = 0, zeros_op_ = 0;  // operations begun (savepoints), and the held row's
};

// Whether statement `index` may be deferred (see backend::defer).
bool deferrable(int index);

// The SQL of statement `index` (q, then cq), and whether it runs as a plain
// command (transaction control: no parameters, no rows).
const char* sql_of(int index, bool& plain);
// The name statement `index` is prepared under.
std::string statement_name(int index);

// Connects to the database `uri` names; nullptr and a status otherwise.
std::unique_ptr<backend> open(const std::string& uri, int& status);
// The URI without its password.
std::string without_password(const std::string& uri);

}  // namespace zstore::pg
