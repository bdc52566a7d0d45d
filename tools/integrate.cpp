// zelk integrate: areacalc's integration of one region over any number of
// spectra, with the results as a table, CSV or JSON.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ctoe.h"
#include "integrate.h"
#include "optval.h"
#include "quib.h"
#include "regionread.h"
#include "results.h"
#include "suitelimits.h"

namespace tool {

namespace {

// Counts of one region; areacalc's own limit.
std::int32_t counts[analysis_channels];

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

// A problem with one spectrum adds a line to errors and no row, and the loop goes on; store faults
// go to store_failed instead. The table can therefore hold fewer spectra than names.
resulttable integrations_of(const std::vector<std::string>& names, double lo, double hi, bool energy,
                            std::vector<std::string>& errors) {
    resulttable t;
    t.columns = {"low",      "high",         "total", "background", "net_area", "net_area_err", "centroid",
                 "centroid_err", "width", "width_err",  "energy",   "energy_err"};
    t.key = "integration";
    t.many = false;
    progress shown_progress("integrate", names.size());
    for (const auto& name : names) {
        shown_progress.step();
        const auto fail = [&](const std::string& why) { errors.push_back(shown(name) + ": " + why); };
        sid id = 0;
        int st = 1;
        sname(id, name.data(), static_cast<int>(name.size()), st);
        if (st != 0) {
            fail("no such spectrum");
            continue;
        }
        const calibration cal = calibration_of(id);
        std::int32_t l1 = 0, l2 = 0;
        if (energy) {
            if (!cal.usable) {
                fail("no calibration; --energy needs one");
                continue;
            }
            if (!channel_of(cal, lo, l1) || !channel_of(cal, hi, l2)) {
                fail("the calibration gives no channel for the energies");
                continue;
            }
        } else {
            // The cast drops any fraction, so fractional limits have an effect only with energy.
            l1 = static_cast<std::int32_t>(lo);
            l2 = static_cast<std::int32_t>(hi);
        }
        // Different energies can still land on one channel: at 0.5 keV per channel from zero, 100
        // and 100.1 give 200 and 200.2, both rounded to 200. This depends on each spectrum's
        // calibration, so integration_limits cannot catch it.
        if (l1 == l2) {
            fail("the limits give one channel, " + std::to_string(l1) + "; a region needs two");
            continue;
        }
        // Limits may be given in either order, or be reversed by a calibration whose energy falls
        // with channel, so they are sorted before the region is read and summed.
        const std::int32_t a = std::min(l1, l2), b = std::max(l1, l2);
        char title[name_cap];
        int titlelen = sizeof title;
        // counts is one buffer for the whole file, overwritten for each spectrum, so integsums
        // must use it before the next pass.
        const regionfault f =
            tryreadregion(name.data(), static_cast<int>(name.size()), a, b, title, titlelen, counts, id);
        if (f == regionfault::store) store_failed();
        if (f != regionfault::none) {
            // The programs' texts, less the name that the message begins with.
            std::string m = regionmessage(f, "");
            if (m.size() > 2 && m.compare(m.size() - 2, 2, ": ") == 0) m.resize(m.size() - 2);
            fail(m);
            continue;
        }
        const integration r = integsums(counts, a, b);
        cell e = cell::null(), se = cell::null();
        if (cal.usable) {
            float ev = 0, sev = 0;
            ctoe(cal.rec, r.centroid, r.centroiderr, ev, sev);
            e = cell::of(ev, 2);
            se = cell::of(sev, 4);
        }
        // When the width is not usable, the width, its error and the errors of area and centroid
        // become null cells, while total, background, area and centroid are still given.
        const bool w = r.widthok;
        auto& s = t.spectra.emplace_back();
        s.name = name;
        // The cells must keep the order of t.columns, as nothing else here ties a value to its
        // heading.
        s.rows.push_back({cell::of(std::int64_t{a}), cell::of(std::int64_t{b}), cell::of(r.total, 2),
                          cell::of(r.background, 2), cell::of(r.area, 2),
                          w ? cell::of(r.areaerr, 2) : cell::null(), cell::of(r.centroid, 2),
                          w ? cell::of(r.centroiderr, 4) : cell::null(), w ? cell::of(r.width, 2) : cell::null(),
                          w ? cell::of(r.widtherr, 4) : cell::null(), e, se});
    }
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

void cmd_integrate(const command& c, const args& a) {
    const bool energy = a.has("--energy");
    const std::size_t n = a.pos.size();
    double lo = 0, hi = 0;
    // The last two positional arguments are the limits and those before them are patterns, so this
    // needs at least two to be present.
    integration_limits(c, a.pos[n - 2], a.pos[n - 1], energy, lo, hi);
    const format f = format_arg(c, a);

    connect();
    std::vector<std::string> errors;
    const std::vector<std::string_view> patterns(a.pos.begin(), a.pos.end() - 2);
    const auto names = select_spectra(patterns, errors);
    const resulttable t = integrations_of(names, lo, hi, energy, errors);
    finish(0, "");
    put(render(t, f));
    flush();
    // Comes after the table is flushed, so the spectra that worked are printed even when others
    // failed. errors holds the messages of both select_spectra and integrations_of.
    report_failures("integrate", errors);
}

}  // namespace tool
