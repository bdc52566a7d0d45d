// What zelk efficiency and zelk activity share (actsupport.h).
#include "actsupport.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "autowidth.h"
#include "fitcore.h"
#include "isotime.h"
#include "linetable.h"
#include "peaksfit.h"

namespace tool {

namespace {

// Follows the Linux link to the running binary. The two data loaders pass the result to
// calib::tabledir to find the tables, and an unreadable link yields an empty path instead of an
// error.
std::string exepath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// save_efficiency writes this fact and is_efficiency tests it, so it alone tells an efficiency
// from a spectrum in the store.
constexpr std::string_view kind_key = "eff_kind";

// Reads a fact the efficiency can't do without. A failing store and an absent fact are told apart:
// the first goes to store_failed, the second names the missing key.
double numfact(sid id, std::string_view key, std::string_view command, std::string_view name) {
    double v = 0;
    bool present = false;
    // The status starts as a failure, so a call that left it untouched would not pass for success.
    int st = 1;
    srfactnum(id, key, v, present, st);
    if (st != 0) store_failed();
    if (!present) failed(std::string(command) + ": " + shown(name) + ": efficiency lacks " + std::string(key));
    return v;
}

// A number fact that may be absent (facts added later than the first
// efficiencies): `fallback` then.
double optnum(sid id, std::string_view key, double fallback) {
    double v = 0;
    bool present = false;
    int st = 1;
    srfactnum(id, key, v, present, st);
    if (st != 0) store_failed();
    return present ? v : fallback;
}

// An absent text comes back empty, which lets save_efficiency leave out empty texts and
// load_efficiency still restore them.
std::string textfact(sid id, std::string_view key) {
    std::string v;
    bool present = false;
    int st = 1;
    srfacttext(id, key, v, present, st);
    if (st != 0) store_failed();
    return v;
}

void setnum(sid id, const std::string& key, double v) {
    int st = 1;
    swfactnum(id, key, v, st);
    if (st != 0) store_failed();
}

void settext(sid id, const std::string& key, std::string_view v) {
    int st = 1;
    // Text beyond zelk_text_max is cut before it is stored, so a longer one loads back shortened.
    swfacttext(id, key, v.substr(0, zelk_text_max), st);
    if (st != 0) store_failed();
}

// Builds the key of one field of point i: 7 and "energy" give "eff_p007_energy". Three digits are
// a minimum, so point 1000 becomes "eff_p1000_". Saving and loading both go through here, which
// keeps their keys the same.
std::string pkey(std::size_t i, std::string_view field) {
    char b[16];
    std::snprintf(b, sizeof b, "eff_p%03zu_", i);
    return b + std::string(field);
}

// Unlike the other helpers, this one answers false on a failing status instead of ending the
// command. save_efficiency relies on the answer to avoid deleting a spectrum that has the wanted
// name.
bool is_efficiency(sid id) {
    std::string v;
    bool present = false;
    int st = 1;
    srfacttext(id, kind_key, v, present, st);
    if (st != 0) {
        // A number under the key is no efficiency either.
        return false;
    }
    return present && v == "efficiency";
}

}  // namespace

std::string num(double v) {
    // JSON has no infinity or NaN, hence null.
    if (!std::isfinite(v)) return "null";
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    // to_chars writes no terminating zero, so the end of the text must come from r.ptr.
    return std::string(b, r.ptr);
}

std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string sig(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

std::vector<std::string> splitlist(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes list.size() because a trailing comma leaves start there; substr is still
    // valid at that position and gives an empty item, which is dropped. "a,,b," thus yields a and
    // b. Spaces around an item are kept.
    while (start <= list.size()) {
        auto p = list.find(',', start);
        auto item = list.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        if (!item.empty()) out.emplace_back(item);
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Loads the tables on the first call and hands out the same static object afterwards, so callers
// may keep the reference. The command name serves only the error message.
const act::nucdata& nuclear_data(std::string_view command) {
    static act::nucdata data;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        if (!act::loadnucdata(calib::tabledir(exepath()), data, err))
            failed(std::string(command) + ": nuclear data: " + shown(err));
        loaded = true;
    }
    return data;
}

const act::schemes& cascade_data(std::string_view command) {
    static act::schemes data;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        // The cascades are loaded against the nuclide data, so the nested call makes sure that
        // table is loaded first, whichever function a command calls first.
        if (!act::loadcascades(calib::tabledir(exepath()), nuclear_data(command), data, err))
            failed(std::string(command) + ": nuclear data: " + shown(err));
        loaded = true;
    }
    return data;
}

int timezone_arg(const command& c, const args& a) {
    const auto* v = a.find("--timezone");
    if (!v) return 0;
    auto o = act::parse_offset((*v)[0]);
    if (!o) usage_error(std::string(c.name) + ": --timezone is an offset like +01:00, not '" + shown((*v)[0]) + "'");
    return *o;
}

// Inverts the energy calibration. With cal = {10, 0.5} and 110 keV the estimate is (110 - 10) /
// 0.5 = 200, the first step is 0 and the loop ends; higher terms need further rounds. The result
// is fractional and is not limited to the spectrum's channels.
double spectrumdata::channel_of(double energy) const {
    // Newton's method on E(x) − energy from the linear estimate.
    auto e = [&](double x) {
        double y = 0, p = 1;
        for (double c : cal) {
            y += c * p;
            p *= x;
        }
        return y;
    };
    auto de = [&](double x) {
        double y = 0, p = 1;
        for (std::size_t j = 1; j < cal.size(); ++j) {
            y += static_cast<double>(j) * cal[j] * p;
            p *= x;
        }
        return y;
    };
    // Without a usable linear term the search starts at channel 0. The size test has to come
    // first, as cal[1] may not exist.
    double x = cal.size() > 1 && cal[1] != 0 ? (energy - cal[0]) / cal[1] : 0;
    for (int i = 0; i < 50; ++i) {
        const double d = de(x);
        // A flat calibration would make the step a division by zero, so the current x is returned
        // as it stands. An empty or constant calibration ends here with 0.
        if (d == 0) break;
        const double step = (e(x) - energy) / d;
        x -= step;
        if (std::abs(step) < 1e-9) break;
    }
    return x;
}

// The width model gives the square of the FWHM in keV; dividing its root by the slope in keV per
// channel turns it into channels. A squared width of 4 at 0.5 keV per channel gives 2 / 0.5 = 4
// channels. Zero means no usable width, and decide_at tests for it.
double spectrumdata::fwhm_channels(double energy) const {
    const double f2 = width[0] + width[1] * energy + width[2] * energy * energy;
    const double x = channel_of(energy);
    double d = 0, p = 1;
    for (std::size_t j = 1; j < cal.size(); ++j) {
        d += static_cast<double>(j) * cal[j] * p;
        p *= x;
    }
    return f2 > 0 && d > 0 ? std::sqrt(f2) / d : 0;
}

std::vector<act::peak> fitted_peaks(std::string_view command, std::string_view name,
                                    const std::vector<double>& variances) {
    // The peak fit (fit/peakfit.h: Poisson maximum likelihood of every
    // region, areas and errors from the full covariance) with the width
    // calibration's widths.
    fitchoice how;
    how.autowidth = true;
    how.residuals = false;
    how.variances = variances;
    auto r = fitnamed(name, how);
    if (auto* e = std::get_if<std::string>(&r)) failed(std::string(command) + ": " + shown(name) + ": " + *e);
    // Only peaks with an energy and a successful fit are passed on. A peak whose energy error is
    // unknown is kept with an error of 0.
    std::vector<act::peak> out;
    for (const auto& p : std::get<fitted>(r).peaks)
        if (p.energy && p.p.status == pf::Status::ok)
            out.push_back({*p.energy, p.energy_err.value_or(0), p.p.area, p.p.area_err});
    return out;
}

spectrumdata read_spectrum(std::string_view command, std::string_view name, int tz) {
    spectrumdata s;
    s.name = std::string(name);
    const std::string cmd(command);
    s.id = lookup(name);
    const sshape shape = inquire(s.id);
    // This also turns away a stored efficiency, whose shape has no channels.
    if (shape.count2 != 0 || shape.count1 < 1) failed(cmd + ": " + shown(name) + ": not a one-dimensional spectrum");
    bool present = false;
    int st = 1;
    srfactnum(s.id, zfact::live_time, s.m.live, present, st);
    if (st != 0) store_failed();
    // Written as a negated comparison so that NaN is refused too. decide_at divides by the live
    // time of a background, so it must be positive.
    if (!present || !(s.m.live > 0)) failed(cmd + ": " + shown(name) + ": no live time");
    srfactnum(s.id, zfact::real_time, s.m.real, present, st);
    if (st != 0) store_failed();
    if (!present || !(s.m.real > 0)) s.m.real = s.m.live;
    std::string start;
    srfacttext(s.id, zfact::start_time, start, present, st);
    if (st != 0) store_failed();
    // A missing or empty start time is accepted and leaves has_start false; only a text that can't
    // be parsed fails the command.
    if (present && !start.empty()) {
        auto t = act::parse_isotime(start, tz);
        if (!t) failed(cmd + ": " + shown(name) + ": start time '" + shown(start) + "' is not an ISO 8601 time");
        s.m.start = t->utc;
        s.has_start = true;
    }
    const auto cal = storedcal(s.id);
    if (!cal) failed(cmd + ": " + shown(name) + ": no energy calibration in keV (zelk fit stores one)");
    for (int j = 0; j < cal->terms; ++j) s.cal.push_back(cal->c[j]);
    const auto w = storedwidth(s.id);
    if (!w) failed(cmd + ": " + shown(name) + ": no width calibration (zelk fit stores one)");
    s.width.assign(w->begin(), w->end());
    s.first = shape.first1;
    // The store delivers 32-bit integers, while the window decision takes doubles, so the counts
    // pass through a temporary buffer.
    std::vector<std::int32_t> c(static_cast<std::size_t>(shape.count1));
    if (gs::readchannels(s.id, shape.first1, shape.count1, c.data()) != 0) store_failed();
    s.counts.assign(c.begin(), c.end());
    // A net spectrum's variances: its companion, in units of 1/variance_scale.
    std::string vname;
    srfacttext(s.id, "variances", vname, present, st);
    if (st != 0) store_failed();
    if (present) {
        sid v = 0;
        sname(v, vname.data(), static_cast<int>(vname.size()), st);
        if (st != 0) failed(cmd + ": " + shown(name) + ": its variances " + shown(vname) + " are missing");
        sshape vs;
        sinq(v, vs, st);
        if (st != 0) store_failed();
        double scale = 0;
        srfactnum(v, "variance_scale", scale, present, st);
        if (st != 0) store_failed();
        // The variances are matched to the counts by position, so both must cover the same
        // channels. Here `present` refers to variance_scale, the last fact read.
        if (vs.first1 != shape.first1 || vs.count1 != shape.count1 || vs.count2 != 0 || !present || !(scale > 0))
            failed(cmd + ": " + shown(name) + ": its variances " + shown(vname) + " do not fit it");
        std::vector<std::int32_t> vc(static_cast<std::size_t>(vs.count1));
        if (gs::readchannels(v, vs.first1, vs.count1, vc.data()) != 0) store_failed();
        // With a scale of 100 a stored 250 means 2.5. A stored 0 is raised to 1 and becomes 0.01,
        // so no channel ends up with zero variance.
        for (auto x : vc) s.variances.push_back(std::max(1.0, static_cast<double>(x)) / scale);
    }
    // The fit comes last because it needs the variances read above.
    s.peaks = fitted_peaks(command, name, s.variances);
    return s;
}

std::optional<decision> decide_at(const spectrumdata& s, const spectrumdata* bg, double energy) {
    const double f = s.fwhm_channels(energy);
    if (!(f > 0)) return std::nullopt;
    auto w = act::window_decision(s.counts, s.first, s.channel_of(energy), f, 0, act::k_default, act::k_default,
                                  s.variances.empty() ? nullptr : &s.variances);
    if (!w) return std::nullopt;
    decision d;
    d.w = *w;
    // d.w keeps the spectrum's own window result; only net, u0sq and what follows from them take
    // account of the background.
    d.net = w->net;
    d.u0sq = w->u0sq;
    if (bg) {
        const double fb = bg->fwhm_channels(energy);
        if (fb > 0)
            if (auto b = act::window_decision(bg->counts, bg->first, bg->channel_of(energy), fb, 0, act::k_default,
                                              act::k_default, bg->variances.empty() ? nullptr : &bg->variances)) {
                // The background is scaled to the spectrum's live time. For 3600 s against 7200 s,
                // r is 0.5: a background net of 40 takes 20 off, and its uncertainty of 6 adds
                // 0.25 · 36 = 9 to u0sq. A background without a width or window at this energy
                // changes nothing.
                const double r = s.m.live / bg->m.live;
                d.net -= r * b->net;
                d.u0sq += r * r * b->u_net * b->u_net;
            }
    }
    // Computed after the subtraction, so the background's uncertainty raises the threshold. A net
    // exactly at the threshold does not count as detected.
    d.threshold = act::k_default * std::sqrt(d.u0sq);
    d.detected = d.net > d.threshold;
    return d;
}

void save_efficiency(std::string_view command, std::string_view name, const storedeff& e) {
    const std::string cmd(command);
    sid id = 0;
    int st = 1;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    // A zero status means the name is already taken. The old efficiency is deleted whole and not
    // overwritten, since facts such as the points of a longer list would otherwise remain beside
    // the new ones.
    if (st == 0) {
        if (!is_efficiency(id))
            failed(cmd + ": " + shown(name) + " is a spectrum, not an efficiency; nothing stored");
        sdel(id, st);
        if (st != 0) store_failed();
    }
    sshape none{0, 0, 0, 0, 0};
    sdef(id, none, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) store_failed();
    swtit(id, "efficiency", 10, st);
    if (st != 0) store_failed();
    settext(id, std::string(kind_key), "efficiency");
    const auto& f = e.eff;
    setnum(id, "eff_degree", f.degree);
    setnum(id, "eff_e0", f.e0);
    // The loader expects degree + 1 coefficients and the full square covariance, so both halves of
    // the symmetric matrix are written.
    for (std::size_t j = 0; j < f.c.size(); ++j) {
        setnum(id, "eff_c" + std::to_string(j), f.c[j]);
        for (std::size_t k = 0; k < f.c.size(); ++k)
            setnum(id, "eff_cov_" + std::to_string(j) + "_" + std::to_string(k), f.cov[j][k]);
    }
    setnum(id, "eff_emin", f.emin);
    setnum(id, "eff_emax", f.emax);
    setnum(id, "eff_chi2", f.chi2);
    setnum(id, "eff_dof", f.dof);
    setnum(id, "eff_scale", f.scale);
    settext(id, "eff_spectrum", e.spectrum);
    settext(id, "eff_certificate", e.certificate);
    if (!e.background.empty()) settext(id, "eff_background", e.background);
    setnum(id, "eff_points", static_cast<double>(f.points.size()));
    for (std::size_t i = 0; i < f.points.size(); ++i) {
        const auto& p = f.points[i];
        settext(id, pkey(i, "nuclide"), p.nuclide);
        setnum(id, pkey(i, "energy"), p.energy);
        setnum(id, pkey(i, "efficiency"), p.efficiency);
        setnum(id, pkey(i, "u_count"), p.u_count);
        setnum(id, pkey(i, "u_intensity"), p.u_intensity);
        setnum(id, pkey(i, "u_activity"), p.u_activity);
        setnum(id, pkey(i, "u_halflife"), p.u_halflife);
        setnum(id, pkey(i, "summing"), p.summing ? 1 : 0);
        setnum(id, pkey(i, "used"), p.used ? 1 : 0);
        if (!p.why.empty()) settext(id, pkey(i, "why"), p.why);
        setnum(id, pkey(i, "fitted"), p.fitted);
        setnum(id, pkey(i, "residual"), p.residual);
        setnum(id, pkey(i, "pull"), p.pull);
        // A factor list shorter than the points is filled up with 1, meaning no correction.
        setnum(id, pkey(i, "summing_factor"), i < e.factors.size() ? e.factors[i] : 1);
    }
    // Without a ratio no eff_pt_ fact is written, and the loader takes the missing eff_pt_terms as
    // none.
    if (!e.pt.empty()) {
        const auto& t = e.pt;
        setnum(id, "eff_pt_terms", static_cast<double>(t.b.size()));
        setnum(id, "eff_pt_e0", t.e0);
        setnum(id, "eff_pt_scale", t.scale);
        for (std::size_t k = 0; k < t.b.size(); ++k) setnum(id, "eff_pt_b" + std::to_string(k), t.b[k]);
        setnum(id, "eff_pt_emin", t.emin);
        setnum(id, "eff_pt_emax", t.emax);
        if (!e.pt_background.empty()) settext(id, "eff_pt_background", e.pt_background);
        setnum(id, "eff_pt_points", static_cast<double>(t.points.size()));
        for (std::size_t i = 0; i < t.points.size(); ++i) {
            const auto& q = t.points[i];
            // These keys use the plain index, as in "eff_pt_p0_energy", not the padded form of
            // pkey; load_efficiency builds them the same way.
            const std::string k = "eff_pt_p" + std::to_string(i) + "_";
            settext(id, k + "spectrum", q.spectrum);
            settext(id, k + "nuclide", q.nuclide);
            setnum(id, k + "energy", q.energy);
            setnum(id, k + "peak", q.peak);
            setnum(id, k + "peak_unc", q.peak_unc);
            setnum(id, k + "total", q.total);
            setnum(id, k + "ratio", q.ratio);
            setnum(id, k + "u_rel", q.u_rel);
            setnum(id, k + "residual", q.residual);
        }
    }
}

storedeff load_efficiency(std::string_view command, std::string_view name) {
    const std::string cmd(command);
    sid id = 0;
    int st = 1;
    if (name.empty() || name.size() > static_cast<std::size_t>(zelk_name_max))
        failed(cmd + ": no efficiency " + shown(name));
    sname(id, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) failed(cmd + ": no efficiency " + shown(name));
    if (!is_efficiency(id)) failed(cmd + ": " + shown(name) + " is a spectrum, not an efficiency");
    storedeff e;
    auto& f = e.eff;
    auto n = [&](std::string_view k) { return numfact(id, k, command, name); };
    f.degree = static_cast<int>(n("eff_degree"));
    // Checked before the degree sizes anything: at most 6 means 7 coefficients and 49 covariance
    // facts to read.
    if (f.degree < 1 || f.degree > 6) failed(cmd + ": " + shown(name) + ": efficiency of degree " + num(f.degree));
    f.e0 = n("eff_e0");
    const auto terms = static_cast<std::size_t>(f.degree + 1);
    f.c.resize(terms);
    f.cov.assign(terms, std::vector<double>(terms));
    for (std::size_t j = 0; j < terms; ++j) {
        f.c[j] = n("eff_c" + std::to_string(j));
        for (std::size_t k = 0; k < terms; ++k) f.cov[j][k] = n("eff_cov_" + std::to_string(j) + "_" + std::to_string(k));
    }
    f.emin = n("eff_emin");
    f.emax = n("eff_emax");
    f.chi2 = n("eff_chi2");
    f.dof = static_cast<int>(n("eff_dof"));
    f.scale = n("eff_scale");
    e.spectrum = textfact(id, "eff_spectrum");
    e.certificate = textfact(id, "eff_certificate");
    e.background = textfact(id, "eff_background");
    const auto points = static_cast<std::size_t>(n("eff_points"));
    for (std::size_t i = 0; i < points && i < 100000; ++i) {
        act::effpoint p;
        p.nuclide = textfact(id, pkey(i, "nuclide"));
        p.energy = n(pkey(i, "energy"));
        p.efficiency = n(pkey(i, "efficiency"));
        p.u_count = n(pkey(i, "u_count"));
        p.u_intensity = n(pkey(i, "u_intensity"));
        p.u_activity = n(pkey(i, "u_activity"));
        p.u_halflife = n(pkey(i, "u_halflife"));
        p.summing = n(pkey(i, "summing")) != 0;
        p.used = n(pkey(i, "used")) != 0;
        p.why = textfact(id, pkey(i, "why"));
        p.fitted = n(pkey(i, "fitted"));
        p.residual = n(pkey(i, "residual"));
        p.pull = n(pkey(i, "pull"));
        // Pushed in the same round as its point, which keeps factors and points parallel.
        // Efficiencies stored without this fact get 1.
        e.factors.push_back(optnum(id, pkey(i, "summing_factor"), 1));
        f.points.push_back(std::move(p));
    }
    // One to three terms are read, so 2 fetches eff_pt_b0 and eff_pt_b1. An absent or other count
    // leaves e.pt as it was constructed.
    if (const double ptterms = optnum(id, "eff_pt_terms", 0); ptterms >= 1 && ptterms <= 3) {
        auto& t = e.pt;
        t.e0 = n("eff_pt_e0");
        t.scale = n("eff_pt_scale");
        for (int k = 0; k < static_cast<int>(ptterms); ++k) t.b.push_back(n("eff_pt_b" + std::to_string(k)));
        t.emin = n("eff_pt_emin");
        t.emax = n("eff_pt_emax");
        e.pt_background = textfact(id, "eff_pt_background");
        const auto np = static_cast<std::size_t>(optnum(id, "eff_pt_points", 0));
        for (std::size_t i = 0; i < np && i < 1000; ++i) {
            act::ptpoint q;
            const std::string k = "eff_pt_p" + std::to_string(i) + "_";
            q.spectrum = textfact(id, k + "spectrum");
            q.nuclide = textfact(id, k + "nuclide");
            q.energy = n(k + "energy");
            q.peak = n(k + "peak");
            q.peak_unc = n(k + "peak_unc");
            q.total = n(k + "total");
            q.ratio = n(k + "ratio");
            q.u_rel = n(k + "u_rel");
            q.residual = n(k + "residual");
            t.points.push_back(std::move(q));
        }
    }
    return e;
}

}  // namespace tool
