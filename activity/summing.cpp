// True-coincidence summing (summing.h): the level schemes, the peak-to-total
// fit and the first-order correction factors.
#include "summing.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <Eigen/Dense>

namespace act {

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    for (char ch : line) {
        if (ch == '\t') {
            f.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur += ch;
        }
    }
    f.push_back(cur);
    return f;
}

bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end && *end == 0 && std::isfinite(v);
}

// Levels have no identifiers: two energies closer than 0.05 keV count as the same level or line.
bool same(double a, double b) { return std::abs(a - b) < 0.05; }

}  // namespace

bool parsecascades(std::string_view text, const nucdata& data, schemes& out, std::string& err) {
    out.clear();
    std::istringstream in{std::string(text)};
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        if (line.empty() || line[0] == '#' || line == "\r") continue;
        const auto f = fields(line);
        if (f[0] == "nuclide") continue;
        const std::string where = "cascades.tsv: line " + std::to_string(no) + ": ";
        double from = 0, to = 0, e = 0, v = 0;
        if (f.size() < 6 || !number(f[2], from) || !number(f[3], to) || !number(f[4], e) || !number(f[5], v) || v < 0) {
            err = where + "not six fields nuclide, kind, from_keV, to_keV, energy_keV, value";
            return false;
        }
        // parsenucdata leaves out nuclides without a usable half-life, so a cascade row for one of
        // those stops the read here.
        const nuclide* n = data.find(f[0]);
        if (!n) {
            err = where + "nuclide " + f[0] + " is not in the nuclide table";
            return false;
        }
        auto& s = out[f[0]];
        if (f[1] == "beta+") {
            s.positrons.push_back({from, v});
        } else if (f[1] == "gamma") {
            // Demanding from > to keeps transitions pointing downwards, which the recursion in
            // summing_factor relies on to end. The 1 keV margin allows for rounded levels: 2500 to
            // 1300 with 1200.4 passes, with 1202 it fails.
            if (!(from > to) || std::abs(from - to - e) > 1) {
                err = where + "the energy is not the levels' difference";
                return false;
            }
            const gammaline* g = nullptr;
            for (const auto& l : n->lines)
                if (!l.xray && same(l.energy, e)) g = &l;
            if (!g) {
                err = where + f[0] + " has no line at " + f[4] + " keV in the line table";
                return false;
            }
            s.transitions.push_back({from, to, g->energy, g->intensity, g->intensity * (1 + v)});
        } else {
            err = where + "kind is gamma or beta+, not " + f[1];
            return false;
        }
    }
    return true;
}

bool loadcascades(const std::string& dir, const nucdata& data, schemes& out, std::string& err) {
    std::ifstream in(dir + "/cascades.tsv", std::ios::binary);
    if (!in) {
        err = "cannot read " + dir + "/cascades.tsv";
        return false;
    }
    std::ostringstream t;
    t << in.rdbuf();
    return parsecascades(t.str(), data, out, err);
}

double peaktotal::value(double energy) const {
    if (b.empty() || !(energy > 0)) return 1;
    // Sums the polynomial and its derivative in one pass, p being x^k. For b = {1, 2, 3} and x = 2
    // the value is 1 + 4 + 12 = 17 and the slope 2 + 12 = 14.
    auto at = [&](double x, double& slope) {
        double v = 0, d = 0, p = 1;
        for (std::size_t k = 0; k < b.size(); ++k) {
            v += b[k] * p;
            if (k + 1 < b.size()) d += static_cast<double>(k + 1) * b[k + 1] * p;
            p *= x;
        }
        slope = d;
        return v;
    };
    const double x = std::log(energy / e0), xlo = std::log(emin / e0), xhi = std::log(emax / e0);
    double s = 0, v = 0;
    if (x < xlo) {
        v = at(xlo, s) + s * (x - xlo);
    } else if (x > xhi) {
        v = at(xhi, s) + s * (x - xhi);
    } else {
        v = at(x, s);
    }
    return std::min(1.0, std::exp(v));
}

bool fit_peaktotal(std::vector<ptpoint> points, peaktotal& out, std::string& err) {
    std::vector<ptpoint> ok;
    for (auto& p : points) {
        if (!(p.peak > 0) || !(p.total >= p.peak) || !(p.energy > 0)) continue;
        p.ratio = p.peak / p.total;
        p.u_rel = std::max(0.01, p.peak_unc / p.peak);
        ok.push_back(p);
    }
    if (ok.empty()) {
        err = "no point source gives a peak-to-total ratio";
        return false;
    }
    double lsum = 0;
    out.emin = ok[0].energy;
    out.emax = ok[0].energy;
    for (const auto& p : ok) {
        lsum += std::log(p.energy);
        out.emin = std::min(out.emin, p.energy);
        out.emax = std::max(out.emax, p.energy);
    }
    // The geometric mean, 1000 for points at 100 and 10000 keV, centres x = ln(E/e0) on 0 and
    // keeps the powers in the fit small.
    out.e0 = std::exp(lsum / static_cast<double>(ok.size()));
    const int terms = static_cast<int>(std::min<std::size_t>(3, ok.size()));
    Eigen::MatrixXd A(static_cast<Eigen::Index>(ok.size()), terms);
    Eigen::VectorXd y(static_cast<Eigen::Index>(ok.size()));
    for (std::size_t i = 0; i < ok.size(); ++i) {
        // The relative uncertainty of a ratio is, to first order, the standard uncertainty of its
        // logarithm, so scaling both sides of a row by 1/u_rel gives the plain least squares below
        // its weights of 1/u_rel².
        const double x = std::log(ok[i].energy / out.e0), w = 1 / ok[i].u_rel;
        double p = 1;
        for (int k = 0; k < terms; ++k, p *= x) A(static_cast<Eigen::Index>(i), k) = p * w;
        y(static_cast<Eigen::Index>(i)) = std::log(ok[i].ratio) * w;
    }
    const Eigen::VectorXd c = A.colPivHouseholderQr().solve(y);
    // b, e0 and the range must be in place before the residuals, which call out.value. The scale
    // is left as it was.
    out.b.assign(c.data(), c.data() + c.size());
    for (auto& p : ok) p.residual = p.ratio / out.value(p.energy) - 1;
    out.points = ok;
    return true;
}

// Each transition L matching the energy gets its own loss and gain from the rest of the scheme;
// the result is their mean weighted by photons. If none matches, r keeps factor 1 and found false.
sumfactor summing_factor(const scheme& s, double energy, const std::function<double(double)>& peak_eff,
                         const std::function<double(double)>& total_eff) {
    sumfactor r;
    const auto& t = s.transitions;
    // Whole intensity out of a level, and R(a→b) by recursion over the
    // transitions (levels lie lower at each step, so it ends).
    auto out_of = [&](double level) {
        double T = 0;
        for (const auto& x : t)
            if (same(x.from, level)) T += x.total;
        return T;
    };
    // A std::function because the lambda calls itself. From a level with branches of total 0.6 to
    // b and 0.2 to a level below b, R is 0.6/0.8 · 1 + 0.2/0.8 · 0 = 0.75.
    std::function<double(double, double)> R = [&](double a, double b) -> double {
        if (same(a, b)) return 1;
        if (a < b) return 0;
        const double T = out_of(a);
        if (!(T > 0)) return 0;
        double p = 0;
        for (const auto& x : t)
            if (same(x.from, a)) p += x.total / T * R(x.to, b);
        return p;
    };
    double weight = 0, sum = 0, sout = 0, sin = 0;
    for (const auto& L : t) {
        if (std::abs(L.energy - energy) > 1 || !(L.gamma > 0)) continue;
        const double Ti = out_of(L.from);
        // lose uses total efficiencies, since any energy left by a coincident photon moves the
        // event out of the peak; gain uses peak efficiencies, since both photons must leave all
        // their energy to add up to the line's.
        double lose = 0, gain = 0;
        for (const auto& c : t) {
            if (&c == &L || !(c.gamma > 0)) continue;
            const double above = R(c.to, L.from);  // c feeds the line's level
            // c.gamma · above / Ti is the number of photons c that come before L per photon of L:
            // 0.9 · 1 / 1 with a total efficiency of 0.05 loses 0.045.
            if (above > 0) lose += c.gamma * above / Ti * total_eff(c.energy);
            const double below = R(L.to, c.from);  // c follows the line
            if (below > 0) lose += below * c.gamma / out_of(c.from) * total_eff(c.energy);
            // Summing-in: c (i→k) then b (k→f).
            if (same(c.from, L.from) && c.to > L.to)
                for (const auto& b : t)
                    if (same(b.from, c.to) && same(b.to, L.to) && b.gamma > 0)
                        gain += c.gamma * b.gamma / out_of(b.from) * peak_eff(c.energy) * peak_eff(b.energy) /
                                (L.gamma * peak_eff(L.energy));
        }
        for (const auto& p : s.positrons) {
            // R is 1 when the positrons feed the line's own starting level; 0.2 per decay there,
            // with Ti = 1 and a total efficiency of 0.05, loses 0.2 · 2 · 0.05 = 0.02.
            const double above = R(p.level, L.from);
            if (above > 0) lose += p.per_decay * above / Ti * 2 * total_eff(510.9989);
        }
        const double f = 1 - lose + gain;
        weight += L.gamma;
        sum += L.gamma * f;
        sout += L.gamma * lose;
        sin += L.gamma * gain;
        r.found = true;
    }
    // Two transitions with 0.3 and 0.1 photons and factors 0.9 and 0.8 give (0.27 + 0.08) / 0.4 =
    // 0.875.
    if (r.found) {
        r.factor = sum / weight;
        r.out = sout / weight;
        r.in = sin / weight;
    }
    return r;
}

double peak_efficiency(const efficiency& eff, double energy) {
    if (eff.c.empty() || !(energy > 0)) return 0;
    if (eff.inside(energy) || !(eff.emin > 0) || !(eff.emax > eff.emin)) return eff.value(energy);
    const double end = energy < eff.emin ? eff.emin : eff.emax;
    const double h = 1e-3;
    // Slope of ln ε against ln E by a central difference, 0.1 % either side of the end. With ε =
    // 0.02 there and a slope of -1, twice the end energy gives 0.01.
    const double slope = (std::log(eff.value(end * (1 + h))) - std::log(eff.value(end * (1 - h)))) /
                         (std::log1p(h) - std::log1p(-h));
    return eff.value(end) * std::exp(slope * std::log(energy / end));
}

// With scale 1, a peak efficiency of 0.02 and a peak-to-total ratio of 0.25 give 0.08.
double total_efficiency(const efficiency& eff, const peaktotal& pt, double energy) {
    return std::min(1.0, pt.scale * peak_efficiency(eff, energy) / pt.value(energy));
}

bool fit_total_scale(const schemes& all, const nucdata& data, const std::vector<effpoint>& points,
                     const efficiency& base, peaktotal& pt) {
    pt.scale = 1;
    std::vector<const effpoint*> use;
    for (const auto& p : points) {
        const nuclide* n = data.find(p.nuclide);
        // The test on n is what lets chi2 dereference data.find for these points without checking
        // again.
        if (n && n->summing && all.count(p.nuclide) && p.efficiency > 0) use.push_back(&p);
    }
    if (use.empty()) return false;
    // Writes the trial scale into pt because summing_factor reads it there through
    // total_efficiency; pt.scale thus holds the last trial until the search ends. A point whose
    // factor is missing or not positive adds nothing.
    auto chi2 = [&](double s) {
        pt.scale = s;
        double c = 0;
        for (const auto* p : use) {
            const auto f = summing_factor(all, *data.find(p->nuclide), p->energy, base, pt);
            if (!f.found || !(f.factor > 0)) continue;
            const double ue = base.rel_unc(p->energy);
            const double u2 = p->u_count * p->u_count + p->u_intensity * p->u_intensity + ue * ue;
            const double r = std::log(p->efficiency / f.factor) - std::log(peak_efficiency(base, p->energy));
            c += r * r / u2;
        }
        return c;
    };
    // Golden-section search on ln s.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = std::log(0.2), b = std::log(5.0);
    double x1 = b - g * (b - a), x2 = a + g * (b - a), f1 = chi2(std::exp(x1)), f2 = chi2(std::exp(x2));
    // Each step shortens the interval to 0.618 of its width, so 60 steps bring ln 5 - ln 0.2 =
    // 3.22 down to about 1e-12.
    for (int it = 0; it < 60; ++it) {
        // The better inner point stays inside the shortened interval and serves as its other inner
        // point, so one new chi2 per step is enough. The old values must be moved before x1 or x2
        // is recomputed.
        if (f1 < f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - g * (b - a);
            f1 = chi2(std::exp(x1));
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + g * (b - a);
            f2 = chi2(std::exp(x2));
        }
    }
    pt.scale = std::exp((a + b) / 2);
    return true;
}

sumfactor summing_factor(const schemes& all, const nuclide& n, double energy, const efficiency& eff,
                         const peaktotal& pt) {
    const auto it = all.find(n.name);
    // Without a scheme or a fitted ratio the result is the default, factor 1 with found false;
    // callers must look at found to tell this from a computed factor of 1.
    if (it == all.end() || pt.empty()) return {};
    return summing_factor(
        it->second, energy, [&](double e) { return peak_efficiency(eff, e); },
        [&](double e) { return total_efficiency(eff, pt, e); });
}

}  // namespace act
