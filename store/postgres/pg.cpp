// The experiment in a PostgreSQL database: statements (prepared on first
// use, binary parameters and results), transactions and counts.
#include "pg.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace zstore::pg {

namespace {

struct text {
    const char* sql;
    bool plain;
};

// The lookup brings along what a run asks for next: the row's shape,
// extremes, title and first calibration (column 0 is what the operations
// read). Scalar subqueries rather than joins: a fresh session plans them in
// less time (no join search), and a lookup is most runs' first query.
constexpr const char* lookup_sql =
    "SELECT s.id, s.first1, s.count1, s.first2, s.count2, s.dtype, s.smallest, s.largest, s.title,"
    " (SELECT c.text FROM calibration c WHERE c.id = s.id AND c.number = 1) FROM spectrum s WHERE s.name = $1::bytea";

// Every value is a parameter with its type stated, so that binary values
// need no type inference.
const text sql_text[] = {
    {"BEGIN", true},  // and the lock: the statement promote, in the same round trip
    {"BEGIN ISOLATION LEVEL REPEATABLE READ", true},
    {"UPDATE counter SET next_id = next_id RETURNING next_id", false},
    {"COMMIT", true},
    {"ROLLBACK", true},
    {"SAVEPOINT op", true},
    {"RELEASE SAVEPOINT op", true},
    {"ROLLBACK TO SAVEPOINT op", true},
    {lookup_sql, false},
    {"SELECT first1, count1, first2, count2, dtype FROM spectrum WHERE id = $1::int8", false},
    {"SELECT name FROM spectrum WHERE id = $1::int8", false},
    {"SELECT 1 FROM spectrum WHERE id = $1::int8", false},
    {"INSERT INTO spectrum(id, name, first1, count1, first2, count2, dtype)"
     " VALUES($1::int8, $2::bytea, $3::int8, $4::int8, $5::int8, $6::int8, $7::int8)",
     false},
    {"INSERT INTO counts(id, data) VALUES($1::int8, decode(repeat('00', ($2::int8)::int4), 'hex'))", false},
    // A spectrum's deletion takes its counts, calibrations and facts along in
    // the same round trip (the row count is the spectrum's); the deletions of
    // them that sdel asks for next are then known to be done (db::hold).
    {"WITH k AS (DELETE FROM counts WHERE id = $1::int8), c AS (DELETE FROM calibration WHERE id = $1::int8),"
     " f AS (DELETE FROM fact WHERE id = $1::int8) DELETE FROM spectrum WHERE id = $1::int8",
     false},
    {"DELETE FROM counts WHERE id = $1::int8", false},
    {"DELETE FROM calibration WHERE id = $1::int8", false},
    {"SELECT title FROM spectrum WHERE id = $1::int8", false},
    {"UPDATE spectrum SET title = $2::bytea WHERE id = $1::int8", false},
    {"UPDATE spectrum SET ident = $2::bytea WHERE id = $1::int8", false},
    {"SELECT text FROM calibration WHERE id = $1::int8 AND number = $2::int8", false},
    {"INSERT INTO calibration(id, number, text) VALUES($1::int8, $2::int8, $3::bytea)"
     " ON CONFLICT (id, number) DO UPDATE SET text = excluded.text",
     false},
    {"DELETE FROM calibration WHERE id = $1::int8 AND number = $2::int8", false},
    {"SELECT smallest, largest, count1, count2 FROM spectrum WHERE id = $1::int8", false},
    {"UPDATE spectrum SET smallest = $2::int8, largest = $3::int8 WHERE id = $1::int8", false},
    {"UPDATE spectrum SET smallest = NULL, largest = NULL"
     " WHERE id = $1::int8 AND (smallest IS NOT NULL OR largest IS NOT NULL)",
     false},
    {"SELECT next_id FROM counter", false},
    {"UPDATE counter SET next_id = $1::int8", false},
    {"SELECT id, name, first1, count1, first2, count2, dtype FROM spectrum ORDER BY name", false},
    {"DELETE FROM fact WHERE id = $1::int8", false},
    {"SELECT num, txt FROM fact WHERE id = $1::int8 AND key = $2::bytea", false},
    {"SELECT key, num, txt FROM fact WHERE id = $1::int8 ORDER BY key", false},
    {"INSERT INTO fact(id, key, num, txt) VALUES($1::int8, $2::bytea, $3::float8, NULL)"
     " ON CONFLICT (id, key) DO UPDATE SET num = excluded.num, txt = NULL",
     false},
    {"INSERT INTO fact(id, key, num, txt) VALUES($1::int8, $2::bytea, NULL, $3::bytea)"
     " ON CONFLICT (id, key) DO UPDATE SET num = NULL, txt = excluded.txt",
     false},
    {"DELETE FROM fact WHERE id = $1::int8 AND key = $2::bytea", false},
    {"SELECT s.id, s.name, s.first1, s.count1, s.first2, s.count2, s.dtype, 1::int8, length(s.title)::int8,"
     " length(s.ident)::int8, (c.id IS NOT NULL)::int::int8, 1::int8, coalesce(length(c.data), 0)::int8"
     " FROM spectrum s LEFT JOIN counts c ON c.id = s.id ORDER BY s.name",
     false},
    {"SELECT id FROM counts WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id", false},
    {"SELECT id, number, (id IN (SELECT id FROM spectrum))::int::int8, length(text)::int8 FROM calibration"
     " ORDER BY id, number",
     false},
    {"SELECT DISTINCT id FROM fact WHERE id NOT IN (SELECT id FROM spectrum) ORDER BY id", false},
    {"SELECT next_id, 1::int8 FROM counter", false},
    {"SELECT ident FROM spectrum WHERE id = $1::int8", false},
    {"SELECT number::int8 FROM calibration WHERE id = $1::int8 ORDER BY number", false},
    {"UPDATE spectrum SET smallest = $2::int8, largest = $3::int8 WHERE id = $1::int8", false},
    {lookup_sql, false},  // (the operations ask for it only where the shape brings the row, not here)
    // The counts (cq).
    {"SELECT length(data)::int8 FROM counts WHERE id = $1::int8", false},
    {"SELECT substring(data FROM ($2::int8)::int4 + 1 FOR ($3::int8)::int4) FROM counts WHERE id = $1::int8", false},
    {"SELECT data FROM counts WHERE id = $1::int8", false},
    {"UPDATE counts SET data = $2::bytea WHERE id = $1::int8", false},
    {"INSERT INTO counts(id, data) VALUES($1::int8, $2::bytea)", false},
    {"INSERT INTO counts(id, data) VALUES($1::int8, decode(repeat('00', ($2::int8)::int4), 'hex'))", false},
    {"SELECT s.id, s.first1, s.count1, s.first2, s.count2, s.dtype, s.smallest, s.largest, s.title,"
     " (SELECT c.text FROM calibration c WHERE c.id = s.id AND c.number = 1),"
     " (SELECT CASE WHEN length(k.data) <= 1048576 THEN k.data END FROM counts k WHERE k.id = s.id)"
     " FROM spectrum s WHERE s.name = $1::bytea",
     false},
};
static_assert(whole_max == 1048576, "the counts peek brings are those open_counts fetches whole");
static_assert(std::size(sql_text) == ncq, "one SQL text per statement");

}  // namespace

std::string statement_name(int index) { return std::string("z").append(std::to_string(index)); }

const char* sql_of(int index, bool& plain) {
    plain = sql_text[index].plain;
    return sql_text[index].sql;
}

std::string& stmt::slot(int i) {
    if (static_cast<int>(values_.size()) < i) values_.resize(static_cast<std::size_t>(i));
    return values_[static_cast<std::size_t>(i - 1)];
}

void stmt::bind(int i, std::int64_t v) {
    std::string& s = slot(i);
    s.resize(8);
    auto u = static_cast<std::uint64_t>(v);
    for (int k = 7; k >= 0; --k, u >>= 8) s[static_cast<std::size_t>(k)] = static_cast<char>(u & 0xff);
}

void stmt::bind(int i, double v) { bind(i, std::bit_cast<std::int64_t>(v)); }

void stmt::bind(int i, std::string_view b) { slot(i).assign(b); }

res stmt::step() {
    if (r_) {
        ++row_;
        return row_ < PQntuples(r_.get()) ? res::row : res::done;
    }
    if (known_) return ++row_ < 1 ? res::row : res::done;
    bool plain = false;
    const char* sql = sql_of(index_, plain);
    PGconn* c = db_.conn();
    std::vector<const char*> vals;
    std::vector<int> lens, fmts;
    for (const std::string& v : values_) {
        vals.push_back(v.data());
        lens.push_back(static_cast<int>(v.size()));
        fmts.push_back(1);
    }
    const int n = static_cast<int>(vals.size());
    const std::string name = statement_name(index_);
    if (res r = db_.before(index_, values_); r != res::ok) return r;
    db_.note(index_, values_);
    if (db_.hold(index_, values_)) {
        changes_ = 1;
        return res::done;
    }
    if (db_.knows(index_, values_, row_of_known_, text_of_known_)) {
        // The open transaction's own knowledge: no round trip.
        if (row_of_known_.empty()) return res::done;
        known_ = true;
        row_ = 0;
        return res::row;
    }
    if (db_.owing() && (index_ == static_cast<int>(q::rollback) || index_ == static_cast<int>(q::rollback_to))) {
        // An undo must reach the server even when a statement it undoes
        // failed (the pipeline would skip it): what was owed is collected
        // first. The transaction stays failed on the server if it was.
        db_.settle();
    }
    // A transaction's begin goes out with the statement after it, which
    // reports a failure of either (the write lock refused, say); so does a
    // rollback, whose outcome no caller needs (a connection ended by the
    // process rolls back all the same).
    const bool alongside = index_ == static_cast<int>(q::begin_read) || index_ == static_cast<int>(q::begin_write) ||
                           index_ == static_cast<int>(q::rollback);
    const bool later = alongside || (db_.deferring() && deferrable(index_));
    if (later || db_.owing() || (!plain && used_ && !prepared_)) {
        // In the pipeline behind the statements sent before: one round trip
        // for all of them when this one's result is wanted now, none when not
        // (and a statement prepared as it is used again, in the same one).
        bool sent = db_.pipeline();
        if (sent && (plain || !used_)) {
            sent = PQsendQueryParams(c, sql, n, nullptr, vals.data(), lens.data(), fmts.data(), 1) != 0;
        } else if (sent) {
            if (!prepared_ && (sent = PQsendPrepare(c, name.c_str(), sql, 0, nullptr) != 0)) db_.sent(this);
            sent = sent && PQsendQueryPrepared(c, name.c_str(), n, vals.data(), lens.data(), fmts.data(), 1) != 0;
        }
        used_ = true;
        if (sent) db_.sent(nullptr);
        if (sent && index_ == static_cast<int>(q::begin_write)) sent = db_.send_lock();
        // A rollback leaves at once (a snapshot must not stay open while the
        // process does something else), its result still owed.
        if (sent && index_ == static_cast<int>(q::rollback)) sent = PQflush(c) == 0;
        if (!sent || !later) {
            if (res r = db_.settle(sent ? &r_ : nullptr); r != res::ok) {
                r_.reset();
                return r;
            }
            if (!sent) return db_.lost();
            return outcome();
        }
        changes_ = 0;
        return res::done;
    }
    if (PQpipelineStatus(c) != PQ_PIPELINE_OFF) {
        if (res r = db_.settle(); r != res::ok) return r;
    }
    if (plain) {
        r_.reset(PQexec(c, sql));
    } else if (!used_) {
        // Most statements of a run are used once: unprepared, the first use
        // costs one round trip, not two.
        r_.reset(PQexecParams(c, sql, n, nullptr, vals.data(), lens.data(), fmts.data(), 1));
        used_ = true;
    } else {
        r_.reset(PQexecPrepared(c, name.c_str(), n, vals.data(), lens.data(), fmts.data(), 1));
    }
    if (res r = db_.check(r_); r != res::ok) {
        r_.reset();
        return r;
    }
    return outcome();
}

res stmt::outcome() {
    if (index_ == static_cast<int>(q::promote)) {
        // The write lock taken: the counter it read stays this transaction's.
        row_ = 0;
        if (PQntuples(r_.get()) == 1) db_.counter_is(i64(0));
        changes_ = PQntuples(r_.get());
        return res::done;
    }
    if (PQresultStatus(r_.get()) == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(r_.get());
        changes_ = n && *n ? std::atoll(n) : 0;
        if (index_ == static_cast<int>(q::del) && changes_ > 0) db_.deleted();
        return res::done;
    }
    row_ = 0;
    const bool found = PQntuples(r_.get()) > 0;
    if (is_lookup(index_) && !values_.empty()) {
        db_.looked_up(values_[0], found, found ? i64(0) : 0);
        if (found) {
            db_.shape_is(i64(0), {i64(1), i64(2), i64(3), i64(4), i64(5)});
            if (!null(6) && !null(7)) db_.max_is(i64(6), i64(7));
            const std::string_view cal = blob(9);
            db_.texts_are(blob(8), null(9) ? nullptr : &cal);
            if (index_ == static_cast<int>(cq::peek) && !null(10)) db_.counts_are(blob(10));
        }
    }
    if (index_ == static_cast<int>(q::shape) && found && values_.size() == 1)
        db_.shape_is(static_cast<std::int64_t>(be(values_[0].data(), 8)),
                     {i64(0), i64(1), i64(2), i64(3), i64(4)});
    return found ? res::row : res::done;
}

std::int64_t stmt::i64(int c) const {
    if (known_) return row_of_known_[static_cast<std::size_t>(c)];
    if (null(c)) return 0;
    const char* p = PQgetvalue(r_.get(), row_, c);
    if (PQfformat(r_.get(), c) == 0) return std::strtoll(p, nullptr, 10);  // a plain command's text result
    switch (PQftype(r_.get(), c)) {
    case 16: return p[0] != 0;                                                            // bool
    case 21: return static_cast<std::int16_t>(be(p, 2));                                  // int2
    case 23: return static_cast<std::int32_t>(be(p, 4));                                  // int4
    default: return static_cast<std::int64_t>(be(p, PQgetlength(r_.get(), row_, c)));  // int8
    }
}

double stmt::real(int c) const {
    return null(c) ? 0.0 : std::bit_cast<double>(be(PQgetvalue(r_.get(), row_, c), 8));
}

std::string_view stmt::blob(int c) const {
    if (known_) return text_of_known_;
    if (null(c)) return {};
    return std::string_view(PQgetvalue(r_.get(), row_, c), static_cast<std::size_t>(PQgetlength(r_.get(), row_, c)));
}

void stmt::reset() {
    known_ = false;
    r_.reset();
    row_ = -1;
    changes_ = 0;
    values_.clear();
}

stmt* db::get(int index, res& r) {
    auto& s = st_[static_cast<std::size_t>(index)];
    if (!s) s = std::make_unique<stmt>(*this, index);
    r = res::ok;
    return s.get();
}

bool deferrable(int index) {
    // What returns no rows and whose count of rows changed no caller asks.
    switch (index) {
    case static_cast<int>(q::savepoint):
    case static_cast<int>(q::release):
    case static_cast<int>(q::set_next_id):
    case static_cast<int>(q::insert):
    case static_cast<int>(q::insert_counts):
    case static_cast<int>(q::forget_max):
    case static_cast<int>(q::record_max):
    case static_cast<int>(cq::set):
    case static_cast<int>(cq::fill):
    case static_cast<int>(cq::zeros): return true;
    default: return false;
    }
}

bool db::send_lock() {
    // Prepared once and kept: every change of a run takes it.
    res r;
    stmt* lock = get(static_cast<int>(q::promote), r);
    PGconn* c = conn_.get();
    const std::string name = statement_name(static_cast<int>(q::promote));
    if (!lock->prepared()) {
        bool plain = false;
        if (PQsendPrepare(c, name.c_str(), sql_of(static_cast<int>(q::promote), plain), 0, nullptr) == 0) return false;
        sent(lock);
    }
    if (PQsendQueryPrepared(c, name.c_str(), 0, nullptr, nullptr, nullptr, 1) == 0) return false;
    sent(nullptr, true);
    return true;
}

bool db::pipeline() {
    PGconn* c = conn_.get();
    return PQpipelineStatus(c) != PQ_PIPELINE_OFF || PQenterPipelineMode(c) != 0;
}

res db::lost() {
    reason_ = PQerrorMessage(conn_.get());
    tidy(reason_);
    return res::error;
}

res db::settle(result_ptr* last) {
    PGconn* c = conn_.get();
    if (owed_.empty() && PQpipelineStatus(c) == PQ_PIPELINE_OFF) return res::ok;
    // The results in the order sent, then the sync's; the first failure is
    // the one reported (what follows it the server skipped). A statement
    // counts as prepared once the server said so.
    res first = PQpipelineSync(c) != 0 ? res::ok : lost();
    std::vector<due> owed;
    owed.swap(owed_);
    std::size_t next = 0;
    int nulls = 0;
    while (first == res::ok || PQstatus(c) != CONNECTION_BAD) {
        result_ptr r(PQgetResult(c));
        if (!r) {
            if (PQstatus(c) == CONNECTION_BAD || ++nulls >= 2) break;
            continue;
        }
        nulls = 0;
        const ExecStatusType t = PQresultStatus(r.get());
        if (t == PGRES_PIPELINE_SYNC) break;
        const due d = next < owed.size() ? owed[next] : due{nullptr, false};
        ++next;
        if (t == PGRES_PIPELINE_ABORTED) continue;
        if (res e = check(r); e != res::ok) {
            if (first == res::ok) first = e;
            continue;
        }
        if (d.prepared) d.prepared->now_prepared();
        if (d.counter && PQntuples(r.get()) == 1)
            counter_is(static_cast<std::int64_t>(be(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0))));
        if (next == owed.size() && last) *last = std::move(r);
    }
    if (first == res::ok && next < owed.size()) first = lost();
    PQexitPipelineMode(c);
    return first;
}

bool db::in_transaction() const {
    PGTransactionStatusType t = PQtransactionStatus(conn_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_ACTIVE;
}

void db::recover() {
    settle();
    forget();
    zeros_ = false;
    if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) result_ptr(PQexec(conn_.get(), "ROLLBACK"));
}

void db::tidy(std::string& why) {
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    for (char& ch : why)
        if (ch == '\n' || ch == '\t') ch = ' ';
}

res db::check(const result_ptr& r) {
    ExecStatusType t = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (t == PGRES_COMMAND_OK || t == PGRES_TUPLES_OK) return res::ok;
    forget();  // the transaction is over, or what it made may not be there
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    reason_ = primary ? primary : PQerrorMessage(conn_.get());
    tidy(reason_);
    if (state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                  std::strcmp(state, "55P03") == 0))
        return res::busy;
    return res::error;
}

}  // namespace zstore::pg
