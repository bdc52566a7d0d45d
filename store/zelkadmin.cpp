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
// Counts move in pieces of this many channels.
constexpr std::int64_t piece = 1 << 16;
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
    const std::int64_t rows = shape.count2 != 0 ? shape.count2 : 1;
    std::vector<std::int32_t> counts(
        static_cast<std::size_t>(std::min<std::int64_t>(piece, std::max<std::int32_t>(shape.count1, 1))));
    // Read a piece at a time, written through one open writer: linear in
    // the size of the spectrum.
    swpieces out(to, 0, status);
    if (status != 0) return;
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto index = static_cast<std::int32_t>(shape.first2 + row);
        const std::int32_t n2 = shape.count2 != 0 ? 1 : 0;
        for (std::int64_t done = 0; done < shape.count1;) {
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(piece, shape.count1 - done));
            const auto ch = static_cast<std::int32_t>(shape.first1 + done);
            {
                reach in(src);
                sread(from, ch, n, index, n2, counts.data(), 4, status);
            }
            if (status != 0) return;
            out.write(counts.data(), n, status);
            if (status != 0) return;
            done += n;
        }
    }
    out.close(status);
    if (status != 0) return;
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
