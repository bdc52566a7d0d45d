// zelk efficiency: the full-energy-peak efficiency of one measurement
// geometry, fitted to the peaks of a calibration source's spectrum against
// its certificate, and kept in the experiment for later spectra
// (the chain and its formulas: activity/chain.h, docs/activity.md).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "actsupport.h"
#include "certificate.h"

namespace tool {

namespace {

// Renders one efficiency as a JSON object or as a text table. show_efficiency and cmd_efficiency
// both print through it, so a stored result and a fresh one look the same. The JSON branch returns
// early; the rest builds the table.
std::string report(std::string_view name, const storedeff& e, bool json) {
    const auto& f = e.eff;
    std::string o;
    if (json) {
        o += "{\"name\": " + jsontext(name) + ", \"spectrum\": " + jsontext(e.spectrum) +
             ", \"certificate\": " + jsontext(e.certificate) + ", \"background\": " +
             (e.background.empty() ? std::string("null") : jsontext(e.background)) +
             ", \"model\": \"ln(efficiency) = sum c_k ln(E/e0)^k\", \"degree\": " + num(f.degree) +
             ", \"e0_keV\": " + num(f.e0) + ", \"coefficients\": [";
        for (std::size_t j = 0; j < f.c.size(); ++j) o += (j ? ", " : "") + num(f.c[j]);
        o += "], \"covariance\": [";
        // The covariance is written as a full square matrix with as many rows as there are
        // coefficients, so cov must be at least that large in both directions.
        for (std::size_t j = 0; j < f.c.size(); ++j) {
            o += j ? ", [" : "[";
            for (std::size_t k = 0; k < f.c.size(); ++k) o += (k ? ", " : "") + num(f.cov[j][k]);
            o += "]";
        }
        o += "], \"energy_min_keV\": " + num(f.emin) + ", \"energy_max_keV\": " + num(f.emax) +
             ", \"chi2\": " + num(f.chi2) + ", \"dof\": " + num(f.dof) + ", \"scale\": " + num(f.scale) +
             ", \"points\": [";
        // Points and summing factors are matched by index. A factor list shorter than the points
        // is allowed: the points beyond it are given a factor of 1, which means no correction.
        for (std::size_t i = 0; i < f.points.size(); ++i) {
            const auto& p = f.points[i];
            o += std::string(i ? ", " : "") + "{\"nuclide\": " + jsontext(p.nuclide) + ", \"energy_keV\": " +
                 num(p.energy) + ", \"efficiency\": " + num(p.efficiency) + ", \"u_count\": " + num(p.u_count) +
                 ", \"u_intensity\": " + num(p.u_intensity) + ", \"u_activity\": " + num(p.u_activity) +
                 ", \"u_halflife\": " + num(p.u_halflife) + ", \"summing\": " + (p.summing ? "true" : "false") +
                 ", \"used\": " + (p.used ? "true" : "false") + ", \"why\": " +
                 (p.why.empty() ? std::string("null") : jsontext(p.why)) + ", \"fitted\": " + num(p.fitted) +
                 ", \"residual\": " + num(p.residual) + ", \"pull\": " + num(p.pull) +
                 ", \"summing_factor\": " + num(i < e.factors.size() ? e.factors[i] : 1) + "}";
        }
        // The key is always written, with null when no peak-to-total curve is held, so a reader
        // can tell its absence without testing for the key.
        o += "], \"peak_to_total\": ";
        if (e.pt.empty()) {
            o += "null";
        } else {
            o += "{\"model\": \"ln(P/T) = sum b_k ln(E/e0)^k\", \"e0_keV\": " + num(e.pt.e0) +
                 ", \"total_scale\": " + num(e.pt.scale) + ", \"coefficients\": [";
            for (std::size_t k = 0; k < e.pt.b.size(); ++k) o += (k ? ", " : "") + num(e.pt.b[k]);
            o += "], \"energy_min_keV\": " + num(e.pt.emin) + ", \"energy_max_keV\": " + num(e.pt.emax) +
                 ", \"background\": " + (e.pt_background.empty() ? std::string("null") : jsontext(e.pt_background)) +
                 ", \"points\": [";
            for (std::size_t i = 0; i < e.pt.points.size(); ++i) {
                const auto& q = e.pt.points[i];
                o += std::string(i ? ", " : "") + "{\"spectrum\": " + jsontext(q.spectrum) + ", \"nuclide\": " +
                     jsontext(q.nuclide) + ", \"energy_keV\": " + num(q.energy) + ", \"peak\": " + num(q.peak) +
                     ", \"peak_unc\": " + num(q.peak_unc) + ", \"total\": " + num(q.total) + ", \"ratio\": " +
                     num(q.ratio) + ", \"residual\": " + num(q.residual) + "}";
            }
            o += "]}";
        }
        o += "}\n";
        return o;
    }
    o += "efficiency " + shown(name) + " of " + shown(e.spectrum) + ", certificate " + shown(e.certificate);
    if (!e.background.empty()) o += ", background " + shown(e.background);
    o += "\nln(eff) = sum c_k * ln(E/e0)^k, e0 = " + fixed(f.e0, 3) + " keV, degree " + num(f.degree) + ", " +
         fixed(f.emin, 2) + " to " + fixed(f.emax, 2) + " keV\n";
    // The error behind each coefficient is the square root of its diagonal covariance, so a
    // variance of 0.0004 prints as 0.02. Correlations between coefficients appear only in the JSON
    // form.
    for (std::size_t j = 0; j < f.c.size(); ++j)
        o += "  c" + num(static_cast<double>(j)) + " = " + sig(f.c[j], 8) + " +- " +
             sig(std::sqrt(f.cov[j][j]), 3) + "\n";
    o += "chi2 " + fixed(f.chi2, 2) + " for " + num(f.dof) + " degrees of freedom";
    if (f.scale > 1) o += " (covariance scaled by " + fixed(f.scale, 2) + ")";
    o += "\n  energy  nuclide     efficiency  u_rel %     fitted  resid %    pull  used\n";
    for (const auto& p : f.points) {
        char b[256];
        // The four relative uncertainties are combined as independent ones: 0.01, 0.02, 0.02 and 0
        // give 0.03, printed as 3.00 %.
        const double u = std::sqrt(p.u_count * p.u_count + p.u_intensity * p.u_intensity +
                                   p.u_activity * p.u_activity + p.u_halflife * p.u_halflife);
        // The strings behind the c_str() pointers are temporaries that last until the end of this
        // call, so the pointers must not be kept beyond it.
        std::snprintf(b, sizeof b, "%8.2f  %-10s %11.5g %9.2f %10.5g %8.2f %7.2f  %s\n", p.energy,
                      shown(p.nuclide).c_str(), p.efficiency, 100 * u, p.fitted, 100 * p.residual, p.pull,
                      p.used ? "yes" : ("no (" + p.why + ")").c_str());
        o += b;
    }
    bool corrected = false;
    // The exact comparison with 1 works because cmd_efficiency fills the factors with exactly 1
    // and replaces only those of corrected points.
    for (double x : e.factors) corrected = corrected || x != 1;
    if (corrected) {
        o += "summing-corrected points (observed / true counts):";
        for (std::size_t i = 0; i < f.points.size() && i < e.factors.size(); ++i)
            if (e.factors[i] != 1) o += " " + f.points[i].nuclide + " " + fixed(f.points[i].energy, 1) + " " + fixed(e.factors[i], 4);
        o += "\n";
    }
    // This part appears only when a peak-to-total curve is held. The formula line states how the
    // total efficiency follows from it, with the fitted scale as its first factor.
    if (!e.pt.empty()) {
        o += "peak-to-total ratio: ln(P/T) = sum b_k * ln(E/e0)^k, e0 = " + fixed(e.pt.e0, 3) + " keV, " +
             fixed(e.pt.emin, 2) + " to " + fixed(e.pt.emax, 2) + " keV";
        if (!e.pt_background.empty()) o += ", background " + shown(e.pt_background);
        o += "; total efficiency = " + fixed(e.pt.scale, 3) + " x efficiency / (P/T)";
        o += "\n   energy  nuclide     spectrum          P/T  resid %\n";
        for (const auto& q : e.pt.points) {
            char b[256];
            std::snprintf(b, sizeof b, "%9.2f  %-10s %-14s %8.4f %8.2f\n", q.energy, shown(q.nuclide).c_str(),
                          shown(q.spectrum).c_str(), q.ratio, 100 * q.residual);
            o += b;
        }
    }
    return o;
}

// The peak-to-total ratio of each point source SPECTRUM=NUCLIDE of `list`:
// P = the net counts of the nuclide's usable lines in the window of the
// detection decision (±2.807σ, the continuum from as many channels each
// side, over the window's share of the peak; the background's window
// subtracted, scaled by live time: decide_at), lines not detected left out
// (the window holds a strong low-energy peak that the peak fit may not
// converge on), T = the counts above
// pt_cutoff_kev and up to 3 FWHM above the nuclide's highest line (above it
// a coincidence-free source gives no counts of its own: a pulser or pile-up
// there is not the detector's response) minus the background's counts in
// the same energies, scaled alike; at the count-weighted mean energy of the
// lines. Fitted by fit_peaktotal.
constexpr double pt_cutoff_kev = 30;

// Sums the counts whose channel energy lies from cutoff to top, both included. The limits are
// energies, not channels, so a source and a background with different calibrations are summed over
// the same range. With no calibration every energy is 0, and a positive cutoff leaves a sum of 0.
double counts_between(const spectrumdata& s, double cutoff, double top) {
    double t = 0;
    for (std::size_t k = 0; k < s.counts.size(); ++k) {
        const double x = static_cast<double>(s.first) + static_cast<double>(k);
        double e = 0, p = 1;
        // p holds the running power of the channel number: for channel 100 and coefficients 1, 0.5
        // and 0.0001 the energy is 1 + 50 + 1 = 52 keV.
        for (double c : s.cal) {
            e += c * p;
            p *= x;
        }
        if (e >= cutoff && e <= top) t += s.counts[k];
    }
    return t;
}

// A point source of --peak-to-total: its spectrum and its nuclide.
struct ptsource {
    std::string spectrum;
    // Points into the nuclide table passed to peaktotal_sources and owns nothing, so the table
    // must outlive the list.
    const act::nuclide* nuclide = nullptr;
};

// The SPECTRUM=NUCLIDE items of --peak-to-total, checked before the
// experiment is opened.
std::vector<ptsource> peaktotal_sources(const command& c, const std::vector<std::string_view>& items,
                                        const act::nucdata& data) {
    std::vector<ptsource> out;
    // The option can carry several values and each may itself be a list, so both levels are
    // walked.
    for (const auto& list : items)
        for (const auto& item : splitlist(list)) {
            const auto eq = item.find('=');
            // The split is at the first equals sign, and both sides must hold something: "=Cs" and
            // "spectrum=" are both refused.
            if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
                usage_error("efficiency: --peak-to-total takes SPECTRUM=NUCLIDE items, not '" + shown(item) + "'");
            const std::string nuc = item.substr(eq + 1);
            const act::nuclide* n = data.find(nuc);
            if (!n) failed("efficiency: --peak-to-total: nuclide " + shown(nuc) + " is not in the bundled nuclide table");
            // With coincident photons, counts leave the full-energy peaks for other places in the
            // spectrum, so the ratio would no longer describe single photons.
            if (n->summing)
                failed("efficiency: --peak-to-total: " + n->name + " shows summing; the ratio needs a coincidence-free source");
            // The name is copied into a string within this statement, so it does not depend on the
            // substr temporary, which ends with it.
            out.push_back({std::string(name_arg(c, item.substr(0, eq))), n});
        }
    return out;
}

// Makes one point for each source from its peak counts and its total counts, then fits the curve
// through them. It reads spectra from the store, so the caller must have connected. A single
// source without a detected line fails the whole measurement.
act::peaktotal measure_peaktotal(const command& c, const std::vector<ptsource>& sources,
                                 const std::vector<std::string_view>* bgname, int tz) {
    std::optional<spectrumdata> bg;
    if (bgname) bg = read_spectrum("efficiency", name_arg(c, (*bgname)[0]), tz);
    std::vector<act::ptpoint> pts;
    for (const auto& [spectrum, n] : sources) {
        const auto s = read_spectrum("efficiency", spectrum, tz);
        // Brings background counts to the source's live time: 1000 s for the source and 4000 s for
        // the background give 0.25. It stays 0 without a background and is then not used.
        const double r = bg ? s.m.live / bg->m.live : 0;
        act::ptpoint q;
        q.spectrum = spectrum;
        q.nuclide = n->name;
        double ew = 0, u2 = 0, top = 0;
        for (const auto& l : act::usable_lines(*n)) {
            // The highest line is noted before the detection test, so an undetected line still
            // sets the upper end of the total.
            top = std::max(top, l.energy);
            const auto d = decide_at(s, bg ? &*bg : nullptr, l.energy);
            if (!d || !d->detected) continue;
            // The window holds only part of the peak, so its net counts are divided by that share:
            // 990 net counts at a coverage of 0.99 make an area of 1000.
            const double area = d->net / d->w.coverage;
            // The variance is the window's own plus whatever the decision's u0sq holds beyond the
            // window's u0sq. The result is divided by the same coverage as the area, to stay on
            // its scale.
            const double u = std::sqrt(d->w.u_net * d->w.u_net + (d->u0sq - d->w.u0sq)) / d->w.coverage;
            q.peak += area;
            u2 += u * u;
            ew += l.energy * area;
        }
        // Written as a negation so that a NaN fails as well as zero. It has to precede the
        // division that gives the mean energy.
        if (!(q.peak > 0))
            failed("efficiency: --peak-to-total: " + shown(spectrum) + ": no peak of " + n->name + "'s lines");
        // The mean is weighted by peak area: 300 counts at 100 keV and 100 counts at 200 keV give
        // 125 keV.
        q.energy = ew / q.peak;
        q.peak_unc = std::sqrt(u2);
        // The width is taken at the highest line when the spectrum carries all three coefficients.
        // Otherwise, or when the square is not positive, 2 keV stands in for it. A squared width
        // of 4 keV² at 1000 keV gives a top of 1006 keV.
        const double w2 = s.width.size() == 3 ? s.width[0] + s.width[1] * top + s.width[2] * top * top : 0;
        top += 3 * (w2 > 0 ? std::sqrt(w2) : 2.0);
        // Each spectrum is summed through its own calibration between the same energies, and the
        // background is scaled by live time before it is subtracted.
        q.total = counts_between(s, pt_cutoff_kev, top) - (bg ? r * counts_between(*bg, pt_cutoff_kev, top) : 0);
        pts.push_back(q);
    }
    act::peaktotal pt;
    std::string err;
    if (!act::fit_peaktotal(pts, pt, err)) failed("efficiency: --peak-to-total: " + err);
    return pt;
}

}  // namespace

// Opens and closes the experiment itself, so its caller must not have connected. The efficiency is
// loaded into memory before the closing call and printed after it.
void show_efficiency(std::string_view name, bool json) {
    connect();
    const auto e = load_efficiency("show", name);
    sid none = 0;
    finish(none, name);
    put(report(name, e, json));
    flush();
}

// A certificate holds a line a nuclide: 1 MiB is far more than any needs.
inline constexpr std::size_t certificate_max = std::size_t{1} << 20;

// Checks the options, the nuclides and the certificate before it connects. It then turns the
// spectrum's peaks into efficiency points, fits them, refits with summing corrections if a
// peak-to-total curve was asked for, and stores the result unless this is a dry run. The report is
// printed last.
void cmd_efficiency(const command& c, const args& a) {
    const auto name = name_arg(c, a.pos[0]);
    const auto* certv = a.find("--certificate");
    if (!certv) usage_error("efficiency: --certificate FILE is required");
    const bool dry = a.has("--dry-run");
    const auto* savev = a.find("--save");
    // One of the two is required. If both are given the dry run wins: nothing is stored, and the
    // report carries "(not stored)" for a name.
    if (!savev && !dry) usage_error("efficiency: --save EFFNAME is required (or --dry-run)");
    const std::string_view save = savev ? name_arg(c, (*savev)[0]) : std::string_view{};
    int degree = act::default_degree;
    if (const auto* d = a.find("--degree")) {
        degree = int_arg(c, "--degree", (*d)[0]);
        if (degree < 1 || degree > 6) usage_error("efficiency: --degree is 1 to 6, not " + std::to_string(degree));
    }
    std::vector<std::string> exclude;
    if (const auto* x = a.find("--exclude")) exclude = splitlist((*x)[0]);
    const auto* bgv = a.find("--background");
    const auto* ptv = a.find("--peak-to-total");
    const auto* ptbg = a.find("--peak-to-total-background");
    if (ptbg && !ptv) usage_error("efficiency: --peak-to-total-background needs --peak-to-total");
    // The last branch has no value to give, so the lambda relies on usage_error not returning.
    const bool json = [&] {
        const auto* f = a.find("--format");
        if (!f) return false;
        if ((*f)[0] == "json") return true;
        if ((*f)[0] == "table") return false;
        usage_error("efficiency: --format is table or json, not '" + shown((*f)[0]) + "'");
    }();
    const int tz = timezone_arg(c, a);
    const auto& data = nuclear_data("efficiency");
    // An unknown name is refused, since ignoring a misspelt one would leave its nuclide in the fit
    // unnoticed.
    for (const auto& x : exclude)
        if (!data.find(x)) failed("efficiency: --exclude: nuclide " + shown(x) + " is not in the bundled nuclide table");
    const std::vector<ptsource> ptsources = ptv ? peaktotal_sources(c, *ptv, data) : std::vector<ptsource>();
    // The certificate.
    const std::string certpath((*certv)[0]);
    std::ifstream in(certpath, std::ios::binary);
    if (!in) failed("efficiency: cannot read certificate " + shown(certpath));
    // Read no further than the bound: /dev/zero or a huge file is refused at once.
    std::string text(certificate_max + 1, '\0');
    // The buffer is one byte larger than the limit, which tells a full file from an oversized one:
    // 1048576 bytes pass, while a longer file yields 1048577 and is refused.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > certificate_max)
        failed("efficiency: certificate " + shown(certpath) + " is larger than 1 MiB; nothing stored");
    std::vector<act::certified> cert;
    std::string err;
    if (!act::parsecertificate(text, data, tz, cert, err))
        failed("efficiency: " + shown(certpath) + ": " + shown(err) + "; nothing stored");
    // Writing is asked for only when the result is to be stored, so a dry run opens the experiment
    // without it.
    connect(!dry);
    const auto s = read_spectrum("efficiency", name, tz);
    if (!s.has_start) failed("efficiency: " + shown(name) + ": no start time to decay the certificate to");
    auto peaks = s.peaks;
    std::string bgname;
    if (bgv) {
        bgname = std::string((*bgv)[0]);
        const auto b = read_spectrum("efficiency", name_arg(c, bgname), tz);
        std::vector<act::peak> net;
        for (const auto& p : peaks) {
            // Peaks are passed one at a time because the match tolerance depends on the peak. The
            // call must therefore return one peak for the one given, since its first element is
            // read without a test.
            auto q = act::subtract_background({p}, s.m.live, b.peaks, b.m.live, act::match_tolerance(p));
            net.push_back(q[0]);
        }
        peaks = net;
    }
    auto pts = act::efficiency_points(peaks, cert, data, s.m, exclude);
    // A full-energy peak holds at most every photon emitted: an efficiency
    // above 1 (or none, the activity decayed beyond the double range) is
    // the certificate's activity or reference time, never the detector's.
    for (const auto& p : pts)
        if (!(p.efficiency > 0 && p.efficiency <= 1))
            failed("efficiency: " + shown(name) + ": " + p.nuclide + " at " + fixed(p.energy, 2) +
                   " keV: an efficiency of " + sig(p.efficiency, 5) +
                   " is not one from 0 to 1; see the certificate's activity and reference time; nothing stored");
    storedeff e;
    if (!act::fit_efficiency(pts, degree, e.eff, err)) failed("efficiency: " + shown(name) + ": " + err + "; nothing stored");
    // One factor for each point, all 1 until a correction replaces them. Without --peak-to-total
    // they stay so, and the first fit is the one stored.
    e.factors.assign(e.eff.points.size(), 1);
    if (ptv) {
        e.pt = measure_peaktotal(c, ptsources, ptbg, tz);
        e.pt_background = ptbg ? std::string((*ptbg)[0]) : std::string();
        // The points of nuclides with summing and a level scheme, corrected
        // with the curve fitted without them, then fitted with the rest; four
        // rounds (the correction moves the curve little, the curve the
        // correction less).
        const auto& schemes = cascade_data("efficiency");
        std::vector<act::effpoint> cascade;  // not those of --exclude
        for (const auto& p : pts)
            if (p.why == "summing") cascade.push_back(p);
        // This works from the curve fitted without the summing points, and has to run before the
        // rounds, because summing_factor is given the same e.pt in each of them.
        act::fit_total_scale(schemes, data, cascade, e.eff, e.pt);
        std::vector<act::effpoint> raw = pts;
        std::vector<double> f(raw.size(), 1);
        for (int round = 0; round < 4; ++round) {
            // Each round starts again from the uncorrected points, so corrections do not pile up.
            // A raw efficiency of 0.018 with a factor of 0.9 becomes 0.02 in each round; carried
            // over, it would be 0.0222 after the second.
            std::vector<act::effpoint> cur = raw;
            bool any = false;
            for (std::size_t i = 0; i < cur.size(); ++i) {
                auto& p = cur[i];
                // The reason text selects the points: those left out for another cause, such as
                // --exclude, keep their reason and stay out of the fit.
                if (p.why != "summing") continue;
                // The factor is computed from the curve of the round before, or from the first fit
                // in round one.
                const auto sf = act::summing_factor(schemes, *data.find(p.nuclide), p.energy, e.eff, e.pt);
                // Without a usable factor, including NaN, the point keeps its raw efficiency and
                // its "summing" mark, and so stays unused.
                if (!sf.found || !(sf.factor > 0)) continue;
                f[i] = sf.factor;
                p.efficiency /= sf.factor;
                // The added uncertainty grows with the size of the correction: a factor of 0.9
                // adds a tenth of summing_rel_unc in quadrature, a factor of 1 adds nothing.
                p.u_count = std::hypot(p.u_count, act::summing_rel_unc * std::abs(1 - sf.factor));
                p.used = true;
                p.why.clear();
                any = true;
            }
            // With no point to correct, a refit would only repeat the first one, so the existing
            // curve is kept.
            if (!any) break;
            act::efficiency next;
            if (!act::fit_efficiency(cur, degree, next, err))
                failed("efficiency: " + shown(name) + ": " + err + "; nothing stored");
            // The new curve replaces the old one only after its fit succeeded, and feeds the next
            // round.
            e.eff = next;
            // The factors follow the order of the raw points, while report looks them up by the
            // order of the fitted ones, so the fit must keep that order.
            e.factors = f;
        }
    }
    e.spectrum = std::string(name);
    e.certificate = certpath;
    e.background = bgname;
    const std::string shownname = dry ? std::string("(not stored)") : std::string(save);
    if (!dry) {
        // The efficiency is written first and the closing call follows, as that call is what makes
        // the change visible. The report comes after both, so a stored name is not printed if
        // either fails.
        save_efficiency("efficiency", save, e);
        finish(s.id, name);
    }
    put(report(shownname, e, json));
    flush();
}

}  // namespace tool
