// The backend interface: what the experiment's operations (zelk.cpp and its
// neighbours) ask of the database that holds the experiment. Each backend
// implements connection, transactions, the statements named in `q`, counts
// I/O and its own check, and maps its errors to `res` in one place, keeping
// the database's reason for the last failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk.h"

struct sexptinfo;

namespace zstore {

// The schema version this store writes; an older one is upgraded by the
// first change.
inline constexpr int schema_version = 2;

// What a call gave, in the store's terms. `busy`: another process held the
// experiment for the whole busy timeout (or changed it under a snapshot).
enum class res { ok, row, done, busy, error };

// The statements of the operations, one SQL text per backend each. Every
// value is a bound parameter (?1 ... in the order the comments give).
enum class q {
    begin_write,     // take the write lock (waiting) and begin
    begin_read,      // begin a snapshot
    promote,         // turn the snapshot into the write transaction (busy when out of date)
    commit,
    rollback,
    savepoint,       // the start of one operation inside the transaction
    release,
    rollback_to,     // undo the operation begun by savepoint
    lookup,          // name -> id
    shape,           // id -> first1, count1, first2, count2, dtype; where shape_brings_row, also
                     //    smallest, largest (NULL when not recorded), title: what a run asks next
    name,            // id -> name
    exists,          // id -> 1
    insert,          // id, name, first1, count1, first2, count2, dtype
    insert_counts,   // id, number of bytes (zeros)
    del,             // id
    delete_counts,   // id
    delete_cals,     // id
    title,           // id -> title
    set_title,       // id, title
    set_ident,       // id, ident
    cal,             // id, number -> text
    set_cal,         // id, number, text
    delete_cal,      // id, number
    max,             // id -> smallest, largest (NULL when not recorded)
    set_max,         // id, smallest, largest
    forget_max,      // id
    next_id,         // -> next identifier
    set_next_id,     // next identifier
    list,            // -> id, name, first1, count1, first2, count2, dtype, by name
    delete_facts,    // id
    fact,            // id, key -> number (non-NULL when a number), text (when a text)
    facts,           // id -> key, number, text; by key
    set_fact_num,    // id, key, number
    set_fact_text,   // id, key, text
    delete_fact,     // id, key
    // The check of the store's invariants:
    check_spectra,   // -> id, name, first1, count1, first2, count2, dtype, name and shape of the
                     //    right types (0/1), title bytes, ident bytes, counts row (0/1), counts a
                     //    blob (0/1), counts bytes; by name
    check_counts,    // -> ids of counts of no spectrum
    check_cals,      // -> id, number, of a spectrum (0/1), text bytes; by id, number
    check_facts,     // -> ids of facts of no spectrum
    check_counter,   // -> next_id, a whole number (0/1); every row
    ident,           // id -> identification text
    cal_numbers,     // id -> number of each calibration; by number
    record_max,      // id, smallest, largest: those of counts just written whole
    lookup_row,      // name -> id, then the columns of shape from column 1: a snapshot's lookup
                     //    where shape_brings_row
    count_
};
inline constexpr int nq = static_cast<int>(q::count_);

// A prepared statement, kept for the run. Parameters count from 1, columns
// from 0. An empty blob binds a zero-length value, never NULL.
class statement {
public:
    virtual ~statement() = default;
    virtual void bind(int i, std::int64_t v) = 0;
    virtual void bind(int i, double v) = 0;
    virtual void bind(int i, std::string_view blob) = 0;
    // row, done, busy or error.
    virtual res step() = 0;
    virtual std::int64_t i64(int c) const = 0;
    virtual bool null(int c) const = 0;
    virtual bool number(int c) const = 0;  // a numeric value (the number column of a fact)
    virtual double real(int c) const = 0;
    virtual std::string_view blob(int c) const = 0;
    // Rows the last step changed.
    virtual std::int64_t changes() const = 0;
    // Ready for the next use: unbound, and holding no read transaction open.
    virtual void reset() = 0;
};

// The counts of one spectrum, opened for transfers of byte ranges.
class counts {
public:
    virtual ~counts() = default;
    virtual std::int64_t bytes() const = 0;
    virtual res read(void* to, std::int64_t n, std::int64_t at) = 0;
    virtual res write(const void* from, std::int64_t n, std::int64_t at) = 0;
    // Makes the writes part of the transaction (a backend may hold them until
    // then).
    virtual res flush() = 0;
};

class backend {
public:
    virtual ~backend() = default;
    // The statement `which`, prepared on first use; nullptr (and the result
    // in `r`) when it cannot be prepared.
    virtual statement* prepare(q which, res& r) = 0;
    // False once the database has ended our transaction on its own (after an
    // I/O error, say, or a lost connection): what it held is gone.
    virtual bool in_transaction() const = 0;
    // Puts a connection whose transaction the database abandoned back to
    // idle, ready for the next one.
    virtual void recover() {}
    // While deferring, a statement that returns no rows may go out without
    // waiting for its result (a server saves a round trip each). The results
    // owed are collected, the first failure first, by the next statement that
    // waits for its own, deferring or not.
    virtual void defer(bool on) { (void)on; }
    // A batch (sbatch) begins its next snapshot: the backend may keep what
    // each reads of the experiment's trees for the next.
    virtual void batch_snapshot() {}
    // The shape statement brings the row's recorded extremes and title along
    // (q::shape), and a snapshot's lookup brings all of them (q::lookup_row).
    virtual bool shape_brings_row() const { return false; }
    // The database's text for the last failure.
    virtual std::string reason() const = 0;
    // The schema version as connected.
    virtual std::int64_t version() const = 0;
    // Brings an older experiment up to date inside the open write
    // transaction; `version` gets the version it has then.
    virtual res upgrade(std::int64_t& version) = 0;
    // `expected`: the size the spectrum's shape gives, a hint (a server
    // fetches a small spectrum's counts whole with their size).
    virtual res open_counts(sid id, bool write, std::int64_t expected, std::unique_ptr<counts>& out) = 0;
    // The database's structural check, one line per problem ("ok" when
    // none); the store's invariants are checked over the check_ statements.
    virtual res verify(std::vector<std::string>& problems) = 0;
    virtual int info(sexptinfo& info) = 0;
    // The experiment as messages name it (a server's URI without password).
    virtual std::string shown() const = 0;
    // The URI a read-only experiment was opened with; empty otherwise.
    virtual std::string readonly_uri() const { return {}; }
    // Runs SQL of the store's own tests on this connection.
    virtual res exec_for_tests(const char* sql) = 0;
};

// Opens the experiment `path` names (creating it when new); nullptr and a
// status otherwise. The failure is recorded for serror().
std::unique_ptr<backend> open(const std::string& path, int& status);
// A server's URI selects the server; anything else is a file path.
bool is_server(std::string_view path);

// What is wrong with a shape ("" when nothing), and the number of counts it
// holds: what sdef accepts and the check expects.
std::string shape_problem(const sshape& s, std::int64_t& total);

std::string num(std::int64_t v);

// A backend notes the bytes it hands the database as counts (scountstats,
// zelktest.h).
void note_counts_written(std::int64_t bytes);

// How long a change waits for another writer (ZELK_BUSY_TIMEOUT_MS).
int busy_timeout_ms();

}  // namespace zstore
