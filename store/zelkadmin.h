// Whole-experiment operations for the store tool; the nine programs do not
// use these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelk.h"

namespace zstore {
struct experiment;
class reach;
}  // namespace zstore

// The experiment file that sexpt opens (or would open).
std::string sexptpath();
// The URI the connection opened an experiment with that cannot be written
// here (read-only, no log beside it); empty otherwise.
std::string sreadonlyuri();
// Calls `each` for every spectrum, in name order (byte order). Part of the
// run's snapshot, like every read.
void slist(const std::function<void(sid id, std::string_view name, const sshape& shape)>& each,
           int& status);
// The database's integrity check: `result` gets its text ("ok" when sound).
void scheck(std::string& result, int& status);

// What the store tool's "info" shows of the experiment.
struct sexptinfo {
    std::string path;         // the file, as ZELK_EXPERIMENT names it
    long long version = 0;    // schema version of the file
    long long spectra = 0;    // number of spectra
    long long bytes = 0;      // size of the database (pages in use, WAL included)
};
void sinfo(sexptinfo& info, int& status);

// An experiment held open beside the connected one, for a run that reads one
// experiment and writes another (zelk transfer). While an `sreach` of it
// lives, every operation of the store works on it instead; its own closing
// call commits its changes, and ending it undoes what it left open.
class sother {
public:
    // Opens `path` (a file, or a server's URI) as sexpt opens the one
    // ZELK_EXPERIMENT names; with `create` false a file that does not exist
    // is refused instead of made.
    sother(const std::string& path, bool create, int& status);
    ~sother();
    sother(const sother&) = delete;
    sother& operator=(const sother&) = delete;
    // The experiment as messages name it (a server's URI without password).
    std::string shown() const;

private:
    friend class sreach;
    friend void scopyfrom(sother& source, sid from, const char* name, int length, sid& id, int& status);
    std::unique_ptr<zstore::experiment> x_;
};
class sreach {
public:
    explicit sreach(sother& e);
    ~sreach();
    sreach(const sreach&) = delete;
    sreach& operator=(const sreach&) = delete;

private:
    std::unique_ptr<zstore::reach> r_;
};

// Writes the counts of spectrum `id` in pieces, each where the last ended,
// with the counts opened once for all of them: a spectrum written whole this
// way costs what one swrite of all its counts costs, where an swrite per
// piece opens (and on a server replaces) the whole counts each time, which
// grows with the square of the size. Positions count the counts from the
// spectrum's first, row after row. Part of the run's write transaction like
// swrite: nothing is visible before the closing call, and a spectrum is
// wholly old or wholly new. `close` hands the pieces to the transaction and
// records the extremes when the pieces were every count from the first, else
// forgets them. A writer ended without `close` after a failure leaves the
// counts undefined in the open transaction: end the run without the closing
// call then.
class swpieces {
public:
    swpieces(sid id, std::int64_t at, int& status);
    ~swpieces();
    swpieces(const swpieces&) = delete;
    swpieces& operator=(const swpieces&) = delete;
    void write(const std::int32_t* counts, std::int64_t n, int& status);
    void close(int& status);

private:
    struct state;
    std::unique_ptr<state> st_;
};

// Reads the counts of spectrum `id` in pieces, each where the last ended,
// with the counts opened once for all of them (an sread per piece reopens
// them and, in a file, walks the blob's pages up to the piece again). Part of
// the run's snapshot like sread; positions as swpieces takes them.
class srpieces {
public:
    srpieces(sid id, std::int64_t at, int& status);
    ~srpieces();
    srpieces(const srpieces&) = delete;
    srpieces& operator=(const srpieces&) = delete;
    void read(std::int32_t* counts, std::int64_t n, int& status);

private:
    struct state;
    std::unique_ptr<state> st_;
};

// Copies spectrum `from` to a new spectrum `name`: shape, counts, title,
// identification, every numbered calibration, the facts (zelkfacts.h) and
// the extremes as srmax gives
// them. `id` gets the copy's identifier. Like every change it is committed by
// the closing call. A failure can leave part of the copy in the open
// transaction: end the run without the closing call then.
void scopy(sid from, const char* name, int length, sid& id, int& status);
// The same from spectrum `from` of experiment `source`, read in the
// snapshot of that experiment's run, into the experiment the operations
// work on.
void scopyfrom(sother& source, sid from, const char* name, int length, sid& id, int& status);
// Gives spectrum `id` the name `name`: a copy under the new name, then the old
// one deleted, in the same transaction. `id` gets the spectrum's new
// identifier. Fails with zst::exists when the name is taken (also by the
// spectrum itself).
void srename(sid& id, const char* name, int length, int& status);
