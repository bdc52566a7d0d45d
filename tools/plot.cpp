// zelk plot: a spectrum as a standalone SVG picture, with marked channels,
// reference lines and the peaks that the suite's own peak search accepts.
//
// The picture is written by hand (no library beyond the standard one): a
// white page, the axes with ticks, labels and a light grid, the counts as a
// step line (or, when there are more channels than pixels, as the band
// between the smallest and the largest count of each pixel column, so that
// no narrow peak gets lost), and the marks on top.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calread.h"
#include "ctoe.h"
#include "gsearch.h"
#include "outfile.h"
#include "quib.h"
#include "tool.h"
#include "wholesearch.h"
#include "autowidth.h"
#include "fitcore.h"

namespace tool {

namespace {

// Longest range drawn at once: four bytes a channel must stay modest.
constexpr std::int64_t most_channels = std::int64_t{1} << 24;

// Page geometry, in pixels.
constexpr double page_w = 1000;
constexpr double page_h = 600;
constexpr double left = 84;
constexpr double right = 24;
constexpr double bottom = 62;
constexpr double title_h = 58;  // title and subtitle above the plot
constexpr double band_h = 92;   // the reference lines' labels, when there are any
constexpr double label_font = 11;

const char* const ink = "#1f2d3d";
const char* const spectrum_ink = "#1f5fa8";
const char* const spectrum_fill = "#d6e6f7";
const char* const peak_ink = "#c0392b";
const char* const line_ink = "#1e7d4f";
const char* const mark_ink = "#8e44ad";
const char* const grid_ink = "#e3e7ec";

struct markspec {
    std::int64_t lo, hi;  // lo == hi: one channel
};

struct refline {
    double energy;
    std::string label;
};

// A number for the picture: fixed point with `decimals` places, "-0" never.
std::string num(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
    return s;
}

std::string px(double v) { return num(v, 1); }

// Tick positions: steps of 1, 2 or 5 times a power of ten, about `target`
// of them over lo..hi; `decimals` gets the places their labels need.
std::vector<double> ticks(double lo, double hi, int target, int& decimals) {
    std::vector<double> r;
    decimals = 0;
    if (!(hi > lo)) return r;
    const double raw = (hi - lo) / target;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        step = f * mag;
        if (step >= raw) break;
    }
    decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    const double first = std::ceil(lo / step - 1e-9) * step;
    for (int k = 0; k < 1000; ++k) {
        const double v = first + k * step;
        if (v > hi + step * 1e-9) break;
        r.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    }
    return r;
}

// A count for an axis label: plain up to a million, then with an exponent.
std::string countlabel(double v) {
    if (std::abs(v) < 1e6) return num(v, v == std::floor(v) ? 0 : 1);
    const int e = static_cast<int>(std::floor(std::log10(std::abs(v)) + 1e-9));
    const double m = v / std::pow(10.0, e);
    return (std::abs(m - 1) < 1e-9 ? std::string() : num(m, 1) + "\u00d7") + "1e" + std::to_string(e);
}

// E(x) of a decoded calibration record.
double energy_at(const float* cal, double x) {
    return ((static_cast<double>(cal[3]) * x + cal[2]) * x + cal[1]) * x + cal[0];
}

std::vector<refline> read_lines(std::string_view path) {
    std::string p(path);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) failed("plot: cannot read " + shown(path) + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (text.size() > (std::size_t{1} << 20)) {
            std::fclose(f);
            failed("plot: " + shown(path) + " is too long for a list of lines");
        }
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) failed("plot: cannot read " + shown(path));
    std::vector<refline> r;
    std::size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lineno;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t cut = 0;
        while (cut < line.size() && !blank(line[cut])) ++cut;
        float e = 0;
        int st = 1;
        ctor(line.data(), static_cast<int>(cut), 1, e, st);
        if (st != 0) {
            failed("plot: line " + std::to_string(lineno) + " of " + shown(path) +
                   " does not begin with an energy");
        }
        std::string_view label = line.substr(cut);
        while (!label.empty() && blank(label.front())) label.remove_prefix(1);
        r.push_back({e, std::string(label)});
    }
    return r;
}

// Places vertical labels of width `w` along x so that none overlaps the one
// before it: each is moved right as far as needed, then the whole row back
// left where it ran past `maxx`.
std::vector<double> spread(const std::vector<double>& xs, double w, double minx, double maxx) {
    std::vector<double> r(xs);
    for (std::size_t k = 0; k < r.size(); ++k) {
        r[k] = std::max(r[k], minx);
        if (k > 0) r[k] = std::max(r[k], r[k - 1] + w);
    }
    for (std::size_t k = r.size(); k-- > 0;) {
        double limit = k + 1 < r.size() ? r[k + 1] - w : maxx;
        r[k] = std::min(r[k], limit);
    }
    return r;
}

}  // namespace

void cmd_plot(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    const auto* out = a.find("-o");
    if (out == nullptr) usage_error("plot: -o FILE.svg is required; usage: " + usageline(c));
    const std::string outpath((*out)[0]);
    if (outpath.empty()) usage_error("plot: -o needs the name of a file");

    const bool havefrom = a.has("--from");
    const bool haveto = a.has("--to");
    const std::int64_t from = havefrom ? int_arg(c, "--from", (*a.find("--from"))[0]) : 0;
    const std::int64_t to = haveto ? int_arg(c, "--to", (*a.find("--to"))[0]) : 0;
    if (havefrom && haveto && from > to) usage_error("plot: --from " + std::to_string(from) +
                                                     " lies above --to " + std::to_string(to));
    const bool logy = a.has("--log");
    const bool energyaxis = a.has("--energy");

    std::vector<markspec> marks;
    if (const auto* m = a.find("--mark")) {
        if (m->empty()) usage_error("plot: --mark needs channels (CH, or CH:CH for a region)");
        for (auto v : *m) {
            auto colon = v.find(':', 1);
            if (colon == std::string_view::npos) {
                std::int64_t ch = int_arg(c, "--mark", v);
                marks.push_back({ch, ch});
            } else {
                std::int64_t lo = int_arg(c, "--mark", v.substr(0, colon));
                std::int64_t hi = int_arg(c, "--mark", v.substr(colon + 1));
                marks.push_back({std::min(lo, hi), std::max(lo, hi)});
            }
        }
    }

    const bool peaks = a.has("--peaks");
    float fwhm = 6.0F;
    float accept = 10.0F;
    bool autowidth = false;  // the width calibration's width at each energy
    if (const auto* f = a.find("--fwhm")) {
        if (!peaks) usage_error("plot: --fwhm belongs to --peaks");
        autowidth = (*f)[0] == "auto";
        if (!autowidth) fwhm = real_arg(c, "--fwhm", (*f)[0]);
    }
    if (const auto* p = a.find("--accept")) {
        if (!peaks) usage_error("plot: --accept belongs to --peaks");
        accept = real_arg(c, "--accept", (*p)[0]);
    }
    if (peaks) {
        static gs::window probe;
        if (!gs::mkwindow(fwhm, probe)) {
            usage_error("plot: --fwhm " + num(fwhm, 2) +
                        " gives no usable peak window (its half-width must be 1 to 75 channels)");
        }
    }
    std::vector<refline> lines;
    if (const auto* l = a.find("--lines")) lines = read_lines((*l)[0]);

    connect();
    sid id = lookup(name);
    sshape s = inquire(id);
    if (s.count2 != 0) failed("plot: " + shown(name) + " has two dimensions; plot draws one");
    if (s.count1 < 1) failed("plot: " + shown(name) + " has no channels");
    const std::int64_t sfirst = s.first1;
    const std::int64_t slast = sfirst + s.count1 - 1;
    const std::int64_t lo = havefrom ? from : sfirst;
    const std::int64_t hi = haveto ? to : slast;
    if (lo < sfirst || hi > slast || lo > hi) {
        failed("plot: channels " + std::to_string(lo) + ".." + std::to_string(hi) +
               " lie outside spectrum " + shown(name) + " (" + std::to_string(sfirst) + ".." +
               std::to_string(slast) + ")");
    }
    const std::int64_t n = hi - lo + 1;
    if (n > most_channels) {
        failed("plot: at most " + std::to_string(most_channels) +
               " channels are drawn at once; choose fewer with --from and --to");
    }

    std::vector<std::int32_t> counts(static_cast<std::size_t>(n));
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t k = std::min<std::int64_t>(std::int64_t{1} << 16, n - done);
        int st = 1;
        sread(id, static_cast<std::int32_t>(lo + done), static_cast<std::int32_t>(k), 0, 0,
              counts.data() + done, 4, st);
        if (st != 0) store_failed();
        done += k;
    }
    std::string title;
    {
        std::vector<char> buf(zelk_text_max);
        int len = zelk_text_max;
        int st = 1;
        srtit(id, buf.data(), len, st);
        if (st != 0) store_failed();
        title.assign(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max)));
    }
    // The calibration: none, or a record that maps channels to energies.
    const spectrumcal sc = readspectrumcal(id);
    if (sc.readstatus != 0) store_failed();
    const float* cal = sc.rec;
    const bool calibrated = sc.decoded();
    const std::string unit = calibrated ? std::string(sc.unitname()) : std::string();
    const std::string caltext(sc.text, static_cast<std::size_t>(sc.length));
    finish(id, name);

    const auto E = [&](double x) { return energy_at(cal, x); };
    // Energies along the drawn channels must grow for an energy axis and
    // for finding a line's channel.
    bool increasing = calibrated;
    if (calibrated) {
        double prev = E(static_cast<double>(lo) - 0.5);
        for (std::int64_t k = 0; k < n && increasing; ++k) {
            const double e = E(static_cast<double>(lo + k) + 0.5);
            if (!(e > prev) || !std::isfinite(e)) increasing = false;
            prev = e;
        }
    }
    if ((energyaxis || !lines.empty()) && !calibrated) {
        failed("plot: " + shown(name) + " has no calibration; " +
               (energyaxis ? "--energy" : "--lines") + " needs one");
    }
    if ((energyaxis || !lines.empty()) && !increasing) {
        failed("plot: the calibration of " + shown(name) + " does not grow with the channel over " +
               std::to_string(lo) + ".." + std::to_string(hi) + "; " +
               (energyaxis ? "--energy" : "--lines") + " needs one that does");
    }

    // The peak search over the drawn channels: the merged whole-range search
    // that zelk peaks reports, so the picture shows the same peaks.
    std::vector<gs::peak> found;
    if (peaks) {
        std::vector<gs::FoundPeak> all;
        if (autowidth) {
            const auto model = storedwidth(id);
            const auto ecal = storedcal(id);
            if (!model || !ecal) failed("plot: " + shown(name) + " has no width calibration; --fwhm auto needs the one zelk fit stores");
            const auto pcs = widthpieces(*ecal, *model, static_cast<long>(lo), static_cast<long>(hi));
            if (pcs.empty()) failed("plot: the width calibration of " + shown(name) + " gives no width over the channels drawn");
            all = piecewise(pcs, static_cast<long>(lo), static_cast<long>(hi), [&](long plo, long phi, double w) {
                // A piece too short for its window at an edge of the drawn range has no peaks.
                static gs::window win;
                if (!gs::mkwindow(static_cast<float>(w), win) || phi - plo + 1 <= 2L * win.len) {
                    return std::vector<gs::FoundPeak>{};
                }
                return gs::searchcounts(counts.data() + (plo - lo), phi - plo + 1, plo, static_cast<float>(w), accept,
                                        nullptr);
            });
        } else {
            all = gs::searchcounts(counts.data(), static_cast<long>(n), static_cast<long>(lo), fwhm, accept, nullptr);
        }
        for (const auto& f : all) {
            gs::peak p;
            p.number = f.number;
            p.channel = static_cast<float>(f.channel);
            p.chanerr = static_cast<float>(f.channel_err);
            p.area = f.area;
            p.areaerr = static_cast<float>(f.area_err);
            p.fwhm = f.fwhm;
            found.push_back(p);
        }
    }

    // Geometry.
    const double top = title_h + (lines.empty() ? 0 : band_h);
    const double x0 = left;
    const double x1 = page_w - right;
    const double y0 = page_h - bottom;  // the axis line
    const double y1 = top;
    const double chlo = static_cast<double>(lo) - 0.5;
    const double chhi = static_cast<double>(hi) + 0.5;
    const double elo = calibrated ? E(chlo) : 0;
    const double ehi = calibrated ? E(chhi) : 0;
    const auto xof = [&](double ch) {
        if (energyaxis) return x0 + (E(ch) - elo) / (ehi - elo) * (x1 - x0);
        return x0 + (ch - chlo) / (chhi - chlo) * (x1 - x0);
    };
    // The channel of an energy, by bisection (the calibration grows here).
    const auto chof = [&](double e) {
        double below = chlo, above = chhi;
        for (int k = 0; k < 100; ++k) {
            const double m = 0.5 * (below + above);
            (E(m) < e ? below : above) = m;
        }
        return 0.5 * (below + above);
    };

    std::int64_t cmax = 0;
    std::int64_t cminpos = std::numeric_limits<std::int64_t>::max();
    for (auto v : counts) {
        cmax = std::max<std::int64_t>(cmax, v);
        if (v > 0) cminpos = std::min<std::int64_t>(cminpos, v);
    }
    // Room above the highest count for the peak labels.
    double ylo = 0, yhi = 1;
    if (logy) {
        const double bottomv = cminpos == std::numeric_limits<std::int64_t>::max()
                                   ? 1.0
                                   : std::pow(10.0, std::floor(std::log10(static_cast<double>(cminpos))));
        ylo = std::max(1.0, bottomv);
        if (ylo >= static_cast<double>(cmax)) ylo = 1;
        yhi = std::pow(10.0, std::ceil(std::log10(std::max(10.0, static_cast<double>(cmax) * (peaks ? 30.0 : 3.0)))));
    } else {
        int d = 0;
        const double want = std::max(1.0, static_cast<double>(cmax) * (peaks ? 1.3 : 1.08));
        auto t = ticks(0, want, 6, d);
        double step = t.size() > 1 ? t[1] - t[0] : want;
        yhi = std::ceil(want / step - 1e-9) * step;
    }
    const auto yof = [&](double v) {
        if (logy) {
            if (v < ylo) v = ylo;
            return y0 - (std::log10(v) - std::log10(ylo)) / (std::log10(yhi) - std::log10(ylo)) * (y0 - y1);
        }
        return y0 - (v - ylo) / (yhi - ylo) * (y0 - y1);
    };

    std::string svg;
    svg.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 4000)) * 40 + 20000);
    auto add = [&](std::string_view t) { svg.append(t); };

    add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    add("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + px(page_w) + "\" height=\"" +
        px(page_h) + "\" viewBox=\"0 0 " + px(page_w) + " " + px(page_h) +
        "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n");
    add("<title>" + xmltext(name) + "</title>\n");
    add("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
    add("<defs><clipPath id=\"plotarea\"><rect x=\"" + px(x0) + "\" y=\"" + px(y1) + "\" width=\"" +
        px(x1 - x0) + "\" height=\"" + px(y0 - y1) + "\"/></clipPath></defs>\n");

    // Heading.
    std::string heading = xmltext(name);
    if (!title.empty()) heading += " \u2014 " + xmltext(title);
    add("<text class=\"heading\" x=\"" + px(x0) + "\" y=\"24\" font-size=\"17\" font-weight=\"bold\" fill=\"" +
        ink + "\">" + heading + "</text>\n");
    std::string sub = "channels " + std::to_string(lo) + " to " + std::to_string(hi);
    if (calibrated) {
        sub += ", " + num(elo, 1) + " to " + num(ehi, 1) + " " + xmltext(unit);
        sub += " (calibration " + xmltext(caltext) + ")";
    } else {
        sub += ", not calibrated";
    }
    if (peaks) {
        sub += "; " + std::to_string(found.size()) + (found.size() == 1 ? " peak" : " peaks") +
               (autowidth ? std::string(" found with the width calibration's fwhm")
                          : " found with fwhm " + num(fwhm, fwhm == std::floor(fwhm) ? 0 : 2) + " channels");
    }
    add("<text class=\"subheading\" x=\"" + px(x0) + "\" y=\"44\" font-size=\"12\" fill=\"#5b6b7b\">" + sub +
        "</text>\n");

    // Grid, ticks and labels.
    add("<g class=\"grid\" stroke=\"" + std::string(grid_ink) + "\" stroke-width=\"1\">\n");
    int xdec = 0;
    std::vector<double> xt = energyaxis ? ticks(elo, ehi, 10, xdec) : ticks(chlo, chhi, 10, xdec);
    const auto xtick_px = [&](double v) {
        return energyaxis ? x0 + (v - elo) / (ehi - elo) * (x1 - x0) : xof(v);
    };
    for (double v : xt) {
        add("<line x1=\"" + px(xtick_px(v)) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(xtick_px(v)) + "\" y2=\"" +
            px(y1) + "\"/>\n");
    }
    std::vector<std::pair<double, std::string>> yt;  // value, label ("" for a minor tick)
    if (logy) {
        for (double dec = ylo; dec <= yhi * 1.0000001; dec *= 10) {
            yt.push_back({dec, countlabel(dec)});
            for (int m = 2; m <= 9 && dec * m < yhi; ++m) yt.push_back({dec * m, ""});
        }
    } else {
        int d = 0;
        for (double v : ticks(ylo, yhi, 6, d)) yt.push_back({v, countlabel(v)});
    }
    for (const auto& [v, label] : yt) {
        if (label.empty()) continue;
        add("<line x1=\"" + px(x0) + "\" y1=\"" + px(yof(v)) + "\" x2=\"" + px(x1) + "\" y2=\"" + px(yof(v)) +
            "\"/>\n");
    }
    add("</g>\n");

    // The counts.
    add("<g class=\"spectrum\" clip-path=\"url(#plotarea)\">\n");
    const double plotw = x1 - x0;
    if (static_cast<double>(n) <= plotw * 2) {
        std::string d = "M" + px(xof(chlo)) + " " + px(yof(counts[0]));
        for (std::int64_t k = 0; k < n; ++k) {
            const double ch = static_cast<double>(lo + k);
            const double y = yof(counts[static_cast<std::size_t>(k)]);
            if (k > 0) d += "V" + px(y);
            d += "H" + px(xof(ch + 0.5));
        }
        add("<path class=\"fill\" fill=\"" + std::string(spectrum_fill) + "\" stroke=\"none\" d=\"" + d + "V" +
            px(y0) + "H" + px(xof(chlo)) + "Z\"/>\n");
        add("<path class=\"counts\" fill=\"none\" stroke=\"" + std::string(spectrum_ink) +
            "\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"" + d + "\"/>\n");
    } else {
        // More channels than pixels: per pixel column the smallest and the
        // largest count of the channels whose middle falls in it.
        const int cols = static_cast<int>(plotw);
        std::vector<std::int64_t> cmin(static_cast<std::size_t>(cols), std::numeric_limits<std::int64_t>::max());
        std::vector<std::int64_t> cmx(static_cast<std::size_t>(cols), std::numeric_limits<std::int64_t>::min());
        for (std::int64_t k = 0; k < n; ++k) {
            int col = static_cast<int>((xof(static_cast<double>(lo + k)) - x0) / plotw * cols);
            col = std::clamp(col, 0, cols - 1);
            const std::int64_t v = counts[static_cast<std::size_t>(k)];
            cmin[static_cast<std::size_t>(col)] = std::min(cmin[static_cast<std::size_t>(col)], v);
            cmx[static_cast<std::size_t>(col)] = std::max(cmx[static_cast<std::size_t>(col)], v);
        }
        std::string d, top_edge;
        bool started = false;
        double firstx = 0, lastx = 0;
        for (int col = 0; col < cols; ++col) {
            if (cmx[static_cast<std::size_t>(col)] == std::numeric_limits<std::int64_t>::min()) continue;
            const double x = x0 + col + 0.5;
            const double ya = yof(static_cast<double>(cmx[static_cast<std::size_t>(col)]));
            const double yb = yof(static_cast<double>(cmin[static_cast<std::size_t>(col)]));
            // Appended piece by piece: "L" + px() makes GCC 12 warn falsely at -O3 (-Wrestrict).
            d += started ? "L" : "M";
            d += px(x) + " " + px(ya) + "L" + px(x) + " " + px(yb);
            top_edge += started ? "L" : "M";
            top_edge += px(x) + " " + px(ya);
            if (!started) firstx = x;
            lastx = x;
            started = true;
        }
        add("<path class=\"fill\" fill=\"" + std::string(spectrum_fill) + "\" stroke=\"none\" d=\"" + top_edge +
            "L" + px(lastx) + " " + px(y0) + "L" + px(firstx) + " " + px(y0) + "Z\"/>\n");
        add("<path class=\"counts\" fill=\"none\" stroke=\"" + std::string(spectrum_ink) +
            "\" stroke-width=\"1\" d=\"" + d + "\"/>\n");
    }
    add("</g>\n");

    // Marked channels and regions.
    if (!marks.empty()) {
        add("<g class=\"marks\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(mark_ink) + "\">\n");
        for (const auto& m : marks) {
            if (m.hi < lo || m.lo > hi) continue;  // not in the picture
            const double xa = xof(static_cast<double>(std::max(m.lo, lo)) - (m.lo == m.hi ? 0 : 0.5));
            const double xb = xof(static_cast<double>(std::min(m.hi, hi)) + (m.lo == m.hi ? 0 : 0.5));
            std::string what = m.lo == m.hi ? "channel " + std::to_string(m.lo)
                                            : "channels " + std::to_string(m.lo) + " to " + std::to_string(m.hi);
            std::string label = m.lo == m.hi ? std::to_string(m.lo)
                                             : std::to_string(m.lo) + ":" + std::to_string(m.hi);
            if (m.lo == m.hi) {
                add("<line class=\"mark\" x1=\"" + px(xa) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(xa) + "\" y2=\"" +
                    px(y1) + "\" stroke=\"" + mark_ink + "\" stroke-width=\"1.2\" stroke-dasharray=\"6 3\"><title>" +
                    what + "</title></line>\n");
            } else {
                add("<rect class=\"mark\" x=\"" + px(xa) + "\" y=\"" + px(y1) + "\" width=\"" +
                    px(std::max(xb - xa, 1.0)) + "\" height=\"" + px(y0 - y1) + "\" fill=\"" + mark_ink +
                    "\" fill-opacity=\"0.14\" stroke=\"" + mark_ink + "\" stroke-opacity=\"0.5\"><title>" + what +
                    "</title></rect>\n");
            }
            add("<text class=\"mark-label\" x=\"" + px(xa + 3) + "\" y=\"" + px(y1 + 13) + "\">" + label +
                "</text>\n");
        }
        add("</g>\n");
    }

    // Reference lines: a dashed line through the plot, the label in the band
    // above it, spread out so that neighbours stay readable.
    if (!lines.empty()) {
        std::vector<std::pair<double, const refline*>> shown_lines;
        for (const auto& l : lines) {
            if (l.energy < std::min(elo, ehi) || l.energy > std::max(elo, ehi)) continue;
            shown_lines.push_back({energyaxis ? x0 + (l.energy - elo) / (ehi - elo) * plotw : xof(chof(l.energy)),
                                   &l});
        }
        std::sort(shown_lines.begin(), shown_lines.end(),
                  [](const auto& p, const auto& q) { return p.first < q.first; });
        std::vector<double> xs;
        for (const auto& p : shown_lines) xs.push_back(p.first);
        const auto lx = spread(xs, label_font + 2, x0 + label_font, x1);
        const double band_bottom = y1 - 6;
        add("<g class=\"lines\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(line_ink) + "\">\n");
        for (std::size_t k = 0; k < shown_lines.size(); ++k) {
            const double x = shown_lines[k].first;
            const refline& l = *shown_lines[k].second;
            std::string text = num(l.energy, l.energy < 100 ? 2 : 1);
            if (!l.label.empty()) text = xmltext(l.label) + " " + text;
            add("<g class=\"line\"><title>" + text + " " + xmltext(unit) + "</title>");
            add("<line x1=\"" + px(x) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(x) + "\" y2=\"" + px(y1) +
                "\" stroke=\"" + line_ink + "\" stroke-width=\"0.8\" stroke-opacity=\"0.7\" stroke-dasharray=\"2 3\"/>");
            add("<polyline fill=\"none\" stroke=\"" + std::string(line_ink) + "\" stroke-width=\"0.8\" points=\"" +
                px(x) + "," + px(y1) + " " + px(x) + "," + px(y1 - 3) + " " + px(lx[k] - 3) + "," +
                px(band_bottom - 2) + "\"/>");
            add("<text class=\"line-label\" transform=\"translate(" + px(lx[k] + 1) + "," + px(band_bottom - 4) +
                ") rotate(-90)\">" + text + "</text></g>\n");
        }
        add("</g>\n");
    }

    // Accepted peaks: a triangle over the top of each, and its energy (or
    // channel) above it. A label that would cover one already placed goes
    // higher.
    if (!found.empty()) {
        add("<g class=\"peaks\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(peak_ink) + "\">\n");
        struct box {
            double xa, xb, ya, yb;
        };
        std::vector<box> placed;
        const double half = std::max(1.0, std::round(static_cast<double>(fwhm) * 0.5));
        for (const auto& p : found) {
            const double ch = p.channel;
            std::int64_t apex = 0;
            for (std::int64_t k = static_cast<std::int64_t>(std::floor(ch - half));
                 k <= static_cast<std::int64_t>(std::ceil(ch + half)); ++k) {
                if (k >= lo && k <= hi) apex = std::max<std::int64_t>(apex, counts[static_cast<std::size_t>(k - lo)]);
            }
            const double x = xof(ch);
            const double ytop = yof(static_cast<double>(apex)) - 4;
            float e = 0, se = 0;
            if (calibrated) ctoe(cal, static_cast<double>(p.channel), p.chanerr, e, se);
            std::string label = calibrated ? num(e, 1) + " " + xmltext(unit) : "ch " + num(p.channel, 1);
            std::string tip = "peak " + std::to_string(p.number) + ": channel " + num(p.channel, 2) + " \u00b1 " +
                              num(p.chanerr, 3) + ", area " + num(p.area, 1) + " \u00b1 " + num(p.areaerr, 1) +
                              ", fwhm " + num(p.fwhm, 2) + " channels";
            if (calibrated) tip += ", energy " + num(e, 2) + " " + xmltext(unit);
            const double w = label_font * 0.62 * static_cast<double>(label.size()) + 4;
            box b{x - 6, x + 5, ytop - 10 - w, ytop - 10};
            for (bool moved = true; moved;) {
                moved = false;
                for (const auto& o : placed) {
                    if (b.xa < o.xb && o.xa < b.xb && b.ya < o.yb && o.ya < b.yb) {
                        const double shift = b.yb - (o.ya - 3);
                        b.ya -= shift;
                        b.yb -= shift;
                        moved = true;
                    }
                }
            }
            add("<g class=\"peak\"><title>" + tip + "</title>");
            add("<path d=\"M" + px(x) + " " + px(ytop) + "l-4 -7h8z\"/>");
            // Where the labels crowd up to the top, the triangle and its
            // tooltip stay and the label is left out.
            if (b.ya >= y1 + 2) {
                placed.push_back(b);
                add("<text class=\"peak-label\" transform=\"translate(" + px(x + 4) + "," + px(b.yb) +
                    ") rotate(-90)\">" + label + "</text>");
            }
            add("</g>\n");
        }
        add("</g>\n");
    }

    // Axes on top of everything.
    add("<g class=\"axes\" stroke=\"" + std::string(ink) + "\" stroke-width=\"1\" fill=\"none\">\n");
    add("<rect x=\"" + px(x0) + "\" y=\"" + px(y1) + "\" width=\"" + px(x1 - x0) + "\" height=\"" + px(y0 - y1) +
        "\"/>\n");
    for (double v : xt) {
        add("<line x1=\"" + px(xtick_px(v)) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(xtick_px(v)) + "\" y2=\"" +
            px(y0 + 5) + "\"/>\n");
    }
    for (const auto& [v, label] : yt) {
        add("<line x1=\"" + px(x0 - (label.empty() ? 3 : 5)) + "\" y1=\"" + px(yof(v)) + "\" x2=\"" + px(x0) +
            "\" y2=\"" + px(yof(v)) + "\"/>\n");
    }
    add("</g>\n");
    add("<g class=\"ticklabels\" fill=\"" + std::string(ink) + "\">\n");
    for (double v : xt) {
        add("<text class=\"xtick\" x=\"" + px(xtick_px(v)) + "\" y=\"" + px(y0 + 19) + "\" text-anchor=\"middle\">" +
            num(v, xdec) + "</text>\n");
    }
    for (const auto& [v, label] : yt) {
        if (label.empty()) continue;
        add("<text class=\"ytick\" x=\"" + px(x0 - 8) + "\" y=\"" + px(yof(v) + 4) + "\" text-anchor=\"end\">" +
            label + "</text>\n");
    }
    add("</g>\n");
    const std::string xtitle = energyaxis ? "energy (" + xmltext(unit) + ")" : "channel";
    add("<text class=\"xtitle\" x=\"" + px(0.5 * (x0 + x1)) + "\" y=\"" + px(page_h - 16) +
        "\" text-anchor=\"middle\" font-size=\"13\" fill=\"" + ink + "\">" + xtitle + "</text>\n");
    add("<text class=\"ytitle\" transform=\"translate(20," + px(0.5 * (y0 + y1)) +
        ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\" fill=\"" + ink + "\">counts per channel" +
        (logy ? " (log scale)" : "") + "</text>\n");
    add("</svg>\n");

    writeout("plot", outpath, svg);
}

}  // namespace tool
