// zelk peaks: the peak search over whole spectra, any number of them, with
// the results as a table, CSV or JSON; with -j N, searched in N threads.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "autowidth.h"
#include "ordered.h"
#include "peaksfit.h"
#include "results.h"
#include "session.h"
#include "wholesearch.h"

namespace tool {

namespace {

resulttable peakhead() {
    resulttable t;
    t.columns = {"peak", "channel", "channel_err", "area", "area_err", "fwhm", "fwhm_keV", "energy", "energy_err"};
    t.key = "peaks";
    return t;
}

resulttable::spectrum peakrows(const std::string& name, const gs::SearchResult& r) {
    resulttable::spectrum s;
    s.name = name;
    const auto opt = [](const std::optional<double>& v, bool single, int d) {
        if (!v) return cell::null();
        return single ? cell::of(static_cast<float>(*v), d) : cell::of(*v, d);
    };
    for (const auto& p : r.peaks) {
        // The decimals are those of gaussfind's report.
        s.rows.push_back({cell::of(std::int64_t{p.number}), cell::of(static_cast<float>(p.channel), 2),
                          cell::of(static_cast<float>(p.channel_err), 3), cell::of(p.area, 1),
                          cell::of(static_cast<float>(p.area_err), 1), cell::of(p.fwhm, 2),
                          opt(p.fwhm_kev, false, 3), opt(p.energy, true, 4), opt(p.energy_err, true, 4)});
    }
    return s;
}

// One spectrum on its way: what the store gave, then its rows, and for CSV
// and JSON already their text (made on the worker that searched it). A slot
// is used again for a later spectrum (see again), its room for counts kept.
struct inflight {
    std::string name;
    gs::SearchInput input;
    bool toread = false;    // the worker reads it, through its session
    bool tosearch = false;  // input holds counts still to search
    std::variant<gs::SearchResult, std::string> result;  // the error when a string
    resulttable::spectrum rows;
    std::string text;

    void again(const std::string& n) {
        name = n;
        toread = false;
        tosearch = false;
        result = gs::SearchResult{};
        rows = resulttable::spectrum{};
        text.clear();
    }
};

struct peakrun {
    const gs::SearchOptions& opts;
    bool autowidth;
    format f;
    resulttable head = peakhead();

    // On the thread that connected, in the order of the spectra: the store's
    // part (with --fwhm auto, the whole search: it asks the store for each
    // piece's width), unless the workers read through sessions.
    void prepare(inflight& p, bool sessions) const {
        if (autowidth) {
            p.result = autosearch(p.name, opts);
            return;
        }
        if (sessions) {
            p.toread = true;
            return;
        }
        read(p);
    }

    // The counts and calibration of a spectrum through the store's routines:
    // the process's connection, or the session of the thread (session::here).
    void read(inflight& p) const {
        std::string e = gs::readsearch(p.name, opts, p.input);
        if (!e.empty()) {
            p.result = std::move(e);
            return;
        }
        p.tosearch = true;
    }

    // Anywhere: the search and the text; the reading first on a worker with
    // a session, each spectrum in a snapshot of its own.
    void work(inflight& p, gs::workspace& ws, store::session* s) const {
        if (p.toread) {
            if (std::string e = renewed(s); !e.empty())
                p.result = std::move(e);
            else
                read(p);
        }
        if (p.tosearch) p.result = gs::searchinput(p.input, opts, ws);
        const auto* r = std::get_if<gs::SearchResult>(&p.result);
        if (r == nullptr) return;
        p.rows = peakrows(p.name, *r);
        p.result = gs::SearchResult{};
        if (f != format::table) {
            p.text = render_spectrum(head, p.rows, f);
            p.rows = resulttable::spectrum{};
        }
    }

    // Each spectrum, done, to `each`, in order, through the ordered loop
    // (ordered.h): with more than one job the searches run on `jobs`
    // workers, each reading its spectra through a session of its own
    // (`sessions`, one per job, else this thread reads them all).
    void run(const std::vector<std::string>& names, unsigned jobs, const std::function<void(inflight&)>& each,
             std::vector<store::session>* sessions = nullptr) const {
        std::vector<inflight> ring(ordered_depth(jobs, names.size()));
        std::vector<gs::workspace> ws(std::max(1u, jobs));
        const bool reading = sessions != nullptr && sessions->size() == jobs;
        orderedloop loop;
        loop.prepare = [&](std::size_t k, std::size_t i) {
            ring[k].again(names[i]);
            prepare(ring[k], reading && ring.size() > 1);
        };
        loop.work = [&](std::size_t k, unsigned w, store::session* s) { work(ring[k], ws[w], s); };
        loop.each = [&](std::size_t k) { each(ring[k]); };
        runordered(names.size(), jobs, loop, sessions);
    }
};

}  // namespace

resulttable peaks_of(const std::vector<std::string>& names, const gs::SearchOptions& opts,
                     std::vector<std::string>& errors, bool autowidth) {
    const peakrun pr{opts, autowidth, format::table};
    resulttable t = pr.head;
    progress shown_progress("peaks", names.size());
    pr.run(names, 1, [&](inflight& p) {
        shown_progress.step();
        if (const auto* e = std::get_if<std::string>(&p.result)) {
            errors.push_back(shown(p.name) + ": " + *e);
            return;
        }
        t.spectra.push_back(std::move(p.rows));
    });
    return t;
}

gs::SearchOptions search_options(const command& c, const args& a, bool& autowidth) {
    gs::SearchOptions opts;
    // "auto": the width calibration's width at each energy.
    const auto* fw = a.find("--fwhm");
    // Set on either path, so the caller's value never matters. With "auto", opts.fwhm keeps its
    // default, and the width check below still runs on that default.
    autowidth = fw != nullptr && (*fw)[0] == "auto";
    if (fw != nullptr && !autowidth) opts.fwhm = real_arg(c, "--fwhm", (*fw)[0]);
    if (const auto* p = a.find("--accept")) opts.accept = real_arg(c, "--accept", (*p)[0]);
    if (!gs::validwidth(opts.fwhm)) {
        usage_error("peaks: --fwhm gives no usable peak window (its half-width must be 1 to 75 channels)");
    }
    if (const auto* l = a.find("--limit")) {
        if (l->size() != 2) usage_error("peaks: --limit needs two channels, LO HI");
        const long lo = int_arg(c, "--limit", (*l)[0]);
        const long hi = int_arg(c, "--limit", (*l)[1]);
        // Equal ends pass: 100 100 is a range of one channel, while 101 100 is refused.
        if (lo > hi) usage_error("peaks: --limit " + std::to_string(lo) + " lies above " + std::to_string(hi));
        opts.limit = {lo, hi};
    }
    return opts;
}

namespace {

// zelk peaks --fit: the width as --fwhm gives it, the limits as the search's.
void fitpeaks(const command& c, const args& a) {
    if (a.has("--accept")) usage_error("peaks: --accept is the search's area test; --fit tests each peak by its fit");
    bool autowidth = false;
    const gs::SearchOptions so = search_options(c, a, autowidth);
    fitchoice how;
    how.autowidth = autowidth;
    if (a.has("--fwhm") && !autowidth) how.fwhm = so.fwhm;
    how.limit = so.limit;
    const format f = format_arg(c, a);
    const unsigned jobs = jobs_arg(c, a, "peaks");
    const bool threaded = jobs > 1 && store::threads();
    connect();
    std::vector<std::string> errors;
    const auto names = select_spectra(a.pos, errors);
    std::vector<store::session> sessions = worker_sessions(threaded ? jobs : 1, names.size());
    std::vector<fitted> all;
    const resulttable t = fitpeaks_of(names, how, errors, f == format::json ? &all : nullptr, threaded ? jobs : 1,
                                      &sessions);
    finish(0, "");
    put(f == format::json ? fitjson(t, all) : render(t, f));
    flush();
    report_failures("peaks", errors);
}

}  // namespace

void cmd_peaks(const command& c, const args& a) {
    if (a.has("--fit")) {
        fitpeaks(c, a);
        return;
    }
    bool autowidth = false;
    const gs::SearchOptions opts = search_options(c, a, autowidth);
    const format f = format_arg(c, a);
    const unsigned jobs = jobs_arg(c, a, "peaks");

    // The workers read through sessions of their own: the database library
    // is set up for threads before the first connection.
    const bool threaded = jobs > 1 && !autowidth && store::threads();
    connect();
    std::vector<std::string> errors;
    const auto names = select_spectra(a.pos, errors);
    std::vector<store::session> sessions = worker_sessions(threaded ? jobs : 1, names.size());
    const peakrun pr{opts, autowidth, f};
    progress shown_progress("peaks", names.size());
    // A table aligns its columns over all rows: it is kept whole and
    // written at the end; CSV and JSON are written as each spectrum is done.
    resulttable t = pr.head;
    bool any = false;
    if (f != format::table) put(render_head(t, f));
    pr.run(names, jobs, [&](inflight& p) {
        shown_progress.step();
        if (const auto* e = std::get_if<std::string>(&p.result)) {
            errors.push_back(shown(p.name) + ": " + *e);
            return;
        }
        if (f == format::table) {
            t.spectra.push_back(std::move(p.rows));
            return;
        }
        put(render_between(f, !any));
        put(p.text);
        any = true;
    }, &sessions);
    finish(0, "");
    put(f == format::table ? render(t, f) : render_tail(f, any));
    flush();
    report_failures("peaks", errors);
}

}  // namespace tool
