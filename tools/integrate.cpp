// zelk integrate: the net area of one region over any number of spectra,
// above a continuum estimated from the region's end channels with its error
// carried into the net area's, with the results as a table, CSV or JSON.
#include <cmath>
#include <cstring>
#include <variant>
#include <string>
#include <vector>

#include "ctoe.h"
#include "integrate.h"
#include "optval.h"
#include "ordered.h"
#include "quib.h"
#include "regionread.h"
#include "results.h"
#include "suitelimits.h"

namespace tool {

namespace {

struct calibration {
    bool usable = false;
    float rec[32] = {};
    std::string unit;
};

// The calibration as areacalc reads it: one that does not decode is none.
calibration calibration_of(sid id) {
    calibration c;
    char text[zelk_text_max];
    int len = zelk_text_max;
    int st = 1;
    srcal(id, text, len, st);
    if (st != 0) store_failed();
    char kind[16], unit[16];
    int ncoef = 0;
    sdcal(text, len, kind, sizeof kind, unit, sizeof unit, ncoef, c.rec, st);
    // Text that does not decode, or gives no coefficients, is no error: usable stays false, and
    // integrations_of then refuses energy limits but still integrates channel limits, with null
    // energy cells.
    c.usable = st == 0 && ncoef > 0;
    return c;
}

// The channel limit of an energy; false when the calibration gives none.
bool channel_of(const calibration& c, double energy, std::int32_t& channel) {
    float x = 0;
    if (!optval::calchannel(c.rec, static_cast<float>(energy), x) || !std::isfinite(x)) return false;
    // Keeps the rounded value within 32 bits, whose limit is 2147483647, before the cast. lround
    // takes halves away from zero, so 511.5 becomes 512.
    if (std::fabs(x) > 2e9f) return false;
    channel = static_cast<std::int32_t>(std::lround(x));
    return true;
}

}  // namespace

// Method (all in double). The region's first and last `nbg` channels
// estimate the continuum: their means mL and mR, at their middle channels
// xL and xR, give the line b(x) = mL·wL(x) + mR·wR(x), wL = (xR − x)/(xR − xL),
// wR = 1 − wL, under the channels between them (the peak channels). total T
// and background B are sums over the peak channels, net area A = T − B.
// Every count is taken as Poisson with its observed value as variance; the
// end sums SL and SR are independent of the peak channels, so
//   var(A) = T + aL²·SL + aR²·SR,  aL = Σ wL / nbg,  aR = Σ wR / nbg,
// the continuum's variance included (areacalc takes its two end channels as
// exact). The centroid C = Σ x·n / A and width 2.35·sqrt(Σ (x − C)²·n / A)
// of the net counts n = c − b carry the same first-order propagation: the
// gradient g of each with respect to every peak count gives Σ g²·c, and its
// sums Σ g·wL and Σ g·wR over the peak channels, times 1/nbg, its gradient
// with respect to each end sum. With A ≤ 0 the centroid is that of the
// total counts, and centroid error and width are not given.
continuum continuum_integration(const std::int32_t* counts, std::int32_t lo, std::int32_t hi, int nbg) {
    continuum r;
    const std::int64_t n = std::int64_t{hi} - lo + 1;
    const std::int64_t first = nbg, last = n - 1 - nbg;  // the peak channels, as offsets
    double sl = 0, sr = 0;
    for (std::int64_t i = 0; i < nbg; ++i) {
        sl += counts[i];
        sr += counts[n - 1 - i];
    }
    const double xl = (nbg - 1) / 2.0, xr = static_cast<double>(n - 1) - (nbg - 1) / 2.0;
    const double ml = sl / nbg, mr = sr / nbg;
    const auto wl = [&](double x) { return (xr - x) / (xr - xl); };
    const auto line = [&](double x) { return ml * wl(x) + mr * (1 - wl(x)); };
    double al = 0, ar = 0, momnet = 0, momtot = 0;
    for (std::int64_t i = first; i <= last; ++i) {
        const double x = static_cast<double>(i), c = counts[i];
        r.total += c;
        r.background += line(x);
        al += wl(x);
        ar += 1 - wl(x);
        momnet += x * (c - line(x));
        momtot += x * c;
    }
    al /= nbg;
    ar /= nbg;
    r.area = r.total - r.background;
    r.areaerr = std::sqrt(r.total + al * al * sl + ar * ar * sr);
    // Propagates a gradient g(x) over the peak channels into a variance.
    const auto variance = [&](auto g) {
        double v = 0, gl = 0, gr = 0;
        for (std::int64_t i = first; i <= last; ++i) {
            const double x = static_cast<double>(i), gi = g(x);
            v += gi * gi * counts[i];
            gl += gi * wl(x);
            gr += gi * (1 - wl(x));
        }
        const double nn = static_cast<double>(nbg) * nbg;
        return v + gl * gl * sl / nn + gr * gr * sr / nn;
    };
    if (!(r.area > 0)) {
        const double mid = (static_cast<double>(first) + static_cast<double>(last)) / 2;
        r.centroid = lo + (r.total > 0 ? momtot / r.total : mid);
        return r;
    }
    const double c = momnet / r.area;
    r.centroid = lo + c;
    // dC/dc_i = (x_i − C)/A; the continuum's counts enter with −b's weights.
    r.centroiderr = std::sqrt(variance([&](double x) { return (x - c) / r.area; }));
    r.centroidok = true;
    double w = 0;
    for (std::int64_t i = first; i <= last; ++i) {
        const double x = static_cast<double>(i);
        w += (x - c) * (x - c) * (counts[i] - line(x));
    }
    if (!(w > 0)) return r;
    constexpr double k = 2.35;  // areacalc's width: 2.35 standard deviations
    r.width = k * std::sqrt(w / r.area);
    // dwidth/dc_i = (k²(x_i − C)² − width²) / (2·width·A) (the centroid's
    // own change drops out: Σ (x − C)·n = 0).
    r.widtherr = std::sqrt(
        variance([&](double x) { return (k * k * (x - c) * (x - c) - r.width * r.width) / (2 * r.width * r.area); }));
    r.widthok = true;
    return r;
}

namespace {

// One spectrum's row, or why it has none; counts: room for a region's
// (analysis_channels, areacalc's own limit).
std::variant<std::vector<cell>, std::string> integration_of(const std::string& name, double lo, double hi,
                                                            bool energy, int nbg, std::int32_t* counts) {
    sid id = 0;
    int st = 1;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) return std::string("no such spectrum");
    const calibration cal = calibration_of(id);
    std::int32_t l1 = 0, l2 = 0;
    if (energy) {
        if (!cal.usable) return std::string("no calibration; --energy needs one");
        if (!channel_of(cal, lo, l1) || !channel_of(cal, hi, l2))
            return std::string("the calibration gives no channel for the energies");
    } else {
        l1 = static_cast<std::int32_t>(lo);
        l2 = static_cast<std::int32_t>(hi);
    }
    if (l1 == l2) return "the limits give one channel, " + std::to_string(l1) + "; a region needs two";
    const std::int32_t a = std::min(l1, l2), b = std::max(l1, l2);
    // The default gives way in a short region: as many a side as leave
    // one channel between them.
    const std::int64_t width = std::int64_t{b} - a + 1;
    const int sides = nbg > 0 ? nbg : static_cast<int>(std::min<std::int64_t>(continuum_default, (width - 1) / 2));
    if (sides < 1 || width < 2 * std::int64_t{sides} + 1) {
        std::string m = "the region ";
        m += std::to_string(a) + ".." + std::to_string(b) + " leaves no channel between " +
             std::to_string(std::max(sides, 1)) + " continuum channel" + (std::max(sides, 1) == 1 ? "" : "s") +
             " on each side";
        return m;
    }
    char title[name_cap];
    int titlelen = sizeof title;
    const regionfault f =
        tryreadregion(name.data(), static_cast<int>(name.size()), a, b, title, titlelen, counts, id);
    if (f == regionfault::store) store_failed();
    if (f != regionfault::none) {
        // The programs' texts, less the name that the message begins with.
        std::string m = regionmessage(f, "");
        if (m.size() > 2 && m.compare(m.size() - 2, 2, ": ") == 0) m.resize(m.size() - 2);
        return m;
    }
    const continuum r = continuum_integration(counts, a, b, sides);
    cell e = cell::null(), se = cell::null();
    if (cal.usable) {
        // The calibration's evaluation is single precision (ctoe).
        float ev = 0, sev = 0;
        ctoe(cal.rec, static_cast<float>(r.centroid), static_cast<float>(r.centroiderr), ev, sev);
        e = cell::of(ev, 2);
        se = cell::of(sev, 4);
    }
    const bool w = r.widthok;
    return std::vector<cell>{cell::of(std::int64_t{a}), cell::of(std::int64_t{b}), cell::of(r.total, 2),
                             cell::of(r.background, 2), cell::of(r.area, 2), cell::of(r.areaerr, 2),
                             cell::of(r.centroid, 2), r.centroidok ? cell::of(r.centroiderr, 4) : cell::null(),
                             w ? cell::of(r.width, 2) : cell::null(), w ? cell::of(r.widtherr, 4) : cell::null(), e,
                             se};
}

}  // namespace

resulttable integrations_of(const std::vector<std::string>& names, double lo, double hi, bool energy,
                            std::vector<std::string>& errors, int nbg, unsigned jobs,
                            std::vector<store::session>* sessions) {
    resulttable t;
    t.columns = {"low",      "high",         "total", "background", "net_area", "net_area_err", "centroid",
                 "centroid_err", "width", "width_err",  "energy",   "energy_err"};
    t.key = "integration";
    t.many = false;
    progress shown_progress("integrate", names.size());
    // Each spectrum integrated on a worker (in a snapshot of its own when
    // read through a session), handed back in order.
    struct slot {
        std::size_t item = 0;
        std::variant<std::vector<cell>, std::string> r;
    };
    std::vector<slot> ring(ordered_depth(jobs, names.size()));
    std::vector<std::vector<std::int32_t>> room(std::max(1u, jobs));
    orderedloop loop;
    loop.prepare = [&](std::size_t k, std::size_t i) {
        ring[k].item = i;
        ring[k].r = std::string();
    };
    loop.work = [&](std::size_t k, unsigned w, store::session* session) {
        slot& q = ring[k];
        if (std::string e = renewed(session); !e.empty()) {
            q.r = std::move(e);
            return;
        }
        auto& counts = room[w];
        counts.resize(analysis_channels);
        q.r = integration_of(names[q.item], lo, hi, energy, nbg, counts.data());
    };
    loop.each = [&](std::size_t k) {
        slot& q = ring[k];
        shown_progress.step();
        const std::string& name = names[q.item];
        if (const auto* e = std::get_if<std::string>(&q.r)) {
            errors.push_back(shown(name) + ": " + *e);
            return;
        }
        auto& s = t.spectra.emplace_back();
        s.name = name;
        s.rows.push_back(std::move(std::get<std::vector<cell>>(q.r)));
    };
    runordered(names.size(), jobs, loop, sessions);
    return t;
}

void integration_limits(const command& c, std::string_view lo, std::string_view hi, bool energy, double& l,
                        double& h) {
    if (energy) {
        l = real_arg(c, "LO", lo);
        h = real_arg(c, "HI", hi);
    } else {
        l = int_arg(c, "LO", lo);
        h = int_arg(c, "HI", hi);
    }
    if (l == h) usage_error("integrate: LO and HI must differ");
}

int continuum_channels(const command& c, const args& a) {
    const auto* b = a.find("--background");
    if (!b) return 0;
    const std::int32_t n = int_arg(c, "--background", (*b)[0]);
    if (n < 1 || n > continuum_most)
        usage_error("integrate: --background takes 1 to " + std::to_string(continuum_most) + " channels, not " +
                    shown((*b)[0]));
    return n;
}

void cmd_integrate(const command& c, const args& a) {
    const bool energy = a.has("--energy");
    const int nbg = continuum_channels(c, a);
    const std::size_t n = a.pos.size();
    double lo = 0, hi = 0;
    integration_limits(c, a.pos[n - 2], a.pos[n - 1], energy, lo, hi);
    const format f = format_arg(c, a);
    const unsigned jobs = jobs_arg(c, a, "integrate");
    const bool threaded = jobs > 1 && store::threads();

    connect();
    std::vector<std::string> errors;
    const std::vector<std::string_view> patterns(a.pos.begin(), a.pos.end() - 2);
    const auto names = select_spectra(patterns, errors);
    std::vector<store::session> sessions = worker_sessions(threaded ? jobs : 1, names.size());
    const resulttable t = integrations_of(names, lo, hi, energy, errors, nbg, threaded ? jobs : 1, &sessions);
    finish(0, "");
    put(render(t, f));
    flush();
    report_failures("integrate", errors);
}

}  // namespace tool
