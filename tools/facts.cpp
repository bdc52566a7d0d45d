// What zelk shows of a spectrum's measurement facts (show, show --format
// json) and the exports to the detector exchange formats (export --format
// n42|spe), which carry those facts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "facts.h"
#include "lsq.h"
#include "quib.h"
#include "record.h"
#include "tool.h"
#include "util.h"
#include "zelkfacts.h"

namespace tool {

namespace {

// Returns a pointer into the caller's vector, so it is valid only while that vector is neither
// changed nor destroyed. If a key occurs twice the first entry wins; null means the key is absent.
const sfact* findfact(const std::vector<sfact>& facts, std::string_view key) {
    for (const auto& f : facts)
        if (f.key == key) return &f;
    return nullptr;
}

// A fact stored as text under this key counts as absent: no attempt is made to parse a number out
// of it.
std::optional<double> numfact(const std::vector<sfact>& facts, std::string_view key) {
    const sfact* f = findfact(facts, key);
    if (!f || !f->number) return std::nullopt;
    return f->x;
}

// The reverse of numfact: a numeric fact gives an empty string, so callers can't tell absent,
// numeric and truly empty apart.
std::string textfact(const std::vector<sfact>& facts, std::string_view key) {
    const sfact* f = findfact(facts, key);
    return f && !f->number ? f->text : std::string();
}

// The keys that put_facts and put_show_json handle by name. Both skip them in their closing loop
// over the other facts, so a key that gets its own output there must be added here too, or it
// appears twice.
bool known(std::string_view key) {
    return key == zfact::live_time || key == zfact::real_time || key == zfact::start_time || key == zfact::source ||
           key == zfact::format || key == zfact::detector;
}

// 1 - live/real, when both are known and real is above 0.
std::optional<double> deadtime(const std::vector<sfact>& facts) {
    auto live = numfact(facts, zfact::live_time), real = numfact(facts, zfact::real_time);
    // Written as a negated comparison so that a NaN real time is refused along with zero and
    // negative ones. With live 90 and real 100 the result is 1 - 0.9 = 0.1.
    if (!live || !real || !(*real > 0)) return std::nullopt;
    return 1 - *live / *real;
}

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// In rec the coefficients start at 0, their errors at 4 and the six correlations at 8; count says
// how many coefficients are in use. The same layout is filled by caltext in fit.cpp.
struct decoded {
    std::string kind, unit;
    int count = 0;
    float rec[20] = {};
};

decoded decode(const std::string& cal) {
    decoded d;
    char kind[16], unit[20];
    // Starts as a failure, so a call that leaves the status untouched is not taken for a success.
    int st = 1;
    sdcal(cal.data(), static_cast<int>(cal.size()), kind, 16, unit, 20, d.count, d.rec, st);
    if (st != 0) store_failed();
    // The view gets the full buffer length because the code doesn't count on a terminating zero;
    // trim then drops the padding.
    d.kind = std::string(dfmt::trim(std::string_view(kind, 16)));
    d.unit = std::string(dfmt::trim(std::string_view(unit, 20)));
    return d;
}

}  // namespace

// Must run before finish, since it still needs the store.
std::vector<sfact> read_facts(sid id) {
    std::vector<sfact> facts;
    int st = 1;
    srfacts(id, facts, st);
    if (st != 0) store_failed();
    return facts;
}

void put_facts(const std::vector<sfact>& facts) {
    // Text goes through shown before it is printed, numbers through the shortest form.
    auto value = [](const sfact& f) { return f.number ? dfmt::shortest(f.x) : shown(f.text); };
    if (auto* f = findfact(facts, zfact::live_time)) put("live time: " + value(*f) + " s\n");
    if (auto* f = findfact(facts, zfact::real_time)) put("real time: " + value(*f) + " s\n");
    if (auto d = deadtime(facts)) put("dead-time fraction: " + fixed6(*d) + "\n");
    if (auto* f = findfact(facts, zfact::start_time)) put("start time: " + value(*f) + "\n");
    if (auto* f = findfact(facts, zfact::source)) {
        put("source: " + value(*f));
        if (auto* g = findfact(facts, zfact::format)) put(" (" + value(*g) + ")");
        put("\n");
    }
    if (auto* f = findfact(facts, zfact::detector)) put("detector: " + value(*f) + "\n");
    // What has no line of its own follows in the order of the vector, under its raw key.
    for (const auto& f : facts)
        if (!known(f.key)) put("fact " + shown(f.key) + ": " + value(f) + "\n");
}

// Builds the whole object in one string and prints it once. Missing values are written as null
// instead of being dropped, so a reader finds the same keys for each spectrum; only first2 and
// count2 depend on its shape.
void put_show_json(std::string_view name, const sshape& s, const std::string& title, const std::string& cal,
                   const std::vector<sfact>& facts) {
    auto num = [](const std::optional<double>& v) { return v ? dfmt::shortest(*v) : std::string("null"); };
    // Unlike textfact this keeps a numeric fact, which is written as a bare JSON number.
    auto text = [&](std::string_view key) {
        const sfact* f = findfact(facts, key);
        return f ? (f->number ? dfmt::shortest(f->x) : jsontext(f->text)) : std::string("null");
    };
    auto floats = [](const float* v, int n) {
        std::string o = "[";
        for (int k = 0; k < n; ++k) o += (k ? ", " : "") + dfmt::shortest(v[k]);
        return o + "]";
    };
    decoded d = decode(cal);
    std::string o = "{\"name\": " + jsontext(name) + ", \"first\": " + std::to_string(s.first1) +
                    ", \"count\": " + std::to_string(s.count1);
    // A second count of 0 marks a one-dimensional spectrum.
    if (s.count2 != 0) o += ", \"first2\": " + std::to_string(s.first2) + ", \"count2\": " + std::to_string(s.count2);
    o += ", \"title\": " + jsontext(title);
    o += ", \"kind\": " + (d.count ? jsontext(d.kind) : "null");
    o += ", \"unit\": " + (d.count ? jsontext(d.unit) : "null");
    o += ", \"coefficients\": " + floats(d.rec, d.count);
    o += ", \"errors\": " + floats(d.rec + 4, d.count);
    // All six slots are written once there is a calibration, even if it has too few coefficients
    // to use them all; without one the list is empty.
    o += ", \"correlations\": " + floats(d.rec + 8, d.count ? 6 : 0);
    o += ", \"live_time\": " + num(numfact(facts, zfact::live_time));
    o += ", \"real_time\": " + num(numfact(facts, zfact::real_time));
    o += ", \"dead_time_fraction\": " + num(deadtime(facts));
    o += ", \"start_time\": " + text(zfact::start_time);
    o += ", \"source\": " + text(zfact::source);
    o += ", \"format\": " + text(zfact::format);
    o += ", \"detector\": " + text(zfact::detector);
    o += ", \"facts\": {";
    // The comma can't hang on the loop position, because skipped keys may come first.
    bool firstfact = true;
    for (const auto& f : facts) {
        if (known(f.key)) continue;
        o += (firstfact ? "" : ", ") + jsontext(f.key) + ": " + (f.number ? dfmt::shortest(f.x) : jsontext(f.text));
        firstfact = false;
    }
    put(o + "}}\n");
}

namespace {

// The width model (the facts fwhm_w0, fwhm_w1, fwhm_w2: FWHM(E)² = w0 + w1·E
// + w2·E², keV) in the file's form, over the energies of the spectrum's
// channels: for N42 the FWHM at 5 energies spread evenly over them (three or
// more points of the quadratic FWHM² give it back exactly, up to rounding);
// for SPE the FWHM in channels as a quadratic in the channel ($SHAPE_CAL),
// a least-squares fit (calib::wlsq, unit weights, double) of FWHM(E(x))/E'(x)
// at 65 channels spread over them: FWHM² quadratic in the energy is no
// polynomial in the channel, so that one is close, not exact. Energies where
// the model gives no positive width are left out; with fewer than three
// points, or no energy calibration, nothing is written, and standard error
// says so.
void width_calibration(std::string_view name, const sshape& s, const std::vector<sfact>& facts,
                       std::string_view format, dfmt::spectrum& sp) {
    const auto w0 = numfact(facts, "fwhm_w0"), w1 = numfact(facts, "fwhm_w1"), w2 = numfact(facts, "fwhm_w2");
    if (!w0 || !w1 || !w2) return;
    const auto note = [&](const char* why) {
        std::fprintf(stderr, "zelk: export: %s: the width model is not written: %s\n", shown(name).c_str(), why);
    };
    if (sp.energy.size() < 2 || s.count1 < 2) return note("no energy calibration to place it");
    const auto energy = [&](double x) {
        double v = 0;
        for (std::size_t k = sp.energy.size(); k-- > 0;) v = v * x + sp.energy[k];
        return v;
    };
    const auto slope = [&](double x) {
        double v = 0;
        for (std::size_t k = sp.energy.size(); k-- > 1;) v = v * x + static_cast<double>(k) * sp.energy[k];
        return v;
    };
    const auto fwhm2 = [&](double e) { return *w0 + *w1 * e + *w2 * e * e; };
    const double lo = s.first1, hi = static_cast<double>(s.first1) + s.count1 - 1;
    if (format == "n42") {
        const double a = std::min(energy(lo), energy(hi)), b = std::max(energy(lo), energy(hi));
        for (int k = 0; k <= 4 && b > a; ++k) {
            const double e = a + (b - a) * k / 4;
            if (fwhm2(e) > 0) sp.widths.emplace_back(e, std::sqrt(fwhm2(e)));
        }
        if (sp.widths.size() < 3) {
            sp.widths.clear();
            note("it gives a width at fewer than three of the spectrum's energies");
        }
        return;
    }
    std::vector<double> x, y;
    for (int k = 0; k <= 64; ++k) {
        const double ch = lo + (hi - lo) * k / 64, e = energy(ch), d = std::abs(slope(ch));
        if (fwhm2(e) > 0 && d > 0) {
            // The channel scaled to 0..1 for the fit's sake.
            x.push_back((ch - lo) / (hi - lo));
            y.push_back(std::sqrt(fwhm2(e)) / d);
        }
    }
    calib::polyfit f;
    if (x.size() < 3 || !calib::wlsq(x, y, std::vector<double>(x.size(), 1.0), 3, f))
        return note("it gives a width at fewer than three of the spectrum's channels");
    // c0 + c1·t + c2·t² with t = (ch - lo)/(hi - lo), as a polynomial in ch.
    const double r = 1 / (hi - lo);
    sp.fwhm = {f.c[0] - f.c[1] * lo * r + f.c[2] * lo * lo * r * r, f.c[1] * r - 2 * f.c[2] * lo * r * r,
               f.c[2] * r * r};
}

}  // namespace

void export_detector(sid id, std::string_view name, const sshape& s, std::string_view format) {
    if (s.count2 != 0) failed("export: " + shown(name) + " has two dimensions; --format " + std::string(format) + " holds one");
    dfmt::spectrum sp;
    sp.first = s.first1;
    std::vector<char> buf(zelk_text_max);
    int len = zelk_text_max, st = 1;
    srtit(id, buf.data(), len, st);
    if (st != 0) store_failed();
    sp.title.assign(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max)));
    len = zelk_text_max;
    srcal(id, buf.data(), len, st);
    if (st != 0) store_failed();
    decoded d = decode(std::string(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max))));
    if (d.count > 0 && d.unit != "keV")
        failed("export: " + shown(name) + " is calibrated in " + shown(d.unit) + "; the file takes keV");
    for (int k = 0; k < d.count; ++k) sp.energy.push_back(d.rec[k]);
    // The coefficients' errors and correlations as the record holds them
    // (zeros: none stated).
    bool errs = false, corrs = false;
    for (int k = 0; k < d.count; ++k) errs = errs || d.rec[4 + k] != 0;
    for (int k = 8; k < 14; ++k) corrs = corrs || d.rec[k] != 0;
    if (errs)
        for (int k = 0; k < d.count; ++k) sp.energy_err.push_back(d.rec[4 + k]);
    if (corrs && d.count > 1)
        for (int k = 8; k < 14; ++k) sp.energy_corr.push_back(d.rec[k]);
    auto facts = read_facts(id);
    width_calibration(name, s, facts, format, sp);
    sp.live = numfact(facts, zfact::live_time);
    sp.real = numfact(facts, zfact::real_time);
    sp.start = textfact(facts, zfact::start_time);
    sp.detector = textfact(facts, zfact::detector);
    if (format == "n42") {
        if (s.first1 != 0)
            failed("export: " + shown(name) + " starts at channel " + std::to_string(s.first1) +
                   ", and an N42 spectrum starts at channel 0");
        // A live time it lacks is written as the real time, marked unknown
        // (write_n42); a start and a real time have no stand-in.
        if (sp.start.empty() || !sp.real)
            failed("export: " + shown(name) + " lacks a start time or real time, which N42 requires");
    }
    if (format == "spe" && sp.live.has_value() != sp.real.has_value()) {
        // The file holds both times or neither: nothing is made up.
        std::fprintf(stderr, "zelk: export: %s has only one of live and real time; the file holds neither\n",
                     shown(name).c_str());
    }
    std::vector<std::int32_t> counts(static_cast<std::size_t>(s.count1));
    if (s.count1 > 0) sread(id, s.first1, s.count1, 0, 0, counts.data(), 4, st);
    if (st != 0) store_failed();
    sp.counts.assign(counts.begin(), counts.end());
    finish(id, name);
    put(format == "n42" ? dfmt::write_n42(sp) : dfmt::write_spe(sp));
    flush();
}

}  // namespace tool
