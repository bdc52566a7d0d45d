// zelk identify: names the nuclides of the bundled line table whose lines
// the peaks of a calibrated spectrum match, ranked by the share of their
// expected intensity that is found.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "autowidth.h"
#include "fitcore.h"
#include "linetable.h"
#include "wholesearch.h"

namespace tool {

namespace {

// A line this strong beside the main one means the nuclide must show it.
constexpr double companionshare = 0.1;

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

struct candidate {
    std::string nuclide;
    double share = 0;       // intensity found / intensity expected in range
    double found = 0;
    int nmatched = 0;
    int nexpected = 0;
    bool alone = false;     // its main line has no companion of 10 % or more
    std::vector<std::pair<std::size_t, std::size_t>> matches;  // table line, peak
};

}  // namespace

void cmd_identify(const command& c, const args& a) {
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

    std::map<std::string, candidate> cands;
    for (std::size_t l = 0; l < table->lines.size(); ++l) {
        const auto& g = table->lines[l];
        if (g.intensity <= 0 || g.energy < elo || g.energy > ehi) continue;
        auto& cd = cands[g.nuclide];
        cd.nuclide = g.nuclide;
        cd.nexpected++;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            const auto& p = peaks[k];
            if (!p.energy || !p.energy_err) continue;
            const double d = std::abs(*p.energy - g.energy);
            const double sd = std::sqrt(*p.energy_err * *p.energy_err + g.energy_err * g.energy_err);
            // Two standard deviations; a scintillator's centroids sit off by
            // more than their errors (blends, shape), so a quarter width too.
            if (d <= 2 * sd || (p.fwhm_kev && d <= *p.fwhm_kev / 4)) {
                cd.matches.push_back({l, k});
                cd.found += g.intensity;
                cd.nmatched++;
                break;
            }
        }
    }
    std::vector<candidate> multi, single;
    for (auto& [nuc, cd] : cands) {
        double total = 0, main = 0;
        for (const auto& g : table->lines) {
            if (g.nuclide != nuc || g.intensity <= 0) continue;
            main = std::max(main, g.intensity);
            if (g.energy >= elo && g.energy <= ehi) total += g.intensity;
        }
        int companions = 0;
        for (const auto& g : table->lines) {
            if (g.nuclide == nuc && g.intensity >= companionshare * main) ++companions;
        }
        cd.alone = companions == 1;
        cd.share = total > 0 ? cd.found / total : 0;
        bool mainfound = false;
        for (const auto& [l, k] : cd.matches) mainfound = mainfound || table->lines[l].intensity == main;
        if (cd.nmatched >= minlines) {
            multi.push_back(cd);
        } else if (cd.nmatched >= 1 && cd.alone && mainfound) {
            single.push_back(cd);
        }
    }
    // A lone line is weaker evidence than several: it names its nuclide only
    // where no nuclide named by several lines explains its peak already.
    std::vector<bool> taken(peaks.size(), false);
    for (const auto& cd : multi) {
        for (const auto& m : cd.matches) taken[m.second] = true;
    }
    std::vector<candidate> named = multi;
    for (const auto& cd : single) {
        if (!taken[cd.matches.front().second]) named.push_back(cd);
    }
    std::sort(named.begin(), named.end(), [](const candidate& x, const candidate& y) {
        return x.share != y.share ? x.share > y.share : x.found > y.found;
    });
    std::string t = "nuclide      share  lines  matched lines (line keV: peak keV)\n";
    std::vector<bool> explained(peaks.size(), false);
    for (const auto& cd : named) {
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
    put(t);
    finish(0, "");
}

}  // namespace tool
