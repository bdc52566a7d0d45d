// Whole-experiment operations of the store tool that the store's own
// operations do not cover: copy, rename and info.
//
// Every change goes through the public operations (sdef, swrite, swtit,
// siden, swcaln, swmax, sdel), so a copy or rename lives in the run's write
// transaction and is committed by the closing call like any other change.
// What those operations cannot read back (the identification text, which
// calibration numbers exist, the schema version and the file's size) is read
// through a second, read-only connection to the same file.
#include "zelkadmin.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storeerr.h"
#include "zelkfacts.h"

namespace {

// A read-only look at the committed experiment.
class Peek {
public:
    explicit Peek(int& status) {
        path_ = sexptpath();
        const std::string uri = sreadonlyuri();
        int rc = uri.empty() ? sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr)
                             : sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        if (rc != SQLITE_OK) {
            status = fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            return;
        }
        sqlite3_busy_timeout(db_, 60000);
        ok_ = true;
    }
    ~Peek() {
        if (db_) sqlite3_close_v2(db_);
    }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;

    bool ok() const { return ok_; }

    int fail(const char* why) const {
        return zelkerr::set(zst::io, "cannot read experiment " + path_ + ": " + why);
    }
    int fail() const { return fail(db_ ? sqlite3_errmsg(db_) : "no connection"); }

    // Runs `sql` with `id` bound to ?1 (when given) and hands each row to
    // `row`; 0 or a status.
    template <class Row>
    int query(const char* sql, const sid* id, Row&& row) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        if (rc == SQLITE_OK && id) sqlite3_bind_int64(s, 1, *id);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
        }
        int status = rc == SQLITE_DONE ? 0 : fail();
        sqlite3_finalize(s);
        return status;
    }

private:
    sqlite3* db_ = nullptr;
    std::string path_;
    bool ok_ = false;
};

// Counts move in pieces of this many channels.
constexpr std::int64_t piece = 1 << 16;

}  // namespace

void sinfo(sexptinfo& info, int& status) {
    status = 0;
    // The usual connection first: it refuses what is not an experiment.
    sexpt(status);
    if (status != 0) return;
    Peek p(status);
    if (!p.ok()) return;
    sexptinfo r;
    r.path = sexptpath();
    status = p.query(
        "SELECT (SELECT user_version FROM pragma_user_version),"
        " (SELECT count(*) FROM spectrum),"
        " (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size)",
        nullptr, [&](sqlite3_stmt* s) {
            r.version = sqlite3_column_int64(s, 0);
            r.spectra = sqlite3_column_int64(s, 1);
            r.bytes = sqlite3_column_int64(s, 2);
        });
    if (status == 0) info = r;
}

void scopy(sid from, const char* name, int length, sid& id, int& status) {
    status = 0;
    sshape shape;
    sinq(from, shape, status);
    if (status != 0) return;

    // What only the read-only look can give.
    std::string ident;
    std::vector<int> numbers;
    {
        Peek p(status);
        if (!p.ok()) return;
        status = p.query("SELECT ident FROM spectrum WHERE id = ?1", &from, [&](sqlite3_stmt* s) {
            const void* b = sqlite3_column_blob(s, 0);
            int n = sqlite3_column_bytes(s, 0);
            if (b && n > 0) ident.assign(static_cast<const char*>(b), static_cast<std::size_t>(n));
        });
        if (status != 0) return;
        status = p.query("SELECT number FROM calibration WHERE id = ?1 ORDER BY number", &from,
                         [&](sqlite3_stmt* s) {
                             numbers.push_back(static_cast<int>(sqlite3_column_int(s, 0)));
                         });
        if (status != 0) return;
    }

    // Read before anything is created, so a failure leaves nothing to undo.
    std::vector<char> text(static_cast<std::size_t>(zelk_text_max));
    int titlelen = zelk_text_max;
    srtit(from, text.data(), titlelen, status);
    if (status != 0) return;
    std::string title(text.data(), static_cast<std::size_t>(std::clamp(titlelen, 0, zelk_text_max)));
    std::vector<std::string> cals;
    for (int number : numbers) {
        int len = zelk_text_max;
        srcaln(from, number, text.data(), len, status);
        if (status != 0) return;
        cals.emplace_back(text.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max)));
    }
    std::int32_t smallest = 0, largest = 0;
    srmax(from, smallest, largest, status);
    if (status != 0) return;
    std::vector<sfact> facts;
    srfacts(from, facts, status);
    if (status != 0) return;

    sid to = 0;
    sdef(to, shape, name, length, status);
    if (status != 0) return;
    const std::int64_t rows = shape.count2 != 0 ? shape.count2 : 1;
    std::vector<std::int32_t> counts(
        static_cast<std::size_t>(std::min<std::int64_t>(piece, std::max<std::int32_t>(shape.count1, 1))));
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto index = static_cast<std::int32_t>(shape.first2 + row);
        const std::int32_t n2 = shape.count2 != 0 ? 1 : 0;
        for (std::int64_t done = 0; done < shape.count1;) {
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(piece, shape.count1 - done));
            const auto ch = static_cast<std::int32_t>(shape.first1 + done);
            sread(from, ch, n, index, n2, counts.data(), 4, status);
            if (status != 0) return;
            swrite(to, ch, n, index, n2, counts.data(), 4, status);
            if (status != 0) return;
            done += n;
        }
    }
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

void srename(sid& id, const char* name, int length, int& status) {
    sid to = 0;
    scopy(id, name, length, to, status);
    if (status != 0) return;
    sdel(id, status);
    if (status != 0) return;
    id = to;
}
