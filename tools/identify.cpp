// zelk identify: searches the peaks of a calibrated spectrum, hands them with
// the counts, the calibration and a width model to calib::identify (the
// line-pattern scoring of calib/identify.cpp), and prints its result.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "autowidth.h"
#include "fitcore.h"
#include "identify.h"
#include "linetable.h"
#include "results.h"
#include "text.h"
#include "wholesearch.h"

namespace tool {

namespace {

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvtext(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string r = "\"";
    for (char ch : s) {
        if (ch == '"') r += '"';
        r += ch;
    }
    return r + "\"";
}

std::string num(double v) {
    if (!std::isfinite(v)) return "null";
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

const calib::idlibrary& library() {
    static calib::idlibrary lib;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        if (!calib::loadidlibrary(calib::tabledir(exedir()), lib, err)) failed("identify: line library: " + shown(err));
        loaded = true;
    }
    return lib;
}

// The width model of a spectrum without a width calibration, from its own
// clearest peaks: searches at widths a factor 1.6 apart (2.5 to 64
// channels), keeping peaks of at least 20 standard deviations whose own
// width matches their search's within a factor 1.3, each at the search that
// fits it best. FWHM² = w0 + w1·E + w2·E² is fitted to their widths in keV
// with non-negative terms (calib::nonnegwidth): first w0 + w1·E to the five
// most significant (photopeaks of many counts, whose widths are the
// surest), then to every point within 35 % of the model so far, three times
// (doublets and humps fall out), with the quadratic term for a
// semiconductor (relative width at 662 keV below 1.2 %: charge collection)
// and for a fast scintillator (below 4.5 %: LaBr3's and CeBr3's
// non-proportional light yield and light collection add a term ∝ E² that
// its small statistical term does not hide; NaI's larger statistical term
// does, and the term made its figures worse). With one such peak,
// FWHM ∝ sqrt(E) through it. None when no peak qualifies.
std::optional<widthmodel> ownwidth(std::string_view name, const calib::polyfit& cal, const gs::SearchOptions& opts) {
    struct pt {
        double e, f, misfit, signif;
    };
    std::vector<pt> pts;
    for (double w = 2.5; w <= 64; w *= 1.6) {
        if (!gs::validwidth(w)) continue;
        gs::SearchOptions o = opts;
        o.fwhm = w;
        auto r = gs::wholesearch(name, o);
        if (std::get_if<std::string>(&r)) continue;
        for (const auto& p : std::get<gs::SearchResult>(r).peaks) {
            if (!p.energy || !(p.area_err > 0) || p.area < 20 * p.area_err || !(*p.energy > 20)) continue;
            const double m = std::abs(std::log(p.fwhm / w));
            if (m > std::log(1.3)) continue;
            const double f = p.fwhm * std::abs(cal.slope(p.channel));
            bool merged = false;
            for (auto& q : pts) {
                if (std::abs(q.e - *p.energy) < 0.5 * std::max(q.f, f)) {
                    if (m < q.misfit) q = {*p.energy, f, m, p.area / p.area_err};
                    merged = true;
                }
            }
            if (!merged && f > 0) pts.push_back({*p.energy, f, m, p.area / p.area_err});
        }
    }
    if (pts.empty()) return std::nullopt;
    if (pts.size() == 1) return widthmodel{0, pts[0].f * pts[0].f / pts[0].e, 0};
    std::sort(pts.begin(), pts.end(), [](const pt& a, const pt& b) { return a.signif > b.signif; });
    calib::polyfit fit;
    bool have = false;
    for (int round = 0; round < 4; ++round) {
        std::vector<double> x, y, s;
        for (std::size_t k = 0; k < pts.size(); ++k) {
            const auto& q = pts[k];
            if (!have && k >= 5) break;
            if (have) {
                const double m = std::sqrt(std::max(fit.value(q.e), 0.0));
                if (std::abs(q.f - m) > 0.35 * m) continue;
            }
            x.push_back(q.e);
            y.push_back(q.f * q.f);
            s.push_back(0.1 * q.f * q.f);
        }
        if (x.size() < 2) break;
        const calib::detkind kind = calib::kindof(std::sqrt(std::max(have ? fit.value(661.657) : 0.0, 0.0)));
        const bool quadratic = have && kind != calib::detkind::nai;
        calib::polyfit next;
        if (!calib::nonnegwidth(x, y, s, quadratic && x.size() >= 4 ? 3 : 2, next)) break;
        fit = next;
        have = true;
    }
    if (!have) return std::nullopt;
    return widthmodel{fit.c[0], fit.c[1], fit.c[2]};
}

const char* rolename(calib::role r) {
    switch (r) {
        case calib::role::nuclide: return "nuclide";
        case calib::role::annihilation: return "annihilation";
        case calib::role::xray: return "x-ray";
        case calib::role::escape: return "escape";
        case calib::role::sum: return "sum";
        case calib::role::scatter: return "scatter";
        case calib::role::unexplained: return "unexplained";
    }
    return "";
}

}  // namespace

identification identify_spectrum(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    int minlines = 1;
    if (const auto* m = a.find("--min-lines")) {
        minlines = int_arg(c, "--min-lines", (*m)[0]);
        if (minlines < 1) usage_error("identify: --min-lines must be 1 or more");
    }
    format how = format_arg(c, a);
    gs::SearchOptions opts;
    bool autowidth = false, fixed = false;
    if (const auto* f = a.find("--fwhm")) {
        if ((*f)[0] == "auto") {
            autowidth = true;
        } else {
            fixed = true;
            opts.fwhm = real_arg(c, "--fwhm", (*f)[0]);
            if (!gs::validwidth(opts.fwhm)) usage_error("identify: --fwhm gives no usable peak window (its half-width must be 1 to 75 channels)");
        }
    }
    if (const auto* p = a.find("--accept")) opts.accept = real_arg(c, "--accept", (*p)[0]);
    const auto& lib = library();

    connect();
    const sid id = lookup(name);
    const auto cal = storedcal(id);
    if (!cal) failed("identify: " + shown(name) + " has no calibration in keV; zelk fit makes one");
    const sshape shape = inquire(id);
    std::vector<std::int32_t> counts(static_cast<std::size_t>(shape.count1));
    {
        int st = 1;
        sread(id, shape.first1, shape.count1, 0, 0, counts.data(), 4, st);
        if (st != 0) store_failed();
    }
    // The width model: the width calibration, else the spectrum's own.
    std::optional<widthmodel> width = storedwidth(id);
    if (width) {
        const double lo = cal->value(shape.first1), hi = cal->value(static_cast<double>(shape.first1) + shape.count1 - 1);
        for (int k = 0; k <= 50 && width; ++k) {
            const double e = std::max(1.0, lo + (hi - lo) * k / 50);
            const double f2 = (*width)[0] + (*width)[1] * e + (*width)[2] * e * e;
            if (!(f2 > 0) || !std::isfinite(f2)) width.reset();
        }
    }
    if (!width) width = ownwidth(name, *cal, opts);
    if (autowidth && !width) failed("identify: " + shown(name) + ": no width calibration, and no clear peak to take the width from");

    std::variant<gs::SearchResult, std::string> r;
    if (fixed) {
        r = gs::wholesearch(name, opts);
    } else if (width) {
        r = autosearch(name, opts, &*width);
    } else {
        failed("identify: " + shown(name) + ": the peak search finds no peak");
    }
    if (const auto* e = std::get_if<std::string>(&r)) failed("identify: " + shown(name) + ": " + *e);
    const auto found = std::get<gs::SearchResult>(r).peaks;

    calib::idinput in;
    in.accept = opts.accept;
    std::vector<const gs::FoundPeak*> used;
    for (const auto& p : found) {
        if (!p.energy || !p.energy_err) continue;
        in.peaks.push_back({*p.energy, *p.energy_err, p.fwhm_kev ? *p.fwhm_kev : 0, p.area, p.area_err});
        used.push_back(&p);
    }
    if (in.peaks.empty()) failed("identify: " + shown(name) + ": the peak search finds no peak");
    for (std::size_t k = 0; k < counts.size(); ++k) {
        in.counts.push_back(counts[k]);
        in.energy.push_back(cal->value(static_cast<double>(shape.first1) + static_cast<double>(k)));
    }
    // Channels of a falling or flat calibration carry no energy order.
    while (in.energy.size() > 1 && !(in.energy[1] > in.energy[0])) {
        in.energy.erase(in.energy.begin());
        in.counts.erase(in.counts.begin());
    }
    if (width) {
        in.width = *width;
    } else {
        // A hand-given width alone: FWHM ∝ sqrt(E) through its value at the
        // middle of the spectrum.
        const double mid = cal->value(static_cast<double>(shape.first1) + shape.count1 / 2.0);
        const double f = opts.fwhm * std::abs(cal->slope(static_cast<double>(shape.first1) + shape.count1 / 2.0));
        in.width = {0, f * f / std::max(mid, 1.0), 0};
    }
    in.minpeaks = minlines;
    const calib::idresult res = calib::identify(in, lib);

    identification out;
    for (const auto& n : res.nuclides) out.nuclides.push_back(n.name);
    std::string& t = out.report;
    if (how == format::json) {
        t = "{\"spectrum\": " + jsontext(std::string(name)) + ", \"detector\": " + jsontext(calib::kindname(res.kind)) +
            ", \"fwhm_model\": [" + num(in.width[0]) + ", " + num(in.width[1]) + ", " + num(in.width[2]) +
            "], \"offset_fwhm\": " + num(res.offset) + ",\n \"nuclides\": [";
        for (std::size_t i = 0; i < res.nuclides.size(); ++i) {
            const auto& n = res.nuclides[i];
            t += std::string(i ? ",\n  " : "\n  ") + "{\"nuclide\": " + jsontext(n.name) +
                 ", \"natural\": " + (n.natural ? "true" : "false") + ", \"score\": " + num(n.score) +
                 ", \"seen\": " + num(n.seen) + ", \"matched\": [";
            for (std::size_t j = 0; j < n.matched.size(); ++j) {
                const auto& m = n.matched[j];
                t += std::string(j ? ", " : "") + "{\"line\": " + num(m.line) + ", \"peak\": " + num(in.peaks[m.peak].energy) +
                     ", \"diff_keV\": " + num(m.diff) + ", \"diff_sd\": " + num(m.sd) + "}";
            }
            t += "], \"missing\": [";
            for (std::size_t j = 0; j < n.missing.size(); ++j) t += std::string(j ? ", " : "") + num(n.missing[j]);
            t += "]}";
        }
        t += res.nuclides.empty() ? "],\n \"peaks\": [" : "\n ],\n \"peaks\": [";
        for (std::size_t k = 0; k < res.peaks.size(); ++k) {
            t += std::string(k ? ",\n  " : "\n  ") + "{\"energy\": " + num(in.peaks[k].energy) + ", \"area\": " +
                 num(in.peaks[k].area) + ", \"role\": " + jsontext(rolename(res.peaks[k].r)) +
                 ", \"what\": " + (res.peaks[k].what.empty() ? std::string("null") : jsontext(res.peaks[k].what)) + "}";
        }
        t += res.peaks.empty() ? "]}\n" : "\n ]}\n";
        return out;
    }
    if (how == format::csv) {
        // One row per matched or missing line of a named nuclide, then one per
        // other peak with what explains it (CSV fields, names quoted as needed).
        t = "spectrum,nuclide,natural,score,line_keV,peak_keV,diff_keV,diff_sd,role\n";
        const std::string sp = csvtext(std::string(name));
        for (const auto& n : res.nuclides) {
            const std::string head = sp + "," + csvtext(n.name) + "," + (n.natural ? "1" : "0") + "," + num(n.score) + ",";
            for (const auto& m : n.matched) {
                t += head + num(m.line) + "," + num(in.peaks[m.peak].energy) + "," + num(m.diff) + "," + num(m.sd) + ",matched\n";
            }
            for (double e : n.missing) t += head + num(e) + ",,,,missing\n";
        }
        for (std::size_t k = 0; k < res.peaks.size(); ++k) {
            if (res.peaks[k].r == calib::role::nuclide) continue;
            t += sp + "," + csvtext(res.peaks[k].what) + ",,,," + num(in.peaks[k].energy) + ",,," + rolename(res.peaks[k].r) + "\n";
        }
        return out;
    }
    t = "nuclide      score  seen  lines  matched lines (line keV: peak keV)\n";
    for (const auto& n : res.nuclides) {
        std::string row = n.name;
        row.resize(12, ' ');
        row.append(" ").append(fmt("%6.0f", std::min(n.score, 999999.0))).append(" ").append(fmt("%5.3f", n.seen));
        row.append("  ").append(std::to_string(n.matched.size())).append("/");
        row.append(std::to_string(n.matched.size() + n.missing.size()));
        row.resize(34, ' ');
        for (const auto& m : n.matched) {
            row.append(" ").append(fmt("%.2f", m.line)).append(":").append(fmt("%.2f", in.peaks[m.peak].energy));
        }
        t += row + "\n";
    }
    if (res.nuclides.empty()) t += "no nuclide of the library matches\n";
    std::string other, rest;
    for (std::size_t k = 0; k < res.peaks.size(); ++k) {
        const auto& pr = res.peaks[k];
        if (pr.r == calib::role::nuclide) continue;
        if (pr.r == calib::role::unexplained) {
            rest += " " + fmt("%.2f", in.peaks[k].energy);
        } else {
            other += " " + fmt("%.2f", in.peaks[k].energy) + " (" + pr.what + ")";
        }
    }
    if (!other.empty()) t += "other peaks (keV):" + other + "\n";
    t += "unexplained peaks (keV):" + (rest.empty() ? std::string(" none") : rest) + "\n";
    return out;
}

void cmd_identify(const command& c, const args& a) {
    put(identify_spectrum(c, a).report);
    finish(0, "");
}

}  // namespace tool
