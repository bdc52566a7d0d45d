// The operations of zelk.h on a spectrum's texts, calibrations and
// extremes, and the failure reports serror and exstop.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "experiment.h"
#include "zelk.h"

using namespace zstore;

namespace {

// An UPDATE of one spectrum's row with `args` bound: notfound when it has none.
template <class... A>
void update_row(q which, sid id, int& status, const A&... args) {
    use u(which);
    res r = u.run(id, args...);
    if (r != res::done) status = fail_db(r);
    else if (u->changes() == 0) status = fail(zst::notfound, idtext(id));
}

// One text of spectrum `id` (the query's first column), cut to the buffer.
void read_text(q which, sid id, char* out, int& length, int& status) {
    status = 0;
    if (!reading(status)) return;
    if (which == q::title) {
        int st = 0;
        if (const seen_row* r = whole_row(id, st)) return copy_out(r->title, out, length);
        if (st != 0) {
            status = st;
            return;
        }
    }
    use u(which);
    res r = u.run(id);
    if (r == res::row) copy_out(u->blob(0), out, length);
    else status = r == res::done ? fail(zst::notfound, idtext(id)) : fail_db(r);
}

void write_text(q which, const char* what, sid id, const char* text, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_text(what, id, text, length, status)) return;
    if (!begin_change(status)) return;
    update_row(which, id, status, bytes(text, length));
}

bool check_number(sid id, int number, int& status) {
    if (number >= 1) return true;
    status = fail(zst::badarg, "calibration number " + num(number) + " is invalid for spectrum " + name_of(id));
    return false;
}

// Reads calibration `number`; an absent one gives length 0 when `absent_ok`,
// else nocal.
void read_cal(sid id, int number, char* text, int& length, int& status, bool absent_ok) {
    status = 0;
    if (!reading(status)) return;
    if (!spectrum_exists(id, status)) return;
    if (!check_number(id, number, status)) return;
    use u(q::cal);
    res r = u.run(id, number);
    if (r == res::done) {
        if (absent_ok) length = 0;
        else status = fail(zst::nocal, "spectrum " + name_of(id) + " has no calibration " + num(number));
        return;
    }
    if (r != res::row) {
        status = fail_db(r);
        return;
    }
    std::string_view t = u->blob(0);
    if (static_cast<std::int64_t>(t.size()) > std::max(length, 0)) {
        int cap = std::max(length, 0);
        length = 0;
        status = fail(zst::toolong, "calibration of spectrum " + name_of(id) + " does not fit " + num(cap) + " bytes");
        return;
    }
    copy_out(t, text, length);
}

void write_cal(sid id, int number, const char* text, int length, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_text("calibration", id, text, length, status)) return;
    if (!begin_change(status)) return;
    if (!spectrum_exists(id, status)) return;
    if (!check_number(id, number, status)) return;
    // An empty text removes the calibration.
    if (length > 0) run(status, q::set_cal, id, number, bytes(text, length));
    else run(status, q::delete_cal, id, number);
}

// Counts per piece when the extremes are computed: one page of memory on the
// stack, which a run has touched already, rather than fresh pages of the heap
// for every spectrum (mapping a new page costs more than a few more reads).
constexpr std::int64_t chunk = 1 << 10;

}  // namespace

void srtit(sid id, char* title, int& length, int& status) { read_text(q::title, id, title, length, status); }

void swtit(sid id, const char* title, int length, int& status) {
    write_text(q::set_title, "title", id, title, length, status);
}

void srcal(sid id, char* text, int& length, int& status) { read_cal(id, 1, text, length, status, true); }

void swcal(sid id, const char* text, int length, int& status) { write_cal(id, 1, text, length, status); }

void srcaln(sid id, int number, char* text, int& length, int& status) {
    read_cal(id, number, text, length, status, false);
}

void swcaln(sid id, int number, const char* text, int length, int& status) {
    write_cal(id, number, text, length, status);
}

// A spectrum's label is the name it was defined with.
void srlab(sid id, char* label, int& length, int& status) { read_text(q::name, id, label, length, status); }

void siden(sid id, const char* text, int length, int& status) {
    write_text(q::set_ident, "identification", id, text, length, status);
}

void srmax(sid id, std::int32_t& smallest, std::int32_t& largest, int& status) {
    status = 0;
    if (!reading(status)) return;
    sshape sh;
    if (!shape_of(id, sh, status)) return;
    if (const seen_row* seen = seen_of(id); seen && seen->whole) {
        if (seen->has_max) {
            smallest = seen->smallest;
            largest = seen->largest;
            return;
        }
    } else {
        use u(q::max);
        res r = u.run(id);
        if (r != res::row) {
            status = r == res::done ? fail(zst::notfound, idtext(id)) : fail_db(r);
            return;
        }
        if (!u->null(0) && !u->null(1)) {
            smallest = static_cast<std::int32_t>(u->i64(0));
            largest = static_cast<std::int32_t>(u->i64(1));
            return;
        }
    }
    // Not recorded: go through the counts a chunk at a time.
    std::int64_t total = std::int64_t{sh.count1} * std::max(sh.count2, 1);
    std::int32_t lo = 0, hi = 0;
    if (total > 0) {
        std::unique_ptr<counts> c;
        if (!open_counts(c, id, sh, false, status)) return;
        std::array<std::int32_t, chunk> buf;
        lo = std::numeric_limits<std::int32_t>::max();
        hi = std::numeric_limits<std::int32_t>::min();
        for (std::int64_t done = 0; done < total;) {
            std::int64_t n = std::min(chunk, total - done);
            res r = c->read(buf.data(), n * 4, done * 4);
            if (r != res::ok) {
                status = fail_db(r);
                return;
            }
            for (std::int64_t i = 0; i < n; ++i) {
                auto v = buf[static_cast<std::size_t>(i)];
                if constexpr (!little) v = swap32(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            done += n;
        }
    }
    smallest = lo;
    largest = hi;
}

void swmax(sid id, std::int32_t smallest, std::int32_t largest, int& status) {
    status = 0;
    if (!begin_change(status)) return;
    update_row(q::set_max, id, status, smallest, largest);
}

void serror(char* text, int& length) { copy_out(zelkerr::text(), text, length); }

void exstop(int status) {
    // Callers with codes of their own (the peak search adapter) record their
    // text with zelkerr::set before they come here.
    std::string t;
    if (status != 0 && status == zelkerr::code() && !zelkerr::text().empty()) t = zelkerr::text();
    else t = "store status " + num(status);
    t += '\n';
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
    std::exit(8);
}
