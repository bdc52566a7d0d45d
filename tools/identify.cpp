// zelk identify: names the nuclides of the bundled line table whose lines
// the peaks of a calibrated spectrum match (their strongest line among them),
// each peak given to one nuclide, ranked by the counts of their peaks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "autowidth.h"
#include "fitcore.h"
#include "linetable.h"
#include "wholesearch.h"

namespace tool {

namespace {

// A line this strong beside the main one means the nuclide must show it,
// where the search could find it.
constexpr double companionshare = 0.1;
// The least intensity (photons per 100 decays) of a nuclide's strongest
// emission by which one line alone names it.
constexpr double loneintensity = 5;

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

struct candidate {
    std::string nuclide;
    double share = 0;       // intensity found / intensity expected in range
    double found = 0;       // its lines' intensities found, per 100 decays
    double counts = 0;      // the areas of the peaks it claims, weighted by their lines' intensity
    int nmatched = 0;
    int nexpected = 0;
    bool alone = false;     // no other line of it that the search should find
    std::vector<std::pair<std::size_t, std::size_t>> matches;  // table line, peak
};

}  // namespace

identification identify_spectrum(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    int minlines = 2;
    if (const auto* m = a.find("--min-lines")) {
        minlines = int_arg(c, "--min-lines", (*m)[0]);
        if (minlines < 1) usage_error("identify: --min-lines must be 1 or more");
    }
    const calib::linetable* table = nullptr;
    args none;
    reflines(c, none, &table);
    gs::SearchOptions opts;
    bool autowidth = false;
    if (const auto* f = a.find("--fwhm")) {
        if ((*f)[0] == "auto") {
            autowidth = true;
        } else {
            opts.fwhm = real_arg(c, "--fwhm", (*f)[0]);
            if (!gs::validwidth(opts.fwhm)) usage_error("identify: --fwhm gives no usable peak window (its half-width must be 1 to 75 channels)");
        }
    }
    if (const auto* p = a.find("--accept")) opts.accept = real_arg(c, "--accept", (*p)[0]);

    connect();
    const sid id = lookup(name);
    const auto cal = storedcal(id);
    if (!cal) failed("identify: " + shown(name) + " has no calibration in keV; zelk fit makes one");
    // Without --fwhm the width calibration, when there is one.
    if (!a.has("--fwhm") && storedwidth(id)) autowidth = true;
    auto r = autowidth ? autosearch(name, opts) : gs::wholesearch(name, opts);
    if (const auto* e = std::get_if<std::string>(&r)) failed("identify: " + shown(name) + ": " + *e);
    const auto peaks = std::get<gs::SearchResult>(r).peaks;
    if (peaks.empty()) failed("identify: " + shown(name) + ": the peak search finds no peak");
    const sshape shape = inquire(id);
    const double elo = cal->value(shape.first1), ehi = cal->value(static_cast<double>(shape.first1) + shape.count1 - 1);

    auto inrange = [&](const calib::gline& g) { return g.intensity > 0 && g.energy >= elo && g.energy <= ehi; };
    // How far a peak lies from a line: from the line itself, or from the
    // intensity-weighted energy of the line and its nuclide's lines within
    // one peak width of it, which the detector cannot resolve (Ac-228's 911,
    // 965 and 969 keV in a scintillator make one peak between them).
    auto distance = [&](const calib::gline& g, const gs::FoundPeak& p) {
        double d = std::abs(*p.energy - g.energy);
        if (p.fwhm_kev) {
            double si = 0, se = 0;
            for (const auto& h : table->lines) {
                if (h.nuclide == g.nuclide && inrange(h) && std::abs(h.energy - g.energy) <= *p.fwhm_kev) {
                    si += h.intensity;
                    se += h.intensity * h.energy;
                }
            }
            if (si > 0) d = std::min(d, std::abs(*p.energy - se / si));
        }
        return d;
    };
    auto within = [&](const calib::gline& g, const gs::FoundPeak& p) {
        const double d = distance(g, p);
        const double sd = std::sqrt(*p.energy_err * *p.energy_err + g.energy_err * g.energy_err);
        // Two standard deviations; a scintillator's centroids sit off by
        // more than their errors (blends, shape), so a quarter width too, and
        // half a keV where a germanium fit leaves that much at low energies.
        return d <= 2 * sd || d <= 0.5 || (p.fwhm_kev && d <= *p.fwhm_kev / 4);
    };
    // The least net area the search accepts at an energy: its area error is
    // about sqrt(A + L·b) for a window of L channels on a continuum of b
    // counts a channel, and it keeps peaks whose relative error is at most
    // --accept. `fwhm` (channels) is the width where the width calibration
    // gives none.
    std::vector<std::int32_t> counts(static_cast<std::size_t>(shape.count1));
    {
        int st = 1;
        sread(id, shape.first1, shape.count1, 0, 0, counts.data(), 4, st);
        if (st != 0) store_failed();
    }
    std::vector<double> energyat(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) {
        energyat[k] = cal->value(static_cast<double>(shape.first1) + static_cast<double>(k));
    }
    const auto widths = storedwidth(id);
    auto leastarea = [&](double e, double fwhm) {
        if (opts.accept >= 100) return 0.0;
        if (!(opts.accept > 0)) return HUGE_VAL;
        std::size_t x = 0;
        for (std::size_t k = 1; k < counts.size(); ++k) {
            if (std::abs(energyat[k] - e) < std::abs(energyat[x] - e)) x = k;
        }
        const double slope = cal->slope(static_cast<double>(shape.first1) + static_cast<double>(x));
        if (widths && slope > 0) {
            const double f2 = (*widths)[0] + (*widths)[1] * e + (*widths)[2] * e * e;
            if (f2 > 0) fwhm = std::sqrt(f2) / slope;
        }
        const long m = std::max(1L, std::lround(3 * fwhm / 2.35482));
        const long n = 2 * m + 1;
        const auto from = static_cast<std::size_t>(std::max(0L, static_cast<long>(x) - 3 * n));
        const auto to = std::min(counts.size(), x + static_cast<std::size_t>(3 * n) + 1);
        std::vector<std::int32_t> near(counts.begin() + static_cast<std::ptrdiff_t>(from),
                                       counts.begin() + static_cast<std::ptrdiff_t>(to));
        std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
        const double b = std::max(0, near[near.size() / 2]);
        const double k = 100 / opts.accept;
        return (k * k + std::sqrt(k * k * k * k + 4 * k * k * static_cast<double>(n) * b)) / 2;
    };
    // A nuclide's evidence from the peaks it may use: each of its lines
    // in range takes the nearest such peak within tolerance, and lines of one
    // nuclide may share a peak (a blend). Null when it is not named.
    std::vector<std::optional<std::string>> owner(peaks.size());  // none: open to all
    auto evidence = [&](const std::string& nuc) -> std::optional<candidate> {
        candidate cd;
        cd.nuclide = nuc;
        double total = 0, main = 0;
        const calib::gline* strongest = nullptr;
        for (std::size_t l = 0; l < table->lines.size(); ++l) {
            const auto& g = table->lines[l];
            if (g.nuclide != nuc || g.intensity <= 0) continue;
            main = std::max(main, g.intensity);
            if (!inrange(g)) continue;
            total += g.intensity;
            cd.nexpected++;
            if (!strongest || std::pair(g.calibration, g.intensity) > std::pair(strongest->calibration, strongest->intensity)) {
                strongest = &g;
            }
            std::optional<std::size_t> best;
            for (std::size_t k = 0; k < peaks.size(); ++k) {
                const auto& p = peaks[k];
                if ((owner[k] && *owner[k] != nuc) || !p.energy || !p.energy_err || !within(g, p)) continue;
                if (!best || std::abs(*p.energy - g.energy) < std::abs(*peaks[*best].energy - g.energy)) best = k;
            }
            if (best) {
                cd.matches.push_back({l, *best});
                cd.found += g.intensity;
                cd.nmatched++;
            }
        }
        // Lines of a blend in one peak are one piece of evidence.
        std::vector<std::size_t> own;
        for (const auto& m : cd.matches) {
            if (std::find(own.begin(), own.end(), m.second) == own.end()) own.push_back(m.second);
        }
        // A peak counts in the share of the strongest line its lines carry:
        // a peak matched only by a faint line is weak evidence, likely
        // another nuclide's or a chance one.
        for (auto k : own) {
            double in = 0;
            for (const auto& m : cd.matches) {
                if (m.second == k) in += table->lines[m.first].intensity;
            }
            cd.counts += peaks[k].area * std::min(1.0, in / strongest->intensity);
        }
        const auto npeaks = static_cast<int>(own.size());
        if (cd.matches.empty()) return std::nullopt;
        cd.share = total > 0 ? cd.found / total : 0;
        // Its strongest clean gamma line in the range must be among the
        // found ones: a search that sees its weaker lines sees that one too.
        if (std::none_of(cd.matches.begin(), cd.matches.end(),
                         [&](const auto& m) { return &table->lines[m.first] == strongest; })) {
            return std::nullopt;
        }
        if (npeaks >= minlines) return cd;
        // Named by its strongest line alone only where no other gamma line of
        // a tenth of the strongest's intensity (X-rays depend on the
        // detector's entrance window and housing) would make a peak the
        // search finds: outside the spectrum, or, in a search at the width
        // calibration's widths (one that fits the detector's peaks, so that
        // the areas it reports and the least it accepts hold), its expected
        // area below the least the search accepts there. The expected area
        // is the strongest line's peak area scaled by the intensities and
        // by a rough efficiency falling as 1/E above 100 keV, which rather
        // over- than underrates a line below the strongest. A nuclide that
        // emits few photons says little by one peak: a peak there is more
        // often an X-ray or a sum than that nuclide alone.
        std::size_t mainpeak = 0;
        double mainshare = 0;
        for (const auto& m : cd.matches) {
            if (&table->lines[m.first] == strongest) mainpeak = m.second;
        }
        for (const auto& m : cd.matches) {
            if (m.second == mainpeak) mainshare += table->lines[m.first].intensity;
        }
        cd.alone = main >= loneintensity;
        for (const auto& g : table->lines) {
            if (!cd.alone) break;
            if (g.nuclide != nuc || &g == strongest || g.xray || !inrange(g) ||
                g.intensity < companionshare * strongest->intensity) {
                continue;
            }
            if (!autowidth) {
                cd.alone = false;
                break;
            }
            const double efficiency = std::max(1.0, strongest->energy / std::max(g.energy, 100.0));
            const double expected = peaks[mainpeak].area * g.intensity / mainshare * efficiency;
            if (expected >= leastarea(g.energy, peaks[mainpeak].fwhm)) cd.alone = false;
        }
        if (cd.alone) return cd;
        return std::nullopt;
    };
    std::vector<std::string> nuclides;
    for (const auto& g : table->lines) {
        if (inrange(g) && std::find(nuclides.begin(), nuclides.end(), g.nuclide) == nuclides.end()) nuclides.push_back(g.nuclide);
    }
    // A peak belongs to the nearest line of the nuclides still in the
    // running: otherwise one nuclide names itself from another's peaks (I-131
    // at 364 keV from Ba-133's 356 keV in a scintillator). A nuclide that
    // loses its evidence so drops out and frees its peaks; repeat until the
    // named set holds still.
    std::vector<candidate> named;
    for (;;) {
        std::vector<candidate> next;
        for (const auto& nuc : nuclides) {
            if (auto cd = evidence(nuc)) next.push_back(*cd);
        }
        const bool same = next.size() == named.size();
        named = std::move(next);
        if (same) break;
        nuclides.clear();
        for (const auto& cd : named) nuclides.push_back(cd.nuclide);
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            owner[k] = std::string();
            double dbest = 0;
            for (const auto& g : table->lines) {
                if (!inrange(g) || !peaks[k].energy || !peaks[k].energy_err || !within(g, peaks[k]) ||
                    std::find(nuclides.begin(), nuclides.end(), g.nuclide) == nuclides.end()) {
                    continue;
                }
                const double d = distance(g, peaks[k]);
                if (owner[k]->empty() || d < dbest) {
                    owner[k] = g.nuclide;
                    dbest = d;
                }
            }
        }
    }
    // Intensities decide which lines must be there, counts what the spectrum
    // shows most: the nuclide whose peaks hold the most counts first, so a
    // chain's faint members come last.
    std::sort(named.begin(), named.end(), [](const candidate& x, const candidate& y) {
        return x.counts != y.counts ? x.counts > y.counts : x.nuclide < y.nuclide;
    });
    identification out;
    std::string& t = out.report;
    t = "nuclide      share  lines  matched lines (line keV: peak keV)\n";
    std::vector<bool> explained(peaks.size(), false);
    for (const auto& cd : named) {
        out.nuclides.push_back(cd.nuclide);
        std::string row = cd.nuclide;
        row.resize(12, ' ');
        row.append(" ").append(fmt("%5.3f", cd.share)).append("  ").append(std::to_string(cd.nmatched));
        row.append("/").append(std::to_string(cd.nexpected));
        row.resize(27, ' ');
        for (const auto& [l, k] : cd.matches) {
            row.append(" ").append(fmt("%.2f", table->lines[l].energy)).append(":").append(fmt("%.2f", *peaks[k].energy));
            explained[k] = true;
        }
        t += row + "\n";
    }
    if (named.empty()) t += "no nuclide of the table matches\n";
    std::string rest;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        if (!explained[k] && peaks[k].energy) rest += " " + fmt("%.2f", *peaks[k].energy);
    }
    t += "unexplained peaks (keV):" + (rest.empty() ? std::string(" none") : rest) + "\n";
    return out;
}

void cmd_identify(const command& c, const args& a) {
    put(identify_spectrum(c, a).report);
    finish(0, "");
}

}  // namespace tool
