#include "efit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace calib {

namespace {

constexpr std::size_t strongmax = 25;  // peaks the map search tries as anchors
constexpr std::size_t mapsmax = 30;    // maps it refines
constexpr double blendshare = 0.25;    // a neighbour this strong spoils a line
constexpr double blendwidths = 1.5;    // ... when it lies this many peak widths away or closer

struct context {
    const std::vector<peakin>& peaks;
    const std::vector<refline>& lines;
    int nspec = 1;
    bool grouped = false;             // lines come from named sources
    std::vector<bool> duplicate;      // same energy as an earlier line
};

double fwhmkev(const peakin& p, const polyfit& m) { return p.fwhm * std::abs(m.slope(p.channel)); }

polyfit linearmap(double gain, double offset) {
    polyfit m;
    m.terms = 2;
    m.c[0] = offset;
    m.c[1] = gain;
    return m;
}

// The width (keV) of the peak of spectrum s nearest to energy e.
double widthnear(const context& cx, int s, const polyfit& m, double e) {
    double best = -1, dist = 0;
    for (const auto& p : cx.peaks) {
        if (p.spectrum != s) continue;
        double d = std::abs(m.value(p.channel) - e);
        if (best < 0 || d < dist) {
            best = fwhmkev(p, m);
            dist = d;
        }
    }
    return std::max(best, 0.0);
}

struct candidate {
    std::size_t line, peak;
    double miss;  // |residual| / tolerance
};

// The peak of spectrum s within tolerance of line l, best first.
bool nearest(const context& cx, int s, const polyfit& m, std::size_t l, double tolwidths, candidate& c) {
    bool found = false;
    for (std::size_t k = 0; k < cx.peaks.size(); ++k) {
        const auto& p = cx.peaks[k];
        if (p.spectrum != s) continue;
        const double tol = tolwidths * fwhmkev(p, m) + 3 * std::abs(m.slope(p.channel)) * p.chanerr;
        const double r = std::abs(m.value(p.channel) - cx.lines[l].energy);
        if (tol > 0 && r <= tol && (!found || r / tol < c.miss)) {
            c = {l, k, r / tol};
            found = true;
        }
    }
    return found;
}

// Matches lines to the peaks of each spectrum through its map. With several
// spectra and lines of named sources, each spectrum takes the lines of the
// source whose intensity it shows the largest share of (one source measured
// at a time). Lines with a strong neighbour closer than a peak width are
// left out as blended (their peak's centroid is pulled off the line).
void matchall(const context& cx, const std::vector<polyfit>& maps, double tolwidths,
              std::vector<pairing>& matched, std::vector<std::size_t>& blended) {
    matched.clear();
    blended.clear();
    std::vector<bool> isblended(cx.lines.size(), false);
    for (int s = 0; s < cx.nspec; ++s) {
        const polyfit& m = maps[static_cast<std::size_t>(s)];
        std::vector<bool> allowed(cx.lines.size(), true);
        if (cx.grouped && cx.nspec > 1) {
            std::string best;
            double bestshare = -1;
            for (std::size_t l = 0; l < cx.lines.size(); ++l) {
                const std::string& g = cx.lines[l].group;
                double found = 0, total = 0;
                for (std::size_t j = 0; j < cx.lines.size(); ++j) {
                    if (cx.lines[j].group != g || cx.duplicate[j]) continue;
                    const double w = cx.lines[j].intensity > 0 ? cx.lines[j].intensity : 1;
                    total += w;
                    candidate c;
                    if (nearest(cx, s, m, j, tolwidths, c)) found += w;
                }
                const double share = total > 0 ? found / total : 0;
                if (share > bestshare) {
                    bestshare = share;
                    best = g;
                }
            }
            for (std::size_t l = 0; l < cx.lines.size(); ++l) allowed[l] = cx.lines[l].group == best;
        }
        std::vector<candidate> cands;
        for (std::size_t l = 0; l < cx.lines.size(); ++l) {
            if (!allowed[l] || cx.duplicate[l]) continue;
            const auto& line = cx.lines[l];
            if (line.intensity > 0) {
                const double w = widthnear(cx, s, m, line.energy);
                bool spoilt = false;
                for (std::size_t j = 0; j < cx.lines.size(); ++j) {
                    const auto& o = cx.lines[j];
                    if (j != l && allowed[j] && std::abs(o.energy - line.energy) < blendwidths * w &&
                        o.intensity > blendshare * line.intensity) {
                        spoilt = true;
                    }
                }
                if (spoilt) {
                    isblended[l] = true;
                    continue;
                }
            }
            candidate c;
            if (nearest(cx, s, m, l, tolwidths, c)) cands.push_back(c);
        }
        // One line per peak: the one it lies closest to.
        std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) { return a.miss < b.miss; });
        std::vector<bool> taken(cx.peaks.size(), false);
        for (const auto& c : cands) {
            if (taken[c.peak]) continue;
            taken[c.peak] = true;
            matched.push_back({c.line, c.peak, 0});
        }
    }
    for (std::size_t l = 0; l < cx.lines.size(); ++l) {
        if (isblended[l]) blended.push_back(l);
    }
    std::sort(matched.begin(), matched.end(), [&](const pairing& a, const pairing& b) {
        return a.line != b.line ? a.line < b.line : a.peak < b.peak;
    });
}

// The linear map under which the most strong peaks coincide with lines:
// every pair of strong peaks against every pair of lines proposes a gain and
// an offset; each is scored by the lines it puts within a peak width of a
// strong peak (closer counts more), less a little for an offset far from
// 0 keV at channel 0 (a twentieth of the highest line costs one line).
std::vector<polyfit> searchmap(const context& cx) {
    std::vector<std::size_t> strong;
    for (std::size_t k = 0; k < cx.peaks.size(); ++k) {
        if (cx.peaks[k].areaerr > 0 && cx.peaks[k].fwhm > 0) strong.push_back(k);
    }
    std::sort(strong.begin(), strong.end(), [&](std::size_t a, std::size_t b) {
        return cx.peaks[a].area / cx.peaks[a].areaerr > cx.peaks[b].area / cx.peaks[b].areaerr;
    });
    if (strong.size() > strongmax) strong.resize(strongmax);
    std::vector<std::size_t> ls;
    double emax = 0;
    for (std::size_t l = 0; l < cx.lines.size(); ++l) {
        if (cx.duplicate[l]) continue;
        ls.push_back(l);
        emax = std::max(emax, cx.lines[l].energy);
    }
    struct scored {
        double score, gain, offset;
    };
    std::vector<scored> all;
    for (std::size_t i = 0; i < strong.size(); ++i) {
        for (std::size_t j = 0; j < strong.size(); ++j) {
            const auto& p = cx.peaks[strong[i]];
            const auto& q = cx.peaks[strong[j]];
            if (!(q.channel > p.channel + 0.5 * (p.fwhm + q.fwhm))) continue;
            for (std::size_t a = 0; a < ls.size(); ++a) {
                for (std::size_t b = 0; b < ls.size(); ++b) {
                    const double ea = cx.lines[ls[a]].energy, eb = cx.lines[ls[b]].energy;
                    if (!(eb > ea)) continue;
                    const double gain = (eb - ea) / (q.channel - p.channel);
                    const double offset = ea - gain * p.channel;
                    double score = 0;
                    int count = 0;
                    for (auto l : ls) {
                        double best = -1;
                        for (auto k : strong) {
                            const auto& pk = cx.peaks[k];
                            const double tol = pk.fwhm * gain;
                            const double r = std::abs(gain * pk.channel + offset - cx.lines[l].energy);
                            if (r <= tol) best = std::max(best, 1 - 0.5 * (r / tol) * (r / tol));
                        }
                        if (best > 0) {
                            score += best;
                            ++count;
                        }
                    }
                    score -= std::abs(offset) / (0.05 * emax);
                    if (count >= 2) all.push_back({score, gain, offset});
                }
            }
        }
    }
    // The best few distinct maps: chance coincidences can outscore the true
    // map by a little, but not after it is refined (see fitenergy).
    std::sort(all.begin(), all.end(), [](const scored& a, const scored& b) { return a.score > b.score; });
    std::vector<polyfit> r;
    for (const auto& c : all) {
        bool seen = false;
        for (const auto& m : r) {
            seen = seen || (std::abs(m.c[1] / c.gain - 1) < 0.02 && std::abs(m.c[0] - c.offset) < 0.02 * emax);
        }
        if (!seen) r.push_back(linearmap(c.gain, c.offset));
        if (r.size() == mapsmax) break;
    }
    return r;
}

// Combined standard error of each matched point through the map's slope.
void sigmas(const context& cx, const polyfit& m, std::vector<pairing>& matched) {
    for (auto& mp : matched) {
        const auto& p = cx.peaks[mp.peak];
        const double se = cx.lines[mp.line].energy_err;
        const double sx = m.slope(p.channel) * p.chanerr;
        mp.sigma = std::sqrt(se * se + sx * sx);
        // A point with no stated error at all still needs a finite weight.
        if (!(mp.sigma > 0)) mp.sigma = 1e-6;
    }
}

bool fitmatched(const context& cx, const std::vector<pairing>& matched, int terms, polyfit& f) {
    std::vector<double> x, y, s;
    for (const auto& mp : matched) {
        x.push_back(cx.peaks[mp.peak].channel);
        y.push_back(cx.lines[mp.line].energy);
        s.push_back(mp.sigma);
    }
    return wlsq(x, y, s, terms, f);
}

}  // namespace

bool fitenergy(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
               const fitopts& opts, ecal& out, std::string& err) {
    out = {};
    context cx{peaks, lines, 1, false, std::vector<bool>(lines.size(), false)};
    for (const auto& p : peaks) cx.nspec = std::max(cx.nspec, p.spectrum + 1);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (!lines[l].group.empty()) cx.grouped = true;
        for (std::size_t j = 0; j < l; ++j) {
            if (std::abs(lines[j].energy - lines[l].energy) < 1e-3) cx.duplicate[l] = true;
        }
    }
    if (peaks.empty()) {
        err = "no peaks were found";
        return false;
    }
    const auto ns = static_cast<std::size_t>(cx.nspec);
    std::vector<polyfit> maps(ns);
    bool have = opts.existing.size() >= ns;
    for (std::size_t s = 0; have && s < ns; ++s) {
        if (opts.existing[s]) {
            maps[s] = *opts.existing[s];
        } else {
            have = false;
        }
    }
    std::vector<pairing> matched;
    std::vector<std::size_t> blended;
    if (have) {
        // A calibration that holds within a few widths finds most lines.
        matchall(cx, maps, 3.0, matched, blended);
    }
    bool searched = matched.size() < 2;
    std::vector<polyfit> starts{maps[0]};
    polyfit f;
    int want = opts.degree + 1;
    double bestq = -1e300;
    std::vector<pairing> bestmatched;
    std::vector<std::size_t> bestblended;
    polyfit bestf;
    // From the given calibration first; where that leads to no plausible
    // match (a scintillator's wide peaks let a few widths reach the wrong
    // ones), from scratch as for an uncalibrated spectrum.
    for (int pass = 0; pass < 2 && bestmatched.empty(); ++pass) {
        if (pass == 1) searched = true;
        if (searched) {
            starts = searchmap(cx);
            if (starts.empty()) {
                err = "no consistent match of peaks to lines: no linear map puts two lines on peaks";
                return false;
            }
        }
        for (const auto& start : starts) {
            if (searched) maps.assign(ns, start);
            // From a found map, a line may miss by a width (the map is a chord of a
            // curved calibration); from a given calibration by a few; then closer.
            const double tols[] = {searched ? 1.0 : 3.0, 0.75, 0.5, 0.5};
            bool ok = true;
            for (double tol : tols) {
                matchall(cx, maps, tol, matched, blended);
                if (matched.size() < 2) break;
                const int target = opts.degree > 0 ? opts.degree + 1 : 3;
                // Three lines already bend the map: a curved detector's far lines
                // come within reach only through the curve.
                const int terms = std::min<int>(target, static_cast<int>(matched.size()));
                sigmas(cx, maps[0], matched);
                if (!fitmatched(cx, matched, std::max(terms, 2), f)) {
                    ok = false;
                    break;
                }
                maps.assign(ns, f);
            }
            if (!ok || matched.size() < 2) continue;
            // Quality of the refined match: each line counts by how well it sits
            // within half its peak's width, an offset far from 0 keV costs, and a
            // map that does not grow with the channel, or bends strongly, is out.
            double q = 0, emax = 0, xmax = 0;
            for (const auto& mp : matched) {
                const auto& p = cx.peaks[mp.peak];
                const double r = (f.value(p.channel) - cx.lines[mp.line].energy) / (0.5 * fwhmkev(p, f));
                q += 1 - std::min(1.0, r * r);
                emax = std::max(emax, cx.lines[mp.line].energy);
            }
            for (const auto& p : cx.peaks) xmax = std::max(xmax, p.channel);
            q -= std::abs(f.c[0]) / (0.02 * emax);
            bool plausible = f.slope(0) > 0 && f.slope(xmax) > 0 &&
                             std::abs(f.c[2] * xmax * xmax) + std::abs(f.c[3] * xmax * xmax * xmax) <
                                 0.5 * std::abs(f.c[1] * xmax);
            if (plausible && q > bestq) {
                bestq = q;
                bestmatched = matched;
                bestblended = blended;
                bestf = f;
            }
        }
        if (searched) break;
    }
    matched = bestmatched;
    blended = bestblended;
    if (!matched.empty()) maps.assign(ns, bestf);
    if (matched.size() < 2) {
        err = "no consistent match of peaks to lines: " + std::to_string(matched.size()) +
              " line matched";
        return false;
    }
    if (opts.degree == 0) want = matched.size() >= 4 ? 3 : 2;
    if (static_cast<int>(matched.size()) < want + 1) {
        err = "too few matched lines for a fit of degree " + std::to_string(want - 1) + ": " +
              std::to_string(matched.size()) + " matched, at least " + std::to_string(want + 1) +
              " needed";
        return false;
    }
    // The weights rest on the slope: fit until it settles (twice suffices).
    for (int k = 0; k < 3; ++k) {
        sigmas(cx, maps[0], matched);
        if (!fitmatched(cx, matched, want, f)) {
            err = "the matched lines do not determine a fit of degree " + std::to_string(want - 1);
            return false;
        }
        maps.assign(ns, f);
    }
    out.fit = f;
    out.matched = matched;
    out.blended = blended;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (cx.duplicate[l]) continue;
        bool m = false;
        for (const auto& mp : matched) m = m || mp.line == l;
        bool b = std::find(blended.begin(), blended.end(), l) != blended.end();
        if (!m && !b) out.unmatched.push_back(l);
    }
    return true;
}

double widthfit::fwhm(double e) const { return std::sqrt(std::max(fit.value(e), 0.0)); }

bool nonnegwidth(const std::vector<double>& e, const std::vector<double>& f2, const std::vector<double>& s, int terms,
                 polyfit& out) {
    // Weighted normal equations in t = E/1000 (keV/1000 keeps them well
    // scaled), solved by Gauss-Jordan elimination with partial pivoting for
    // each subset of the terms; the covariance is the inverse of the normal
    // matrix, scaled by chi2/dof when that exceeds 1.
    const std::size_t n = e.size();
    if (n == 0 || f2.size() != n || s.size() != n || terms < 1 || terms > 3) return false;
    bool found = false;
    double bestchi2 = HUGE_VAL;
    for (int mask = 1; mask < (1 << terms); ++mask) {
        std::vector<int> cols;
        for (int j = 0; j < terms; ++j) {
            if (mask & (1 << j)) cols.push_back(j);
        }
        const std::size_t m = cols.size();
        if (n < m) continue;
        double a[3][4] = {};  // [N | b]
        for (std::size_t i = 0; i < n; ++i) {
            if (!(s[i] > 0)) return false;
            const double t = e[i] / 1000, w = 1 / (s[i] * s[i]);
            const double p[3] = {1, t, t * t};
            for (std::size_t r = 0; r < m; ++r) {
                for (std::size_t c = 0; c < m; ++c) a[r][c] += w * p[cols[r]] * p[cols[c]];
                a[r][3] += w * p[cols[r]] * f2[i];
            }
        }
        // [N | b], I -> [I | x], N⁻¹
        double inv[3][3] = {};
        for (std::size_t r = 0; r < m; ++r) inv[r][r] = 1;
        bool singular = false;
        for (std::size_t c = 0; c < m && !singular; ++c) {
            std::size_t piv = c;
            for (std::size_t r = c + 1; r < m; ++r) {
                if (std::abs(a[r][c]) > std::abs(a[piv][c])) piv = r;
            }
            if (!(std::abs(a[piv][c]) > 1e-300)) {
                singular = true;
                break;
            }
            for (int k = 0; k < 4; ++k) std::swap(a[c][k], a[piv][k]);
            for (int k = 0; k < 3; ++k) std::swap(inv[c][k], inv[piv][k]);
            const double d = a[c][c];
            for (int k = 0; k < 4; ++k) a[c][k] /= d;
            for (int k = 0; k < 3; ++k) inv[c][k] /= d;
            for (std::size_t r = 0; r < m; ++r) {
                if (r == c) continue;
                const double q = a[r][c];
                for (int k = 0; k < 4; ++k) a[r][k] -= q * a[c][k];
                for (int k = 0; k < 3; ++k) inv[r][k] -= q * inv[c][k];
            }
        }
        if (singular) continue;
        bool nonneg = true;
        for (std::size_t r = 0; r < m; ++r) nonneg = nonneg && a[r][3] >= 0 && std::isfinite(a[r][3]);
        if (!nonneg) continue;
        polyfit f;
        f.terms = 3;
        const double unit[3] = {1, 1e-3, 1e-6};  // coefficient of t^j -> of E^j
        for (std::size_t r = 0; r < m; ++r) f.c[cols[r]] = a[r][3] * unit[cols[r]];
        double chi2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = (f2[i] - f.value(e[i])) / s[i];
            chi2 += d * d;
        }
        if (!(f.value(1) > 0 || f.value(1000) > 0)) continue;
        if (chi2 < bestchi2) {
            bestchi2 = chi2;
            f.chi2 = chi2;
            f.dof = static_cast<int>(n) - static_cast<int>(m);
            f.scale = f.dof > 0 ? std::max(1.0, chi2 / f.dof) : 1.0;
            for (std::size_t r = 0; r < m; ++r) {
                for (std::size_t c = 0; c < m; ++c) {
                    f.cov[cols[r]][cols[c]] = inv[r][c] * unit[cols[r]] * unit[cols[c]] * f.scale;
                }
            }
            out = f;
            found = true;
        }
    }
    return found;
}

bool fitwidth(const std::vector<peakin>& peaks, const std::vector<refline>& lines,
              const ecal& cal, widthfit& out, std::string& err) {
    std::vector<double> x, y, s, f;
    for (const auto& mp : cal.matched) {
        // The annihilation line is Doppler-broadened: no measure of resolution.
        if (lines[mp.line].label == "annihilation") continue;
        const auto& p = peaks[mp.peak];
        const double fw = p.fwhm * std::abs(cal.fit.slope(p.channel));
        if (!(fw > 0) || !std::isfinite(fw)) continue;
        // The width is about as uncertain as the area, and never better than 2 %.
        const double rel = std::max(0.02, p.area > 0 ? p.areaerr / p.area : 1.0);
        x.push_back(lines[mp.line].energy);
        y.push_back(fw * fw);
        s.push_back(2 * fw * fw * rel);
        f.push_back(fw);
    }
    if (x.empty()) {
        err = "no matched peak to fit the width to";
        return false;
    }
    const int most = x.size() >= 4 ? 3 : (x.size() >= 3 ? 2 : 1);
    if (!nonnegwidth(x, y, s, most, out.fit)) {
        err = "the matched peaks' widths give no width model";
        return false;
    }
    out.scintillator = std::sqrt(out.fit.value(661.657)) / 661.657 >= 0.012;
    polyfit two;
    if (out.scintillator && most == 3 && nonnegwidth(x, y, s, 2, two)) {
        const double full = out.fit.dof > 0 ? out.fit.chi2 / out.fit.dof : 0;
        const double lin = two.dof > 0 ? two.chi2 / two.dof : 0;
        if (!(lin > 2 * full)) out.fit = two;
    }
    out.points.clear();
    for (std::size_t i = 0; i < x.size(); ++i) out.points.push_back({x[i], f[i], out.fwhm(x[i])});
    return true;
}

}  // namespace calib
