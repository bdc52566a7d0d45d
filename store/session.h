// A session on the experiment: a connection of its own, for a thread of its
// own, with values in and values out. The programs' routines of zelk.h work
// on the process's one connection, one thread at a time; a session is
// another connection to the same experiment (the file or the server), so
// that several threads read at once, each through its own session.
//
// A session reads: it sees one committed state of the experiment (a
// snapshot, begun by its first read after it opened or was renewed), never
// a change made meanwhile by this or another process. Each spectrum it
// reads is therefore wholly as it was or wholly as it is.
//
// A session is used by one thread at a time; different sessions may be used
// on different threads at once. A failure throws store::error, which carries
// the store's status for it (the kinds of zstatus.h) and its one-line text.
// Implemented in session.cpp over the same operations as zelk.h.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelk.h"

namespace store {

using shape = ::sshape;

// The kinds of failure, with the store's status codes (zstatus.h).
enum class kind : int {
    noconnect = zst::noconnect,
    notfound = zst::notfound,
    exists = zst::exists,
    badarg = zst::badarg,
    outside = zst::outside,
    locked = zst::locked,
    io = zst::io,
    toolong = zst::toolong,
    badcal = zst::badcal,
    badnum = zst::badnum,
    nocal = zst::nocal,
};

class error : public std::runtime_error {
public:
    error(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    // The store's status: what serror's text would go with.
    int status() const noexcept { return status_; }
    store::kind code() const noexcept { return static_cast<store::kind>(status_); }

private:
    int status_;
};

// A process whose sessions run on several threads says so before its first
// connection to the experiment (sexpt, or a session): the file's database
// library is then set up for threads (the programs' set-up is for one thread
// only, which is cheaper). False when it was set up for one thread already;
// a session on a file then cannot be opened.
bool threads();

class session {
public:
    // The experiment the process uses (the connected one, else as sexpt
    // chooses it), or the one `experiment` names. It must exist already.
    session();
    explicit session(const std::string& experiment);
    ~session();
    session(session&&) noexcept;
    session& operator=(session&&) noexcept;

    // The experiment as messages name it.
    const std::string& experiment() const;

    sid lookup(std::string_view name);
    shape inquire(sid id);
    // Every count of the spectrum, rows one after another.
    std::vector<std::int32_t> read(sid id);
    // `count` channels from `first` of a one-dimensional spectrum, into
    // `into` (resized to them; its room is kept for the next read).
    void read(sid id, std::int32_t first, std::int32_t count, std::vector<std::int32_t>& into);
    std::string title(sid id);
    // Calibration `number`; empty when the spectrum has none of that number
    // (number 1) or kind::nocal (another number).
    std::string calibration(sid id, int number = 1);

    // Ends the snapshot: the next read sees the experiment as committed then.
    void renew();
    // A hint: `spectra` spectra will be read one after another, each in a
    // snapshot of its own (sbatch).
    void batch(int spectra);

    // While one lives, the routines of zelk.h called on this thread work on
    // `s` instead of the process's connection, their failures (serror) kept
    // in `s`: code written over those routines reads through a session.
    class here {
    public:
        explicit here(session& s);
        ~here();
        here(const here&) = delete;
        here& operator=(const here&) = delete;

    private:
        struct scope;
        std::unique_ptr<scope> scope_;
    };

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace store
