// The picture of zelk plot, layer by layer: the page and heading, the grid,
// the counts, the marks, the reference lines, the peaks and the axes, each
// drawn by one function from the scales that map the spectrum onto the page.
#include "plotdraw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctoe.h"
#include "tool.h"

namespace tool::plot {

// A number for the picture: fixed point with `decimals` places, "-0" never.
std::string num(double v, int decimals) {
    char buf[64];
    // snprintf cuts a number that does not fit, so an extreme value gives a shortened text and no
    // overrun.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // A string made only of minus signs, zeros and points is a value that rounded to zero: -0.04
    // with one decimal prints as "-0.0" and becomes "0.0". The sign of any other number stays.
    if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
    return s;
}

// E(x) of a decoded calibration record.
double energy_at(const float* cal, double x) {
    // A cubic evaluated by Horner's rule, in double so that float rounding does not build up at
    // high channels. Only the first four numbers of the record are used: {2, 0.5, 0, 0} at channel
    // 100 gives 52.
    return ((static_cast<double>(cal[3]) * x + cal[2]) * x + cal[1]) * x + cal[0];
}

namespace {

// Page geometry, in pixels.
constexpr double page_w = 1000;
constexpr double page_h = 600;
constexpr double resid_h = 150;  // the residuals' panel of --fit, below the page
// Leaves room for the count labels, which end 8 pixels left of the axis, and for the upright axis
// title beside them.
constexpr double left = 84;
constexpr double right = 24;
// Must hold the tick labels 19 pixels below the axis and the axis title 16 pixels above the end of
// the page. With a page of 600 the axis lies at 538, the labels at 557 and the title at 584.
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

// A tenth of a pixel is fine enough for the eye and keeps long paths short.
std::string px(double v) { return num(v, 1); }

// Tick positions: steps of 1, 2 or 5 times a power of ten, about `target`
// of them over lo..hi; `decimals` gets the places their labels need.
std::vector<double> ticks(double lo, double hi, int target, int& decimals) {
    // For 0 to 4096 with a target of 10 the raw step is 409.6 and mag is 100. The steps 100 and
    // 200 are too small, so 500 is taken and the ticks run from 0 to 4000. The step is never below
    // the raw one, which keeps the number of ticks near the target or under it.
    std::vector<double> r;
    decimals = 0;
    // An empty or reversed range has no ticks, and neither has one with a NaN end; going on would
    // take the logarithm of a number that is not positive.
    if (!(hi > lo)) return r;
    const double raw = (hi - lo) / target;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        step = f * mag;
        if (step >= raw) break;
    }
    // A step of 0.1 needs one decimal, a step of 500 none. The small addition keeps a logarithm
    // that rounding left just under a whole number from being floored one too far.
    decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    const double first = std::ceil(lo / step - 1e-9) * step;
    // Each tick is computed from its index, so rounding errors do not add up along the axis. The
    // bound ends the loop even if the step is too small to change the value.
    for (int k = 0; k < 1000; ++k) {
        const double v = first + k * step;
        if (v > hi + step * 1e-9) break;
        // A tick meant to be zero can come out as a tiny remainder, which is replaced by a true 0.
        r.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    }
    return r;
}

// A count for an axis label: plain up to a million, then with an exponent.
std::string countlabel(double v) {
    // Whole values get no decimals and others one, so 250 stays "250" and 0.5 stays "0.5". From a
    // million on, 2500000 becomes "2.5×1e6", and a mantissa of 1 is left out, so that 1000000 is
    // "1e6".
    if (std::abs(v) < 1e6) return num(v, v == std::floor(v) ? 0 : 1);
    const int e = static_cast<int>(std::floor(std::log10(std::abs(v)) + 1e-9));
    const double m = v / std::pow(10.0, e);
    return (std::abs(m - 1) < 1e-9 ? std::string() : num(m, 1) + "\u00d7") + "1e" + std::to_string(e);
}

// Places vertical labels of width `w` along x so that none overlaps the one
// before it: each is moved right as far as needed, then the whole row back
// left where it ran past `maxx`.
std::vector<double> spread(const std::vector<double>& xs, double w, double minx, double maxx) {
    // xs must be sorted in ascending order. With w 13 and maxx 110, positions 100 and 105 first
    // become 100 and 113, then the way back makes them 97 and 110. The second pass has the last
    // word, so a row too long for the space runs out past minx on the left, not past maxx.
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


// The scales: channels or energies across, counts (linear or logarithmic)
// up, with room above the highest count for the peak labels.
struct scales {
    // Borrowed from the spectrum, which must live as long as the scales do.
    const float* cal;
    bool energyaxis, logy;
    // Pixel rows count downwards in SVG, so y0, the axis line, is larger than y1, the top of the
    // plot.
    double x0, x1, y0, y1;  // the plot area; y0 is the axis line
    double chlo, chhi, elo, ehi, ylo, yhi;

    double E(double x) const { return energy_at(cal, x); }
    // Takes a channel on both kinds of axis; fractions are allowed and give the edges of a
    // channel. On a channel axis from 0.5 to 100.5 between pixels 84 and 976, channel 50.5 lies
    // halfway, at 530. On an energy axis the spacing follows the calibration, so channels need not
    // be equally wide.
    double xof(double ch) const {
        if (energyaxis) return x0 + (E(ch) - elo) / (ehi - elo) * (x1 - x0);
        return x0 + (ch - chlo) / (chhi - chlo) * (x1 - x0);
    }
    // The channel of an energy, by bisection (the calibration grows here).
    double chof(double e) const {
        // A hundred halvings take the interval down to the precision of a double. An energy
        // outside the drawn range ends at the nearer edge, so callers have to sort such energies
        // out first.
        double below = chlo, above = chhi;
        for (int k = 0; k < 100; ++k) {
            const double m = 0.5 * (below + above);
            (E(m) < e ? below : above) = m;
        }
        return 0.5 * (below + above);
    }
    double yof(double v) const {
        if (logy) {
            // Zero has no logarithm, so empty channels are raised to the lowest value and lie on
            // the axis line. With ylo 1 and yhi 1000, a count of 10 is drawn a third of the way
            // up.
            if (v < ylo) v = ylo;
            return y0 - (std::log10(v) - std::log10(ylo)) / (std::log10(yhi) - std::log10(ylo)) * (y0 - y1);
        }
        return y0 - (v - ylo) / (yhi - ylo) * (y0 - y1);
    }
    // On an energy axis the tick's value already is an energy; passing it to xof would apply the
    // calibration a second time.
    double xtick(double v) const { return energyaxis ? x0 + (v - elo) / (ehi - elo) * (x1 - x0) : xof(v); }
};

// Fixes the plot area and the ranges of both axes once, so that all layers agree on them. The
// reference lines' band takes its space from the top of the plot, and only when there are lines.
scales makescales(const request& rq, const spectrum& sp) {
    scales sc{};
    sc.cal = sp.cal;
    sc.energyaxis = rq.energyaxis;
    sc.logy = rq.logy;
    const double top = title_h + (rq.lines.empty() ? 0 : band_h);
    sc.x0 = left;
    sc.x1 = page_w - right;
    sc.y0 = page_h - bottom;
    sc.y1 = top;
    // Channel c covers c - 0.5 to c + 0.5, so the range is widened by half a channel at both ends
    // and the outer channels are drawn in full.
    sc.chlo = static_cast<double>(sp.lo) - 0.5;
    sc.chhi = static_cast<double>(sp.hi) + 0.5;
    sc.elo = sp.calibrated ? sc.E(sc.chlo) : 0;
    sc.ehi = sp.calibrated ? sc.E(sc.chhi) : 0;

    std::int64_t cmax = 0;
    // The largest integer stands for "no positive count seen", which is tested below for a
    // spectrum of zeros.
    std::int64_t cminpos = std::numeric_limits<std::int64_t>::max();
    for (auto v : sp.counts) {
        cmax = std::max<std::int64_t>(cmax, v);
        if (v > 0) cminpos = std::min<std::int64_t>(cminpos, v);
    }
    sc.ylo = 0;
    sc.yhi = 1;
    if (rq.logy) {
        // The log axis starts at the power of ten at or below the smallest positive count: 37
        // gives 10, and a spectrum without positive counts gives 1.
        const double bottomv = cminpos == std::numeric_limits<std::int64_t>::max()
                                   ? 1.0
                                   : std::pow(10.0, std::floor(std::log10(static_cast<double>(cminpos))));
        sc.ylo = std::max(1.0, bottomv);
        // If all positive counts are one and the same power of ten, say 10, they would lie on the
        // axis line itself; starting at 1 lifts them off it.
        if (sc.ylo >= static_cast<double>(cmax)) sc.ylo = 1;
        // The factor leaves headroom before rounding up to a full decade. A highest count of 500
        // gives 1500 and so 10000; with peaks, whose labels need more room, it gives 15000 and so
        // 100000. The minimum of 10 keeps yhi above ylo, which the division in yof needs.
        sc.yhi = std::pow(10.0, std::ceil(std::log10(std::max(10.0, static_cast<double>(cmax) * (rq.peaks ? 30.0 : 3.0)))));
    } else {
        int d = 0;
        // Rounds the top up to a full tick step. A highest count of 1000 without peaks wants 1080,
        // the step is 200 and the axis ends at 1200. The minimum of 1 keeps the axis from
        // collapsing when there are no counts.
        const double want = std::max(1.0, static_cast<double>(cmax) * (rq.peaks ? 1.3 : 1.08));
        auto t = ticks(0, want, 6, d);
        double step = t.size() > 1 ? t[1] - t[0] : want;
        sc.yhi = std::ceil(want / step - 1e-9) * step;
    }
    return sc;
}

// The ticks of both axes, for the grid and for the axes drawn on top.
struct tickset {
    std::vector<double> xt;
    int xdec = 0;
    std::vector<std::pair<double, std::string>> yt;  // value, label ("" for a minor tick)
};

tickset maketicks(const scales& sc) {
    tickset t;
    // The ticks are in the unit of the axis, energy or channel, and have to be placed with xtick.
    t.xt = sc.energyaxis ? ticks(sc.elo, sc.ehi, 10, t.xdec) : ticks(sc.chlo, sc.chhi, 10, t.xdec);
    if (sc.logy) {
        // The slight excess over yhi keeps the top decade from being lost to rounding. The ticks
        // at 2 to 9 times each decade get an empty label, by which grid and axes know them as
        // minor.
        for (double dec = sc.ylo; dec <= sc.yhi * 1.0000001; dec *= 10) {
            t.yt.push_back({dec, countlabel(dec)});
            for (int m = 2; m <= 9 && dec * m < sc.yhi; ++m) t.yt.push_back({dec * m, ""});
        }
    } else {
        // The decimals are not used here, because countlabel chooses its own for each value.
        int d = 0;
        for (double v : ticks(sc.ylo, sc.yhi, 6, d)) t.yt.push_back({v, countlabel(v)});
    }
    return t;
}

// Has to run first, since it opens the svg element that draw closes at the end. The clip path
// defined here is what the counts and the fit refer to as "plotarea".
void page(std::string& svg, const request& rq, const scales& sc) {
    const double x0 = sc.x0, x1 = sc.x1, y0 = sc.y0, y1 = sc.y1;
    // --fit adds the residuals' panel below the page of the counts.
    const double h = page_h + (rq.fit ? resid_h : 0.0);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + px(page_w) + "\" height=\"" +
           px(h) + "\" viewBox=\"0 0 " + px(page_w) + " " + px(h) +
           "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
    // The name goes through xmltext before it enters the markup, as do the title, the units and
    // the labels in the other layers.
    svg += "<title>" + xmltext(rq.name) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<defs><clipPath id=\"plotarea\"><rect x=\"" + px(x0) + "\" y=\"" + px(y1) + "\" width=\"" +
           px(x1 - x0) + "\" height=\"" + px(y0 - y1) + "\"/></clipPath></defs>\n";
}

void heading(std::string& svg, const request& rq, const spectrum& sp, const scales& sc) {
    std::string head = xmltext(rq.name);
    if (!sp.title.empty()) head += " \u2014 " + xmltext(sp.title);
    svg += "<text class=\"heading\" x=\"" + px(sc.x0) + "\" y=\"24\" font-size=\"17\" font-weight=\"bold\" fill=\"" +
           ink + "\">" + head + "</text>\n";
    std::string sub = "channels " + std::to_string(sp.lo) + " to " + std::to_string(sp.hi);
    if (sp.calibrated) {
        sub += ", " + num(sc.elo, 1) + " to " + num(sc.ehi, 1) + " " + xmltext(sp.unit);
        sub += " (calibration " + xmltext(sp.caltext) + ")";
    } else {
        sub += ", not calibrated";
    }
    // The width is written as the search used it: 3 as "3", 2.5 as "2.50". With the width
    // calibration there is no single width to state.
    if (rq.peaks) {
        sub += "; " + std::to_string(sp.found.size()) + (sp.found.size() == 1 ? " peak" : " peaks") +
               (rq.autowidth ? std::string(" found with the width calibration's fwhm")
                             : " found with fwhm " + num(rq.fwhm, rq.fwhm == std::floor(rq.fwhm) ? 0 : 2) + " channels");
    }
    svg += "<text class=\"subheading\" x=\"" + px(sc.x0) + "\" y=\"44\" font-size=\"12\" fill=\"#5b6b7b\">" + sub +
           "</text>\n";
}

// Drawn before the counts and so beneath them. Minor ticks get no line, which would crowd a log
// axis.
void grid(std::string& svg, const scales& sc, const tickset& t) {
    svg += "<g class=\"grid\" stroke=\"" + std::string(grid_ink) + "\" stroke-width=\"1\">\n";
    for (double v : t.xt) {
        svg += "<line x1=\"" + px(sc.xtick(v)) + "\" y1=\"" + px(sc.y0) + "\" x2=\"" + px(sc.xtick(v)) + "\" y2=\"" +
               px(sc.y1) + "\"/>\n";
    }
    for (const auto& [v, label] : t.yt) {
        if (label.empty()) continue;
        svg += "<line x1=\"" + px(sc.x0) + "\" y1=\"" + px(sc.yof(v)) + "\" x2=\"" + px(sc.x1) + "\" y2=\"" +
               px(sc.yof(v)) + "\"/>\n";
    }
    svg += "</g>\n";
}

void countslayer(std::string& svg, const spectrum& sp, const scales& sc) {
    const std::int64_t lo = sp.lo, n = sp.n;
    const auto& counts = sp.counts;
    const double x0 = sc.x0, y0 = sc.y0, chlo = sc.chlo;
    svg += "<g class=\"spectrum\" clip-path=\"url(#plotarea)\">\n";
    const double plotw = sc.x1 - x0;
    // The plot area is 892 pixels wide, so up to 1784 channels are drawn as steps; beyond that the
    // band below takes over and the size of the path depends on the pixels, no longer on the
    // channels.
    if (static_cast<double>(n) <= plotw * 2) {
        // Starts at the left edge of the first channel; each channel then adds a vertical to its
        // count and a horizontal to its right edge. For channels 1 and 2 the path goes from 0.5
        // across to 1.5, up or down to the second count, and across to 2.5. The fill uses the same
        // path, closed along the axis line.
        std::string d = "M" + px(sc.xof(chlo)) + " " + px(sc.yof(counts[0]));
        for (std::int64_t k = 0; k < n; ++k) {
            const double ch = static_cast<double>(lo + k);
            const double y = sc.yof(counts[static_cast<std::size_t>(k)]);
            if (k > 0) d += "V" + px(y);
            d += "H" + px(sc.xof(ch + 0.5));
        }
        svg += "<path class=\"fill\" fill=\"" + std::string(spectrum_fill) + "\" stroke=\"none\" d=\"" + d + "V" +
               px(y0) + "H" + px(sc.xof(chlo)) + "Z\"/>\n";
        svg += "<path class=\"counts\" fill=\"none\" stroke=\"" + std::string(spectrum_ink) +
               "\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"" + d + "\"/>\n";
    } else {
        // More channels than pixels: per pixel column the smallest and the
        // largest count of the channels whose middle falls in it.
        const int cols = static_cast<int>(plotw);
        // Both arrays start at the opposite extreme, so the first count replaces either. A column
        // whose maximum is still at its start value received no channel and is passed over below;
        // on an energy axis this can happen where channels lie wide apart.
        std::vector<std::int64_t> cmin(static_cast<std::size_t>(cols), std::numeric_limits<std::int64_t>::max());
        std::vector<std::int64_t> cmx(static_cast<std::size_t>(cols), std::numeric_limits<std::int64_t>::min());
        for (std::int64_t k = 0; k < n; ++k) {
            int col = static_cast<int>((sc.xof(static_cast<double>(lo + k)) - x0) / plotw * cols);
            // Guards the index against rounding at the edges of the plot.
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
            const double ya = sc.yof(static_cast<double>(cmx[static_cast<std::size_t>(col)]));
            const double yb = sc.yof(static_cast<double>(cmin[static_cast<std::size_t>(col)]));
            // Appended piece by piece: "L" + px() makes GCC 12 warn falsely at -O3 (-Wrestrict).
            d += started ? "L" : "M";
            d += px(x) + " " + px(ya) + "L" + px(x) + " " + px(yb);
            top_edge += started ? "L" : "M";
            top_edge += px(x) + " " + px(ya);
            if (!started) firstx = x;
            lastx = x;
            // A flag is needed instead of a test for the first column, because the first columns
            // may be empty and a path has to begin with M.
            started = true;
        }
        svg += "<path class=\"fill\" fill=\"" + std::string(spectrum_fill) + "\" stroke=\"none\" d=\"" + top_edge +
               "L" + px(lastx) + " " + px(y0) + "L" + px(firstx) + " " + px(y0) + "Z\"/>\n";
        svg += "<path class=\"counts\" fill=\"none\" stroke=\"" + std::string(spectrum_ink) +
               "\" stroke-width=\"1\" d=\"" + d + "\"/>\n";
    }
    svg += "</g>\n";
}

void markslayer(std::string& svg, const request& rq, const spectrum& sp, const scales& sc) {
    if (rq.marks.empty()) return;
    const std::int64_t lo = sp.lo, hi = sp.hi;
    const double y0 = sc.y0, y1 = sc.y1;
    svg += "<g class=\"marks\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(mark_ink) + "\">\n";
    for (const auto& m : rq.marks) {
        if (m.hi < lo || m.lo > hi) continue;  // not in the picture
        // A region is cut to the drawn channels and widened by half a channel on both sides, while
        // a single channel is a line through its middle. With channels 100 to 200 drawn, a region
        // of 90 to 120 runs from 99.5 to 120.5, but its label still reads 90:120.
        const double xa = sc.xof(static_cast<double>(std::max(m.lo, lo)) - (m.lo == m.hi ? 0 : 0.5));
        const double xb = sc.xof(static_cast<double>(std::min(m.hi, hi)) + (m.lo == m.hi ? 0 : 0.5));
        std::string what = m.lo == m.hi ? "channel " + std::to_string(m.lo)
                                        : "channels " + std::to_string(m.lo) + " to " + std::to_string(m.hi);
        std::string label = m.lo == m.hi ? std::to_string(m.lo)
                                         : std::to_string(m.lo) + ":" + std::to_string(m.hi);
        if (m.lo == m.hi) {
            svg += "<line class=\"mark\" x1=\"" + px(xa) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(xa) + "\" y2=\"" +
                   px(y1) + "\" stroke=\"" + mark_ink + "\" stroke-width=\"1.2\" stroke-dasharray=\"6 3\"><title>" +
                   what + "</title></line>\n";
        } else {
            svg += "<rect class=\"mark\" x=\"" + px(xa) + "\" y=\"" + px(y1) + "\" width=\"" +
                   px(std::max(xb - xa, 1.0)) + "\" height=\"" + px(y0 - y1) + "\" fill=\"" + mark_ink +
                   "\" fill-opacity=\"0.14\" stroke=\"" + mark_ink + "\" stroke-opacity=\"0.5\"><title>" + what +
                   "</title></rect>\n";
        }
        svg += "<text class=\"mark-label\" x=\"" + px(xa + 3) + "\" y=\"" + px(y1 + 13) + "\">" + label +
               "</text>\n";
    }
    svg += "</g>\n";
}

// Reference lines: a dashed line through the plot, the label in the band
// above it, spread out so that neighbours stay readable.
void lineslayer(std::string& svg, const request& rq, const spectrum& sp, const scales& sc) {
    // From here on readspectrum has made sure that the calibration exists and rises, because it
    // checks this whenever there are lines. Both branches that place a line depend on it.
    if (rq.lines.empty()) return;
    const double x0 = sc.x0, x1 = sc.x1, y0 = sc.y0, y1 = sc.y1, elo = sc.elo, ehi = sc.ehi;
    const double plotw = x1 - x0;
    std::vector<std::pair<double, const refline*>> shown_lines;
    for (const auto& l : rq.lines) {
        // Lines outside the drawn energies are dropped, since chof would put them at the edge of
        // the plot as if they belonged there.
        if (l.energy < std::min(elo, ehi) || l.energy > std::max(elo, ehi)) continue;
        // On a channel axis the energy is first turned back into a channel. The pointer refers to
        // an element of rq.lines, which does not change while drawing.
        shown_lines.push_back({sc.energyaxis ? x0 + (l.energy - elo) / (ehi - elo) * plotw : sc.xof(sc.chof(l.energy)),
                               &l});
    }
    // spread compares each label only with its neighbour, so the positions have to be in order;
    // the file or the list of nuclides may give them in any.
    std::sort(shown_lines.begin(), shown_lines.end(),
              [](const auto& p, const auto& q) { return p.first < q.first; });
    std::vector<double> xs;
    for (const auto& p : shown_lines) xs.push_back(p.first);
    // The labels are turned upright, so each takes up the height of its font along x, here 11
    // pixels and 2 of spacing, however long its text is.
    const auto lx = spread(xs, label_font + 2, x0 + label_font, x1);
    const double band_bottom = y1 - 6;
    svg += "<g class=\"lines\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(line_ink) + "\">\n";
    for (std::size_t k = 0; k < shown_lines.size(); ++k) {
        const double x = shown_lines[k].first;
        const refline& l = *shown_lines[k].second;
        std::string text = num(l.energy, l.energy < 100 ? 2 : 1);
        if (!l.label.empty()) text = xmltext(l.label) + " " + text;
        svg += "<g class=\"line\"><title>" + text + " " + xmltext(sp.unit) + "</title>";
        svg += "<line x1=\"" + px(x) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(x) + "\" y2=\"" + px(y1) +
               "\" stroke=\"" + line_ink + "\" stroke-width=\"0.8\" stroke-opacity=\"0.7\" stroke-dasharray=\"2 3\"/>";
        // A short bent line leads from the top of the reference line to its label, which spread
        // may have moved aside.
        svg += "<polyline fill=\"none\" stroke=\"" + std::string(line_ink) + "\" stroke-width=\"0.8\" points=\"" +
               px(x) + "," + px(y1) + " " + px(x) + "," + px(y1 - 3) + " " + px(lx[k] - 3) + "," +
               px(band_bottom - 2) + "\"/>";
        svg += "<text class=\"line-label\" transform=\"translate(" + px(lx[k] + 1) + "," + px(band_bottom - 4) +
               ") rotate(-90)\">" + text + "</text></g>\n";
    }
    svg += "</g>\n";
}

// Accepted peaks: a triangle over the top of each, and its energy (or
// channel) above it. A label that would cover one already placed goes
// higher.
void peakslayer(std::string& svg, const request& rq, const spectrum& sp, const scales& sc) {
    if (sp.found.empty()) return;
    const std::int64_t lo = sp.lo, hi = sp.hi;
    const bool calibrated = sp.calibrated;
    svg += "<g class=\"peaks\" font-size=\"" + px(label_font) + "\" fill=\"" + std::string(peak_ink) + "\">\n";
    struct box {
        double xa, xb, ya, yb;
    };
    std::vector<box> placed;
    // The top of the peak is looked for within half a width on either side, rounded, and at least
    // one channel: a width of 5 gives 3 channels.
    const double half = std::max(1.0, std::round(static_cast<double>(rq.fwhm) * 0.5));
    for (const auto& p : sp.found) {
        const double ch = p.channel;
        std::int64_t apex = 0;
        for (std::int64_t k = static_cast<std::int64_t>(std::floor(ch - half));
             k <= static_cast<std::int64_t>(std::ceil(ch + half)); ++k) {
            // A peak near the edge reaches beyond the drawn channels; the test keeps the index
            // inside the counts.
            if (k >= lo && k <= hi) apex = std::max<std::int64_t>(apex, sp.counts[static_cast<std::size_t>(k - lo)]);
        }
        const double x = sc.xof(ch);
        const double ytop = sc.yof(static_cast<double>(apex)) - 4;
        float e = 0, se = 0;
        if (calibrated) ctoe(sp.cal, static_cast<double>(p.channel), p.chanerr, e, se);
        std::string label = calibrated ? num(e, 1) + " " + xmltext(sp.unit) : "ch " + num(p.channel, 1);
        std::string tip = "peak " + std::to_string(p.number) + ": channel " + num(p.channel, 2) + " \u00b1 " +
                          num(p.chanerr, 3) + ", area " + num(p.area, 1) + " \u00b1 " + num(p.areaerr, 1) +
                          ", fwhm " + num(p.fwhm, 2) + " channels";
        if (calibrated) tip += ", energy " + num(e, 2) + " " + xmltext(sp.unit);
        // The length of the text is only estimated, at 0.62 of the font size for each byte, as no
        // font is at hand to measure it. "1332.5 keV" has 10 bytes and gets about 72 pixels.
        const double w = label_font * 0.62 * static_cast<double>(label.size()) + 4;
        // The label is turned upright, so its length runs along y and its x extent is the same for
        // all labels. ya is the upper end, the smaller number.
        box b{x - 6, x + 5, ytop - 10 - w, ytop - 10};
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& o : placed) {
                if (b.xa < o.xb && o.xa < b.xb && b.ya < o.yb && o.ya < b.yb) {
                    // Lifts the label to 3 pixels above the one it overlaps: with b.yb at 200 and
                    // o.ya at 150 it moves up by 53, to 147. All labels are then tested again,
                    // because the new place may cover another. Labels only move up and those
                    // placed stay put, so the loop ends.
                    const double shift = b.yb - (o.ya - 3);
                    b.ya -= shift;
                    b.yb -= shift;
                    moved = true;
                }
            }
        }
        svg += "<g class=\"peak\"><title>" + tip + "</title>";
        svg += "<path d=\"M" + px(x) + " " + px(ytop) + "l-4 -7h8z\"/>";
        // Where the labels crowd up to the top, the triangle and its
        // tooltip stay and the label is left out.
        if (b.ya >= sc.y1 + 2) {
            // Recorded only when the label is really drawn, so one that is left out does not push
            // later labels away.
            placed.push_back(b);
            svg += "<text class=\"peak-label\" transform=\"translate(" + px(x + 4) + "," + px(b.yb) +
                   ") rotate(-90)\">" + label + "</text>";
        }
        svg += "</g>\n";
    }
    svg += "</g>\n";
}

// The axes on top of everything, their ticks, tick labels and titles.
void axes(std::string& svg, const request& rq, const spectrum& sp, const scales& sc, const tickset& t) {
    const double x0 = sc.x0, x1 = sc.x1, y0 = sc.y0, y1 = sc.y1;
    svg += "<g class=\"axes\" stroke=\"" + std::string(ink) + "\" stroke-width=\"1\" fill=\"none\">\n";
    svg += "<rect x=\"" + px(x0) + "\" y=\"" + px(y1) + "\" width=\"" + px(x1 - x0) + "\" height=\"" + px(y0 - y1) +
           "\"/>\n";
    for (double v : t.xt) {
        svg += "<line x1=\"" + px(sc.xtick(v)) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(sc.xtick(v)) + "\" y2=\"" +
               px(y0 + 5) + "\"/>\n";
    }
    for (const auto& [v, label] : t.yt) {
        // Minor ticks are 3 pixels long and labelled ones 5, which sets the decades apart on a log
        // axis.
        svg += "<line x1=\"" + px(x0 - (label.empty() ? 3 : 5)) + "\" y1=\"" + px(sc.yof(v)) + "\" x2=\"" + px(x0) +
               "\" y2=\"" + px(sc.yof(v)) + "\"/>\n";
    }
    svg += "</g>\n";
    svg += "<g class=\"ticklabels\" fill=\"" + std::string(ink) + "\">\n";
    for (double v : t.xt) {
        svg += "<text class=\"xtick\" x=\"" + px(sc.xtick(v)) + "\" y=\"" + px(y0 + 19) +
               "\" text-anchor=\"middle\">" + num(v, t.xdec) + "</text>\n";
    }
    for (const auto& [v, label] : t.yt) {
        if (label.empty()) continue;
        svg += "<text class=\"ytick\" x=\"" + px(x0 - 8) + "\" y=\"" + px(sc.yof(v) + 4) + "\" text-anchor=\"end\">" +
               label + "</text>\n";
    }
    svg += "</g>\n";
    const std::string xtitle = rq.energyaxis ? "energy (" + xmltext(sp.unit) + ")" : "channel";
    // Measured from page_h and not from the height of the picture, so that the title stays under
    // its axis when the residuals' panel is added below.
    svg += "<text class=\"xtitle\" x=\"" + px(0.5 * (x0 + x1)) + "\" y=\"" + px(page_h - 16) +
           "\" text-anchor=\"middle\" font-size=\"13\" fill=\"" + ink + "\">" + xtitle + "</text>\n";
    svg += "<text class=\"ytitle\" transform=\"translate(20," + px(0.5 * (y0 + y1)) +
           ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\" fill=\"" + ink + "\">counts per channel" +
           (rq.logy ? " (log scale)" : "") + "</text>\n";
}

// The peak fit's regions: the whole model (solid) and the continuum with its
// steps (dashed), at the channels' middles.
void fitlayer(std::string& svg, const spectrum& sp, const scales& sc) {
    if (sp.fits.empty()) return;
    svg += "<g class=\"fit\" clip-path=\"url(#plotarea)\" fill=\"none\">\n";
    for (const auto& f : sp.fits) {
        std::string dm, dc;
        // Element k belongs to channel f.lo + k, and model and continuum are equally long, so one
        // index serves both. On a log axis yof raises values below the axis to its line, so a
        // small or negative continuum can still be drawn.
        for (std::size_t k = 0; k < f.model.size(); ++k) {
            const double x = sc.xof(static_cast<double>(f.lo) + static_cast<double>(k));
            dm += (k == 0 ? "M" : "L") + px(x) + " " + px(sc.yof(f.model[k]));
            dc += (k == 0 ? "M" : "L") + px(x) + " " + px(sc.yof(f.continuum[k]));
        }
        svg += "<path class=\"model\" stroke=\"#c0392b\" stroke-width=\"1.4\" d=\"" + dm + "\"/>\n";
        svg += "<path class=\"continuum\" stroke=\"#7f8c8d\" stroke-width=\"1\" stroke-dasharray=\"4 3\" d=\"" + dc +
               "\"/>\n";
    }
    svg += "</g>\n";
}

// Below the page: each fitted channel's residual (n - m)/sqrt(m), clipped
// to ±5, as a bar from zero, with lines at 0 and ±2.
void residlayer(std::string& svg, const spectrum& sp, const scales& sc) {
    // The panel lies in the strip that page adds for --fit, from 610 to 730, with zero at 670. A
    // residual of 2 is drawn at 646, and those of 5 or more end at the frame.
    const double top = page_h + 10, low = page_h + resid_h - 20, mid = 0.5 * (top + low);
    const double half = 0.5 * (low - top);
    const auto yr = [&](double z) { return mid - std::clamp(z, -5.0, 5.0) / 5.0 * half; };
    svg += "<g class=\"residuals\">\n";
    svg += "<rect x=\"" + px(sc.x0) + "\" y=\"" + px(top) + "\" width=\"" + px(sc.x1 - sc.x0) + "\" height=\"" +
           px(low - top) + "\" fill=\"none\" stroke=\"" + std::string(ink) + "\"/>\n";
    for (double z : {-2.0, 0.0, 2.0}) {
        svg += "<line x1=\"" + px(sc.x0) + "\" y1=\"" + px(yr(z)) + "\" x2=\"" + px(sc.x1) + "\" y2=\"" + px(yr(z)) +
               "\" stroke=\"#bbbbbb\" stroke-width=\"" + (z == 0.0 ? "1" : "0.6") + "\"/>\n";
        svg += "<text x=\"" + px(sc.x0 - 8) + "\" y=\"" + px(yr(z) + 4) + "\" text-anchor=\"end\" fill=\"" +
               std::string(ink) + "\">" + num(z, 0) + "</text>\n";
    }
    std::string d;
    for (const auto& f : sp.fits) {
        for (std::size_t k = 0; k < f.model.size(); ++k) {
            const std::int64_t ch = f.lo + static_cast<std::int64_t>(k);
            // Comes before the access to the counts, whose index is valid only for drawn channels.
            if (ch < sp.lo || ch > sp.hi) continue;
            const double n = sp.counts[static_cast<std::size_t>(ch - sp.lo)];
            // The model can be zero or negative in places, where neither the root nor the division
            // would work, so it is held at a small positive value. With 110 counts and a model of
            // 100 the residual is 10 / 10 = 1.
            const double m = std::max(f.model[k], 1e-3);
            const double x = sc.xof(static_cast<double>(ch));
            // Each bar starts with its own M, so a single path element holds the bars of all
            // regions without joining them.
            d += "M" + px(x) + " " + px(yr(0)) + "V" + px(yr((n - m) / std::sqrt(m)));
        }
    }
    svg += "<path class=\"residual\" stroke=\"#c0392b\" stroke-width=\"1.5\" d=\"" + d + "\"/>\n";
    svg += "<text x=\"" + px(sc.x0) + "\" y=\"" + px(low + 15) + "\" fill=\"" + std::string(ink) +
           "\">residuals of the fit, (n \u2212 m)/\u221am</text>\n";
    svg += "</g>\n";
}

}  // namespace

// The order of the calls is the order of painting, and later layers cover earlier ones: the grid
// lies under the counts, the fit over the peaks, the axes over both. Scales and ticks are made
// once and shared, so grid lines meet the ticks of the axes.
std::string draw(const request& rq, const spectrum& sp) {
    const scales sc = makescales(rq, sp);
    const tickset t = maketicks(sc);
    std::string svg;
    // A rough guess to spare repeated growth of the string, not a limit: 1000 channels reserve
    // 60000 bytes, and the cap at 4000 channels holds the guess to 180000, since long spectra are
    // drawn by pixel column.
    svg.reserve(static_cast<std::size_t>(std::min<std::int64_t>(sp.n, 4000)) * 40 + 20000);
    page(svg, rq, sc);
    heading(svg, rq, sp, sc);
    grid(svg, sc, t);
    countslayer(svg, sp, sc);
    markslayer(svg, rq, sp, sc);
    lineslayer(svg, rq, sp, sc);
    peakslayer(svg, rq, sp, sc);
    fitlayer(svg, sp, sc);
    axes(svg, rq, sp, sc, t);
    if (rq.fit) residlayer(svg, sp, sc);
    svg += "</svg>\n";
    return svg;
}

}  // namespace tool::plot
