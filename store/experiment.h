// The run's connection to its experiment and the pieces every operation of
// zelk.h, zelkfacts.h and zelkadmin.h is written with, whatever the backend
// (implemented in experiment.cpp).
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "backend.h"

namespace zstore {

// What a read snapshot has read of one spectrum's row: its shape and, where
// the backend brings them along, its recorded extremes and title. A run asks
// these of a spectrum several times (the shape before every read of its
// counts); the answers hold while that snapshot lasts, never into a change.
struct seen_row {
    sid id = 0;
    std::uint64_t snapshot = 0;  // the snapshot it was read in; 0: none
    sshape shape;
    bool whole = false;  // the extremes and title too
    bool has_max = false;
    std::int32_t smallest = 0, largest = 0;
    std::string title;
};

// What this process holds of an experiment: the connection and the state of
// its transaction, and what this run remembers of identifiers. Ending it
// undoes the transaction it holds open.
struct experiment {
    experiment() = default;
    experiment(const experiment&) = delete;
    experiment& operator=(const experiment&) = delete;
    ~experiment();

    std::unique_ptr<backend> db;
    std::string path;
    bool in_tx = false;    // a write transaction of ours is open
    bool in_read = false;  // a read transaction (a snapshot) of ours is open
    bool broken = false;   // it was undone by a failure before the closing call
    std::int64_t next_local = 1;   // no identifier below this is handed out again
    std::int64_t scan_from = 1;    // where the search for a free identifier goes on
    std::unordered_set<sid> seen;  // identifiers this run has known
    std::string missed;            // the name of the last lookup, when it found nothing
    std::int64_t version = 0;      // schema version as connected (or upgraded)
    std::uint64_t snapshots = 0;   // read snapshots begun
    seen_row row;                  // the last one read
    bool batch = false;            // many spectra are read one after another (sbatch)
};

// Counts are stored little-endian.
inline constexpr bool little = std::endian::native == std::endian::little;
inline std::int32_t swap32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
    return static_cast<std::int32_t>(u);
}

// The experiment the operations work on: the connected one, or the one a
// `reach` names; nullptr before sexpt.
experiment* current();
// Connects (sexpt) and ends the connection (undoing an open transaction).
void connect(std::unique_ptr<backend> db, const std::string& path);
void disconnect();
// An experiment of its own beside the connected one; nullptr and a status
// when `path` cannot be opened.
std::unique_ptr<experiment> open_experiment(const std::string& path, int& status);

// While one lives, the operations of this thread work on `x` (a process that
// reads one experiment and writes another, a session on a thread of its
// own); then on the one they worked on before.
class reach {
public:
    explicit reach(experiment* x);
    ~reach();
    reach(const reach&) = delete;
    reach& operator=(const reach&) = delete;

private:
    experiment* prev_;
};

int fail(int code, std::string text);
// A failure the backend reported. A transaction the database undid on the way
// (disk full, I/O error, a lost connection) must not be continued: later
// changes would be committed without the undone ones.
int fail_db(res r);

std::string_view bytes(const void* p, int n);

// Gives back a statement reset and unbound when the scope ends, so that no
// read transaction stays open between calls.
class use {
public:
    explicit use(q which) : s_(current()->db->prepare(which, r_)) {}
    ~use() {
        if (s_) s_->reset();
    }
    use(const use&) = delete;
    use& operator=(const use&) = delete;

    bool ok() const { return s_ != nullptr; }
    statement* operator->() const { return s_; }
    statement& operator*() const { return *s_; }
    // Binds `args` from ?1 on and steps once; the result of preparing when
    // that failed.
    template <class... A>
    res run(const A&... args) {
        if (!s_) return r_ == res::ok ? res::error : r_;
        int i = 0;
        (bind(++i, args), ...);
        return s_->step();
    }
    // The next row of a statement already run.
    res next() { return s_->step(); }

private:
    void bind(int i, std::integral auto v) { s_->bind(i, static_cast<std::int64_t>(v)); }
    void bind(int i, double v) { s_->bind(i, v); }
    void bind(int i, std::string_view v) { s_->bind(i, v); }
    void bind(int i, const std::string& v) { s_->bind(i, std::string_view(v)); }

    statement* s_;
    res r_ = res::ok;
};

// Runs a statement that returns no rows: true, or false with `status` set.
template <class... A>
bool run(int& status, q which, const A&... args) {
    use u(which);
    res r = u.run(args...);
    if (r == res::done) return true;
    status = fail_db(r);
    return false;
}

// Inside its scope the backend may send statements that return no rows
// without waiting for them (a server saves a round trip each). Their outcome
// comes with the next statement that waits for its own: a later read, or the
// commit, reports a failure among them, so the transaction never commits past
// one, but the operation that sent them may already have reported success.
class batch {
public:
    batch() { current()->db->defer(true); }
    ~batch() { current()->db->defer(false); }
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;
};

// The connected experiment, or nullptr with status noconnect.
experiment* connected(int& status);
// Reads between two closing calls see one snapshot of the experiment.
bool reading(int& status);
// Opens the run's write transaction if none is open, bringing an older
// experiment up to date in it.
bool begin_change(int& status);
// Undoes the part of a failed operation that was done (see q::savepoint).
void undo_op();

// "no spectrum with identifier N", or the name a failed lookup missed.
std::string idtext(sid id);
// The name of spectrum `id` for messages ("?" when it cannot be read).
std::string name_of(sid id);
// What the open read snapshot has read of the row of `id`; nullptr when
// nothing (or a change is under way).
const seen_row* seen_of(sid id);
// The whole row of `id` as the open read snapshot has it: read through its
// shape where the backend brings the rest along, so that one statement
// answers what a run asks next. nullptr when the backend does not, outside
// a snapshot, or on a failure (with `status` set).
const seen_row* whole_row(sid id, int& status);
bool shape_of(sid id, sshape& out, int& status);
// Keeps the row of `id` that a statement just read into the open snapshot's
// seen_row: its shape and, where shape_brings_row, the rest, from column
// `c` on in the order of q::shape. Outside a snapshot nothing is kept.
void remember_row(sid id, const statement& s, int c);
bool spectrum_exists(sid id, int& status);
bool check_name(const char* name, int length, int& status);
bool check_text(const char* what, sid id, const char* text, int length, int& status);
// Copies `text` into an output buffer of capacity `length`, cut to it.
void copy_out(std::string_view text, char* out, int& length);
// Opens the counts of `id` and checks they have the size of the shape.
bool open_counts(std::unique_ptr<counts>& c, sid id, const sshape& sh, bool write, int& status);
// The range check of sread and swrite: false with `status` set when the
// type or the range does not fit the spectrum.
bool check_range(sid id, const sshape& sh, std::int64_t first, std::int64_t count, std::int64_t first2,
                 std::int64_t count2, std::int32_t type, int& status);
// Remembers an identifier this run holds or held: should the counter ever
// run out, none of these is handed out again.
void note_id(sid id);

}  // namespace zstore
