// What the open transaction knows without asking the server (the name it
// last looked up and what the lookup brought along, the spectrum it made,
// the counter it holds), the empty
// counts of a new spectrum held back until its first write, and the counts
// of one spectrum held in memory while they are written.
#include <cstring>

#include "pg.h"

namespace zstore::pg {

namespace {

std::int64_t int8(const std::string& v) { return v.size() == 8 ? static_cast<std::int64_t>(be(v.data(), 8)) : 0; }

// Counts held in memory while they are written, and written back whole by
// flush: a bytea is replaced, not patched, so a spectrum written row by row
// costs one replacement. The counts of a spectrum whose empty row is held
// back are zeros here, and its flush writes the row itself.
class held final : public counts {
public:
    held(db& owner, sid id, std::int64_t size) : db_(owner), id_(id), size_(size) {}
    // The counts as fetched whole.
    held(db& owner, sid id, std::string_view whole)
        : db_(owner), id_(id), size_(static_cast<std::int64_t>(whole.size())), buf_(whole), loaded_(true) {}
    std::int64_t bytes() const override { return size_; }
    res read(void* to, std::int64_t n, std::int64_t at) override {
        if (!loaded_ && !db_.holds_zeros_of(id_)) return slice(to, n, at);
        if (!loaded_) {
            std::memset(to, 0, static_cast<std::size_t>(n));
            return res::ok;
        }
        std::memcpy(to, buf_.data() + at, static_cast<std::size_t>(n));
        return res::ok;
    }
    res write(const void* from, std::int64_t n, std::int64_t at) override {
        if (!loaded_) {
            if (at == 0 && n == size_) buf_.assign(static_cast<const char*>(from), static_cast<std::size_t>(n));
            else if (db_.holds_zeros_of(id_)) buf_.assign(static_cast<std::size_t>(size_), '\0');
            else if (res r = load(); r != res::ok) return r;
            loaded_ = true;
        }
        std::memcpy(buf_.data() + at, from, static_cast<std::size_t>(n));
        dirty_ = true;
        return res::ok;
    }
    res flush() override {
        if (!dirty_) return res::ok;
        const bool first = db_.holds_zeros_of(id_);
        if (first) db_.drop_zeros();
        note_counts_written(static_cast<std::int64_t>(buf_.size()));
        res r = run(first ? cq::fill : cq::set, std::string_view(buf_));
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

void db::note(int index, const std::vector<std::string>& values) {
    const bool rows_of_deleted = deleting_ && values.size() == 1 && int8(values[0]) == deleted_id_ &&
                                 (index == static_cast<int>(q::delete_counts) ||
                                  index == static_cast<int>(q::delete_cals) ||
                                  index == static_cast<int>(q::delete_facts));
    if (!rows_of_deleted) deleting_ = del_name_ = false;
    if (index == static_cast<int>(q::begin_read)) snapshot_ = true;
    else if (index == static_cast<int>(q::begin_write) || index == static_cast<int>(q::promote) ||
             index == static_cast<int>(q::commit) || index == static_cast<int>(q::rollback))
        snapshot_ = false;
    switch (index) {
    case static_cast<int>(q::insert):
        // A name now stands for a spectrum: the last lookup is out of date.
        looked_ = false;
        fresh_ = false;
        fresh_bytes_ = -1;
        fresh_max_ = false;
        if (values.size() == 7) {
            fresh_id_ = int8(values[0]);
            fresh_ = true;
            // Its shape is known as any row's a lookup brings.
            shape_is(fresh_id_, {int8(values[2]), int8(values[3]), int8(values[4]), int8(values[5]), int8(values[6])});
        }
        break;
    case static_cast<int>(q::insert_counts):
        if (fresh_ && values.size() == 2 && int8(values[0]) == fresh_id_) fresh_bytes_ = int8(values[1]);
        break;
    case static_cast<int>(q::set_next_id):
        if (values.size() == 1) counter_ = int8(values[0]);
        break;
    case static_cast<int>(q::del): {
        // What the deletion changes is forgotten; the counter it does not
        // move, and the name looked up is known to name nothing once the
        // deletion succeeds (deleted()).
        const std::int64_t id = values.size() == 1 ? int8(values[0]) : 0;
        const bool name = looked_ && looked_found_ && id > 0 && looked_id_ == id;
        const bool counter = counter_known_;
        forget();
        counter_known_ = counter;
        deleting_ = id > 0;
        deleted_id_ = id;
        del_name_ = name;
        break;
    }
    case static_cast<int>(q::delete_counts):
    case static_cast<int>(q::delete_cals):
    case static_cast<int>(q::delete_facts):
        if (!rows_of_deleted) forget();
        break;
    case static_cast<int>(q::set_max):
    case static_cast<int>(q::record_max):
        if (fresh_ && !values.empty() && int8(values[0]) == fresh_id_) fresh_max_ = true;
        seen_max_ = false;
        break;
    case static_cast<int>(q::forget_max): seen_max_ = false; break;
    case static_cast<int>(q::set_title): seen_title_known_ = false; break;
    case static_cast<int>(q::set_cal):
    case static_cast<int>(q::delete_cal): seen_cal_known_ = false; break;
    // What the transaction reads: it changes nothing the knowledge holds.
    case static_cast<int>(q::lookup):
    case static_cast<int>(q::lookup_row):
    case static_cast<int>(cq::peek):
    case static_cast<int>(q::shape):
    case static_cast<int>(q::name):
    case static_cast<int>(q::exists):
    case static_cast<int>(q::title):
    case static_cast<int>(q::cal):
    case static_cast<int>(q::max):
    case static_cast<int>(q::next_id):
    case static_cast<int>(q::list):
    case static_cast<int>(q::fact):
    case static_cast<int>(q::facts):
    case static_cast<int>(q::savepoint):
    case static_cast<int>(q::release):
    case static_cast<int>(cq::size):
    case static_cast<int>(cq::slice):
    case static_cast<int>(cq::whole): break;
    case static_cast<int>(cq::set):
    case static_cast<int>(cq::fill):
    case static_cast<int>(cq::zeros): seen_counts_known_ = false; break;  // the same size
    // Identification texts and facts: none known here, and no name or shape
    // changes with them.
    case static_cast<int>(q::set_ident):
    case static_cast<int>(q::set_fact_num):
    case static_cast<int>(q::set_fact_text):
    case static_cast<int>(q::delete_fact): break;
    // Transactions begun or ended, an operation undone, spectra deleted, and
    // anything else: nothing known any more.
    default: forget(); break;
    }
}

void db::forget() {
    seen_ = false;
    fresh_ = false;
    fresh_bytes_ = -1;
    looked_ = false;
    counter_known_ = false;
}

void db::looked_up(const std::string& name, bool found, std::int64_t id) {
    looked_ = true;
    looked_name_ = name;
    looked_found_ = found;
    looked_id_ = id;
}

void db::shape_is(std::int64_t id, const std::array<std::int64_t, 5>& shape) {
    seen_ = true;
    seen_id_ = id;
    seen_shape_ = shape;
    seen_max_ = seen_title_known_ = seen_cal_known_ = seen_counts_known_ = false;
}

void db::counts_are(std::string_view counts) {
    seen_counts_known_ = seen_;
    seen_counts_ = counts;
}

void db::texts_are(std::string_view title, const std::string_view* cal) {
    seen_title_known_ = seen_cal_known_ = seen_;
    seen_title_ = title;
    seen_has_cal_ = cal != nullptr;
    seen_cal_ = cal ? *cal : std::string_view();
}

void db::max_is(std::int64_t smallest, std::int64_t largest) {
    seen_max_ = seen_;
    seen_smallest_ = smallest;
    seen_largest_ = largest;
}

void db::deleted() {
    if (!deleting_ || !del_name_) return;
    looked_ = true;
    looked_found_ = false;
    looked_id_ = 0;
}

void db::counter_is(std::int64_t next) {
    counter_known_ = true;
    counter_ = next;
}

bool db::knows(int index, const std::vector<std::string>& values, std::vector<std::int64_t>& row,
               std::string& text) const {
    row.clear();
    if (is_lookup(index) && looked_ && values.size() == 1 && values[0] == looked_name_) {
        if (looked_found_) row.push_back(looked_id_);
        return true;
    }
    // A spectrum's shape never changes while its row lives (a deletion
    // forgets all this).
    const std::int64_t id = values.size() == 1 ? int8(values[0]) : 0;
    if (index == static_cast<int>(q::shape) && seen_ && id == seen_id_) {
        row.assign(seen_shape_.begin(), seen_shape_.end());
        return true;
    }
    // A text row: one column, the text (the row's ints are a placeholder).
    if (index == static_cast<int>(q::title) && seen_ && seen_title_known_ && id == seen_id_) {
        row.push_back(0);
        text = seen_title_;
        return true;
    }
    if (index == static_cast<int>(q::cal) && seen_ && seen_cal_known_ && values.size() == 2 &&
        int8(values[0]) == seen_id_ && int8(values[1]) == 1) {
        if (seen_has_cal_) row.push_back(0);
        text = seen_cal_;
        return true;
    }
    if (index == static_cast<int>(q::max) && seen_ && seen_max_ && id == seen_id_) {
        row = {seen_smallest_, seen_largest_, seen_shape_[1], seen_shape_[3]};
        return true;
    }
    if (index == static_cast<int>(q::exists) && id > 0 &&
        ((seen_ && id == seen_id_) || (looked_ && looked_found_ && id == looked_id_))) {
        row.push_back(1);
        return true;
    }
    if (index == static_cast<int>(q::next_id) && counter_known_) {
        // The counter's row is locked by this transaction: no one else moves it.
        row.push_back(counter_);
        return true;
    }
    return false;
}

res db::before(int index, const std::vector<std::string>& values) {
    if (index == static_cast<int>(q::savepoint)) ++ops_;
    if (!zeros_) return res::ok;
    const bool same = !values.empty() && int8(values[0]) == zeros_id_;
    switch (index) {
    case static_cast<int>(q::rollback_to):
        // Undoing the operation that made the spectrum undoes its row too.
        if (zeros_op_ == ops_) zeros_ = false;
        return res::ok;
    case static_cast<int>(q::begin_write):
    case static_cast<int>(q::begin_read):
    case static_cast<int>(q::rollback): zeros_ = false; return res::ok;
    case static_cast<int>(q::del):
    case static_cast<int>(q::delete_counts):
        if (same) zeros_ = false;
        return res::ok;
    // Whatever reads or writes the held row, or ends the transaction, finds
    // it written.
    case static_cast<int>(q::commit):
    case static_cast<int>(q::insert_counts):
    case static_cast<int>(q::check_spectra):
    case static_cast<int>(q::check_counts): return write_zeros();
    case static_cast<int>(cq::size):
    case static_cast<int>(cq::slice):
    case static_cast<int>(cq::whole):
    case static_cast<int>(cq::set): return same ? write_zeros() : res::ok;
    default: return res::ok;
    }
}

bool db::hold(int index, const std::vector<std::string>& values) {
    // The rows of a spectrum just deleted went with it (q::del).
    if (deleting_ && (index == static_cast<int>(q::delete_counts) || index == static_cast<int>(q::delete_cals) ||
                      index == static_cast<int>(q::delete_facts)))
        return true;
    const bool fresh = fresh_ && !values.empty() && int8(values[0]) == fresh_id_;
    // A spectrum made in this transaction has no extremes until they are set.
    if (index == static_cast<int>(q::forget_max) && fresh && !fresh_max_) return true;
    if (index != static_cast<int>(q::insert_counts) || !fresh || fresh_bytes_ < 0 || values.size() != 2) return false;
    zeros_ = true;
    zeros_op_ = ops_;
    zeros_id_ = fresh_id_;
    zeros_bytes_ = fresh_bytes_;
    return true;
}

res db::write_zeros() {
    if (!zeros_) return res::ok;
    zeros_ = false;
    res r;
    stmt* s = get(static_cast<int>(cq::zeros), r);
    if (!s) return r;
    s->bind(1, zeros_id_);
    s->bind(2, zeros_bytes_);
    r = s->step();
    s->reset();
    return r == res::done ? res::ok : r;
}

res db::open_counts(sid id, bool, std::int64_t expected, std::unique_ptr<counts>& out) {
    if (fresh_ && fresh_bytes_ >= 0 && std::int64_t{id} == fresh_id_) {
        // Made in this transaction, so its size is known without asking.
        out = std::make_unique<held>(*this, id, fresh_bytes_);
        return res::ok;
    }
    if (seen_ && seen_counts_known_ && std::int64_t{id} == seen_id_) {
        // Brought along by the lookup.
        out = std::make_unique<held>(*this, id, seen_counts_);
        return res::ok;
    }
    // Counts of a usual size come whole with their size: their reads then
    // cost no round trip each. Larger ones are read a range at a time.
    const bool whole = expected >= 0 && expected <= whole_max;
    res r;
    stmt* s = get(static_cast<int>(whole ? cq::whole : cq::size), r);
    s->bind(1, std::int64_t{id});
    r = s->step();
    if (r == res::row) {
        if (whole) out = std::make_unique<held>(*this, id, s->blob(0));
        else out = std::make_unique<held>(*this, id, s->i64(0));
    }
    s->reset();
    if (r == res::done) {
        reason_ = "no such rowid: " + num(id);
        return res::error;
    }
    return r == res::row ? res::ok : r;
}

}  // namespace zstore::pg
