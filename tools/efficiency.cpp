// zelk efficiency: the full-energy-peak efficiency of one measurement
// geometry, fitted to the peaks of a calibration source's spectrum against
// its certificate, and kept in the experiment for later spectra
// (the chain and its formulas: activity/chain.h, docs/activity.md).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "actsupport.h"
#include "certificate.h"

namespace tool {

namespace {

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
        for (std::size_t j = 0; j < f.c.size(); ++j) {
            o += j ? ", [" : "[";
            for (std::size_t k = 0; k < f.c.size(); ++k) o += (k ? ", " : "") + num(f.cov[j][k]);
            o += "]";
        }
        o += "], \"energy_min_keV\": " + num(f.emin) + ", \"energy_max_keV\": " + num(f.emax) +
             ", \"chi2\": " + num(f.chi2) + ", \"dof\": " + num(f.dof) + ", \"scale\": " + num(f.scale) +
             ", \"points\": [";
        for (std::size_t i = 0; i < f.points.size(); ++i) {
            const auto& p = f.points[i];
            o += std::string(i ? ", " : "") + "{\"nuclide\": " + jsontext(p.nuclide) + ", \"energy_keV\": " +
                 num(p.energy) + ", \"efficiency\": " + num(p.efficiency) + ", \"u_count\": " + num(p.u_count) +
                 ", \"u_intensity\": " + num(p.u_intensity) + ", \"u_activity\": " + num(p.u_activity) +
                 ", \"u_halflife\": " + num(p.u_halflife) + ", \"summing\": " + (p.summing ? "true" : "false") +
                 ", \"used\": " + (p.used ? "true" : "false") + ", \"why\": " +
                 (p.why.empty() ? std::string("null") : jsontext(p.why)) + ", \"fitted\": " + num(p.fitted) +
                 ", \"residual\": " + num(p.residual) + ", \"pull\": " + num(p.pull) + "}";
        }
        o += "]}\n";
        return o;
    }
    o += "efficiency " + shown(name) + " of " + shown(e.spectrum) + ", certificate " + shown(e.certificate);
    if (!e.background.empty()) o += ", background " + shown(e.background);
    o += "\nln(eff) = sum c_k * ln(E/e0)^k, e0 = " + fixed(f.e0, 3) + " keV, degree " + num(f.degree) + ", " +
         fixed(f.emin, 2) + " to " + fixed(f.emax, 2) + " keV\n";
    for (std::size_t j = 0; j < f.c.size(); ++j)
        o += "  c" + num(static_cast<double>(j)) + " = " + sig(f.c[j], 8) + " +- " +
             sig(std::sqrt(f.cov[j][j]), 3) + "\n";
    o += "chi2 " + fixed(f.chi2, 2) + " for " + num(f.dof) + " degrees of freedom";
    if (f.scale > 1) o += " (covariance scaled by " + fixed(f.scale, 2) + ")";
    o += "\n  energy  nuclide     efficiency  u_rel %     fitted  resid %    pull  used\n";
    for (const auto& p : f.points) {
        char b[256];
        const double u = std::sqrt(p.u_count * p.u_count + p.u_intensity * p.u_intensity +
                                   p.u_activity * p.u_activity + p.u_halflife * p.u_halflife);
        std::snprintf(b, sizeof b, "%8.2f  %-10s %11.5g %9.2f %10.5g %8.2f %7.2f  %s\n", p.energy,
                      shown(p.nuclide).c_str(), p.efficiency, 100 * u, p.fitted, 100 * p.residual, p.pull,
                      p.used ? "yes" : ("no (" + p.why + ")").c_str());
        o += b;
    }
    return o;
}

std::vector<std::string> splitlist(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto p = list.find(',', start);
        auto item = list.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        if (!item.empty()) out.emplace_back(item);
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

}  // namespace

void show_efficiency(std::string_view name, bool json) {
    connect();
    const auto e = load_efficiency("show", name);
    sid none = 0;
    finish(none, name);
    put(report(name, e, json));
    flush();
}

void cmd_efficiency(const command& c, const args& a) {
    const auto name = name_arg(c, a.pos[0]);
    const auto* certv = a.find("--certificate");
    if (!certv) usage_error("efficiency: --certificate FILE is required");
    const bool dry = a.has("--dry-run");
    const auto* savev = a.find("--save");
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
    const bool json = [&] {
        const auto* f = a.find("--format");
        if (!f) return false;
        if ((*f)[0] == "json") return true;
        if ((*f)[0] == "table") return false;
        usage_error("efficiency: --format is table or json, not '" + shown((*f)[0]) + "'");
    }();
    const int tz = timezone_arg(c, a);
    const auto& data = nuclear_data("efficiency");
    for (const auto& x : exclude)
        if (!data.find(x)) failed("efficiency: --exclude: nuclide " + shown(x) + " is not in the bundled nuclide table");
    // The certificate.
    const std::string certpath((*certv)[0]);
    std::ifstream in(certpath, std::ios::binary);
    if (!in) failed("efficiency: cannot read certificate " + shown(certpath));
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<act::certified> cert;
    std::string err;
    if (!act::parsecertificate(text.str(), data, tz, cert, err))
        failed("efficiency: " + shown(certpath) + ": " + shown(err) + "; nothing stored");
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
            auto q = act::subtract_background({p}, s.m.live, b.peaks, b.m.live, act::match_tolerance(p));
            net.push_back(q[0]);
        }
        peaks = net;
    }
    auto pts = act::efficiency_points(peaks, cert, data, s.m, exclude);
    storedeff e;
    if (!act::fit_efficiency(pts, degree, e.eff, err)) failed("efficiency: " + shown(name) + ": " + err + "; nothing stored");
    e.spectrum = std::string(name);
    e.certificate = certpath;
    e.background = bgname;
    const std::string shownname = dry ? std::string("(not stored)") : std::string(save);
    if (!dry) {
        save_efficiency("efficiency", save, e);
        finish(s.id, name);
    }
    put(report(shownname, e, json));
    flush();
}

}  // namespace tool
