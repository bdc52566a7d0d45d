// Nuclide identification: every line pattern of the library is scored by
// how well it explains the peaks, and nuclides are named greedily by score.
//
// All arithmetic is in double. The rules, step by step:
//
// 1. Resolution and detector kind. The width model FWHM(E) gives each line's
//    width; the relative width at 662 keV (the median of the five most
//    significant peaks' widths scaled as sqrt(E), else the model's) tells
//    the detector kind (kindof), which chooses a generic efficiency shape
//    (efficiency()).
// 2. Line groups. A nuclide's lines in the spectrum's range that lie closer
//    than 1.2 FWHM to each other make one peak the detector cannot resolve:
//    they form a group at their weighted mean energy, weighted by intensity
//    times efficiency (the expected relative area), and the group's spread
//    (weighted standard deviation) joins its energy error.
// 3. Match. A group matches the peak that lies nearest in standard
//    deviations of their difference, within k = 3 of them, where
//       var = σ_peak² + σ_line² + σ_blend² + (f·FWHM(E))²,
//    σ_peak carries the energy calibration's error, and f is the
//    calibration-offset term: the root mean square of (peak − line)/FWHM of
//    the strong peaks (10 standard deviations, above 100 keV) of the
//    nuclides named so far, between the floor 0.15 and 0.3 (the spectrum
//    itself tells how far its calibration is off). A match never lies
//    further than half a FWHM plus twice the line's error from the line.
// 4. Score of a candidate, against the areas not yet explained by nuclides
//    named before it (a peak another nuclide explained counts as seen for
//    this pattern, but gives no evidence twice):
//    - scale s: weighted median over its matched peaks (those of demanded
//      groups where there are any) of (area left)/(sum of the expected
//      relative areas of its groups in that peak);
//    - each group's expected area a = s·w; the group is demanded when a is
//      at least twice the least area the search accepts on the continuum
//      there (its --accept rule, area error sqrt(A + n·b) ≤ accept·A for a
//      window of n = 2.5 FWHM channels over b counts a channel), it holds a
//      gamma line (the 511 keV annihilation line of a beta+ emitter counts)
//      and it lies above 45 keV (lower lines are often absorbed);
//    - seen fraction F = Σ w·min(1, A/a) over matched demandable
//      groups divided by Σ w over those and the demanded unmatched ones: a
//      strong line that should show and does not, or shows weaker than the
//      pattern says, counts against it; a nuclide with no demandable group
//      (x-rays and lines below 45 keV only) has F = 0.4;
//    - evidence Z = Σ_peaks c·min(A_left, 1.5·a_peak) / sqrt(Σ σ_A²), with c =
//      1, 0.5 for an x-ray line or a peak among the Pb and Bi K x-rays of
//      shielding (72–90 keV), and 0 for the 511 keV annihilation peak unless
//      it holds five times the area of any other peak above 100 keV
//      (annihilation in the surroundings is everywhere; only a dominant
//      511 keV peak says beta+ source);
//    - ranking score = F²·Σ_peaks sqrt(c·min(A_left, 1.5·a_peak)/σ_A): each
//      peak's significance counts with diminishing weight, so that a pattern
//      of several consistent peaks outranks a single line that happens to
//      fall on one big peak;
//    - the efficiency shape's slope is left free: the weights are also tried
//      times (E/300 keV)^-δ for δ = ±0.3, ±0.6, and the best score is kept
//      (detectors of one kind differ in size).
// 5. Greedy naming: the best candidate with Z ≥ 8, score ≥ 2.5, F ≥ 0.6,
//    and a peak of its own (one no nuclide named before matches) is named
//    (scores within 2 % go to the closer match, by 0.02 standard deviations
//    or more, else to the longer-lived: a chain's head before its members,
//    whose matches are the same), the areas its pattern predicts are taken from
//    its peaks (a peak left with less than max(3σ_A, a quarter of its area)
//    is explained), and the rest is scored again, until no candidate passes
//    or no peak of 3σ is left. Natural nuclides (K-40, the U-238 and Th-232
//    series) compete alike, so that their peaks are not taken for a source,
//    but are listed after the source nuclides. Candidates are all nuclides
//    with a line in range, except those living less than an hour that the
//    library lists as another's equilibrium progeny or that emit no line of
//    1 % (the series' short-lived members show through their parent).
//    The backscatter peaks (E/(1 + 2E/511 keV), within half a FWHM) of a
//    named nuclide's strong lines above 200 keV are explained with it.
// 6. The peaks left are told apart as annihilation (511 keV), Pb/Bi K x-rays,
//    single and double escape peaks (E − 511, E − 1022) and sum peaks (two
//    lines of one named nuclide) of the named nuclides' lines, else
//    unexplained.
#include "identify.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace calib {

namespace {

constexpr double kmatch = 3;          // standard deviations a match may lie off
constexpr double offsetfloor = 0.15;  // least calibration-offset term, in FWHM
constexpr double offsetcap = 0.3;     // largest one
constexpr double groupgap = 1.2;      // lines closer than this many FWHM make one peak
constexpr double shortlived = 3600;   // s: progeny this short-lived is named through its parent only
constexpr double namescore = 8;       // least evidence Z to name a nuclide
constexpr double rankscore = 2.5;     // least ranking score to name a nuclide
constexpr double leastseen = 0.6;     // least seen fraction to name a nuclide
constexpr double demandlow = 45;      // keV: no line below is demanded
// Efficiency slopes tried beside the generic shape: (E/300 keV)^-delta.
constexpr double slopes[] = {0, -0.6, -0.3, 0.3, 0.6};
constexpr double annihilation = 510.99895;
constexpr double electron2 = 2 * 510.99895;

// The K x-rays of lead and bismuth (keV), which a shield fluoresces.
struct xrayline {
    double energy;
    const char* what;
};
constexpr xrayline shieldxrays[] = {{72.805, "Pb K x-ray"}, {74.969, "Pb K x-ray"}, {84.450, "Pb K x-ray"},
                                    {84.936, "Pb K x-ray"}, {87.300, "Pb K x-ray"}, {74.815, "Bi K x-ray"},
                                    {77.108, "Bi K x-ray"}, {87.343, "Bi K x-ray"}, {89.830, "Bi K x-ray"}};

double seconds(std::string_view s) {
    std::string t(s);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return 0;
    std::string_view unit(end);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    if (unit == "us") return v * 1e-6;
    if (unit == "ms") return v * 1e-3;
    if (unit == "s") return v;
    if (unit == "min") return v * 60;
    if (unit == "h") return v * 3600;
    if (unit == "d") return v * 86400;
    if (unit == "y") return v * 365.25 * 86400;
    return 0;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> r;
    std::size_t at = 0;
    for (;;) {
        const auto e = line.find('\t', at);
        r.push_back(line.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
        if (e == std::string_view::npos) return r;
        at = e + 1;
    }
}

bool number(std::string_view s, double& v) {
    std::string t(s);
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    return !t.empty() && end == t.c_str() + t.size() && std::isfinite(v);
}

// Generic full-energy-peak efficiency shape (relative): (E0/E)^alpha above
// E0 = 100 keV; below it a germanium detector's falls as E/E0 (its dead
// layer and housing), a scintillator's stays flat down to 50 keV (a thin
// window) and falls as E/50 below. alpha: germanium 1.0, a fast
// scintillator 0.9, a large NaI/CsI 0.7.
double efficiency(double e, detkind k) {
    constexpr double e0 = 100;
    const double alpha = k == detkind::hpge ? 1.0 : (k == detkind::labr ? 0.9 : 0.7);
    if (e >= e0) return std::pow(e0 / e, alpha);
    if (k == detkind::hpge) return std::max(e, 1.0) / e0;
    return std::min(1.0, std::max(e, 1.0) / 50);
}

struct group {
    double energy = 0, err = 0, w = 0;
    double lineerr = 0;       // the lines' own energy error, without the blend's spread
    bool demandable = false;  // holds a gamma line above demandlow
    bool xray = true;         // x-ray lines only
    bool annih = false;
    double least = 0;         // least area the search accepts there
    double fwhm = 0;
};

struct candidate {
    std::size_t nuclide = 0;
    std::vector<group> groups;
};

struct scored {
    double score = 0, z = 0, f = 0, s = 0;
    double msd = 0;           // mean |difference| of its matches, in standard deviations (weighted by w)
    std::vector<int> peakof;  // per group: matched peak or -1
    std::vector<double> sdof, expected;
};

}  // namespace

detkind kindof(double fwhm662) {
    const double rel = fwhm662 / 661.657;
    if (rel < 0.012) return detkind::hpge;
    if (rel < 0.045) return detkind::labr;
    return detkind::nai;
}

const char* kindname(detkind k) {
    switch (k) {
        case detkind::hpge: return "semiconductor";
        case detkind::labr: return "fast scintillator";
        case detkind::nai: return "NaI/CsI scintillator";
    }
    return "";
}

bool loadidlibrary(const std::string& dir, idlibrary& lib, std::string& err) {
    const std::string path = dir + "/lines_extended.tsv";
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    lib = {};
    std::map<std::string, std::size_t> at;
    std::map<std::string, std::set<std::string>> emitters;
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (n == 1 || line.empty()) continue;
        const auto c = fields(line);
        libline l;
        double ie = 0;
        if (c.size() < 8 || c[0].empty() || !number(c[1], l.energy) || !(l.energy > 0) ||
            !number(c[3], l.intensity) || !(l.intensity >= 0)) {
            err = path + ": line " + std::to_string(n) + " is not a line of the table";
            return false;
        }
        l.energy_err = number(c[2], ie) && ie >= 0 ? ie : 0;
        l.nuclide = std::string(c[0]);
        l.from = c[6].empty() ? l.nuclide : std::string(c[6]);
        l.xray = c[7] == "xray";
        l.annihilation = c.size() > 8 && c[8].find("annihilation") != std::string_view::npos;
        auto [it, fresh] = at.try_emplace(l.nuclide, lib.nuclides.size());
        if (fresh) {
            libnuclide nu;
            nu.name = l.nuclide;
            nu.half_life = seconds(c[5]);
            lib.nuclides.push_back(nu);
        }
        emitters[l.nuclide].insert(l.from);
        lib.nuclides[it->second].lines.push_back(lib.lines.size());
        lib.lines.push_back(std::move(l));
    }
    if (lib.lines.empty()) {
        err = path + ": no line";
        return false;
    }
    // The natural background: K-40 and the U-238 and Th-232 series, with
    // every emitter the table lists under a series member.
    std::set<std::string> natural = {"K-40",   "U-238",  "Th-234", "Pa-234m", "Pa-234", "U-234",  "Th-230",
                                     "Ra-226", "Rn-222", "Po-218", "Pb-214",  "Bi-214", "Po-214", "Pb-210",
                                     "Bi-210", "Po-210", "Th-232", "Ra-228",  "Ac-228", "Th-228", "Ra-224",
                                     "Rn-220", "Po-216", "Pb-212", "Bi-212",  "Po-212", "Tl-208"};
    for (const auto& [nuc, from] : emitters) {
        if (natural.count(nuc) != 0) natural.insert(from.begin(), from.end());
    }
    std::set<std::string> progeny;
    for (const auto& [nuc, from] : emitters) {
        for (const auto& e : from) {
            if (e != nuc) progeny.insert(e);
        }
    }
    for (auto& nu : lib.nuclides) {
        nu.natural = natural.count(nu.name) != 0;
        nu.progeny = progeny.count(nu.name) != 0;
        std::sort(nu.lines.begin(), nu.lines.end(),
                  [&](std::size_t a, std::size_t b) { return lib.lines[a].energy < lib.lines[b].energy; });
    }
    return true;
}

idresult identify(const idinput& in, const idlibrary& lib) {
    idresult out;
    const auto& peaks = in.peaks;
    out.peaks.assign(peaks.size(), {});
    if (in.energy.empty() || in.energy.size() != in.counts.size()) return out;
    const double elo = in.energy.front(), ehi = in.energy.back();
    auto fwhm = [&](double e) {
        const double f2 = in.width[0] + in.width[1] * e + in.width[2] * e * e;
        return f2 > 0 ? std::sqrt(f2) : 1e-3 * e + 1e-3;
    };
    // The kind from the five most significant peaks' own widths, scaled to
    // 662 keV as sqrt(E) (the median); the model's width where no peak has one.
    {
        std::vector<std::pair<double, double>> sig;  // significance, FWHM scaled to 662 keV
        for (const auto& p : in.peaks) {
            if (p.fwhm > 0 && p.energy > 30 && p.area_err > 0) {
                sig.push_back({p.area / p.area_err, p.fwhm * std::sqrt(661.657 / p.energy)});
            }
        }
        std::sort(sig.begin(), sig.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        if (sig.size() > 5) sig.resize(5);
        std::vector<double> f;
        for (const auto& q : sig) f.push_back(q.second);
        std::sort(f.begin(), f.end());
        out.kind = kindof(f.empty() ? fwhm(661.657) : f[f.size() / 2]);
    }
    const detkind kind = out.kind;

    // The least area the search accepts at e (its --accept rule).
    auto leastarea = [&](double e, double fw) {
        if (!(in.accept > 0)) return HUGE_VAL;
        const auto it = std::lower_bound(in.energy.begin(), in.energy.end(), e);
        const auto x = static_cast<std::size_t>(std::min<std::ptrdiff_t>(it - in.energy.begin(),
                                                                          static_cast<std::ptrdiff_t>(in.energy.size()) - 1));
        const double de = x + 1 < in.energy.size() ? in.energy[x + 1] - in.energy[x]
                                                   : in.energy[x] - in.energy[x > 0 ? x - 1 : 0];
        if (!(de > 0)) return HUGE_VAL;
        const double nch = std::max(3.0, 2.5 * fw / de);
        const auto half = static_cast<std::size_t>(std::ceil(1.2 * nch));
        const std::size_t from = x > half ? x - half : 0, to = std::min(in.counts.size(), x + half + 1);
        std::vector<double> near(in.counts.begin() + static_cast<std::ptrdiff_t>(from),
                                 in.counts.begin() + static_cast<std::ptrdiff_t>(to));
        if (near.empty()) return HUGE_VAL;
        std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
        const double b = std::max(0.0, near[near.size() / 2]);
        const double k = 100 / in.accept;
        return (k * k + std::sqrt(k * k * k * k + 4 * k * k * nch * b)) / 2;
    };

    // Candidates: every nuclide with a line of positive intensity in range.
    std::vector<candidate> cands;
    for (std::size_t n = 0; n < lib.nuclides.size(); ++n) {
        // Short-lived progeny, and short-lived emitters of no line of 1 %
        // per decay (alpha emitters of the series), show only through a
        // longer-lived parent.
        if (lib.nuclides[n].half_life > 0 && lib.nuclides[n].half_life < shortlived) {
            double top = 0;
            for (auto li : lib.nuclides[n].lines) top = std::max(top, lib.lines[li].intensity);
            if (lib.nuclides[n].progeny || top < 1) continue;
        }
        candidate cd;
        cd.nuclide = n;
        group g;
        double se = 0, see = 0, sv = 0;
        bool open = false;
        auto close = [&]() {
            if (!open) return;
            g.energy = se / g.w;
            const double spread2 = std::max(0.0, see / g.w - g.energy * g.energy);
            g.lineerr = std::sqrt(sv / (g.w * g.w));
            g.err = std::sqrt(sv / (g.w * g.w) + spread2);
            g.fwhm = fwhm(g.energy);
            g.least = leastarea(g.energy, g.fwhm);
            cd.groups.push_back(g);
            open = false;
        };
        for (auto li : lib.nuclides[n].lines) {
            const auto& l = lib.lines[li];
            if (!(l.intensity > 0) || l.energy < elo || l.energy > ehi) continue;
            const double w = l.intensity / 100 * efficiency(l.energy, kind) * (l.xray ? 0.5 : 1.0);
            if (open && l.energy - g.energy > groupgap * fwhm(l.energy)) close();
            if (!open) {
                g = group{};
                se = see = sv = 0;
                open = true;
            }
            g.w += w;
            se += w * l.energy;
            see += w * l.energy * l.energy;
            sv += w * w * l.energy_err * l.energy_err;
            g.energy = se / g.w;  // running, for the gap test
            g.xray = g.xray && l.xray;
            g.annih = g.annih || l.annihilation;
            if (!l.xray && l.energy >= demandlow) g.demandable = true;
        }
        close();
        if (!cd.groups.empty()) cands.push_back(std::move(cd));
    }

    // Peaks by energy, their significance, and the annihilation rule.
    std::vector<std::size_t> order(peaks.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return peaks[a].energy < peaks[b].energy; });
    auto signif = [&](std::size_t k) { return peaks[k].area_err > 0 ? peaks[k].area / peaks[k].area_err : 0.0; };
    double offset = offsetfloor;
    auto sigma = [&](const idpeak& p, double lineerr, double e) {
        const double o = offset * fwhm(e);
        return std::sqrt(p.energy_err * p.energy_err + lineerr * lineerr + o * o);
    };
    int annpeak = -1;
    {
        double best = HUGE_VAL;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            const double d = std::abs(peaks[k].energy - annihilation) / sigma(peaks[k], 0, annihilation);
            if (d <= kmatch && d < best) {
                best = d;
                annpeak = static_cast<int>(k);
            }
        }
    }
    bool annihilationsource = false;
    if (annpeak >= 0) {
        annihilationsource = true;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            if (static_cast<int>(k) != annpeak && peaks[k].energy > 100 &&
                5 * peaks[k].area > peaks[static_cast<std::size_t>(annpeak)].area) {
                annihilationsource = false;
            }
        }
    }
    auto shieldpeak = [&](std::size_t k) {
        for (const auto& x : shieldxrays) {
            if (std::abs(peaks[k].energy - x.energy) <= kmatch * sigma(peaks[k], 0, x.energy)) return true;
        }
        return false;
    };
    std::vector<double> weightof(peaks.size(), 1.0);
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        if (static_cast<int>(k) == annpeak && !annihilationsource) weightof[k] = 0;
        else if (shieldpeak(k)) weightof[k] = 0.5;
    }

    std::vector<double> left(peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) left[k] = std::max(0.0, peaks[k].area);

    auto match = [&](const group& g, double& sd) -> int {
        auto it = std::lower_bound(order.begin(), order.end(), g.energy - 6 * g.fwhm,
                                   [&](std::size_t k, double e) { return peaks[k].energy < e; });
        int best = -1;
        double bestz = kmatch;
        for (; it != order.end() && peaks[*it].energy <= g.energy + 6 * g.fwhm; ++it) {
            const auto& p = peaks[*it];
            const double z = (p.energy - g.energy) / sigma(p, g.err, g.energy);
            // Never further than half a width beyond the line's own error.
            if (std::abs(p.energy - g.energy) > 0.5 * g.fwhm + 2 * g.lineerr) continue;
            if (std::abs(z) <= bestz) {
                bestz = std::abs(z);
                sd = z;
                best = static_cast<int>(*it);
            }
        }
        return best;
    };

    // The score of a candidate at one efficiency slope delta: its groups'
    // weights times (E/300 keV)^-delta.
    auto evaluateat = [&](const candidate& cd, double delta, const std::vector<int>& peakof,
                          const std::vector<double>& sdof) {
        scored r;
        const auto ng = cd.groups.size();
        r.peakof = peakof;
        r.sdof = sdof;
        r.expected.assign(ng, 0);
        std::vector<double> gw(ng);
        for (std::size_t j = 0; j < ng; ++j) gw[j] = cd.groups[j].w * std::pow(cd.groups[j].energy / 300, -delta);
        std::map<int, double> wpeak;  // matched peak: the sum of its groups' weights
        for (std::size_t j = 0; j < ng; ++j) {
            if (r.peakof[j] >= 0) wpeak[r.peakof[j]] += gw[j];
        }
        // Scale: weighted median of area left / expected relative area, over
        // the peaks of demandable groups where there are any (x-rays and the
        // lowest lines are absorbed by windows and shields).
        std::set<int> demandpeaks;
        for (std::size_t j = 0; j < ng; ++j) {
            if (r.peakof[j] >= 0 && cd.groups[j].demandable) demandpeaks.insert(r.peakof[j]);
        }
        std::vector<std::pair<double, double>> ratios;
        for (const auto& [k, w] : wpeak) {
            if (!demandpeaks.empty() && demandpeaks.count(k) == 0) continue;
            if (left[static_cast<std::size_t>(k)] > 0 && weightof[static_cast<std::size_t>(k)] > 0) {
                ratios.push_back({left[static_cast<std::size_t>(k)] / w, w});
            }
        }
        if (ratios.empty()) return r;
        std::sort(ratios.begin(), ratios.end());
        double wsum = 0, half = 0;
        for (const auto& q : ratios) wsum += q.second;
        r.s = ratios.back().first;
        for (const auto& q : ratios) {
            half += q.second;
            if (half >= wsum / 2) {
                r.s = q.first;
                break;
            }
        }
        // Seen fraction over the demandable groups.
        double num = 0, den = 0;
        for (std::size_t j = 0; j < ng; ++j) {
            const auto& g = cd.groups[j];
            const double a = r.s * gw[j];
            r.expected[j] = a;
            if (!g.demandable) continue;
            if (r.peakof[j] >= 0) {
                // Shared among the groups in that peak by their weights.
                const auto k = static_cast<std::size_t>(r.peakof[j]);
                const double share = peaks[k].area * gw[j] / wpeak[r.peakof[j]];
                num += gw[j] * std::min(1.0, share / a);
                den += gw[j];
            } else if (a >= 2 * g.least) {
                den += gw[j];
            }
        }
        // A pattern of x-rays and lines below 45 keV alone says less.
        r.f = den > 0 ? num / den : 0.4;
        {
            double sw = 0, sd = 0;
            for (std::size_t j = 0; j < ng; ++j) {
                if (r.peakof[j] < 0) continue;
                sw += gw[j];
                sd += gw[j] * std::abs(r.sdof[j]);
            }
            r.msd = sw > 0 ? sd / sw : 0;
        }
        double ev = 0, var = 0, roots = 0;
        for (const auto& [k, w] : wpeak) {
            const auto kk = static_cast<std::size_t>(k);
            double c = weightof[kk];
            bool allx = true;
            for (std::size_t j = 0; j < ng; ++j) {
                if (r.peakof[j] == k) allx = allx && cd.groups[j].xray;
            }
            if (allx) c *= 0.5;
            const double e = c * std::min(left[kk], 1.5 * r.s * w);
            ev += e;
            var += peaks[kk].area_err * peaks[kk].area_err;
            if (peaks[kk].area_err > 0) roots += std::sqrt(e / peaks[kk].area_err);
        }
        r.z = var > 0 ? ev / std::sqrt(var) : 0;
        r.score = roots * r.f * r.f;
        return r;
    };
    auto evaluate = [&](const candidate& cd) {
        const auto ng = cd.groups.size();
        std::vector<int> peakof(ng, -1);
        std::vector<double> sdof(ng, 0);
        for (std::size_t j = 0; j < ng; ++j) peakof[j] = match(cd.groups[j], sdof[j]);
        scored best;
        for (double delta : slopes) {
            auto r = evaluateat(cd, delta, peakof, sdof);
            if (delta == slopes[0] || r.score > best.score) best = std::move(r);
        }
        return best;
    };

    std::vector<bool> used(cands.size(), false);
    std::vector<bool> claimed(peaks.size(), false);  // matched by a nuclide named
    std::vector<std::pair<std::size_t, scored>> named;
    std::vector<double> resid;  // (peak − line)/FWHM of strong matches of the named
    for (;;) {
        bool open = false;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            if (peaks[k].area_err > 0 && left[k] >= 3 * peaks[k].area_err && weightof[k] > 0) open = true;
        }
        if (!open) break;
        int best = -1;
        scored bs;
        for (std::size_t c = 0; c < cands.size(); ++c) {
            if (used[c]) continue;
            auto r = evaluate(cands[c]);
            if (r.z < namescore || r.f < leastseen || r.score < rankscore) continue;
            {
                std::set<int> distinct(r.peakof.begin(), r.peakof.end());
                distinct.erase(-1);
                if (static_cast<int>(distinct.size()) < in.minpeaks) continue;
                // A peak of its own: one that no nuclide named before matches.
                bool own = false;
                for (int k : distinct) own = own || !claimed[static_cast<std::size_t>(k)];
                if (!own) continue;
            }
            bool better = best < 0 || r.score > bs.score * 1.02;
            if (!better && r.score >= bs.score / 1.02) {
                // Within 2 %: the closer match (by 0.02 standard deviations
                // or more), else the longer-lived (a chain's head before the
                // members whose lines it holds), else the higher score.
                const auto& a = lib.nuclides[cands[c].nuclide];
                const auto& b = lib.nuclides[cands[static_cast<std::size_t>(best)].nuclide];
                if (std::abs(r.msd - bs.msd) >= 0.02) better = r.msd < bs.msd;
                else better = a.half_life != b.half_life ? a.half_life > b.half_life : r.score > bs.score;
            }
            if (better) {
                best = static_cast<int>(c);
                bs = std::move(r);
            }
        }
        if (best < 0) break;
        const auto& cd = cands[static_cast<std::size_t>(best)];
        used[static_cast<std::size_t>(best)] = true;
        std::map<int, double> take;
        for (std::size_t j = 0; j < cd.groups.size(); ++j) {
            const int k = bs.peakof[j];
            if (k < 0) continue;
            claimed[static_cast<std::size_t>(k)] = true;
            take[k] += bs.expected[j];
            const auto kk = static_cast<std::size_t>(k);
            if (signif(kk) >= 10 && cd.groups[j].demandable && cd.groups[j].energy >= 100) resid.push_back((peaks[kk].energy - cd.groups[j].energy) / cd.groups[j].fwhm);
            if (out.peaks[kk].r != role::nuclide) out.peaks[kk] = {role::nuclide, lib.nuclides[cd.nuclide].name};
        }
        for (const auto& [k, a] : take) {
            const auto kk = static_cast<std::size_t>(k);
            left[kk] = std::max(0.0, left[kk] - a);
            if (left[kk] < std::max(3 * peaks[kk].area_err, 0.25 * peaks[kk].area)) left[kk] = 0;
        }
        // Its strong lines' backscatter peaks (E/(1 + 2E/mc²), the photon
        // scattered back into the detector from its surroundings) are
        // explained with it: no later nuclide takes them for its own.
        {
            double top = 0;
            for (double a : bs.expected) top = std::max(top, a);
            for (std::size_t j = 0; j < cd.groups.size(); ++j) {
                const double e = cd.groups[j].energy;
                if (bs.peakof[j] < 0 || bs.expected[j] < 0.1 * top || e < 200) continue;
                const double back = e / (1 + 2 * e / annihilation);
                for (std::size_t k = 0; k < peaks.size(); ++k) {
                    if (claimed[k] || std::abs(peaks[k].energy - back) > 0.5 * fwhm(back) + kmatch * peaks[k].energy_err) continue;
                    left[k] = 0;
                    claimed[k] = true;
                    char buf[96];
                    std::snprintf(buf, sizeof buf, "%s %.2f backscatter", lib.nuclides[cd.nuclide].name.c_str(), e);
                    out.peaks[k] = {role::scatter, buf};
                }
            }
        }
        named.push_back({static_cast<std::size_t>(best), std::move(bs)});
        if (resid.size() >= 2) {
            double ss = 0;
            for (double v : resid) ss += v * v;
            offset = std::clamp(std::sqrt(ss / static_cast<double>(resid.size())), offsetfloor, offsetcap);
        }
    }
    out.offset = offset;

    // Sources first, then natural ones, each in the order named. A fast
    // scintillator (LaBr3) holds primordial La-138 in its crystal: there it
    // is background too.
    auto naturalhere = [&](std::size_t n) {
        return lib.nuclides[n].natural || (kind == detkind::labr && lib.nuclides[n].name == "La-138");
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [c, r] : named) {
            const auto& cd = cands[c];
            const auto& nu = lib.nuclides[cd.nuclide];
            if (naturalhere(cd.nuclide) != (pass == 1)) continue;
            idnuclide o;
            o.name = nu.name;
            o.natural = naturalhere(cd.nuclide);
            o.score = r.score;
            o.seen = r.f;
            for (std::size_t j = 0; j < cd.groups.size(); ++j) {
                const auto& g = cd.groups[j];
                if (r.peakof[j] >= 0) {
                    const auto& p = peaks[static_cast<std::size_t>(r.peakof[j])];
                    o.matched.push_back({g.energy, static_cast<std::size_t>(r.peakof[j]), p.energy - g.energy, r.sdof[j],
                                         r.expected[j]});
                } else if (g.demandable && r.expected[j] >= 2 * g.least) {
                    o.missing.push_back(g.energy);
                }
            }
            out.nuclides.push_back(std::move(o));
        }
    }

    // What the peaks left are.
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        if (out.peaks[k].r == role::nuclide || out.peaks[k].r == role::scatter) continue;
        const auto& p = peaks[k];
        auto near = [&](double e) { return std::abs(p.energy - e) <= kmatch * sigma(p, 0, e); };
        if (near(annihilation)) {
            out.peaks[k] = {role::annihilation, "annihilation"};
            continue;
        }
        bool done = false;
        for (const auto& x : shieldxrays) {
            if (!done && near(x.energy)) {
                out.peaks[k] = {role::xray, x.what};
                done = true;
            }
        }
        for (const auto& [c, r] : named) {
            if (done) break;
            const auto& cd = cands[c];
            const auto& name = lib.nuclides[cd.nuclide].name;
            // Its strong lines: expected at a tenth of its strongest or more.
            double top = 0;
            for (double a : r.expected) top = std::max(top, a);
            std::vector<std::size_t> strong;
            for (std::size_t j = 0; j < cd.groups.size(); ++j) {
                if (r.peakof[j] >= 0 && r.expected[j] >= 0.1 * top) strong.push_back(j);
            }
            char buf[96];
            for (auto j : strong) {
                const double e = cd.groups[j].energy;
                for (int esc = 1; esc <= 2 && !done; ++esc) {
                    if (e > electron2 + 50 && near(e - esc * annihilation)) {
                        std::snprintf(buf, sizeof buf, "%s %.2f %s escape", name.c_str(), e, esc == 1 ? "single" : "double");
                        out.peaks[k] = {role::escape, buf};
                        done = true;
                    }
                }
            }
            for (std::size_t a = 0; a < strong.size() && !done; ++a) {
                for (std::size_t b = a; b < strong.size() && !done; ++b) {
                    const double e = cd.groups[strong[a]].energy + cd.groups[strong[b]].energy;
                    if (near(e)) {
                        std::snprintf(buf, sizeof buf, "%s %.2f + %.2f sum", name.c_str(), cd.groups[strong[a]].energy,
                                      cd.groups[strong[b]].energy);
                        out.peaks[k] = {role::sum, buf};
                        done = true;
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace calib
