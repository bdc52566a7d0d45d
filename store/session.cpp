// A session on the experiment (session.h): an experiment of its own (the
// connection and its transaction state, as the process's), which the
// operations of zelk.h work on while a call of the session runs.
#include "session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "experiment.h"
#include "sqlite/db.h"
#include "zelkadmin.h"

namespace store {

// The mode is fixed once per process, by the first call here or the first file connection; later
// calls only report it.
bool threads() { return zstore::sqlite::threads(); }

struct session::impl {
    std::unique_ptr<zstore::experiment> x;
    zelkerr::state failure;
};

struct session::here::scope {
    explicit scope(impl& p) : in(p.x.get()), to(p.failure) {}
    zstore::reach in;
    zelkerr::redirect to;
};

session::here::here(session& s) : scope_(std::make_unique<scope>(*s.p_)) {}
session::here::~here() = default;

namespace {
[[noreturn]] void fail(int status, const std::string& text) { throw error(status, text); }

// Runs `call(status)` on the session's experiment; a failure throws.
template <class F>
void on(std::unique_ptr<zstore::experiment>& x, zelkerr::state& failure, F&& call) {
    // Both guards last for this one call, so the thread's previous experiment and failure state
    // come back on return and on a throw alike.
    zstore::reach in(x.get());
    zelkerr::redirect to(failure);
    int status = 0;
    call(status);
    // The kept text is used only if it was recorded under this same status; otherwise a general
    // message stands in for it.
    if (status != 0) fail(status, failure.code == status ? failure.text : "the experiment failed");
}
}  // namespace

session::session() : session(sexptpath()) {}

session::session(const std::string& path) : p_(std::make_unique<impl>()) {
    if (!zstore::is_server(path)) {
        // Calling threads() also requests the threaded mode, so a file session opened before any
        // other connection needs no earlier call to it.
        if (!zstore::sqlite::threads())
            fail(zst::noconnect, "cannot open a session on experiment " + path +
                                     ": this process set the store up for one thread");
        // A session reads what is there: it never makes a new experiment.
        struct stat st {};
        // Opening a file passes SQLite's create flag, so without this test a mistyped path would
        // become a new, empty experiment.
        if (::stat(path.c_str(), &st) != 0)
            fail(zst::noconnect, "cannot open experiment " + path + ": " + std::strerror(errno));
    }
    // on() cannot serve here, as x does not exist yet; the redirect alone brings the opening's
    // message into failure for the throw below.
    zelkerr::redirect to(p_->failure);
    int status = 0;
    p_->x = zstore::open_experiment(path, status);
    if (!p_->x) fail(status ? status : zst::noconnect, p_->failure.text);
}

session::~session() = default;
session::session(session&&) noexcept = default;
session& session::operator=(session&&) noexcept = default;

const std::string& session::experiment() const { return p_->x->path; }

sid session::lookup(std::string_view name) {
    sid id = 0;
    on(p_->x, p_->failure, [&](int& st) { sname(id, name.data(), static_cast<int>(name.size()), st); });
    return id;
}

shape session::inquire(sid id) {
    shape s;
    on(p_->x, p_->failure, [&](int& st) { sinq(id, s, st); });
    return s;
}

std::vector<std::int32_t> session::read(sid id) {
    std::vector<std::int32_t> out;
    on(p_->x, p_->failure, [&](int& st) {
        shape s;
        sinq(id, s, st);
        if (st != 0) return;
        // A count2 of 0 counts as one row: 4096 by 0 gives 4096 values, 100 by 50 gives 5000. The
        // product is taken in 64 bits because two 32-bit counts can overflow.
        out.resize(static_cast<std::size_t>(std::int64_t{s.count1} * std::max(s.count2, 1)));
        sread(id, s.first1, s.count1, s.first2, s.count2, out.data(), 4, st);
    });
    return out;
}

void session::read(sid id, std::int32_t first, std::int32_t count, std::vector<std::int32_t>& into) {
    on(p_->x, p_->failure, [&](int& st) {
        // A negative count only empties the buffer; sread still gets the count as given.
        into.resize(static_cast<std::size_t>(std::max(count, 0)));
        sread(id, first, count, 0, 0, into.data(), 4, st);
    });
}

std::string session::title(sid id) {
    std::string t;
    on(p_->x, p_->failure, [&](int& st) {
        t.assign(static_cast<std::size_t>(zelk_text_max), '\0');
        int length = zelk_text_max;
        srtit(id, t.data(), length, st);
        // length went in as the capacity and came back as the length written; the clamp keeps the
        // resize within the buffer.
        t.resize(st == 0 ? static_cast<std::size_t>(std::clamp(length, 0, zelk_text_max)) : 0);
    });
    return t;
}

std::string session::calibration(sid id, int number) {
    std::string t;
    on(p_->x, p_->failure, [&](int& st) {
        t.assign(static_cast<std::size_t>(zelk_text_max), '\0');
        int length = zelk_text_max;
        if (number == 1) srcal(id, t.data(), length, st);
        else srcaln(id, number, t.data(), length, st);
        t.resize(st == 0 ? static_cast<std::size_t>(std::clamp(length, 0, zelk_text_max)) : 0);
    });
    return t;
}

void session::renew() {
    on(p_->x, p_->failure, [](int& st) {
        sid none = 0;
        // The id is dropped, but a nonzero status still throws.
        sname(none, "", 0, st);
    });
}

void session::batch(int spectra) {
    // The lambda leaves the status at 0, so on() has no failure to report for the hint.
    on(p_->x, p_->failure, [&](int&) { sbatch(spectra); });
}

}  // namespace store
