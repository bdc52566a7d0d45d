// The run's connection to its experiment: transaction state, failures and
// the checks every operation shares (see experiment.h).
#include "experiment.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zstore {

namespace {
// The process's connection: the store's API names no experiment, so the
// operations reach it here; sexpt makes it and sdisconnect ends it. A
// `reach` points them at another experiment for a while, on its own thread
// only (a store session on a thread of its own).
std::unique_ptr<experiment> the;
thread_local experiment* reached = nullptr;

constexpr int default_busy_ms = 60000;
constexpr std::int64_t id_max = std::numeric_limits<sid>::max();

bool is_open(const experiment& x) { return x.db->in_transaction(); }
}  // namespace

experiment* current() { return reached ? reached : the.get(); }

experiment::~experiment() {
    if (!db || !(in_tx || in_read)) return;
    res r = res::ok;
    if (statement* s = db->prepare(q::rollback, r)) {
        s->step();
        s->reset();
    }
}

namespace {
std::unique_ptr<experiment> make(std::unique_ptr<backend> db, const std::string& path) {
    auto x = std::make_unique<experiment>();
    x->version = db->version();
    x->db = std::move(db);
    x->path = path;
    return x;
}
}  // namespace

void connect(std::unique_ptr<backend> db, const std::string& path) { the = make(std::move(db), path); }

void disconnect() { the.reset(); }

std::unique_ptr<experiment> open_experiment(const std::string& path, int& status) {
    status = 0;
    auto db = open(path, status);
    if (!db) return nullptr;
    const std::string shown = db->shown();
    return make(std::move(db), shown);
}

reach::reach(experiment* x) : prev_(reached) { reached = x; }
reach::~reach() { reached = prev_; }

std::string num(std::int64_t v) { return std::to_string(v); }

int busy_timeout_ms() {
    const char* e = std::getenv("ZELK_BUSY_TIMEOUT_MS");
    if (!e || !*e) return default_busy_ms;
    int v = 0;
    const char* end = e + std::strlen(e);
    auto [p, ec] = std::from_chars(e, end, v);
    if (ec != std::errc() || p != end || v < 0) return default_busy_ms;
    return v;
}

int fail(int code, std::string text) { return zelkerr::set(code, std::move(text)); }

int fail_db(res r) {
    experiment& x = *current();
    if (x.in_tx && !is_open(x)) {
        x.in_tx = false;
        x.broken = true;
    }
    if (x.in_read && !is_open(x)) x.in_read = false;
    int code = r == res::busy ? fail(zst::locked, "experiment " + x.path + " is locked")
                              : fail(zst::io, "experiment " + x.path + ": " + x.db->reason());
    if (!is_open(x)) x.db->recover();
    return code;
}

std::string_view bytes(const void* p, int n) {
    return n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string_view();
}

experiment* connected(int& status) {
    if (experiment* x = current()) return x;
    status = fail(zst::noconnect, "no experiment connected");
    return nullptr;
}

void undo_op() {
    int ignored = 0;
    run(ignored, q::rollback_to);
    run(ignored, q::release);
}

bool reading(int& status) {
    experiment* x = connected(status);
    if (!x) return false;
    if (x->in_tx || x->in_read) return true;
    if (x->batch) x->db->batch_snapshot();
    if (!run(status, q::begin_read)) return false;
    x->in_read = true;
    ++x->snapshots;
    return true;
}

namespace {
bool broken(experiment& x, int& status) {
    status = fail(zst::io, "experiment " + x.path + ": changes undone by an earlier failure");
    return false;
}

bool open_change(int& status) {
    experiment* x = connected(status);
    if (!x) return false;
    if (x->broken) return broken(*x, status);
    if (x->in_tx && !is_open(*x)) {
        // The database ended the transaction on its own (after an I/O
        // error, say): what it held is gone, so nothing more may be added.
        x->in_tx = false;
        x->broken = true;
        return broken(*x, status);
    }
    if (x->in_tx) return true;
    if (x->in_read) {
        // Turn the snapshot into the write transaction. That cannot wait for
        // another writer: once it has committed, what this process read is
        // out of date. Changes that rest on lookups begin with swbegin.
        use u(q::promote);
        res r = u.run();
        if (r != res::done) {
            if (r != res::busy) {
                status = fail_db(r);
                return false;
            }
            status = fail(zst::locked, "experiment " + x->path + " changed while this process read it");
            if (!is_open(*x)) {
                // A server ends the snapshot with the refusal.
                x->in_read = false;
                x->db->recover();
            }
            return false;
        }
        x->in_read = false;
        x->in_tx = true;
        return true;
    }
    if (!run(status, q::begin_write)) return false;
    x->in_tx = true;
    return true;
}
}  // namespace

bool begin_change(int& status) {
    if (!open_change(status)) return false;
    experiment& x = *current();
    if (x.version >= schema_version) return true;
    res r = x.db->upgrade(x.version);
    if (r == res::ok) return true;
    status = fail_db(r);
    return false;
}

std::string idtext(sid id) {
    // A program that goes on with the identifier of a failed lookup (never a
    // valid one: identifiers are positive) hears which name was not found.
    if (id <= 0 && !current()->missed.empty()) return "no spectrum named " + current()->missed;
    return "no spectrum with identifier " + num(id);
}

std::string name_of(sid id) {
    use u(q::name);
    if (u.run(id) != res::row) return "?";
    return std::string(u->blob(0));
}

namespace {
// The five columns of a shape from column c on.
sshape shape_in(const statement& s, int c) {
    sshape out;
    out.first1 = static_cast<std::int32_t>(s.i64(c));
    out.count1 = static_cast<std::int32_t>(s.i64(c + 1));
    out.first2 = static_cast<std::int32_t>(s.i64(c + 2));
    out.count2 = static_cast<std::int32_t>(s.i64(c + 3));
    out.dtype = static_cast<std::int32_t>(s.i64(c + 4));
    return out;
}
}  // namespace

const seen_row* seen_of(sid id) {
    const experiment& x = *current();
    const bool valid = x.in_read && x.row.snapshot == x.snapshots && x.row.id == id;
    return valid ? &x.row : nullptr;
}

bool shape_of(sid id, sshape& out, int& status) {
    if (const seen_row* seen = seen_of(id)) {
        out = seen->shape;
        return true;
    }
    use u(q::shape);
    res r = u.run(id);
    if (r == res::done) {
        status = fail(zst::notfound, idtext(id));
        return false;
    }
    if (r != res::row) {
        status = fail_db(r);
        return false;
    }
    out = shape_in(*u, 0);
    remember_row(id, *u, 0);
    return true;
}

void remember_row(sid id, const statement& s, int c) {
    experiment& x = *current();
    if (!x.in_read) return;  // only a snapshot of ours, which no change of ours alters
    seen_row& seen = x.row;
    seen.id = id;
    seen.snapshot = x.snapshots;
    seen.shape = shape_in(s, c);
    seen.whole = x.db->shape_brings_row();
    seen.has_max = seen.whole && !s.null(c + 5) && !s.null(c + 6);
    seen.smallest = seen.has_max ? static_cast<std::int32_t>(s.i64(c + 5)) : 0;
    seen.largest = seen.has_max ? static_cast<std::int32_t>(s.i64(c + 6)) : 0;
    seen.title = seen.whole ? s.blob(c + 7) : std::string_view();
}

const seen_row* whole_row(sid id, int& status) {
    if (const seen_row* seen = seen_of(id); seen && seen->whole) return seen;
    const experiment& x = *current();
    if (!x.in_read || !x.db->shape_brings_row()) return nullptr;
    sshape sh;
    if (!shape_of(id, sh, status)) return nullptr;
    return seen_of(id);
}

bool spectrum_exists(sid id, int& status) {
    int st = 0;
    if (seen_of(id) || whole_row(id, st)) return true;
    if (st != 0) {
        status = st;
        return false;
    }
    use u(q::exists);
    res r = u.run(id);
    if (r == res::row) return true;
    status = r == res::done ? fail(zst::notfound, idtext(id)) : fail_db(r);
    return false;
}

void copy_out(std::string_view text, char* out, int& length) {
    int cap = std::max(length, 0);
    int n = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(cap)));
    if (n > 0) std::memcpy(out, text.data(), static_cast<std::size_t>(n));
    length = n;
}

std::string shape_problem(const sshape& s, std::int64_t& total) {
    total = s.count2 == 0 ? std::int64_t{s.count1} : std::int64_t{s.count1} * std::max(s.count2, 0);
    if (s.first1 == 0 && s.count1 == 0 && s.first2 == 0 && s.count2 == 0 && s.dtype == 0) {
        total = 0;
        return "";
    }
    if (s.dtype != 4) return "data type " + num(s.dtype);
    if (s.count1 < 0) return "channel count " + num(s.count1);
    if (s.count2 < 0) return "row count " + num(s.count2);
    if (s.count2 == 0 && s.first2 != 0) return "first row " + num(s.first2) + " without rows";
    if (std::int64_t{s.first1} + s.count1 - 1 > id_max || std::int64_t{s.first2} + s.count2 - 1 > id_max)
        return "channels beyond " + num(id_max);
    if (total > zelk_counts_max) return num(total) + " counts, more than " + num(zelk_counts_max);
    return "";
}

bool check_name(const char* name, int length, int& status) {
    if (length >= 1 && length <= zelk_name_max && name) return true;
    if (length > zelk_name_max)
        status = fail(zst::badarg, "spectrum name of " + num(length) + " bytes is too long (at most " +
                                       num(zelk_name_max) + ")");
    else
        status = fail(zst::badarg, "spectrum name length " + num(length) + " is invalid");
    return false;
}

bool check_text(const char* what, sid id, const char* text, int length, int& status) {
    if (length >= 0 && length <= zelk_text_max && (length == 0 || text)) return true;
    if (length > zelk_text_max)
        status = fail(zst::badarg, std::string(what) + " of " + num(length) + " bytes is too long for spectrum " +
                                       name_of(id) + " (at most " + num(zelk_text_max) + ")");
    else
        status = fail(zst::badarg, std::string(what) + " length " + num(length) + " is invalid");
    return false;
}

void note_id(sid id) { current()->seen.insert(id); }

namespace {
// Messages built by append: "literal" + std::string trips a false
// -Wrestrict in optimised builds of GCC 12.

// "(lo..last)"
std::string span(std::int64_t lo, std::int64_t last) {
    return std::string("(").append(num(lo)).append("..").append(num(last)).append(")");
}

// "channel 5 lies" or "channels 5..7 lie" (`unit` row: rows), then
// " outside spectrum NAME " and `where`.
std::string outsidetext(const char* unit, std::int64_t first, std::int64_t n, sid id, const std::string& where) {
    std::string t(unit);
    if (n >= 2) t.append("s ").append(num(first)).append("..").append(num(first + n - 1)).append(" lie");
    else t.append(" ").append(num(first)).append(" lies");
    return t.append(" outside spectrum ").append(name_of(id)).append(" ").append(where);
}
}  // namespace

// The range check of sread and swrite. Everything in 64 bits: no sum of two
// 32-bit arguments can overflow here.
bool check_range(sid id, const sshape& sh, std::int64_t first, std::int64_t count, std::int64_t first2,
                 std::int64_t count2, std::int32_t type, int& status) {
    if (type != 4) {
        status = fail(zst::badarg, "data type " + num(type) + " is not supported for spectrum " + name_of(id));
        return false;
    }
    if (count < 0 || count2 < 0) {
        std::string what = count < 0 ? std::string("channel count ").append(num(count))
                                     : std::string("row count ").append(num(count2));
        status = fail(zst::badarg, what.append(" is invalid for spectrum ").append(name_of(id)));
        return false;
    }
    std::int64_t lo = sh.first1, hi = std::int64_t{sh.first1} + sh.count1;  // [lo, hi)
    bool inside = count == 0 ? first >= lo && first <= hi : first >= lo && first + count <= hi;
    if (!inside) {
        status = fail(zst::outside, outsidetext("channel", first, count, id,
                                            sh.count1 > 0 ? span(lo, hi - 1) : std::string("(no channels)")));
        return false;
    }
    std::int64_t rlo = sh.first2, rhi = std::int64_t{sh.first2} + std::max(sh.count2, 1);
    std::int64_t rows = std::max<std::int64_t>(count2, 1);
    if (!(first2 >= rlo && first2 + rows <= rhi)) {
        status = fail(zst::outside, outsidetext("row", first2, rows, id, span(rlo, rhi - 1)));
        return false;
    }
    return true;
}

}  // namespace zstore
