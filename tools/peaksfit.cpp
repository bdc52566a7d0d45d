// zelk peaks --fit: every spectrum's peaks measured by the peak fit
// (fit/peakfit.h) instead of the search's summation, as a table, CSV or JSON;
// JSON adds each region's parameters, covariance and fitted curve.
#include "peaksfit.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "autowidth.h"
#include "fitcore.h"
#include "optval.h"
#include "ordered.h"
#include "quib.h"
#include "storeio.h"
#include "zelk.h"

namespace tool {

namespace {

// One spectrum read for the fit: its counts, calibration record and models.
struct fitspectrum {
    // Element k belongs to channel first + k. The counts are stored as doubles because
    // pf::Spectrum is given a pointer straight into this vector.
    std::vector<double> counts;
    long first = 0;
    // The calibration record as sdcal decodes it. It is read only while `calibrated` is true;
    // until then its zeros mean nothing.
    float cal[32] = {};
    bool calibrated = false;
};

}  // namespace

// Works in four stages: look up and read the spectrum, decode its calibration, choose a width
// model, then run the fit and convert its peaks. A request that cannot be met comes back as a
// message in the variant, so a caller with many spectra can go on to the next; a failing store
// read goes to store_failed() instead.
std::variant<fitted, std::string> fitnamed(std::string_view name, const fitchoice& how) {
    const auto found = lookup_onedim(name);
    if (const auto* why = std::get_if<std::string>(&found)) return *why;
    const auto [id, shape] = std::get<std::pair<sid, sshape>>(found);
    fitspectrum sp;
    sp.first = shape.first1;
    const long n = shape.count1;
    std::vector<std::int32_t> raw(static_cast<std::size_t>(n));
    if (gs::readchannels(id, sp.first, n, raw.data()) != 0) store_failed();
    sp.counts.assign(raw.begin(), raw.end());

    // textlen goes into srcal as the size of the buffer and is read afterwards as the length of
    // the text. A length of zero is no error: the spectrum is then fitted in channels and its
    // peaks get no energies.
    char text[zelk_text_max];
    int textlen = zelk_text_max, st = 1;
    srcal(id, text, textlen, st);
    if (st != 0) store_failed();
    fitted out;
    if (textlen > 0) {
        char kind[optval::unitlen], unit[optval::unitlen];
        int nterms = 0, cst = 0;
        sdcal(text, textlen, kind, optval::unitlen, unit, optval::unitlen, nterms, sp.cal, cst);
        // Both conditions are needed: a record that decodes but has no terms maps no channel to an
        // energy, so it counts as uncalibrated.
        sp.calibrated = cst == 0 && nterms != 0;
        if (sp.calibrated) {
            // The unit comes back in a buffer of fixed width, so blanks and control characters are
            // cut from its end. The cast to unsigned char keeps bytes above 127, which may be
            // negative as plain char, from being taken for blanks.
            int ul = optval::unitlen;
            while (ul > 0 && static_cast<unsigned char>(unit[ul - 1]) <= ' ') --ul;
            out.unit.assign(unit, static_cast<std::size_t>(ul));
        }
    }
    pf::Options o;
    o.residuals = how.residuals;
    // Both ends are inclusive, and a limit can only narrow them. For channels 1 to 4096 a limit of
    // 4000 to 5000 leaves 4000 to 4096, while 5000 to 6000 gives lo 5000 above hi 4096 and is
    // refused.
    o.lo = sp.first;
    o.hi = sp.first + n - 1;
    if (how.limit) {
        o.lo = std::max(o.lo, how.limit->first);
        o.hi = std::min(o.hi, how.limit->second);
        if (o.lo > o.hi) return std::string("the limits leave no channel of it to fit");
    }
    if (sp.calibrated) {
        // A calibration that gives no number, or no rising energy, over the
        // channels fitted is refused: energies and widths in keV need it.
        for (long c = o.lo; c <= o.hi; ++c) {
            float e = 0, se = 0;
            optval::calenergy(sp.cal, static_cast<float>(c), 0.0f, e, se);
            const double slope = optval::slopeof(sp.cal, static_cast<float>(c));
            if (!std::isfinite(e) || !std::isfinite(slope)) {
                return "the energy calibration gives no number at channel " + std::to_string(c);
            }
        }
    }
    const auto cal = storedcal(id);
    const auto w = storedwidth(id);
    // The width is chosen in order: a constant from the caller first, then the stored width
    // calibration. That one is used unasked when both records exist, but with autowidth set a
    // missing record is an error. In the remaining case o.fwhm stays unset and the width is left
    // to the fit.
    if (how.fwhm > 0) {
        const double f = how.fwhm;
        o.fwhm = [f](double) { return f; };
    } else if (how.autowidth || (cal && w)) {
        if (!cal) return std::string("no calibration in keV; --fwhm auto needs the one zelk fit stores");
        if (!w) return std::string("no width calibration; --fwhm auto needs the one zelk fit stores");
        const calib::polyfit c = *cal;
        const widthmodel m = *w;
        // The model gives the square of the FWHM in energy units; dividing its root by the slope
        // turns it into channels. With m = {1, 0.002, 0}, an energy of 1500 and a slope of 0.5, f2
        // is 4, the FWHM 2 and the result 4 channels. Where the root or the slope is not positive
        // the NaN marks the channel for the loop below. The captures are copies, so the function
        // does not depend on `cal` and `w`.
        o.fwhm = [c, m](double x) {
            const double e = c.value(x);
            const double f2 = m[0] + m[1] * e + m[2] * e * e;
            const double s = c.slope(x);
            return f2 > 0 && s > 0 ? std::sqrt(f2) / s : std::nan("");
        };
        // Tries the model at each channel of the limits before the fit can call it, so that the
        // message can name the first bad channel. The test is written as !(f > 0) because a NaN
        // fails every comparison and would slip through f <= 0.
        for (long x = o.lo; x <= o.hi; ++x) {
            const double f = o.fwhm(static_cast<double>(x));
            if (!(f > 0) || !std::isfinite(f)) {
                return "the width calibration gives no positive FWHM at channel " + std::to_string(x) +
                       " (energy " + std::to_string(c.value(static_cast<double>(x))) + ")";
            }
        }
        out.widthmodel = true;
    }
    // The variances are counted against the whole spectrum, not against the limits, because they
    // share the index of the counts. The check has to come before the next step, which passes bare
    // pointers with the single length n.
    if (!how.variances.empty() && how.variances.size() != sp.counts.size())
        return std::string("the variances do not cover the spectrum's channels");
    // s only borrows the counts and variances, so `sp` and `how` must outlive the call. A null
    // variance pointer selects Poisson errors.
    pf::Spectrum s{sp.counts.data(), how.variances.empty() ? nullptr : how.variances.data(), n, sp.first};
    out.result = pf::fitspectrum(s, o);
    if (!out.result.error.empty()) return out.result.error;
    for (const auto& p : out.result.peaks) {
        fittedpeak f;
        f.p = p;
        if (sp.calibrated) {
            float e = 0, se = 0;
            const auto ch = static_cast<float>(p.channel), che = static_cast<float>(p.channel_err);
            // When calenergy returns false its energy is still used, but the error is worked out
            // from the calibration's slope instead.
            if (!optval::calenergy(sp.cal, ch, che, e, se)) se = optval::slopeerr(sp.cal, ch, che);
            f.energy = e;
            f.energy_err = se;
            // The slope converts the width from channels, so 4 channels at 0.5 keV per channel
            // give 2 keV. The absolute value keeps the width positive where the slope is negative.
            f.fwhm_kev = std::fabs(optval::slopeof(sp.cal, ch)) * p.fwhm;
        }
        out.peaks.push_back(f);
    }
    return out;
}

namespace {

// The rows of one spectrum's fit.
std::vector<std::vector<cell>> fitrows(const fitted& f) {
    std::vector<std::vector<cell>> rows;
    const auto opt = [](const std::optional<double>& v, int d) { return v ? cell::of(*v, d) : cell::null(); };
    for (const auto& q : f.peaks) {
        const pf::Peak& p = q.p;
        // Region numbers start at 1, so region 1 is regions[0]. The cells that follow must keep
        // the order of t.columns in fitpeaks_of, since nothing but position ties a cell to its
        // column.
        const pf::Region& g = f.result.regions[static_cast<std::size_t>(p.region - 1)];
        rows.push_back({cell::of(std::int64_t{p.number}), cell::of(p.channel, 2), cell::of(p.channel_err, 3),
                        cell::of(p.area, 1), cell::of(p.area_err, 1), cell::of(p.fwhm, 2), opt(q.fwhm_kev, 3),
                        opt(q.energy, 4), opt(q.energy_err, 4), cell::of(std::int64_t{p.region}),
                        cell::of(g.chi2_dof(), 3), cell::of(p.tail, 3), cell::of(p.step, 6),
                        cell::of(static_cast<std::int64_t>(p.status))});
    }
    return rows;
}

}  // namespace

// The loop's three callbacks share one ring of slots: prepare fills a slot, work fits into it, and
// each moves the result out. Only `each` touches t, errors and *all, which keeps the workers away
// from the shared results.
resulttable fitpeaks_of(const std::vector<std::string>& names, const fitchoice& how, std::vector<std::string>& errors,
                        std::vector<fitted>* all, unsigned jobs, std::vector<store::session>* sessions) {
    resulttable t;
    t.columns = {"peak", "channel", "channel_err", "area", "area_err", "fwhm", "fwhm_keV", "energy", "energy_err",
                 "region", "region_chi2_dof", "tail", "step", "status"};
    t.key = "peaks";
    progress shown_progress("peaks", names.size());
    // Each spectrum fitted on a worker (in a snapshot of its own when read
    // through a session), handed back in order.
    struct slot {
        std::variant<fitted, std::string> r;
        resulttable::spectrum s;
    };
    std::vector<slot> ring(ordered_depth(jobs, names.size()));
    orderedloop loop;
    loop.prepare = [&](std::size_t k, std::size_t i) {
        // k is the slot and i the place in names. Slots are used again for later spectra, so what
        // the previous one left must be cleared here.
        ring[k].r = std::string();
        ring[k].s = resulttable::spectrum{};
        ring[k].s.name = names[i];
    };
    loop.work = [&](std::size_t k, unsigned, store::session* session) {
        slot& q = ring[k];
        // A session that cannot be renewed costs only this spectrum: its message takes the place
        // of the fit and is reported by `each`.
        if (std::string e = renewed(session); !e.empty()) {
            q.r = std::move(e);
            return;
        }
        q.r = fitnamed(q.s.name, how);
        auto* f = std::get_if<fitted>(&q.r);
        if (f == nullptr) return;
        q.s.rows = fitrows(*f);
        // Without a caller for the full fits, curves and covariances are dropped as soon as the
        // rows exist. The slot must still hold a `fitted`, because `each` tells success from
        // failure by the type held.
        if (all == nullptr) q.r = fitted{};
    };
    loop.each = [&](std::size_t k) {
        slot& q = ring[k];
        shown_progress.step();
        if (const auto* e = std::get_if<std::string>(&q.r)) {
            // A failed spectrum adds an error but no entry to t.spectra or *all. The two therefore
            // stay in step, given that *all was empty at the start, and fitjson pairs them by
            // index.
            errors.push_back(shown(q.s.name) + ": " + *e);
            return;
        }
        t.spectra.push_back(std::move(q.s));
        if (all != nullptr) all->push_back(std::move(std::get<fitted>(q.r)));
    };
    runordered(names.size(), jobs, loop, sessions);
    return t;
}

std::string fitjson(const resulttable& t, const std::vector<fitted>& all) {
    // The rows as the results writer gives them, each spectrum then given its regions.
    nlohmann::json j = nlohmann::json::parse(render(t, format::json));
    // Rows and fits are matched by position alone, so `all` must come from the same fitpeaks_of
    // call as t.
    for (std::size_t k = 0; k < all.size() && k < j.size(); ++k) {
        nlohmann::json regions = nlohmann::json::array();
        for (const auto& g : all[k].result.regions) {
            nlohmann::json r;
            r["region"] = g.number;
            r["lo"] = g.lo;
            r["hi"] = g.hi;
            r["status"] = static_cast<int>(g.status);
            r["status_text"] = pf::statusname(g.status);
            r["chi2"] = g.chi2;
            r["deviance"] = g.deviance;
            r["dof"] = g.dof;
            r["chi2_dof"] = g.chi2_dof();
            nlohmann::json ps = nlohmann::json::array();
            std::vector<std::string> freenames;
            for (const auto& p : g.params) {
                ps.push_back({{"name", p.name}, {"value", p.value}, {"free", p.free}});
                if (p.free) freenames.push_back(p.name);
            }
            r["params"] = ps;
            r["covariance_of"] = freenames;
            nlohmann::json cov = nlohmann::json::array();
            const std::size_t nf = freenames.size();
            // The covariance is a flat matrix, row by row, over the free parameters in their order
            // in params. With 3 free ones it has 9 values and element (1, 2) sits at 1 * 3 + 2 =
            // 5. If the size does not match, an empty array is written rather than a matrix with
            // wrong labels.
            if (g.covariance.size() == nf * nf) {
                for (std::size_t a = 0; a < nf; ++a) {
                    nlohmann::json row = nlohmann::json::array();
                    for (std::size_t b = 0; b < nf; ++b) row.push_back(g.covariance[a * nf + b]);
                    cov.push_back(row);
                }
            }
            r["covariance"] = cov;
            r["continuum"] = g.continuum;
            r["peak_curves"] = g.peakcurves;
            nlohmann::json numbers = nlohmann::json::array();
            for (const auto& p : g.peaks) numbers.push_back(p.number);
            r["peaks"] = numbers;
            regions.push_back(r);
        }
        j[k]["regions"] = regions;
    }
    return j.dump(1) + "\n";
}

}  // namespace tool
