// The ordered parallel loop (ordered.h).
#include "ordered.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tool {

namespace {
// The items go to the workers in runs of `run` (one wake-up a run rather
// than one an item), at most `depth` of them prepared ahead.
constexpr std::size_t run = 4;
}  // namespace

std::size_t ordered_depth(unsigned jobs, std::size_t items) {
    if (jobs <= 1 || items <= 1) return 1;
    return 3 * run * static_cast<std::size_t>(jobs);
}

void runordered(std::size_t items, unsigned jobs, const orderedloop& loop, std::vector<store::session>* sessions) {
    const std::size_t depth = ordered_depth(jobs, items);
    if (depth == 1) {
        for (std::size_t i = 0; i < items; ++i) {
            loop.prepare(0, i);
            loop.work(0, 0, nullptr);
            loop.each(0);
        }
        return;
    }
    std::vector<char> done(depth, 0);             // guarded by mu
    std::vector<std::exception_ptr> thrown(depth);  // written by the worker of the slot
    std::mutex mu;
    std::condition_variable queued, finished;
    std::deque<std::pair<std::size_t, std::size_t>> todo;  // runs [from, to)
    bool stop = false;
    // Wake-ups cost a system call each: only for a thread that sleeps.
    unsigned idle = 0;
    bool waiting = false;
    std::size_t read = 0, written = 0;  // written: guarded by mu for the workers
    std::size_t from = 0;               // the first item prepared not yet handed out
    std::vector<std::thread> workers;
    const auto stopall = [&] {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        queued.notify_all();
        for (auto& t : workers) t.join();
    };
    try {
        const bool reading = sessions != nullptr && sessions->size() == jobs;
        for (unsigned w = 0; w < jobs; ++w) {
            store::session* s = reading ? &(*sessions)[w] : nullptr;
            workers.emplace_back([&, s, w] {
                std::optional<store::session::here> here;
                if (s) here.emplace(*s);
                for (;;) {
                    std::pair<std::size_t, std::size_t> next;
                    {
                        std::unique_lock lock(mu);
                        ++idle;
                        queued.wait(lock, [&] { return stop || !todo.empty(); });
                        --idle;
                        if (todo.empty()) return;
                        next = todo.front();
                        todo.pop_front();
                    }
                    for (std::size_t i = next.first; i < next.second; ++i) {
                        const std::size_t k = i % depth;
                        try {
                            loop.work(k, w, s);
                        } catch (...) {
                            thrown[k] = std::current_exception();
                        }
                        bool wake = false;
                        {
                            std::lock_guard lock(mu);
                            done[k] = 1;
                            wake = waiting && i == written;
                        }
                        if (wake) finished.notify_one();
                    }
                }
            });
        }
        while (written < items) {
            if (read < items && read - written < depth) {
                const std::size_t k = read % depth;
                done[k] = 0;  // no worker holds it: handed back, or never out
                thrown[k] = nullptr;
                loop.prepare(k, read);
                ++read;
                // A run is handed out when full, and before this thread
                // could wait for it: at the end, or with the slots full.
                if (read - from == run || read == items || read - written == depth) {
                    bool wake = false;
                    {
                        std::lock_guard lock(mu);
                        todo.emplace_back(from, read);
                        wake = idle > 0;
                    }
                    if (wake) queued.notify_one();
                    from = read;
                }
            } else {
                std::unique_lock lock(mu);
                waiting = true;
                finished.wait(lock, [&] { return done[written % depth] != 0; });
                waiting = false;
            }
            for (;;) {
                {
                    std::lock_guard lock(mu);
                    if (written == read || done[written % depth] == 0) break;
                }
                // Done: no worker touches it until it is handed out again.
                const std::size_t k = written % depth;
                if (thrown[k]) std::rethrow_exception(thrown[k]);
                loop.each(k);
                std::lock_guard lock(mu);
                ++written;
            }
        }
    } catch (...) {
        stopall();
        throw;
    }
    stopall();
}

std::string renewed(store::session* s) {
    if (s == nullptr) return {};
    try {
        s->renew();
    } catch (const store::error& e) {
        return e.what();
    }
    return {};
}

unsigned jobs_arg(const command& c, const args& a, const std::string& name) {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const auto* j = a.find("-j")) {
        const std::int32_t n = int_arg(c, "-j", (*j)[0]);
        if (n < 1 || n > 1024) usage_error(name + ": -j takes 1 to 1024 threads");
        jobs = static_cast<unsigned>(n);
    }
    return jobs;
}

std::vector<store::session> worker_sessions(unsigned jobs, std::size_t items) {
    std::vector<store::session> sessions;
    if (jobs <= 1 || items <= 1) return sessions;
    sessions.reserve(jobs);
    try {
        for (unsigned w = 0; w < jobs; ++w) {
            sessions.emplace_back();
            sessions.back().batch(static_cast<int>(std::min<std::size_t>(items, 1u << 30)));
        }
    } catch (const store::error& e) {
        failed(shown(e.what()));
    }
    return sessions;
}

}  // namespace tool
