// The experiment in a PostgreSQL database: statements (prepared on first
// use, binary parameters and results), transactions and counts.
#include "pg.h"

#include <bit>
#include <cstring>
#include <iterator>

namespace zstore::pg {

namespace {

struct text {
    const char* sql;
    bool plain;
};

// Every value is a parameter with its type stated, so that binary values
// need no type inference.
const text sql_text[] = {
    {"BEGIN; UPDATE counter SET next_id = next_id", true},
    {"BEGIN ISOLATION LEVEL REPEATABLE READ", true},
    {"UPDATE counter SET next_id = next_id", false},
    {"COMMIT", true},
    {"ROLLBACK", true},
    {"SAVEPOINT op", true},
    {"RELEASE SAVEPOINT op", true},
    {"ROLLBACK TO SAVEPOINT op", true},
    {"SELECT id FROM spectrum WHERE name = $1::bytea", false},
    {"SELECT first1, count1, first2, count2, dtype FROM spectrum WHERE id = $1::int8", false},
    {"SELECT name FROM spectrum WHERE id = $1::int8", false},
    {"SELECT 1 FROM spectrum WHERE id = $1::int8", false},
    {"INSERT INTO spectrum(id, name, first1, count1, first2, count2, dtype)"
     " VALUES($1::int8, $2::bytea, $3::int8, $4::int8, $5::int8, $6::int8, $7::int8)",
     false},
    {"INSERT INTO counts(id, data) VALUES($1::int8, decode(repeat('00', ($2::int8)::int4), 'hex'))", false},
    {"DELETE FROM spectrum WHERE id = $1::int8", false},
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
    // The counts (cq).
    {"SELECT length(data)::int8 FROM counts WHERE id = $1::int8", false},
    {"SELECT substring(data FROM ($2::int8)::int4 + 1 FOR ($3::int8)::int4) FROM counts WHERE id = $1::int8", false},
    {"SELECT data FROM counts WHERE id = $1::int8", false},
    {"UPDATE counts SET data = $2::bytea WHERE id = $1::int8", false},
};
static_assert(std::size(sql_text) == ncq, "one SQL text per statement");

std::uint64_t be(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Counts held in memory while they are written, and written back whole by
// flush: a bytea is replaced, not patched, so a spectrum written row by row
// costs one replacement.
class held final : public counts {
public:
    held(db& owner, sid id, std::int64_t size) : db_(owner), id_(id), size_(size) {}
    std::int64_t bytes() const override { return size_; }
    res read(void* to, std::int64_t n, std::int64_t at) override {
        if (!loaded_) return slice(to, n, at);
        std::memcpy(to, buf_.data() + at, static_cast<std::size_t>(n));
        return res::ok;
    }
    res write(const void* from, std::int64_t n, std::int64_t at) override {
        if (!loaded_) {
            if (at == 0 && n == size_) buf_.assign(static_cast<const char*>(from), static_cast<std::size_t>(n));
            else if (res r = load(); r != res::ok) return r;
            loaded_ = true;
        }
        std::memcpy(buf_.data() + at, from, static_cast<std::size_t>(n));
        dirty_ = true;
        return res::ok;
    }
    res flush() override {
        if (!dirty_) return res::ok;
        res r = run(cq::set, std::string_view(buf_));
        if (r != res::done) return r;
        dirty_ = false;
        return res::ok;
    }

private:
    template <class... A>
    res run(cq which, const A&... args) {
        res r;
        stmt* s = db_.get(static_cast<int>(which), r);
        if (!s) return r;
        s->bind(1, std::int64_t{id_});
        int i = 1;
        (s->bind(++i, args), ...);
        r = s->step();
        s->reset();
        return r;
    }
    res slice(void* to, std::int64_t n, std::int64_t at) {
        res r;
        stmt* s = db_.get(static_cast<int>(cq::slice), r);
        if (!s) return r;
        s->bind(1, std::int64_t{id_});
        s->bind(2, at);
        s->bind(3, n);
        r = s->step();
        if (r == res::row && static_cast<std::int64_t>(s->blob(0).size()) == n) {
            std::memcpy(to, s->blob(0).data(), static_cast<std::size_t>(n));
            r = res::ok;
        } else if (r == res::row || r == res::done) {
            r = res::error;
        }
        s->reset();
        return r;
    }
    res load() {
        res r;
        stmt* s = db_.get(static_cast<int>(cq::whole), r);
        if (!s) return r;
        s->bind(1, std::int64_t{id_});
        r = s->step();
        if (r == res::row && static_cast<std::int64_t>(s->blob(0).size()) == size_) {
            buf_.assign(s->blob(0));
            r = res::ok;
        } else if (r == res::row || r == res::done) {
            r = res::error;
        }
        s->reset();
        return r;
    }

    db& db_;
    sid id_;
    std::int64_t size_;
    std::string buf_;
    bool loaded_ = false;
    bool dirty_ = false;
};

}  // namespace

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
    bool plain = false;
    const char* sql = sql_of(index_, plain);
    PGconn* c = db_.conn();
    if (plain) {
        r_.reset(PQexec(c, sql));
    } else {
        const std::string name = std::string("z").append(std::to_string(index_));
        if (!prepared_) {
            result_ptr p(PQprepare(c, name.c_str(), sql, 0, nullptr));
            if (res r = db_.check(p); r != res::ok) return r;
            prepared_ = true;
        }
        std::vector<const char*> vals;
        std::vector<int> lens, fmts;
        for (const std::string& v : values_) {
            vals.push_back(v.data());
            lens.push_back(static_cast<int>(v.size()));
            fmts.push_back(1);
        }
        r_.reset(PQexecPrepared(c, name.c_str(), static_cast<int>(vals.size()), vals.data(), lens.data(),
                                fmts.data(), 1));
    }
    if (res r = db_.check(r_); r != res::ok) {
        r_.reset();
        return r;
    }
    if (PQresultStatus(r_.get()) == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(r_.get());
        changes_ = n && *n ? std::atoll(n) : 0;
        return res::done;
    }
    row_ = 0;
    return PQntuples(r_.get()) > 0 ? res::row : res::done;
}

std::int64_t stmt::i64(int c) const {
    if (null(c)) return 0;
    const char* p = PQgetvalue(r_.get(), row_, c);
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
    if (null(c)) return {};
    return std::string_view(PQgetvalue(r_.get(), row_, c), static_cast<std::size_t>(PQgetlength(r_.get(), row_, c)));
}

void stmt::reset() {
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

bool db::in_transaction() const {
    PGTransactionStatusType t = PQtransactionStatus(conn_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_ACTIVE;
}

void db::recover() {
    if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) result_ptr(PQexec(conn_.get(), "ROLLBACK"));
}

res db::check(const result_ptr& r) {
    ExecStatusType t = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (t == PGRES_COMMAND_OK || t == PGRES_TUPLES_OK) return res::ok;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    reason_ = primary ? primary : PQerrorMessage(conn_.get());
    while (!reason_.empty() && (reason_.back() == '\n' || reason_.back() == ' ')) reason_.pop_back();
    for (char& ch : reason_)
        if (ch == '\n' || ch == '\t') ch = ' ';
    if (state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                  std::strcmp(state, "55P03") == 0))
        return res::busy;
    return res::error;
}

res db::open_counts(sid id, bool, std::unique_ptr<counts>& out) {
    res r;
    stmt* s = get(static_cast<int>(cq::size), r);
    s->bind(1, std::int64_t{id});
    r = s->step();
    std::int64_t size = r == res::row ? s->i64(0) : 0;
    s->reset();
    if (r == res::done) {
        reason_ = "no such rowid: " + num(id);
        return res::error;
    }
    if (r != res::row) return r;
    out = std::make_unique<held>(*this, id, size);
    return res::ok;
}

}  // namespace zstore::pg
