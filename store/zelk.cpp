// The experiment's operations of zelk.h on connection, transactions, names,
// definitions and counts, written once over the backend interface.
#include "zelk.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "experiment.h"
#ifdef ZELK_WITH_POSTGRES
#include "postgres/pg.h"
#endif
#include "sqlite/db.h"
#include "zelkadmin.h"
#include "zelktest.h"

using namespace zstore;

namespace {

// Held in 64 bits although identifiers have 32, so that `next + 1` and the scan's `++cand` can
// pass 2147483647 without overflowing.
constexpr std::int64_t id_max = std::numeric_limits<sid>::max();

// Hands out a new identifier: the counter's next value while it lasts, then
// the lowest free identifier this run has never known of.
bool allocate_id(experiment& x, sid& out, int& status) {
    // Stands when the counter has no row yet, so the first identifier is 1.
    std::int64_t next = 1;
    {
        use u(q::next_id);
        res r = u.run();
        if (r == res::row) next = u->i64(0);
        else if (r != res::done) {
            status = fail_db(r);
            return false;
        }
    }
    // The counter read from the experiment can lag behind what this process has handed out, since
    // an undone change takes the counter's update with it but leaves next_local alone. With 5
    // stored and next_local at 8, 8 is handed out and 9 stored.
    next = std::max(next, x.next_local);
    // The last value, 2147483647, is still handed out here and leaves 2147483648 stored. From then
    // on this test fails and each new identifier comes from the scan below, as it also does when
    // the stored value is below 1.
    if (next >= 1 && next <= id_max) {
        if (!run(status, q::set_next_id, next + 1)) return false;
        out = static_cast<sid>(next);
        x.next_local = next + 1;
        return true;
    }
    for (std::int64_t cand = x.scan_from; cand <= id_max; ++cand) {
        sid c = static_cast<sid>(cand);
        // An identifier in `seen` is passed over even if its spectrum is gone, so that a value a
        // caller still holds does not come to name a different spectrum.
        if (x.seen.count(c)) continue;
        use u(q::exists);
        res r = u.run(c);
        if (r == res::row) continue;
        if (r != res::done) {
            status = fail_db(r);
            return false;
        }
        // The next scan resumes after this one; candidates already ruled out are not queried
        // again.
        x.scan_from = cand + 1;
        out = c;
        return true;
    }
    status = fail(zst::io, "experiment " + x.path + " has no free spectrum identifier");
    return false;
}

constexpr std::int32_t chunk = 1 << 16;  // channels per transfer where a copy is needed

// Closing the connection at exit lets the last process using an experiment
// file fold the log into the file and remove it: a finished program leaves
// one complete file, and the log stays bounded. An open transaction is undone.
bool closing_at_exit = false;
void close_at_exit() { disconnect(); }

}  // namespace

namespace {
scountwrites written;
}  // namespace

scountwrites scountstats() { return written; }

namespace zstore {
void note_counts_written(std::int64_t bytes) { written.bytes += bytes; }

// Opens the counts of `id` and checks they have the size of the shape.
bool open_counts(std::unique_ptr<counts>& c, sid id, const sshape& sh, bool write, int& status) {
    experiment& x = *current();
    if (write) ++written.opened;
    const std::int64_t want = std::int64_t{sh.count1} * std::max(sh.count2, 1) * 4;
    res r = x.db->open_counts(id, write, want, c);
    if (r != res::ok) {
        status = fail_db(r);
        return false;
    }
    if (c->bytes() != want) {
        status = fail(zst::io, "experiment " + x.path + ": counts of spectrum " + name_of(id) + " are damaged");
        return false;
    }
    return true;
}

bool is_server(std::string_view path) {
    return path.starts_with("postgresql://") || path.starts_with("postgres://");
}

std::unique_ptr<backend> open(const std::string& path, int& status) {
#ifdef ZELK_WITH_POSTGRES
    if (is_server(path)) return pg::open(path, status);
#endif
    return sqlite::open(path, status);
}
}  // namespace zstore

std::string sreadonlyuri() { return current() ? current()->db->readonly_uri() : std::string(); }

// While connected, the path in use wins over the environment. A ZELK_EXPERIMENT that is set but
// empty is treated as unset.
std::string sexptpath() {
    if (current()) return current()->path;
    const char* e = std::getenv("ZELK_EXPERIMENT");
    return e && *e ? std::string(e) : std::string("experiment.db");
}

void sexpt(int& status) {
    status = 0;
    // A second call does nothing, so a changed ZELK_EXPERIMENT takes effect only after a
    // disconnect.
    if (current()) return;
    std::string path = sexptpath();
    auto db = zstore::open(path, status);
    if (!db) return;
    // Taken before the move: inside the call to connect, `db` could already be empty when shown()
    // was evaluated.
    const std::string shown = db->shown();
    connect(std::move(db), shown);
    // A process may disconnect and connect again; the exit handler is registered only once.
    if (!closing_at_exit) {
        std::atexit(close_at_exit);
        closing_at_exit = true;
    }
}

void sbatch(int spectra) {
    if (experiment* x = current()) x->batch = spectra >= 2;
}

void swbegin(int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    if (x->in_read && !x->in_tx) {
        // Nothing was changed yet: the snapshot is given up, and the lookups
        // that follow see the state the change is made on.
        int ignored = 0;
        run(ignored, q::rollback);
        x->in_read = false;
    }
    begin_change(status);
}

void sdisconnect() { disconnect(); }

void sexec_for_tests(const char* sql, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    res r = x->db->exec_for_tests(sql);
    if (r != res::ok) status = fail_db(r);
}

namespace {
// The closing call: commits this run's changes.
void close_changes(experiment& x, int& status) {
    // SQLite rolls a transaction back by itself on some errors, such as a full disk. The run still
    // believes its changes are pending, so the mismatch is turned into a reported failure instead
    // of a silent success.
    if (x.in_tx && !x.db->in_transaction()) {
        x.in_tx = false;
        x.broken = true;
    }
    if (x.broken) {
        // Cleared as it is reported, so one lost set of changes fails one closing call and the run
        // can go on.
        x.broken = false;
        status = fail(zst::io, "experiment " + x.path + ": changes undone by an earlier failure");
        return;
    }
    // Ending the snapshot lets the next read see what other processes have committed since. It
    // only served reads, so the rollback's result does not matter.
    if (x.in_read) {
        int ignored = 0;
        run(ignored, q::rollback);
        x.in_read = false;
    }
    if (!x.in_tx) return;
    use u(q::commit);
    res r = u.run();
    if (r == res::done) {
        x.in_tx = false;
        return;
    }
    status = fail_db(r);
    // If the transaction survived the failed commit, as when the database is busy, in_tx stays set
    // and the closing call can be repeated. If it is gone, the flag must drop, or the next closing
    // call would report the same loss again.
    if (!x.db->in_transaction()) {
        x.in_tx = false;
        x.broken = false;  // this closing call has reported it
    }
}
}  // namespace

void sname(sid& id, const char* name, int length, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    if (length == 0) return close_changes(*x, status);
    if (!check_name(name, length, status)) return;
    if (!reading(status)) return;
    // A snapshot's lookup brings the rest of the row along where the backend
    // can. Should reading the row fail (a damaged table), the name's index
    // alone answers, and the failure is reported where the row is read.
    res r = res::error;
    if (x->in_read && x->db->shape_brings_row()) {
        use u(q::lookup_row);
        r = u.run(bytes(name, length));
        if (r == res::row) {
            id = static_cast<sid>(u->i64(0));
            remember_row(id, *u, 1);
        }
    }
    if (r != res::row && r != res::done) {
        use u(q::lookup);
        r = u.run(bytes(name, length));
        if (r == res::row) id = static_cast<sid>(u->i64(0));
    }
    if (r == res::row) {
        note_id(id);
        x->missed.clear();
    } else if (r == res::done) {
        x->missed = bytes(name, length);
        status = fail(zst::notfound, "no spectrum named " + x->missed);
    } else {
        status = fail_db(r);
    }
}

void sdel(sid id, int& status) {
    status = 0;
    if (!begin_change(status)) return;
    batch b;  // the savepoint goes out with the deletion, the release later
    if (!run(status, q::savepoint)) return;
    res r;
    bool found = false;
    {
        use u(q::del);
        r = u.run(id);
        found = r == res::done && u->changes() > 0;
    }
    for (q which : {q::delete_counts, q::delete_cals, q::delete_facts}) {
        if (r != res::done || !found) break;
        use u(which);
        r = u.run(id);
    }
    if (r != res::done) {
        status = fail_db(r);
        if (current()->in_tx) undo_op();
        return;
    }
    if (!run(status, q::release)) return;
    if (!found) {
        status = fail(zst::notfound, idtext(id));
        return;
    }
    note_id(id);
}

void sdef(sid& id, const sshape& shape, const char* name, int length, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    if (!check_name(name, length, status)) return;
    std::string nm(bytes(name, length));
    const sshape& s = shape;
    std::int64_t total = 0;
    const std::string bad = shape_problem(s, total);
    if (!bad.empty()) {
        status = fail(zst::badarg, "invalid shape for spectrum " + nm + ": " + bad);
        return;
    }
    // Name and shape are checked first, so a bad argument starts no change. The lookup comes
    // after, under the write transaction, so no other process can take the name between the check
    // and the insert.
    if (!begin_change(status)) return;
    {
        use u(q::lookup);
        res r = u.run(nm);
        if (r == res::row) {
            status = fail(zst::exists, "spectrum " + nm + " exists already");
            return;
        }
        if (r != res::done) {
            status = fail_db(r);
            return;
        }
    }
    batch b;  // the new spectrum's rows go out together
    if (!run(status, q::savepoint)) return;
    sid nid = 0;
    // Inside the savepoint, so a failed insert takes back the stored counter along with the rows.
    if (!allocate_id(*x, nid, status)) {
        if (x->in_tx) undo_op();
        return;
    }
    res r;
    {
        use u(q::insert);
        r = u.run(nid, nm, s.first1, s.count1, s.first2, s.count2, s.dtype);
    }
    if (r == res::done) {
        use u(q::insert_counts);
        r = u.run(nid, total * 4);
    }
    if (r != res::done) {
        status = fail_db(r);
        if (x->in_tx) undo_op();
        return;
    }
    if (!run(status, q::release)) return;
    // Assigned only once all has succeeded; on failure the caller's `id` is unchanged.
    id = nid;
    note_id(nid);
}

void sinq(sid id, sshape& shape, int& status) {
    status = 0;
    if (!reading(status)) return;
    // Filled apart from the caller's `shape`, which stays as it was on failure.
    sshape s;
    if (shape_of(id, s, status)) shape = s;
}

void sread(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
           std::int32_t* counts, std::int32_t type, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    if (!check_range(id, sh, first, count, first2, count2, type, status)) return;
    // Tested before the buffer, so an empty read may pass a null pointer.
    if (count == 0) return;
    if (!counts) {
        status = fail(zst::badarg, "no buffer for the counts of spectrum " + name_of(id));
        return;
    }
    std::unique_ptr<zstore::counts> c;
    if (!open_counts(c, id, sh, false, status)) return;
    std::int64_t rows = std::max(count2, 1);
    for (std::int64_t row = 0; row < rows; ++row) {
        std::int32_t* to = counts + row * count;
        // Byte offset of this row's first channel. With first1 1, count1 100 and first2 0, reading
        // 5 channels from channel 11 at index 3 starts at (3 * 100 + 10) * 4 = 1240; the next row
        // starts at 1640 and goes to counts[5].
        std::int64_t at = ((first2 + row - sh.first2) * std::int64_t{sh.count1} + (first - sh.first1)) * 4;
        res r = c->read(to, std::int64_t{count} * 4, at);
        if (r != res::ok) {
            status = fail_db(r);
            return;
        }
        // Counts are stored little-endian; a big-endian machine swaps them in place in the
        // caller's buffer.
        if constexpr (!little)
            for (std::int32_t i = 0; i < count; ++i) to[i] = swap32(to[i]);
    }
}

void swrite(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
            const std::int32_t* counts, std::int32_t type, int& status) {
    status = 0;
    if (!connected(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    if (!check_range(id, sh, first, count, first2, count2, type, status)) return;
    if (count == 0) return;
    if (!counts) {
        status = fail(zst::badarg, "no buffer for the counts of spectrum " + name_of(id));
        return;
    }
    // A refused or empty write has returned by now, so it never starts a change.
    if (!begin_change(status)) return;
    batch b;  // the counts and the forgotten extremes go out together
    {
        std::unique_ptr<zstore::counts> c;
        if (!open_counts(c, id, sh, true, status)) return;
        std::int64_t rows = std::max(count2, 1);
        std::vector<std::int32_t> tmp;
        for (std::int64_t row = 0; row < rows; ++row) {
            const std::int32_t* from = counts + row * count;
            std::int64_t at = ((first2 + row - sh.first2) * std::int64_t{sh.count1} + (first - sh.first1)) * 4;
            res r = res::ok;
            if constexpr (little) {
                r = c->write(from, std::int64_t{count} * 4, at);
            } else {
                // The caller's counts are const, so they are swapped in a copy. A row of 70000
                // goes as 65536 and then 4464 channels, the second piece 262144 bytes further on.
                tmp.resize(chunk);
                for (std::int32_t done = 0; done < count && r == res::ok;) {
                    std::int32_t n = std::min(chunk, count - done);
                    for (std::int32_t i = 0; i < n; ++i) tmp[i] = swap32(from[done + i]);
                    r = c->write(tmp.data(), std::int64_t{n} * 4, at + std::int64_t{done} * 4);
                    done += n;
                }
            }
            if (r != res::ok) {
                status = fail_db(r);
                return;
            }
        }
        // A write may be reported as failed only here, so the extremes are touched only after the
        // flush succeeds.
        if (res r = c->flush(); r != res::ok) {
            status = fail_db(r);
            return;
        }
    }
    // The recorded extremes no longer describe the counts. A write of the
    // whole spectrum records its own, so that srmax need not read the
    // counts again; any other forgets them.
    const std::int64_t rows = std::max(count2, 1);
    if (count == sh.count1 && rows == std::max(sh.count2, 1)) {
        // `count` is not 0 here, so the range has at least one element and both iterators can be
        // dereferenced.
        const auto [lo, hi] = std::minmax_element(counts, counts + count * rows);
        run(status, q::record_max, id, *lo, *hi);
    } else {
        // A partial write may replace the very channel that held an extreme: if the only 900
        // becomes 3, the new largest is unknown without reading the rest.
        run(status, q::forget_max, id);
    }
}

namespace {

// The shape of spectrum id and its number of counts, for pieces from
// position `at`: false with status set when it has none or `at` lies outside.
bool pieces_from(sid id, std::int64_t at, sshape& sh, std::int64_t& total, int& status) {
    if (!shape_of(id, sh, status)) return false;
    if (!check_range(id, sh, sh.first1, sh.count1, sh.first2, sh.count2, 4, status)) return false;
    total = std::int64_t{sh.count1} * std::max(sh.count2, 1);
    if (at < 0 || at > total) {
        status = fail(zst::outside, "position " + num(at) + " lies outside spectrum " + name_of(id) + " of " +
                                        num(total) + " counts");
        return false;
    }
    return true;
}

// Whether n counts from position `at` of spectrum id (of `total`) can be
// written or read from `counts`: false with status set when they lie
// outside it or no buffer is given, false with status 0 for none at all.
bool piece_fits(sid id, std::int64_t at, std::int64_t total, const void* counts, std::int64_t n, int& status) {
    if (n < 0 || n > total - at) {
        status = fail(zst::outside, "counts " + num(at) + " to " + num(at + n - 1) + " lie outside spectrum " +
                                        name_of(id) + " of " + num(total) + " counts");
        return false;
    }
    if (n == 0) return false;
    if (!counts) {
        status = fail(zst::badarg, "no buffer for the counts of spectrum " + name_of(id));
        return false;
    }
    return true;
}

}  // namespace

struct swpieces::state {
    zstore::experiment* x = nullptr;
    sid id = 0;
    std::unique_ptr<zstore::counts> c;
    std::int64_t first = 0, at = 0, total = 0;
    std::int32_t lo = 0, hi = 0;
    std::vector<std::int32_t> tmp;  // a piece in the stored byte order
};

swpieces::swpieces(sid id, std::int64_t at, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    sshape sh;
    std::int64_t total = 0;
    if (!pieces_from(id, at, sh, total, status)) return;
    if (!begin_change(status)) return;
    auto s = std::make_unique<state>();
    s->x = x;
    s->id = id;
    s->first = s->at = at;
    s->total = total;
    if (total > 0 && !open_counts(s->c, id, sh, true, status)) return;
    st_ = std::move(s);
}

swpieces::~swpieces() = default;

void swpieces::write(const std::int32_t* counts, std::int64_t n, int& status) {
    status = 0;
    if (!st_) {
        status = fail(zst::badarg, "no counts open for writing");
        return;
    }
    reach in(st_->x);
    if (!piece_fits(st_->id, st_->at, st_->total, counts, n, status)) return;
    const auto [lo, hi] = std::minmax_element(counts, counts + n);
    const bool first = st_->at == st_->first;
    st_->lo = first ? *lo : std::min(st_->lo, *lo);
    st_->hi = first ? *hi : std::max(st_->hi, *hi);
    res r = res::ok;
    if constexpr (little) {
        r = st_->c->write(counts, n * 4, st_->at * 4);
    } else {
        st_->tmp.resize(static_cast<std::size_t>(chunk));
        for (std::int64_t done = 0; done < n && r == res::ok;) {
            const std::int64_t k = std::min<std::int64_t>(chunk, n - done);
            for (std::int64_t i = 0; i < k; ++i) st_->tmp[static_cast<std::size_t>(i)] = swap32(counts[done + i]);
            r = st_->c->write(st_->tmp.data(), k * 4, (st_->at + done) * 4);
            done += k;
        }
    }
    if (r != res::ok) {
        status = fail_db(r);
        st_.reset();
        return;
    }
    st_->at += n;
}

void swpieces::close(int& status) {
    status = 0;
    if (!st_) {
        status = fail(zst::badarg, "no counts open for writing");
        return;
    }
    reach in(st_->x);
    const std::unique_ptr<state> s = std::move(st_);
    if (!s->c || s->at == s->first) return;  // nothing written
    batch b;  // the counts and the extremes go out together
    if (res r = s->c->flush(); r != res::ok) {
        status = fail_db(r);
        return;
    }
    s->c.reset();
    // Every count written, from the first: their extremes are the spectrum's.
    if (s->first == 0 && s->at == s->total) run(status, q::record_max, s->id, s->lo, s->hi);
    else run(status, q::forget_max, s->id);
}

struct srpieces::state {
    zstore::experiment* x = nullptr;
    sid id = 0;
    std::unique_ptr<zstore::counts> c;
    std::int64_t at = 0, total = 0;
};

srpieces::srpieces(sid id, std::int64_t at, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape sh;
    std::int64_t total = 0;
    if (!pieces_from(id, at, sh, total, status)) return;
    auto s = std::make_unique<state>();
    s->x = current();
    s->id = id;
    s->at = at;
    s->total = total;
    if (total > 0 && !open_counts(s->c, id, sh, false, status)) return;
    st_ = std::move(s);
}

srpieces::~srpieces() = default;

void srpieces::read(std::int32_t* counts, std::int64_t n, int& status) {
    status = 0;
    if (!st_) {
        status = fail(zst::badarg, "no counts open for reading");
        return;
    }
    reach in(st_->x);
    if (!piece_fits(st_->id, st_->at, st_->total, counts, n, status)) return;
    if (res r = st_->c->read(counts, n * 4, st_->at * 4); r != res::ok) {
        status = fail_db(r);
        st_.reset();
        return;
    }
    if constexpr (!little)
        for (std::int64_t i = 0; i < n; ++i) counts[i] = swap32(counts[i]);
    st_->at += n;
}
