// zelk peaks: the peak search over whole spectra, any number of them, with
// the results as a table, CSV or JSON.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "autowidth.h"
#include "peaksfit.h"
#include "results.h"
#include "wholesearch.h"

namespace tool {

resulttable peaks_of(const std::vector<std::string>& names, const gs::SearchOptions& opts,
                     std::vector<std::string>& errors, bool autowidth) {
    resulttable t;
    t.columns = {"peak", "channel", "channel_err", "area", "area_err", "fwhm", "fwhm_keV", "energy", "energy_err"};
    t.key = "peaks";
    progress shown_progress("peaks", names.size());
    for (const auto& name : names) {
        auto r = autowidth ? autosearch(name, opts) : gs::wholesearch(name, opts);
        shown_progress.step();
        if (const auto* e = std::get_if<std::string>(&r)) {
            errors.push_back(shown(name) + ": " + *e);
            continue;
        }
        auto& s = t.spectra.emplace_back();
        s.name = name;
        const auto opt = [](const std::optional<double>& v, bool single, int d) {
            if (!v) return cell::null();
            return single ? cell::of(static_cast<float>(*v), d) : cell::of(*v, d);
        };
        for (const auto& p : std::get<gs::SearchResult>(r).peaks) {
            // The decimals are those of gaussfind's report.
            s.rows.push_back({cell::of(std::int64_t{p.number}), cell::of(static_cast<float>(p.channel), 2),
                              cell::of(static_cast<float>(p.channel_err), 3), cell::of(p.area, 1),
                              cell::of(static_cast<float>(p.area_err), 1), cell::of(p.fwhm, 2),
                              opt(p.fwhm_kev, false, 3), opt(p.energy, true, 4), opt(p.energy_err, true, 4)});
        }
    }
    return t;
}

gs::SearchOptions search_options(const command& c, const args& a, bool& autowidth) {
    gs::SearchOptions opts;
    // "auto": the width calibration's width at each energy.
    const auto* fw = a.find("--fwhm");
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
    connect();
    std::vector<std::string> errors;
    const auto names = select_spectra(a.pos, errors);
    std::vector<fitted> all;
    const resulttable t = fitpeaks_of(names, how, errors, f == format::json ? &all : nullptr);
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

    connect();
    std::vector<std::string> errors;
    const auto names = select_spectra(a.pos, errors);
    const resulttable t = peaks_of(names, opts, errors, autowidth);
    finish(0, "");
    put(render(t, f));
    flush();
    report_failures("peaks", errors);
}

}  // namespace tool
