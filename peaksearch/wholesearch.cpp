/*
 * Searches a spectrum for peaks in windows of limited length and joins the results into one
 * numbered list. Control runs from wholesearch through readsearch, which checks the request and
 * copies counts and calibration out of the store, to searchinput and searchcounts, which work on
 * that copy alone. searchcounts lays out the windows, lets neighbours settle which of them keeps a
 * peak in their overlap, merges what both still report, and converts and numbers the survivors
 * last. Failures travel as message texts, an empty text meaning success. The workspace is changed
 * by a search, so two searches running at once need one each.
 */
#include "wholesearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "gsearch.h"
#include "optval.h"
#include "quib.h"
#include "zelk.h"

namespace gs {

static_assert(window_channels == spmax);
// Keeps the step between windows above half a window. With 8192 channels and an overlap of 1024
// the step is at most 7168.
static_assert(window_overlap < window_channels / 2);

bool validwidth(double fwhm) {
    window probe;
    return mkwindow(static_cast<float>(fwhm), probe);
}

// Gives one window when the range fits. Otherwise there are at least two, so the division by k - 1
// below never meets zero.
std::vector<long> windowstarts(long first, long n) {
    if (n <= window_channels) return {first};
    const long step = window_channels - window_overlap;
    const long spare = n - window_channels;
    // The division rounds up, so neighbours never lie further apart than step. For n = 10000,
    // spare is 1808 and k is 2, with starts at first and first + 1808; for n = 16384, spare is
    // 8192 and k is 3, with starts 4096 apart.
    const long k = 1 + (spare + step - 1) / step;
    std::vector<long> starts;
    // Evenly spread, the first at the range's start and the last at its end:
    // a spectrum of 2 x 8192 channels then has its halves as windows.
    for (long i = 0; i < k; ++i) starts.push_back(first + i * spare / (k - 1));
    return starts;
}

namespace {

// How far channel ch lies inside the window [s, s + len).
double inside(double ch, long s, long len) {
    // Distance to the nearer end, largest in the middle and negative outside the window. Channel
    // 6000 lies 2191 deep in the window from 0 and 1904 deep in the one from 4096, so the former
    // keeps it.
    return std::min(ch - static_cast<double>(s), static_cast<double>(s + len - 1) - ch);
}

// Leaves number at 0, because the final position is known only after merging. Without a
// calibration the three energy fields stay empty rather than zero.
FoundPeak found(const peak& p, const float* cal) {
    FoundPeak f;
    f.channel = p.channel;
    f.channel_err = p.chanerr;
    f.area = p.area;
    f.area_err = p.areaerr;
    f.fwhm = p.fwhm;
    if (cal != nullptr) {
        float e = 0, se = 0;
        // A calibration without coefficient errors: the error from the
        // channel's alone, as gaussfind shows it.
        if (!optval::calenergy(cal, p.channel, p.chanerr, e, se)) se = optval::slopeerr(cal, p.channel, p.chanerr);
        f.energy = e;
        f.energy_err = se;
        f.fwhm_kev = std::fabs(optval::slopeof(cal, p.channel)) * p.fwhm;
    }
    return f;
}

}  // namespace

std::vector<FoundPeak> searchcounts(const std::int32_t* counts, long n, long first, float fwhm,
                                    float accept, const float* cal) {
    workspace ws;
    return searchcounts(ws, counts, n, first, fwhm, accept, cal);
}

std::vector<FoundPeak> searchcounts(workspace& ws, const std::int32_t* counts, long n, long first, float fwhm,
                                    float accept, const float* cal) {
    const std::vector<long> starts = windowstarts(first, n);
    const long len = std::min(n, window_channels);
    struct candidate {
        peak p;
        double depth;  // how far inside its window
        std::size_t window;
    };
    std::vector<candidate> kept;
    for (std::size_t w = 0; w < starts.size(); ++w) {
        const long s = starts[w];
        // The pointer is offset by s - first because counts begins at first, while s itself is
        // passed so that peaks come back in the spectrum's own channel numbers.
        ws.findpeaks(counts + (s - first), static_cast<int>(len), static_cast<std::int32_t>(s), fwhm,
                     accept, [&](const peak& p) {
                      const double d = inside(p.channel, s, len);
                      // Kept by the window it lies deepest in; a peak in an
                      // overlap is then found, and kept, once.
                      if (w > 0 && inside(p.channel, starts[w - 1], len) > d) return;
                      // Both comparisons are strict, so a peak exactly at the handover point is
                      // kept by both windows; the merge below then drops one. Asking only the
                      // direct neighbours is enough, as the window middles are in ascending order.
                      if (w + 1 < starts.size() && inside(p.channel, starts[w + 1], len) > d) return;
                      kept.push_back({p, d, w});
                  });
    }
    // One peak seen from two windows may land on either side of the point
    // where they hand over: the two then lie closer than a peak width, and
    // the one deeper inside its window stays.
    std::vector<candidate> merged;
    for (const auto& c : kept) {
        // Only peaks from different windows are merged. Two close peaks reported by the same
        // window are a real doublet as far as the search is concerned, and both stay.
        if (!merged.empty() && merged.back().window != c.window &&
            c.p.channel - merged.back().p.channel < fwhm) {
            if (c.depth > merged.back().depth) merged.back() = c;
            continue;
        }
        merged.push_back(c);
    }
    std::vector<FoundPeak> out;
    out.reserve(merged.size());
    for (const auto& c : merged) {
        out.push_back(found(c.p, cal));
        out.back().number = static_cast<int>(out.size());
    }
    return out;
}

int readchannels(std::int32_t id, long first, long n, std::int32_t* to) {
    // One transfer: the store reads any range of a spectrum at once.
    int st = 0;
    // An empty or negative n never reaches the store and counts as success.
    if (n > 0) sread(id, static_cast<std::int32_t>(first), static_cast<std::int32_t>(n), 0, 0, to, 4, st);
    return st;
}

std::variant<SearchInput, std::string> readsearch(std::string_view name, const SearchOptions& opts) {
    SearchInput r;
    std::string e = readsearch(name, opts, r);
    if (!e.empty()) return e;
    return r;
}

// Until the checks have passed, r is untouched and may still hold the previous spectrum; a later
// failure can leave it half filled. Use it only when the returned text is empty.
std::string readsearch(std::string_view name, const SearchOptions& opts, SearchInput& r) {
    window win;
    if (!mkwindow(static_cast<float>(opts.fwhm), win)) {
        return std::string("the peak width gives no usable search window (half-width 1 to 75 channels)");
    }
    if (name.empty() || name.size() > static_cast<std::size_t>(zelk_name_max)) return std::string("no such spectrum");
    int st = 1;
    sid id = 0;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    if (st == zst::notfound) return std::string("no such spectrum");
    const auto storefailed = [] {
        char text[512];
        int length = static_cast<int>(sizeof text);
        serror(text, length);
        // The reported length is forced into the buffer's range before a string is built from it.
        length = std::clamp(length, 0, static_cast<int>(sizeof text));
        std::string t(text, static_cast<std::size_t>(length));
        while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.pop_back();
        return t.empty() ? std::string("the experiment failed") : t;
    };
    if (st != 0) return storefailed();
    sshape shape;
    sinq(id, shape, st);
    if (st != 0) return storefailed();
    if (shape.count2 != 0) return std::string("two-dimensional; the peak search takes one dimension");

    long lo = shape.first1;
    long hi = static_cast<long>(shape.first1) + shape.count1 - 1;
    if (opts.limit) {
        // Limits only narrow the range: 100 to 9000 on channels 0 to 4095 becomes 100 to 4095.
        lo = std::max(lo, opts.limit->first);
        hi = std::min(hi, opts.limit->second);
        if (lo > hi) return std::string("the limits leave no channel of it to search");
    }
    const long n = hi - lo + 1;
    // The correlation has values only at positions len + 1 to n - len. With len = 25, 50 channels
    // leave no position and 51 leave one.
    if (n <= 2L * win.len) {
        return std::string("too few channels to search (") + std::to_string(n) + "; more than " +
               std::to_string(2 * win.len) + " for this peak width)";
    }
    r.first = lo;
    r.calibrated = false;
    r.unit.clear();
    r.counts.resize(static_cast<std::size_t>(n));
    if (readchannels(id, lo, n, r.counts.data()) != 0) return storefailed();

    char text[zelk_text_max];
    int textlen = zelk_text_max;
    srcal(id, text, textlen, st);
    if (st != 0) return storefailed();
    if (textlen > 0) {
        char kind[optval::unitlen], unit[optval::unitlen];
        int nterms = 0;
        int cst = 0;
        sdcal(text, textlen, kind, optval::unitlen, unit, optval::unitlen, nterms, r.cal, cst);
        // One that does not decode counts as none, as in gaussfind.
        r.calibrated = cst == 0 && nterms != 0;
        if (r.calibrated) {
            int ul = optval::unitlen;
            while (ul > 0 && static_cast<unsigned char>(unit[ul - 1]) <= ' ') --ul;
            r.unit.assign(unit, static_cast<std::size_t>(ul));
        }
    }
    return {};
}

SearchResult searchinput(const SearchInput& in, const SearchOptions& opts, workspace& ws) {
    SearchResult r;
    r.unit = in.unit;
    r.peaks = searchcounts(ws, in.counts.data(), static_cast<long>(in.counts.size()), in.first,
                           static_cast<float>(opts.fwhm), static_cast<float>(opts.accept),
                           in.calibrated ? in.cal : nullptr);
    return r;
}

std::variant<SearchResult, std::string> wholesearch(std::string_view name, const SearchOptions& opts) {
    auto in = readsearch(name, opts);
    if (auto* e = std::get_if<std::string>(&in)) return std::move(*e);
    workspace ws;
    return searchinput(std::get<SearchInput>(in), opts, ws);
}

}  // namespace gs
