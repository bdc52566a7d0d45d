// zelk activity: the activity of each nuclide asked for in a spectrum, from
// its lines' fitted peaks and a stored efficiency, decay-corrected to a
// reference time, with its uncertainty budget; for a nuclide not detected
// the decision threshold and detection limit of ISO 11929 (activity/chain.h,
// activity/detlimits.h, docs/activity.md).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "actsupport.h"
#include "isotime.h"
#include "results.h"

namespace tool {

namespace {

// One nuclide's outcome, filled in the loop over the wanted nuclides and read by the three output
// branches. The values in a are computed only when detected is true, threshold only means
// something with has_limits, and limit needs limit_exists as well, so each output tests these
// flags before printing a number.
struct result {
    act::nuclideactivity a;
    bool detected = false;
    bool has_limits = false;
    double threshold = 0, limit = 0;  // Bq
    bool limit_exists = true;
    double strongest = 0;             // keV, where the decision was made
    bool extrapolated = false;
    std::vector<double> outliers;
    std::string summing = "none";  // "corrected", "flagged" (summing, not corrected) or "none"
    std::vector<double> factors;   // per line of a.lines: observed / true counts (1: none)
};

std::string jnum(double v) { return num(v); }
std::string jbool(bool b) { return b ? "true" : "false"; }

}  // namespace

void cmd_activity(const command& c, const args& a) {
    const auto name = name_arg(c, a.pos[0]);
    const auto* effv = a.find("--efficiency");
    // effv is dereferenced further down without another test, so the code relies on usage_error
    // not returning.
    if (!effv) usage_error("activity: --efficiency EFFNAME is required");
    const auto* nucv = a.find("--nuclides");
    std::vector<std::string> wanted;
    if (nucv) {
        wanted = splitlist((*nucv)[0]);
        if (wanted.empty()) usage_error("activity: --nuclides names no nuclide");
        // A name listed twice would claim each of its peaks twice, and the claims test further
        // down would then drop them all, so duplicates are refused here.
        for (std::size_t i = 0; i < wanted.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (wanted[i] == wanted[j]) usage_error("activity: --nuclides names " + shown(wanted[i]) + " twice");
    }
    const format fmt = format_arg(c, a);
    const int tz = timezone_arg(c, a);
    // Zero stands for "no --mass given"; a given mass must be positive, so the outputs can test
    // mass > 0 to decide whether to print values per kg.
    double mass = 0;
    if (const auto* mv = a.find("--mass")) {
        // In double precision (real_arg's single precision made 0.1 kg 0.10000000149).
        const std::string_view text = (*mv)[0];
        // The parse must consume the whole text: "0.5kg" stops at the k and is refused. isnormal
        // turns away zero, subnormals, infinities and NaN, and the last test turns away negative
        // numbers.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mass);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isnormal(mass) || !(mass > 0))
            usage_error("activity: --mass is a positive number of kg, not '" + shown(text) + "'");
    }
    // Left empty without --at, in which case the activities refer to the start of the measurement.
    std::optional<act::isotime> at;
    if (const auto* t = a.find("--at")) {
        at = act::parse_isotime((*t)[0], tz);
        if (!at) usage_error("activity: --at '" + shown((*t)[0]) + "' is not an ISO 8601 time");
    }
    const bool extrapolate = a.has("--extrapolate");
    const auto& data = nuclear_data("activity");
    // Checked before connecting, so an unknown name is refused without touching the experiment. It
    // also makes the unchecked *data.find(...) in the later loops valid; names that come from
    // identification are filtered by the same lookup.
    for (const auto& n : wanted)
        if (!data.find(n)) failed("activity: nuclide " + shown(n) + " is not in the bundled nuclide table");

    connect();
    const std::string effname((*effv)[0]);
    const auto eff = load_efficiency("activity", effname);
    const auto s = read_spectrum("activity", name, tz);
    std::optional<spectrumdata> bg;
    if (const auto* b = a.find("--background")) bg = read_spectrum("activity", name_arg(c, (*b)[0]), tz);
    // Without --nuclides (after the spectrum is read: its refusals are
    // activity's): the nuclides identification names for the
    // spectrum (zelk identify's own work, with its defaults), those of the
    // bundled nuclide table; the others are named as left out.
    std::vector<std::string> identified, unknown;
    if (!nucv) {
        static const command identify_cmd{"identify", "", "", "", {}, 1, 1, cmd_identify};
        args ia;
        // Only the spectrum argument is handed on, so this command's own options, such as
        // --background, do not reach the identification.
        ia.pos = {a.pos[0]};
        for (const auto& n : identify_spectrum(identify_cmd, ia).nuclides) {
            // identified keeps every name in the order found, for the JSON output; the next line
            // sends the same name either to wanted, which is computed, or to unknown, which is
            // only reported.
            identified.push_back(n);
            (data.find(n) ? wanted : unknown).push_back(n);
        }
        // Reached both when identification named nothing and when all it named is absent from the
        // table.
        if (wanted.empty())
            failed("activity: " + shown(name) + ": identification names no nuclide of the bundled nuclide table" +
                   " (give --nuclides LIST)");
    }
    finish(s.id, name);
    // The decay between measurement and reference time cannot be worked out without a start time.
    // Without --at the missing start is accepted, and the output then gives no clock time.
    if (at && !s.has_start) failed("activity: " + shown(name) + ": no start time; --at needs one");
    const double reftime = at ? at->utc : s.m.start;

    // Net peaks: the background's peak at the same energy subtracted.
    std::vector<act::peak> peaks;
    // Keeps peaks in the order and number of s.peaks. The subtraction is called for one peak at a
    // time because the match tolerance is that peak's own, hence the [0] on a result for a single
    // peak.
    for (const auto& p : s.peaks)
        peaks.push_back(bg ? act::subtract_background({p}, s.m.live, bg->peaks, bg->m.live, act::match_tolerance(p))[0]
                           : p);
    // A peak claimed by lines of two nuclides asked for is left to neither.
    std::vector<int> claims(peaks.size(), 0);
    // All counts must be complete before the first nuclide is evaluated, since a later nuclide can
    // still claim an earlier one's peak. Every usable line counts here, even one outside the
    // efficiency range that the loop below leaves out. Two lines of the same nuclide on one peak
    // also make the count 2, and that peak is then not used.
    for (const auto& n : wanted)
        for (const auto& l : act::usable_lines(*data.find(n)))
            if (int j = act::match_peak(peaks, l.energy); j >= 0) ++claims[j];

    std::vector<result> results;
    for (const auto& nn : wanted) {
        const act::nuclide& n = *data.find(nn);
        result r;
        r.a.nuclide = n.name;
        // a.summing records that the nuclide is subject to summing and is printed as such;
        // r.summing follows what was done about it and moves from "flagged" to "corrected" only if
        // the correction succeeds.
        r.a.summing = n.summing;
        if (n.summing) r.summing = "flagged";
        const auto all = act::usable_lines(n);
        std::vector<act::useline> lines;
        // Lines at or below this energy are dropped even with --extrapolate. Without a calibration
        // the bound is zero.
        const double elo = s.cal.empty() ? 0 : s.cal[0];
        for (const auto& l : all)
            if ((extrapolate || eff.eff.inside(l.energy)) && l.energy > elo) lines.push_back(l);
        // Two different causes are told apart: no usable line at all, or usable lines that were
        // all filtered out above. Either one ends the whole command, even if other nuclides could
        // be computed, and since the report is written only at the very end, no partial report
        // appears.
        if (lines.empty()) {
            if (all.empty()) failed("activity: " + n.name + " has no gamma line of 1 % or more in the line table");
            std::string list;
            for (const auto& l : all) list += (list.empty() ? "" : ", ") + fixed(l.energy, 1);
            failed("activity: " + n.name + ": its lines (" + list + " keV) lie outside efficiency " + shown(effname) +
                   "'s range " + fixed(eff.eff.emin, 1) + " to " + fixed(eff.eff.emax, 1) +
                   " keV; --extrapolate uses the curve beyond it");
        }
        // The decision at the strongest line: the largest ε·I.
        const auto strongest = *std::max_element(lines.begin(), lines.end(), [&](const auto& x, const auto& y) {
            // Efficiency matters as much as intensity: 0.02 · 0.85 = 0.017 beats 0.05 · 0.10 =
            // 0.005. On a tie the earlier line is kept. The dereference of the result needs a
            // non-empty list, which the check above ensures.
            return eff.eff.value(x.energy) * x.intensity < eff.eff.value(y.energy) * y.intensity;
        });
        r.strongest = strongest.energy;
        // d can come back empty; detection then rests on the matched peaks alone and no threshold
        // or limit is given.
        const auto d = decide_at(s, bg ? &*bg : nullptr, strongest.energy);
        std::vector<act::lineactivity> la;
        for (const auto& l : lines) {
            const int j = act::match_peak(peaks, l.energy);
            // The sign test must come first, as j indexes claims. Lines without a peak, or with
            // one claimed more than once, contribute nothing to the activity.
            if (j < 0 || claims[j] != 1) continue;
            act::lineactivity x;
            x.energy = l.energy;
            x.intensity = l.intensity;
            x.intensity_unc = l.intensity_unc;
            x.area = peaks[j].area;
            x.area_unc = peaks[j].area_unc;
            la.push_back(x);
        }
        // Where a decision exists it overrules the peaks: a nuclide with matched peaks is still
        // reported as not detected if the decision says so, and one without them can be detected.
        r.detected = d ? d->detected : !la.empty();
        // True-coincidence summing: each line's counts divided by its factor
        // f (observed / true, activity/summing.h), with the allowance
        // summing_rel_unc·|1 − f| added to the counting uncertainty; only
        // when every line has its factor, else the nuclide stays flagged.
        std::vector<double> lf;
        // All or nothing: the factors are gathered first and v is changed only once every line has
        // one, so an early return leaves the areas as measured and lf at 1 for each line.
        auto correct = [&](std::vector<act::lineactivity>& v) {
            lf.assign(v.size(), 1);
            if (!n.summing) return;
            r.summing = "flagged";
            if (eff.pt.empty()) return;
            std::vector<double> f;
            for (const auto& x : v) {
                const auto sf = act::summing_factor(cascade_data("activity"), n, x.energy, eff.eff, eff.pt);
                // Written as a negated comparison so that a NaN factor is refused along with zero
                // and negative ones.
                if (!sf.found || !(sf.factor > 0)) return;
                f.push_back(sf.factor);
            }
            for (std::size_t k = 0; k < v.size(); ++k) {
                // The area must be divided before the next line, which uses the corrected area for
                // the allowance but the old area_unc for the counting part. With area 900 ± 30 and
                // f = 0.9 the area becomes 1000, the counting part 33.3 and the allowance 100 ·
                // summing_rel_unc.
                v[k].area /= f[k];
                v[k].area_unc = std::hypot(v[k].area_unc / f[k], v[k].area * act::summing_rel_unc * std::abs(1 - f[k]));
            }
            lf = f;
            r.summing = "corrected";
        };
        const double D = act::activity_factor(n.half_life, s.m, reftime);
        // Catches overflow, NaN and a factor that has underflowed to zero. D is also a divisor
        // below, so this check has to precede the limits.
        if (!(std::isfinite(D) && D > 0))
            failed("activity: " + n.name + ": --at " + act::format_utc(reftime) + " lies so many half-lives from " +
                   shown(name) + "'s measurement that its activity there is beyond the double range");
        if (d) {
            // w = D / (t_live·ε·I·coverage); u_rel(w) from the efficiency,
            // the intensity and the half-life.
            const double e = eff.eff.value(strongest.energy);
            // Bq at the reference time per net count in the window. With D = 1, 1000 s live,
            // efficiency 0.02, intensity 0.5 and coverage 0.8, w is 1/8 = 0.125, so a threshold of
            // 40 counts becomes 5 Bq.
            const double w = D / (s.m.live * e * strongest.intensity * d->w.coverage);
            const double h = 1e-4;
            // A central difference gives the relative change of D per relative change of the
            // half-life, which is then multiplied by the half-life's relative uncertainty. A
            // sensitivity of 0.5 and a half-life known to 2 % give 1 %.
            const double uT = std::abs(act::activity_factor(n.half_life * (1 + h), s.m, reftime) -
                                       act::activity_factor(n.half_life * (1 - h), s.m, reftime)) /
                              (2 * h * D) * n.half_life_unc / n.half_life;
            const double ui = strongest.intensity_unc / strongest.intensity;
            const double ue = eff.eff.rel_unc(strongest.energy);
            // Independent relative parts add in quadrature: 3 %, 4 % and 0 give 5 %.
            const double urel = std::sqrt(ue * ue + ui * ui + uT * uT);
            r.has_limits = true;
            r.threshold = d->threshold * w;
            // Worked out in counts, like the threshold and u0sq it takes, and turned into Bq by w
            // afterwards; urel is relative and needs no conversion.
            const auto y = act::detection_limit(d->threshold, d->u0sq, act::k_default, urel);
            r.limit_exists = y.has_value();
            // The zero is only a filler for a limit that does not exist; the outputs look at
            // limit_exists first.
            r.limit = y.value_or(0) * w;
        }
        if (r.detected) {
            // d is certain to be set here, because without a decision detected is true only when
            // la has entries.
            if (la.empty()) {
                // Detected by the window alone: its net counts, over the share of the peak it holds.
                act::lineactivity x;
                x.energy = strongest.energy;
                x.intensity = strongest.intensity;
                x.intensity_unc = strongest.intensity_unc;
                // Dividing by the coverage scales the window up to the full peak: 80 net counts at
                // a coverage of 0.8 give an area of 100.
                x.area = d->net / d->w.coverage;
                // The decision's u0sq may exceed the window's own; the difference is added to the
                // variance of the net counts before the root. With u_net = 10 and a difference of
                // 44 the root is 12, and a coverage of 0.8 makes it 15.
                x.area_unc = std::sqrt(d->w.u_net * d->w.u_net + (d->u0sq - d->w.u0sq)) / d->w.coverage;
                la.push_back(x);
            }
            // Has to run before combine, which takes the areas from la as they then stand. The
            // factors are kept by position, so they match a.lines only as long as the lines keep
            // their order.
            correct(la);
            r.factors = lf;
            std::string err;
            if (!act::combine(n, la, eff.eff, s.m, reftime, r.a, err)) failed("activity: " + err);
            for (const auto& l : r.a.lines) {
                if (l.outlier) r.outliers.push_back(l.energy);
                // One extrapolated line is enough to mark the whole nuclide.
                r.extrapolated = r.extrapolated || l.extrapolated;
            }
        }
        results.push_back(std::move(r));
    }

    // With neither a start time nor --at there is no time to format, so the text output uses words
    // and the JSON output null.
    const std::string when = s.has_start || at ? act::format_utc(reftime) : std::string("the measurement start");
    std::string o;
    if (fmt == format::json) {
        o += "{\"spectrum\": " + jsontext(name) + ", \"efficiency\": " + jsontext(effname) +
             ", \"background\": " + (bg ? jsontext(bg->name) : std::string("null")) + ", \"reference_time\": " +
             (s.has_start || at ? jsontext(when) : std::string("null")) +
             ", \"mass_kg\": " + (mass > 0 ? jnum(mass) : std::string("null")) + ", \"nuclides_from\": " +
             jsontext(nucv ? "list" : "identification") + ", \"identified\": [";
        for (std::size_t i = 0; i < identified.size(); ++i) o += (i ? ", " : "") + jsontext(identified[i]);
        o += "], \"not_in_nuclide_table\": [";
        for (std::size_t i = 0; i < unknown.size(); ++i) o += (i ? ", " : "") + jsontext(unknown[i]);
        o += "], \"nuclides\": [";
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            const auto& x = r.a;
            o += std::string(i ? ", " : "") + "{\"nuclide\": " + jsontext(x.nuclide) +
                 ", \"detected\": " + jbool(r.detected) + ", \"summing\": " + jbool(x.summing) +
                 ", \"summing_correction\": " + jsontext(r.summing);
            if (r.detected) {
                o += ", \"activity_Bq\": " + jnum(x.activity) + ", \"uncertainty_Bq\": " + jnum(x.uncertainty) +
                     ", \"u_count_Bq\": " + jnum(x.u_count) + ", \"u_efficiency_Bq\": " + jnum(x.u_efficiency) +
                     ", \"u_intensity_Bq\": " + jnum(x.u_intensity) + ", \"u_halflife_Bq\": " + jnum(x.u_halflife);
                // These two keys are left out altogether without a mass, while the top-level
                // mass_kg is always there and null in that case.
                if (mass > 0)
                    o += ", \"activity_Bq_per_kg\": " + jnum(x.activity / mass) + ", \"uncertainty_Bq_per_kg\": " +
                         jnum(x.uncertainty / mass);
                o += ", \"chi2\": " + jnum(x.chi2) + ", \"dof\": " + jnum(x.dof) +
                     ", \"extrapolated\": " + jbool(r.extrapolated) + ", \"outliers_keV\": [";
                for (std::size_t k = 0; k < r.outliers.size(); ++k) o += (k ? ", " : "") + jnum(r.outliers[k]);
                o += "], \"lines\": [";
                for (std::size_t k = 0; k < x.lines.size(); ++k) {
                    const auto& l = x.lines[k];
                    o += std::string(k ? ", " : "") + "{\"energy_keV\": " + jnum(l.energy) + ", \"intensity\": " +
                         jnum(l.intensity) + ", \"area\": " + jnum(l.area) + ", \"area_unc\": " + jnum(l.area_unc) +
                         ", \"efficiency\": " + jnum(l.efficiency) + ", \"activity_Bq\": " + jnum(l.activity) +
                         ", \"u_count_Bq\": " + jnum(l.u_count) + ", \"u_efficiency_Bq\": " + jnum(l.u_efficiency) +
                         ", \"u_intensity_Bq\": " + jnum(l.u_intensity) + ", \"pull\": " + jnum(l.pull) +
                         ", \"outlier\": " + jbool(l.outlier) + ", \"extrapolated\": " + jbool(l.extrapolated) +
                         ", \"summing_factor\": " + jnum(k < r.factors.size() ? r.factors[k] : 1) + "}";
                }
                o += "]";
            } else {
                // An undetected nuclide has no chi2, dof, extrapolated or outliers_keV keys, so a
                // reader of the JSON must check detected first.
                o += ", \"activity_Bq\": null, \"uncertainty_Bq\": null, \"lines\": []";
            }
            // Given for detected and undetected nuclides alike, and null where no decision could
            // be made or no limit exists.
            o += ", \"decision_energy_keV\": " + jnum(r.strongest) + ", \"decision_threshold_Bq\": " +
                 (r.has_limits ? jnum(r.threshold) : "null") + ", \"detection_limit_Bq\": " +
                 (r.has_limits && r.limit_exists ? jnum(r.limit) : "null") + "}";
        }
        o += "]}\n";
    } else if (fmt == format::csv) {
        // The order of these columns must match the row assembled in the loop below.
        o += "nuclide,detected,activity_Bq,uncertainty_Bq,u_count_Bq,u_efficiency_Bq,u_intensity_Bq,u_halflife_Bq,"
             "activity_Bq_per_kg,uncertainty_Bq_per_kg,lines,chi2,dof,outliers_keV,summing,extrapolated,"
             "decision_energy_keV,decision_threshold_Bq,detection_limit_Bq,summing_correction\n";
        for (const auto& r : results) {
            const auto& x = r.a;
            std::string outl;
            // Joined by spaces, so that several outliers stay within one comma-separated cell.
            for (double e : r.outliers) outl += (outl.empty() ? "" : " ") + jnum(e);
            // The value is computed before the call even if it is not wanted: without --mass,
            // x.activity / mass divides by zero in floating point, and the result is discarded
            // because have is false.
            auto cell = [&](bool have, double v) { return have ? jnum(v) : std::string(); };
            // chi2 stays empty when dof is 0, as with a single line, where there is no scatter to
            // judge; the JSON output prints it regardless.
            o += x.nuclide + "," + (r.detected ? "yes" : "no") + "," + cell(r.detected, x.activity) + "," +
                 cell(r.detected, x.uncertainty) + "," + cell(r.detected, x.u_count) + "," +
                 cell(r.detected, x.u_efficiency) + "," + cell(r.detected, x.u_intensity) + "," +
                 cell(r.detected, x.u_halflife) + "," + cell(r.detected && mass > 0, x.activity / mass) + "," +
                 cell(r.detected && mass > 0, x.uncertainty / mass) + "," +
                 (r.detected ? std::to_string(x.lines.size()) : "0") + "," + cell(r.detected && x.dof > 0, x.chi2) +
                 "," + cell(r.detected, x.dof) + "," + outl + "," + (x.summing ? "yes" : "no") + "," +
                 (r.extrapolated ? "yes" : "no") + "," + jnum(r.strongest) + "," + cell(r.has_limits, r.threshold) +
                 "," + cell(r.has_limits && r.limit_exists, r.limit) + "," + r.summing + "\n";
        }
    } else {
        o += "activity of " + shown(name) + " at " + when + ", efficiency " + shown(effname);
        if (bg) o += ", background " + shown(bg->name);
        o += "\n";
        if (!nucv) {
            o += "nuclides from identification:";
            // wanted holds only the identified nuclides that are in the table; the rest are named
            // in the parentheses.
            for (const auto& n : wanted) o += " " + n;
            if (!unknown.empty()) {
                o += " (not in the nuclide table, left out:";
                for (const auto& n : unknown) o += " " + n;
                o += ")";
            }
            o += "\n";
        }
        for (const auto& r : results) {
            const auto& x = r.a;
            std::string line = x.nuclide + ": ";
            if (r.detected) {
                // The absolute value keeps the percentage positive should the activity come out
                // negative. 12 +- 0.6 Bq is shown as 5.0 %.
                line += sig(x.activity, 5) + " +- " + sig(x.uncertainty, 3) + " Bq (" +
                        fixed(100 * x.uncertainty / std::abs(x.activity), 1) + " %)";
                if (mass > 0) line += ", " + sig(x.activity / mass, 5) + " +- " + sig(x.uncertainty / mass, 3) + " Bq/kg";
                line += "; counting " + sig(x.u_count, 3) + ", efficiency " + sig(x.u_efficiency, 3) +
                        ", intensity " + sig(x.u_intensity, 3) + ", half-life " + sig(x.u_halflife, 3) + " Bq";
                line += "; " + std::to_string(x.lines.size()) + (x.lines.size() == 1 ? " line" : " lines");
                if (x.dof > 0) line += ", chi2 " + fixed(x.chi2, 2) + " for " + std::to_string(x.dof);
            } else {
                line += "not detected";
                if (r.has_limits && r.limit_exists) line += ", < " + sig(r.limit, 3) + " Bq";
            }
            // Printed for detected nuclides too, so the basis of the decision is visible in both
            // cases.
            if (r.has_limits)
                line += " (at " + fixed(r.strongest, 1) + " keV: decision threshold " + sig(r.threshold, 3) +
                        " Bq, detection limit " + (r.limit_exists ? sig(r.limit, 3) + " Bq)" : std::string("none)"));
            if (r.summing == "corrected") line += "; summing corrected";
            else if (x.summing) line += "; summing, not corrected";
            if (r.extrapolated) line += "; efficiency extrapolated";
            for (double e : r.outliers) line += "; outlier " + fixed(e, 1) + " keV";
            o += line + "\n";
            // Each line's uncertainty combines counting, efficiency and intensity; the half-life
            // part appears only in the nuclide's total above. The index into r.factors comes from
            // the address of l within x.lines, so l must remain a reference: a copy would make the
            // subtraction meaningless.
            if (r.detected)
                for (const auto& l : x.lines)
                    o += "  " + fixed(l.energy, 2) + " keV: area " + sig(l.area, 6) + " +- " + sig(l.area_unc, 3) +
                         ", efficiency " + sig(l.efficiency, 5) + ", " + sig(l.activity, 5) + " +- " +
                         sig(std::sqrt(l.u_count * l.u_count + l.u_efficiency * l.u_efficiency +
                                       l.u_intensity * l.u_intensity),
                             3) +
                         " Bq" + (l.outlier ? " (outlier)" : "") + (l.extrapolated ? " (extrapolated)" : "") +
                         (r.summing == "corrected" && static_cast<std::size_t>(&l - x.lines.data()) < r.factors.size()
                              ? ", summing factor " + fixed(r.factors[static_cast<std::size_t>(&l - x.lines.data())], 4)
                              : "") +
                         "\n";
        }
    }
    // The report is written in one go after every nuclide has succeeded.
    put(o);
    flush();
}

}  // namespace tool
