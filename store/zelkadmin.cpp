// Whole-experiment operations of the store tool: list, check, info, copy
// and rename, and a second experiment held beside the connected one.
//
// Every change goes through the public operations (sdef, swrite, swtit,
// siden, swcaln, swmax, sdel), so a copy or rename lives in the run's write
// transaction and is committed by the closing call like any other change.
// What those operations cannot read back (the identification text, which
// calibration numbers exist) is read with the backend's statements in the
// run's snapshot; the schema version and the size from the committed
// experiment.
#include "zelkadmin.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "experiment.h"
#include "zelkfacts.h"

using namespace zstore;

namespace {
// Counts move in pieces of this many channels; within one experiment in
// pieces of same_piece (see copy_counts).
constexpr std::int64_t piece = 1 << 16;
constexpr std::int64_t same_piece = std::int64_t{1} << 22;
static_assert(zelk_counts_max / same_piece <= 16, "a copy within one file walks the blob at most 16 times");
}  // namespace

void slist(const std::function<void(sid id, std::string_view name, const sshape& shape)>& each, int& status) {
    status = 0;
    if (!reading(status)) return;
    struct item {
        sid id;
        std::string name;
        sshape shape;
    };
    std::vector<item> items;
    {
        use u(q::list);
        res r;
        for (r = u.run(); r == res::row; r = u.next()) {
            item it;
            it.id = static_cast<sid>(u->i64(0));
            it.name = std::string(u->blob(1));
            it.shape.first1 = static_cast<std::int32_t>(u->i64(2));
            it.shape.count1 = static_cast<std::int32_t>(u->i64(3));
            it.shape.first2 = static_cast<std::int32_t>(u->i64(4));
            it.shape.count2 = static_cast<std::int32_t>(u->i64(5));
            it.shape.dtype = static_cast<std::int32_t>(u->i64(6));
            items.push_back(std::move(it));
        }
        if (r != res::done) {
            status = fail_db(r);
            return;
        }
    }
    // Called after the statement is done, so `each` may use the store.
    for (const item& it : items) each(it.id, it.name, it.shape);
}

void sinfo(sexptinfo& info, int& status) {
    status = 0;
    // The usual connection first: it refuses what is not an experiment.
    sexpt(status);
    if (status != 0) return;
    sexptinfo r;
    r.path = sexptpath();
    status = current()->db->info(r);
    if (status == 0) info = r;
}

sother::sother(const std::string& path, bool create, int& status) {
    status = 0;
    if (!create && !is_server(path) && !std::filesystem::exists(path)) {
        status = fail(zst::noconnect, "cannot open experiment " + path + ": no such file");
        return;
    }
    x_ = open_experiment(path, status);
}

sother::~sother() = default;

std::string sother::shown() const { return x_ ? x_->path : std::string(); }

sreach::sreach(sother& e) : r_(std::make_unique<reach>(e.x_.get())) {}

sreach::~sreach() = default;

namespace {

// The counts of `from` in `src` onto those of the new `to` of the experiment
// worked on, a piece at a time, read through one open reader and written
// through one open writer. Within one experiment file the reader's place in
// the blob is forgotten at every write to the same table (SQLite saves the
// other cursors of a table it writes), and its next piece walks the blob's
// pages from the start again: there the pieces are of 2^22 counts (16 MiB),
// at most 16 for the largest spectrum (zelk_counts_max), so that the walks
// cost at most some eight readings of the counts.
bool copy_counts(experiment* src, sid from, sid to, std::int64_t total, int& status) {
    if (total == 0) return true;
    std::unique_ptr<srpieces> in;
    {
        reach r(src);
        in = std::make_unique<srpieces>(from, 0, status);
    }
    if (status != 0) return false;
    swpieces out(to, 0, status);
    if (status != 0) return false;
    const std::int64_t step = src == current() ? same_piece : piece;
    std::vector<std::int32_t> counts(static_cast<std::size_t>(std::min(step, total)));
    for (std::int64_t done = 0; done < total;) {
        const std::int64_t n = std::min<std::int64_t>(step, total - done);
        in->read(counts.data(), n, status);
        if (status != 0) return false;
        out.write(counts.data(), n, status);
        if (status != 0) return false;
        done += n;
    }
    out.close(status);
    return status == 0;
}

// Reads its part of the copy in `src` and writes it in the experiment the
// operations work on when it is called (`src` itself for scopy).
void copy(experiment* src, sid from, const char* name, int length, sid& id, int& status) {
    status = 0;
    sshape shape;
    std::string ident;
    std::vector<int> numbers;
    std::string title;
    std::vector<std::string> cals;
    std::int32_t smallest = 0, largest = 0;
    std::vector<sfact> facts;
    // Read before anything is created, so a failure leaves nothing to undo.
    {
        reach in(src);
        sinq(from, shape, status);
        if (status != 0) return;
        {
            use u(q::ident);
            res r = u.run(from);
            if (r == res::row) ident = std::string(u->blob(0));
            else if (r != res::done) {
                status = fail_db(r);
                return;
            }
        }
        {
            use u(q::cal_numbers);
            res r;
            for (r = u.run(from); r == res::row; r = u.next()) numbers.push_back(static_cast<int>(u->i64(0)));
            if (r != res::done) {
                status = fail_db(r);
                return;
            }
        }
        std::vector<char> text(static_cast<std::size_t>(zelk_text_max));
        int titlelen = zelk_text_max;
        srtit(from, text.data(), titlelen, status);
        if (status != 0) return;
        title.assign(text.data(), static_cast<std::size_t>(std::clamp(titlelen, 0, zelk_text_max)));
        for (int number : numbers) {
            int len = zelk_text_max;
            srcaln(from, number, text.data(), len, status);
            if (status != 0) return;
            cals.emplace_back(text.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max)));
        }
        srmax(from, smallest, largest, status);
        if (status != 0) return;
        srfacts(from, facts, status);
        if (status != 0) return;
    }

    sid to = 0;
    sdef(to, shape, name, length, status);
    if (status != 0) return;
    if (!copy_counts(src, from, to, std::int64_t{shape.count1} * (shape.count2 != 0 ? shape.count2 : 1), status))
        return;
    if (!title.empty()) {
        swtit(to, title.data(), static_cast<int>(title.size()), status);
        if (status != 0) return;
    }
    if (!ident.empty()) {
        siden(to, ident.data(), static_cast<int>(ident.size()), status);
        if (status != 0) return;
    }
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        swcaln(to, numbers[k], cals[k].data(), static_cast<int>(cals[k].size()), status);
        if (status != 0) return;
    }
    for (const sfact& f : facts) {
        if (f.number) swfactnum(to, f.key, f.x, status);
        else swfacttext(to, f.key, f.text, status);
        if (status != 0) return;
    }
    // The pair srmax gave: recorded or computed, the copy gives the same.
    if (shape.dtype != 0) {
        swmax(to, smallest, largest, status);
        if (status != 0) return;
    }
    id = to;
}

}  // namespace

void scopy(sid from, const char* name, int length, sid& id, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    copy(x, from, name, length, id, status);
}

void scopyfrom(sother& source, sid from, const char* name, int length, sid& id, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!source.x_) {
        status = fail(zst::noconnect, "no experiment connected");
        return;
    }
    copy(source.x_.get(), from, name, length, id, status);
}

void srename(sid& id, const char* name, int length, int& status) {
    sid to = 0;
    scopy(id, name, length, to, status);
    if (status != 0) return;
    sdel(id, status);
    if (status != 0) return;
    id = to;
}
