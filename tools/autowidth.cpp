#include "autowidth.h"

#include <algorithm>
#include <cmath>

#include "fitcore.h"
#include "shape.h"
#include "storeio.h"
#include "zelkfacts.h"

namespace tool {

namespace {

constexpr std::string_view widthkeys[3] = {"fwhm_w0", "fwhm_w1", "fwhm_w2"};
constexpr double widthstep = 1.15;  // largest change of the width within a piece
// The model's width is a guess (fitted to the widths the search reports,
// which lean towards its window, and too wide where close lines crowd): a
// piece is searched at it and a step either side, and a peak kept only from
// a search whose width is within a step of its own, which also drops most
// noise peaks, whose widths are random.
constexpr double widthspread = 1.3;

}  // namespace

std::optional<widthmodel> storedwidth(sid id) {
    widthmodel w{};
    for (int j = 0; j < 3; ++j) {
        bool present = false;
        int st = 1;
        srfactnum(id, widthkeys[j], w[j], present, st);
        if (st != 0 || !present) return std::nullopt;
    }
    return w;
}

void storewidth(sid id, const calib::widthfit* w) {
    for (int j = 0; j < 3; ++j) {
        int st = 1;
        if (w != nullptr) {
            swfactnum(id, widthkeys[j], j < w->fit.terms ? w->fit.c[j] : 0.0, st);
        } else {
            sdelfact(id, widthkeys[j], st);
        }
        if (st != 0) store_failed();
    }
}

std::vector<piece> widthpieces(const calib::polyfit& cal, const widthmodel& w, long lo, long hi) {
    // The width in channels at each channel; where the model gives none (it
    // was fitted over the lines' energies only), the nearest channel's.
    std::vector<double> f(static_cast<std::size_t>(hi - lo + 1), -1.0);
    for (long x = lo; x <= hi; ++x) {
        const double e = cal.value(static_cast<double>(x));
        const double f2 = w[0] + w[1] * e + w[2] * e * e;
        const double slope = cal.slope(static_cast<double>(x));
        if (f2 > 0 && slope > 0) f[static_cast<std::size_t>(x - lo)] = std::sqrt(f2) / slope;
    }
    double last = -1;
    for (auto& v : f) last = v > 0 ? v : (v = last);
    last = -1;
    for (auto it = f.rbegin(); it != f.rend(); ++it) last = *it > 0 ? *it : (*it = last);
    if (f.empty() || !(f[0] > 0)) return {};
    std::vector<piece> r;
    std::size_t start = 0;
    double wmin = f[0], wmax = f[0];
    for (std::size_t k = 1; k <= f.size(); ++k) {
        if (k < f.size() && std::max(wmax, f[k]) <= widthstep * std::min(wmin, f[k])) {
            wmin = std::min(wmin, f[k]);
            wmax = std::max(wmax, f[k]);
            continue;
        }
        r.push_back({lo + static_cast<long>(start), lo + static_cast<long>(k) - 1, std::sqrt(wmin * wmax)});
        if (k < f.size()) {
            start = k;
            wmin = wmax = f[k];
        }
    }
    return r;
}

std::vector<gs::FoundPeak> piecewise(const std::vector<piece>& pieces, long first, long last,
                                     const piecesearch& search, const broadtest& broad) {
    std::vector<gs::FoundPeak> r;
    for (const auto& p : pieces) {
        const double fw = std::clamp(p.fwhm, 1.0, 60.0);
        std::vector<double> widths;
        for (double w : {fw / widthspread, fw, fw * widthspread}) {
            if (gs::validwidth(w)) widths.push_back(w);
        }
        if (widths.empty()) continue;
        const long margin = static_cast<long>(std::ceil(8 * widths.back())) + 16;
        const long from = std::max(first, p.lo - margin), to = std::min(last, p.hi + margin);
        for (auto& f : bestofwidths(widths, [&](double w) { return search(from, to, w); }, widthspread)) {
            if (f.channel >= static_cast<double>(p.lo) - 0.5 && f.channel < static_cast<double>(p.hi) + 0.5) {
                if (broad && broad(f, fw)) continue;
                r.push_back(f);
            }
        }
    }
    std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.channel < b.channel; });
    int k = 0;
    for (auto& f : r) f.number = ++k;
    return r;
}

broadtest broadstructure(const std::int32_t* counts, long n, long first) {
    return [=](const gs::FoundPeak& p, double fwhm) {
        // Broad at the detector's width and at its own: a line wider than
        // the model (511 keV annihilation, or where the model runs narrow)
        // keeps its peak's shape at its own width.
        return gs::broadshape(counts, n, first, p.channel, fwhm) &&
               gs::broadshape(counts, n, first, p.channel, p.fwhm);
    };
}

std::variant<gs::SearchResult, std::string> autosearch(std::string_view name, const gs::SearchOptions& opts,
                                                       const widthmodel* given) {
    const auto found = lookup_onedim(name);
    if (const auto* why = std::get_if<std::string>(&found)) return *why;
    const auto [id, shape] = std::get<std::pair<sid, sshape>>(found);
    const auto cal = storedcal(id);
    if (!cal) return std::string("no calibration in keV; --fwhm auto needs the one zelk fit stores");
    const auto w = given != nullptr ? std::optional<widthmodel>(*given) : storedwidth(id);
    if (!w) return std::string("no width calibration; --fwhm auto needs the one zelk fit stores");
    long lo = shape.first1, hi = static_cast<long>(shape.first1) + shape.count1 - 1;
    const long first = lo, last = hi;
    if (opts.limit) {
        lo = std::max(lo, opts.limit->first);
        hi = std::min(hi, opts.limit->second);
        if (lo > hi) return std::string("the limits leave no channel of it to search");
    }
    const auto pieces = widthpieces(*cal, *w, lo, hi);
    if (pieces.empty()) return std::string("the width calibration gives no width over its channels");
    // The counts for the shape test, read as the search reads them.
    std::vector<std::int32_t> counts(static_cast<std::size_t>(last - first + 1));
    if (gs::readchannels(id, first, last - first + 1, counts.data()) != 0) store_failed();
    std::string err;
    gs::SearchResult res;
    res.peaks = piecewise(pieces, first, last, [&](long from, long to, double fwhm) {
        gs::SearchOptions o = opts;
        o.fwhm = fwhm;
        o.limit = std::make_pair(from, to);
        auto r = gs::wholesearch(name, o);
        if (auto* e = std::get_if<std::string>(&r)) {
            // A piece too short for its width at a spectrum's edge has no peaks.
            if (e->rfind("too few channels", 0) != 0 && err.empty()) err = *e;
            return std::vector<gs::FoundPeak>{};
        }
        res.unit = std::get<gs::SearchResult>(r).unit;
        return std::get<gs::SearchResult>(r).peaks;
    }, broadstructure(counts.data(), last - first + 1, first));
    if (!err.empty()) return err;
    return res;
}

}  // namespace tool
