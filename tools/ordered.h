// The ordered parallel loop of the many-spectra commands (zelk peaks, peaks
// --fit, integrate): the items, one after another, each prepared on this
// thread, worked on by one of `jobs` workers, and handed back on this thread
// in the order of the items, whichever worker finishes first. Items are
// handed out ahead a few per worker: memory stays the same however many
// items there are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "session.h"
#include "text.h"
#include "tool.h"

namespace tool {

// The slots of an item in flight: the caller keeps `depth` of them, item i
// in slot i % depth, each used again once handed back.
std::size_t ordered_depth(unsigned jobs, std::size_t items);

struct orderedloop {
    // This thread, in order: item `item` into slot `slot`.
    std::function<void(std::size_t slot, std::size_t item)> prepare;
    // A worker (number `worker` < jobs) on slot `slot`; `s` the worker's
    // session (its routines of zelk.h go to it), or nullptr without sessions.
    std::function<void(std::size_t slot, unsigned worker, store::session* s)> work;
    // This thread, in order: the item of slot `slot`, done.
    std::function<void(std::size_t slot)> each;
};

// Items 0 .. items-1 through the loop. With jobs <= 1 (or one item) all on
// this thread, worker 0 without a session. Each worker w works through
// (*sessions)[w] when there are `jobs` sessions. An exception thrown by
// `work` is thrown here when its item's turn comes, the items before it
// handed back first; the workers are stopped and joined before.
void runordered(std::size_t items, unsigned jobs, const orderedloop& loop,
                std::vector<store::session>* sessions = nullptr);

// Before a worker reads its next item: a snapshot of its own through its
// session `s` (none: nothing to do). The store's failure text, else empty.
std::string renewed(store::session* s);

// -j N of `command` (1 to 1024; default: one per core).
unsigned jobs_arg(const command& c, const args& a, const std::string& name);

// One session a worker, for `items` spectra read one after another, when
// the threads read through sessions (store::threads(), called before
// connect()); none with one job or item. A failure ends the program.
std::vector<store::session> worker_sessions(unsigned jobs, std::size_t items);

}  // namespace tool
