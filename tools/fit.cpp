// zelk fit: fits the energy calibration of one detector's spectra to known
// lines (and its peak width against energy) and stores it on each spectrum.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "autowidth.h"
#include "efit.h"
#include "fitcore.h"
#include "peaksfit.h"
#include "quib.h"
#include "suitelimits.h"
#include "tool.h"
#include "wholesearch.h"

namespace tool {

namespace {

// Above this chi2/dof the matched lines may not be what they are taken for
// (or the peaks' errors are off by more than a factor of 30).
constexpr double chi2absurd = 1000;

// The text is cut at 63 characters, since snprintf ends it within the buffer.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Pads on the right and never cuts: a text of w bytes or more comes back whole and pushes the rest
// of its row to the right. The width counts bytes, so a multi-byte character takes more than one.
std::string pad(std::string s, std::size_t w) {
    if (s.size() < w) s.resize(w, ' ');
    return s;
}

// Pads on the left, which lines numbers up at their right edge; like pad, it leaves a longer text
// whole.
std::string lpad(const std::string& s, std::size_t w) {
    return s.size() < w ? std::string(w - s.size(), ' ') + s : s;
}

std::string jsonstr(std::string_view s) {
    std::string r = "\"";
    // The bytes are taken as unsigned, so those from 0x80 up do not compare as below 0x20 and go
    // into the string as they are.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            r += '\\';
            r += static_cast<char>(ch);
        } else if (ch < 0x20) {
            r += fmt("\\u%04x", ch);
        } else {
            r += static_cast<char>(ch);
        }
    }
    return r + "\"";
}

// Seventeen significant digits bring the same double back when read again; 0.1 is written as
// 0.10000000000000001.
std::string g17(double v) { return fmt("%.17g", v); }

}  // namespace

// The largest distance between a line and its matched peak, in units of that peak's FWHM; 0 when
// nothing is matched. cmd_fit uses it to tell a poor match from a fit whose chi2 is large only
// because the peaks' errors are tiny.
double worstmiss(const fitinput& in, const calib::ecal& cal) {
    double worst = 0;
    for (const auto& m : cal.matched) {
        const auto& p = in.peaks[m.peak];
        const double miss = std::abs(cal.fit.value(p.channel) - in.lines[m.line].energy);
        // The peak's FWHM is in channels, so the slope dE/dchannel turns it into keV before the
        // division. A miss of 0.3 keV on a peak 4 channels wide at 0.5 keV per channel gives 0.3 /
        // 2 = 0.15. The absolute value keeps the ratio positive on a falling calibration.
        worst = std::max(worst, miss / (p.fwhm * std::abs(cal.fit.slope(p.channel))));
    }
    return worst;
}

// Builds the text for people; fitjson gives the same fit to programs. A null width leaves out the
// width model's lines, and cmd_fit then prints the reason after the report.
std::string fitreport(const fitinput& in, const calib::ecal& cal, const calib::widthfit* width) {
    const auto& f = cal.fit;
    std::string t;
    t += "matched lines (" + std::to_string(cal.matched.size()) + "):\n";
    // The spectrum column appears only when several spectra are fitted together; the header's 18
    // places match the rows' 17 and a space.
    const bool several = in.names.size() > 1;
    t += pad(several ? "spectrum" : "", several ? 18 : 0) + pad("label", 14) +
         "line keV      channel (error)     fitted keV  residual keV  residual/sd\n";
    for (const auto& m : cal.matched) {
        const auto& l = in.lines[m.line];
        const auto& p = in.peaks[m.peak];
        const double e = f.value(p.channel);
        std::string row;
        if (several) row += pad(std::string(in.names[static_cast<std::size_t>(p.spectrum)]), 17) + " ";
        row += pad(shown(l.label.empty() ? "-" : l.label), 13) + " " + lpad(fmt("%.4f", l.energy), 10) +
               lpad(fmt("%.3f", p.channel), 12) + " (" + fmt("%.3f", p.chanerr) + ")" +
               lpad(fmt("%.4f", e), 13) + lpad(fmt("%.4f", e - l.energy), 14) +
               lpad(fmt("%.2f", (e - l.energy) / m.sigma), 13) + "\n";
        t += row;
    }
    // Takes indices into in.lines, as cal.unmatched and cal.blended hold them, not energies. Each
    // energy is cut to four significant digits, enough to recognise a line: 1173.2 shows as 1173.
    auto listof = [&](const std::vector<std::size_t>& ls) {
        std::string r;
        for (auto k : ls) {
            r.append(" ").append(fmt("%.4g", in.lines[k].energy));
            if (!in.lines[k].label.empty()) r += " (" + shown(in.lines[k].label) + ")";
        }
        return r;
    };
    t += "not found:" + (cal.unmatched.empty() ? std::string(" none") : listof(cal.unmatched)) + "\n";
    if (!cal.blended.empty()) t += "left out, blended with a stronger neighbour:" + listof(cal.blended) + "\n";
    t += "E(channel) = a0 + a1*x" + std::string(f.terms > 2 ? " + a2*x^2" : "") +
         (f.terms > 3 ? " + a3*x^3" : "") + " keV\n";
    for (int j = 0; j < f.terms; ++j) {
        t += "  a" + std::to_string(j) + " = " + fmt("%.9g", f.c[j]) + " +/- " + fmt("%.3g", f.sd(j)) + "\n";
    }
    t += "correlations:\n";
    // Only the lower triangle with its diagonal is printed, as the matrix is symmetric.
    for (int j = 0; j < f.terms; ++j) {
        t += "  a" + std::to_string(j);
        for (int k = 0; k <= j; ++k) t += lpad(fmt("%.4f", f.corr(j, k)), 9);
        t += "\n";
    }
    t += "chi2 " + fmt("%.4g", f.chi2) + " for " + std::to_string(f.dof) + " degrees of freedom (chi2/dof " +
         fmt("%.4g", f.chi2 / f.dof) + ")" +
         (f.scale > 1 ? "; errors scaled by sqrt(chi2/dof)" : "") + "\n";
    t += "largest residual: " + fmt("%.3f", worstmiss(in, cal)) + " of its peak's FWHM\n";
    if (width != nullptr) {
        const auto& w = width->fit;
        t += "FWHM(E) = sqrt(w0 + w1*E + w2*E^2) keV:";
        // Three width coefficients are printed whatever the model's number of terms, with 0 for
        // those it lacks, so the formula above holds for each model; fitjson does the same.
        for (int j = 0; j < 3; ++j) t += " w" + std::to_string(j) + " " + fmt("%.6g", j < w.terms ? w.c[j] : 0.0);
        t += std::string(width->scintillator ? " (scintillator)" : "") + "\n";
        t += "width residuals (line keV: peak FWHM - model FWHM, keV):";
        for (const auto& p : width->points) t += " " + fmt("%.2f", p.energy) + ":" + fmt("%+.3f", p.fwhm - p.model);
        t += "\n";
    }
    return t;
}

// Numbers are written through g17, so a reader gets the fit's own doubles, not the rounded ones of
// the report or the single precision of the stored text. Without a width model its three keys are
// absent, not null.
std::string fitjson(const fitinput& in, const calib::ecal& cal, const calib::widthfit* width) {
    const auto& f = cal.fit;
    std::string t = "{\"points\": [";
    for (std::size_t k = 0; k < cal.matched.size(); ++k) {
        const auto& m = cal.matched[k];
        const auto& p = in.peaks[m.peak];
        t += std::string(k ? ", " : "") + "{\"spectrum\": " +
             jsonstr(in.names[static_cast<std::size_t>(p.spectrum)]) + ", \"label\": " +
             jsonstr(in.lines[m.line].label) + ", \"energy\": " + g17(in.lines[m.line].energy) +
             ", \"channel\": " + g17(p.channel) + ", \"channel_err\": " + g17(p.chanerr) +
             ", \"fwhm\": " + g17(p.fwhm) + ", \"sigma\": " + g17(m.sigma) + "}";
    }
    t += "], \"coefficients\": [";
    for (int j = 0; j < f.terms; ++j) t += (j ? ", " : "") + g17(f.c[j]);
    t += "], \"covariance\": [";
    // The whole terms by terms covariance matrix goes out, row by row, both triangles included.
    for (int j = 0; j < f.terms; ++j) {
        t += j ? ", [" : "[";
        for (int k = 0; k < f.terms; ++k) t += (k ? ", " : "") + g17(f.cov[j][k]);
        t += "]";
    }
    t += "], \"chi2\": " + g17(f.chi2) + ", \"dof\": " + std::to_string(f.dof) +
         ", \"scale\": " + g17(f.scale);
    if (width != nullptr) {
        t += ", \"width\": [";
        for (int j = 0; j < 3; ++j) t += (j ? ", " : "") + g17(j < width->fit.terms ? width->fit.c[j] : 0.0);
        t += "], \"width_scintillator\": " + std::string(width->scintillator ? "true" : "false") +
             ", \"width_points\": [";
        for (std::size_t k = 0; k < width->points.size(); ++k) {
            const auto& p = width->points[k];
            t += std::string(k ? ", " : "") + "{\"energy\": " + g17(p.energy) + ", \"fwhm\": " + g17(p.fwhm) +
                 ", \"model\": " + g17(p.model) + "}";
        }
        t += "]";
    }
    return t + "}\n";
}

// Makes the calibration text that cmd_fit stores. The record has fixed places: coefficients from
// 0, their errors from 4, correlations from 8. Places beyond the fit's terms stay 0, so a straight
// line fills only 0, 1, 4, 5 and 8.
std::string caltext(const calib::polyfit& f) {
    float record[32] = {};
    for (int j = 0; j < f.terms; ++j) {
        // The calibration text keeps single precision.
        record[j] = static_cast<float>(f.c[j]);
        record[4 + j] = static_cast<float>(f.sd(j));
    }
    // The order of the pairs is the order of the correlations in the record, from place 8 to 13;
    // changing it would give the stored correlations to the wrong coefficients. Pair {1, 2} is the
    // fourth, so it lands in record[11].
    const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int k = 0; k < 6; ++k) {
        const int j = pairs[k][0], m = pairs[k][1];
        if (m < f.terms) record[8 + k] = static_cast<float>(f.corr(j, m));
    }
    const std::string kind = f.terms == 2 ? "linear" : "poly";
    char text[cal_cap];
    // The length goes in as the room in the buffer and comes back as the length of the text, hence
    // the clamp before it is used to make the string.
    int length = static_cast<int>(sizeof text);
    int st = 1;
    secal(text, length, kind.data(), static_cast<int>(kind.size()), "keV", 3, f.terms, record, st);
    if (st != 0) store_failed();
    return std::string(text, static_cast<std::size_t>(std::clamp(length, 0, cal_cap)));
}

// The calibration a spectrum already has, for fitopts::existing. Only terms and coefficients are
// filled in; the stored errors and correlations are not carried over. A failing read goes to
// store_failed, but an empty text, one that does not decode or one in another unit just counts as
// no calibration.
std::optional<calib::polyfit> storedcal(sid id) {
    char text[zelk_text_max];
    int length = zelk_text_max;
    int st = 1;
    srcal(id, text, length, st);
    if (st != 0) store_failed();
    if (length <= 0) return std::nullopt;
    char kind[20], unit[20];
    int count = 0;
    float rec[32] = {};
    sdcal(text, std::min(length, zelk_text_max), kind, 20, unit, 20, count, rec, st);
    // The unit comes back padded with blanks and without a closing null, so the blank after the
    // three letters is what tells keV from a longer unit that starts the same way.
    if (st != 0 || count < 1 || std::string_view(unit, 3) != "keV" || unit[3] != ' ') return std::nullopt;
    calib::polyfit f;
    f.terms = count;
    for (int j = 0; j < count; ++j) f.c[j] = rec[j];
    return f;
}

// Merges the peaks of searches at several widths into one list ordered by channel. It works in
// three passes: gather the peaks that suit their search, pick one per place by channel error, then
// correct the picked peaks' widths.
std::vector<gs::FoundPeak> bestofwidths(const std::vector<double>& widths,
                                        const std::function<std::vector<gs::FoundPeak>(double)>& once,
                                        double maxratio) {
    // Keep the peaks whose own width is near the search's.
    struct cand {
        gs::FoundPeak p;
        double misfit;  // |log(peak's width / search width)|
    };
    std::vector<cand> all;
    for (double w : widths) {
        for (auto& p : once(w)) {
            // The logarithm treats too wide and too narrow alike. With maxratio 1.5, a search at
            // width 10 keeps peaks with a FWHM from about 6.7 to 15 channels.
            const double m = std::abs(std::log(p.fwhm / w));
            if (m <= std::log(maxratio)) all.push_back({p, m});
        }
    }
    // Where searches of different widths disagree, the best placed peak wins.
    std::stable_sort(all.begin(), all.end(), [](const cand& a, const cand& b) {
        // Ascending channel error, so the loop below meets the best placed peak first. The sort is
        // stable: equal errors keep the order of the widths searched.
        return a.p.channel_err < b.p.channel_err;
    });
    std::vector<gs::FoundPeak> found;
    for (const auto& c : all) {
        bool near = false;
        for (const auto& q : found) {
            // Two finds are the same peak when they lie closer than half the larger FWHM. With a
            // peak of FWHM 6 kept at channel 100, one of FWHM 10 at 104 is dropped, since 4 is
            // below 5.
            near = near || std::abs(q.channel - c.p.channel) < 0.5 * std::max(q.fwhm, c.p.fwhm);
        }
        if (!near) found.push_back(c.p);
    }
    // A peak is best placed by a narrow search but best measured by the
    // search whose width matches its own: it takes that search's width (in
    // keV too: fwhm_kev stays fwhm times dE/dchannel).
    for (auto& q : found) {
        // Negative means that no width has been taken yet. The smallest misfit wins: a FWHM of 12
        // found at width 10 has |log 1.2| = 0.18 and loses to 12 found at width 13, with 0.08.
        // Only the widths change here; position, area and their errors stay those of the best
        // placed find.
        double best = -1;
        for (const auto& c : all) {
            if (std::abs(q.channel - c.p.channel) < 0.5 * std::max(q.fwhm, c.p.fwhm) &&
                (best < 0 || c.misfit < best)) {
                best = c.misfit;
                // Must come before the next line, as it scales by the ratio of the new FWHM to the
                // old one.
                if (q.fwhm_kev && q.fwhm > 0) q.fwhm_kev = *q.fwhm_kev * c.p.fwhm / q.fwhm;
                q.fwhm = c.p.fwhm;
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.channel < b.channel; });
    return found;
}

// Runs the search once when a width is given, or over a range of widths when how.fwhm is not above
// 0. A search that returns an error text, at whatever width, goes to failed, under the name of the
// calling command.
std::vector<calib::peakin> searchpeaks(std::string_view name, int spectrum, const searchchoice& how,
                                       std::string_view command) {
    gs::SearchOptions o;
    o.accept = how.accept;
    o.limit = how.limit;
    // The lambda shares o by reference, so each call changes only the width and keeps the accept
    // and limit set above.
    auto once = [&](double fwhm) {
        o.fwhm = fwhm;
        auto r = gs::wholesearch(name, o);
        if (auto* e = std::get_if<std::string>(&r)) {
            failed(std::string(command) + ": " + shown(name) + ": " + *e);
        }
        return std::get<gs::SearchResult>(r).peaks;
    };
    std::vector<gs::FoundPeak> found;
    if (how.fwhm > 0) {
        found = once(how.fwhm);
    } else {
        // No width given: search at widths a factor 1.3 apart, so that narrow
        // low-energy and broad high-energy peaks of a scintillator both come out.
        std::vector<double> widths;
        // The steps are 3, 3.9, 5.07 and so on up to about 41.4, eleven at most. Neighbouring
        // steps differ by less than the 1.5 that bestofwidths allows, so the accepted ranges
        // overlap and leave no gap between widths.
        for (double w = 3; w <= 48; w *= 1.3) {
            if (gs::validwidth(w)) widths.push_back(w);
        }
        found = bestofwidths(widths, once, 1.5);
    }
    std::vector<calib::peakin> r;
    // The fields are filled by position, so their order must follow calib::peakin; fittedpeaks
    // fills them the same way.
    for (const auto& p : found) r.push_back({p.channel, p.channel_err, p.area, p.area_err, p.fwhm, spectrum});
    return r;
}

std::string exedir() {
    // The overload with an error code does not throw; when the link cannot be read, the caller
    // gets an empty string.
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Gets the lines to match from --lines or from the line table. The table is static so that the
// pointer given through tableout stays valid after the return; a later call loads into the same
// object. With --lines no table is loaded and tableout becomes null. With neither option the table
// is loaded and the list of lines is empty.
std::vector<calib::refline> reflines(const command& c, const args& a, const calib::linetable** tableout) {
    static calib::linetable table;
    std::string err;
    std::vector<calib::refline> lines;
    const std::string cmd(c.name);
    if (const auto* f = a.find("--lines")) {
        if (!calib::readlinesfile(std::string((*f)[0]), lines, err)) failed(cmd + ": " + shown(err));
        if (tableout != nullptr) *tableout = nullptr;
        return lines;
    }
    if (!calib::loadtable(calib::tabledir(exedir()), table, err)) failed(cmd + ": line table: " + shown(err));
    if (tableout != nullptr) *tableout = &table;
    if (const auto* s = a.find("--sources")) {
        if (!calib::sourcelines(table, (*s)[0], lines, err)) failed(cmd + ": " + shown(err));
    }
    return lines;
}

searchchoice searchargs(const command& c, const args& a) {
    searchchoice how;
    if (const auto* f = a.find("--fwhm")) {
        // The word auto leaves how.fwhm at its default, just as leaving the option out does.
        if ((*f)[0] != "auto") {
            how.fwhm = real_arg(c, "--fwhm", (*f)[0]);
            if (!gs::validwidth(how.fwhm)) usage_error(std::string(c.name) + ": --fwhm gives no usable search window (half-width 1 to 75 channels)");
        }
    }
    if (const auto* l = a.find("--limit")) {
        if (l->size() != 2) usage_error(std::string(c.name) + ": --limit takes two channels LO HI");
        how.limit = std::make_pair(static_cast<long>(int_arg(c, "LO", (*l)[0])),
                                   static_cast<long>(int_arg(c, "HI", (*l)[1])));
    }
    if (const auto* p = a.find("--accept")) how.accept = real_arg(c, "--accept", (*p)[0]);
    return how;
}

namespace {

// The peaks of the peak fit (zelk fit --fit) that converged and have errors.
std::vector<calib::peakin> fittedpeaks(std::string_view name, int spectrum, const searchchoice& how) {
    // Only the width and the limits are handed on; how.accept has no part in the peak fit, which
    // is why cmd_fit refuses --accept together with --fit.
    fitchoice fc;
    fc.fwhm = how.fwhm;
    fc.limit = how.limit;
    auto r = fitnamed(name, fc);
    if (auto* e = std::get_if<std::string>(&r)) failed("fit: " + shown(name) + ": " + *e);
    std::vector<calib::peakin> out;
    for (const auto& p : std::get<fitted>(r).result.peaks) {
        if (p.status == pf::Status::ok && p.channel_err > 0 && p.area_err > 0) {
            out.push_back({p.channel, p.channel_err, p.area, p.area_err, p.fwhm, spectrum});
        }
    }
    return out;
}

}  // namespace

// Fits one calibration to the peaks of all the named spectra together and stores the same text on
// each. The order matters: arguments and lines are checked before connecting, and every check on
// the fit comes before the first write, so a refused fit changes no spectrum.
void cmd_fit(const command& c, const args& a) {
    // Equal answers mean both options or neither, and both cases are refused.
    if (a.has("--lines") == a.has("--sources")) usage_error("fit: give either --lines FILE or --sources LIST");
    const bool usefit = a.has("--fit");
    if (usefit && a.has("--accept")) usage_error("fit: --accept is the search's area test; --fit tests each peak by its fit");
    calib::fitopts opts;
    if (const auto* d = a.find("--degree")) {
        opts.degree = int_arg(c, "--degree", (*d)[0]);
        if (opts.degree < 1 || opts.degree > 3) usage_error("fit: --degree must be 1, 2 or 3");
    }
    const searchchoice how = searchargs(c, a);
    const bool dry = a.has("--dry-run");
    fitinput in;
    for (auto n : a.pos) {
        name_arg(c, n);
        for (auto m : in.names) {
            // A spectrum named twice would put its peaks into the fit twice, as if they were
            // independent measurements.
            if (m == n) usage_error("fit: " + shown(n) + " is named twice");
        }
        in.names.push_back(n);
    }
    in.lines = reflines(c, a, nullptr);

    connect(!dry);
    std::vector<sid> ids;
    // in.names, ids and opts.existing run in step: the index s is also the spectrum number in each
    // peak. So a spectrum without a usable calibration still adds an empty entry.
    for (std::size_t s = 0; s < in.names.size(); ++s) {
        ids.push_back(lookup(in.names[s]));
        opts.existing.push_back(storedcal(ids.back()));
        auto found = usefit ? fittedpeaks(in.names[s], static_cast<int>(s), how) : searchpeaks(in.names[s], static_cast<int>(s), how, "fit");
        if (found.empty()) failed("fit: " + shown(in.names[s]) + ": the peak search finds no peak");
        in.peaks.insert(in.peaks.end(), found.begin(), found.end());
    }
    calib::ecal cal;
    std::string err;
    if (!calib::fitenergy(in.peaks, in.lines, opts, cal, err)) failed("fit: " + err + "; nothing stored");
    calib::widthfit width;
    std::string werr;
    // A missing width model does not stop the command: the energy calibration is still reported
    // and stored, and werr keeps the reason for the report.
    bool haswidth = calib::fitwidth(in.peaks, in.lines, cal, width, werr);
    // Never a model whose FWHM is not positive and finite over every
    // spectrum's whole energy range (the channels of positive energy).
    for (std::size_t s = 0; s < ids.size() && haswidth; ++s) {
        const sshape sh = inquire(ids[s]);
        // The end is computed in long, and the loop stops at the first channel that fails.
        for (long x = sh.first1; x < static_cast<long>(sh.first1) + sh.count1 && haswidth; ++x) {
            const double e = cal.fit.value(static_cast<double>(x));
            // Written as a negation so that an energy that is not a number is skipped too.
            if (!(e > 0)) continue;
            const double f = width.fwhm(e);
            // The polynomial gives FWHM squared, so it must be above 0 before a root makes sense.
            // With w0 = -1 and w1 = 0.01 it is -0.5 at 50 keV, and one channel there is enough to
            // drop the model.
            if (!(width.fit.value(e) > 0) || !std::isfinite(f)) {
                haswidth = false;
                werr = "the fitted width is not positive at " + fmt("%.1f", e) + " keV of " + shown(in.names[s]);
            }
        }
    }
    // The report goes out before the test of chi2, so that a refused fit still shows which lines
    // were matched to which peaks.
    if (a.has("--json")) {
        put(fitjson(in, cal, haswidth ? &width : nullptr));
    } else {
        put(fitreport(in, cal, haswidth ? &width : nullptr));
        if (!haswidth) put("no width model: " + werr + "\n");
    }
    // Either test is enough to pass: chi2 12000 on 4 degrees of freedom gives 3000, over the
    // limit, yet goes through with a worst miss of 0.15 and is refused at 0.35. A ratio that is
    // infinite or not a number fails the first comparison, which leaves the decision to worstmiss.
    const double ratio = cal.fit.chi2 / cal.fit.dof;
    // Peaks of many counts have centroid errors far below what their shape
    // and blends allow: their chi2 is huge while every line sits well within
    // its peak. Only a fit that also misses a peak by a fifth of its width is absurd.
    if (!(ratio <= chi2absurd || worstmiss(in, cal) <= 0.2) && !a.has("--force")) {
        failed("fit: chi2/dof " + fmt("%.4g", ratio) + " is absurd: lines matched to the wrong peaks, or "
               "peaks far from Gaussian; nothing stored (--force stores it all the same)");
    }
    const std::string text = caltext(cal.fit);
    // The check that zelk calibrate makes, on every spectrum before any is stored.
    for (std::size_t s = 0; s < ids.size(); ++s)
        refuse_unfit_calibration("fit: " + shown(in.names[s]), ids[s], text);
    // A dry run stops only here, so it meets the same refusals as a run that stores.
    if (dry) return;
    for (std::size_t s = 0; s < ids.size(); ++s) {
        int st = 1;
        swcal(ids[s], text.data(), static_cast<int>(text.size()), st);
        if (st != 0) store_failed();
        // Called for each spectrum, with null when there is no model, so the width always follows
        // the calibration just written.
        storewidth(ids[s], haswidth ? &width : nullptr);
    }
    finish(ids.back(), in.names.back());
    // Printed after finish, so the message does not come ahead of the closing call. With --json it
    // is left out, which keeps the output a single JSON object.
    if (!a.has("--json")) put("stored on " + std::to_string(ids.size()) + " spectr" + (ids.size() == 1 ? "um" : "a") + ": " + text + "\n");
}

}  // namespace tool
