// zelk import: spectra from the files detector software writes, with what
// those files say about the measurement (times, start, source, detector).
#include "import.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <tuple>
#include <sstream>

#include "calcheck.h"
#include "quib.h"
#include "tool.h"
#include "util.h"
#include "zelkfacts.h"

namespace tool {

namespace {

// A calibration the file states that is none (see caltext).
constexpr std::string_view file_calibration = "file_calibration";

// Splits on '/' alone; a path without one comes back whole, and one that ends in '/' gives an
// empty string.
std::string basename(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Cuts at the last dot of the base name: "dir/run.2.spe" gives "run.2". A dot in first place is no
// extension, so ".spe" stays ".spe" instead of becoming an empty name.
std::string stem(std::string_view path) {
    std::string b = basename(path);
    auto dot = b.rfind('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// Does not return. importplan runs before importstore connects, so a file refused here stops the
// import while the store is still untouched.
[[noreturn]] void badfile(std::string_view path, const std::string& why) {
    failed("import: " + shown(path) + ": " + why);
}

// One line on standard error; the import goes on.
void warn(std::string_view path, const std::string& what) {
    std::fprintf(stderr, "zelk: import: %s: warning: %s\n", shown(path).c_str(), what.c_str());
}

// The file's calibration as a fact: its coefficients as the file gives them.
std::string caltextfact(const std::vector<double>& c, std::string_view why) {
    std::string o;
    for (double v : c) o += dfmt::shortest(v) + " ";
    return o + "keV (" + std::string(why) + "; not used)";
}

// The store's calibration text for energy polynomial coefficients (keV) of
// the spectrum `s`; empty when it has none. A calibration whose energy does
// not rise over the spectrum's channels is none: it is kept as the fact
// `file_calibration`, with a warning. One whose energies are not finite
// refuses the file.
std::string caltext(std::string_view path, const dfmt::spectrum& s, std::string& fact) {
    // Trailing zero terms are dropped before the terms are counted: {0, 0.5, 0, 0, 0} becomes {0,
    // 0.5}, passes the limit of 4 and is stored as linear. Coefficients that are all zero count as
    // no calibration.
    std::vector<double> c = s.energy;
    while (!c.empty() && c.back() == 0) c.pop_back();
    if (c.empty()) return {};
    if (c.size() > 4)
        badfile(path, "the energy calibration has " + std::to_string(c.size()) + " terms; at most 4 can be kept");
    float rec[20] = {};
    std::vector<double> stored(c.size());
    for (std::size_t k = 0; k < c.size(); ++k) {
        // The store keeps calibrations in single precision.
        rec[k] = static_cast<float>(c[k]);
        // Tested after the conversion, because a coefficient that is finite as a double, such as
        // 1e39, lies beyond the range of float.
        if (!std::isfinite(rec[k])) badfile(path, "an energy calibration coefficient is out of range");
        stored[k] = rec[k];
    }
    // The check gets the rounded values, not the file's doubles, so its verdict holds for the
    // calibration that will be read back. Rounding can make a barely rising energy flat.
    const auto v = calib::checkcal(stored, s.first, static_cast<std::int64_t>(s.counts.size()), true);
    if (v.fault == calib::calverdict::not_finite) badfile(path, "the energy calibration is refused: " + v.why);
    if (v.fault == calib::calverdict::not_increasing) {
        warn(path, "the energy calibration is no calibration: " + v.why + "; it is kept as the fact file_calibration");
        // The fact quotes s.energy, with the terms dropped above and in full precision. The empty
        // return makes importstore skip swcal, so the spectrum is still imported, without a
        // calibration.
        fact = caltextfact(s.energy, "the energy does not rise over the channels");
        return {};
    }
    const std::string kind = c.size() == 2 ? "linear" : "poly";
    char text[zelk_text_max];
    // len goes in as the size of the buffer and comes back as the length of the text. st starts at
    // 1, so success has to be reported by the call itself.
    int len = zelk_text_max, st = 1;
    secal(text, len, kind.data(), static_cast<int>(kind.size()), "keV", 3, static_cast<int>(c.size()), rec, st);
    if (st != 0) badfile(path, "the energy calibration cannot be kept");
    return std::string(text, static_cast<std::size_t>(len));
}

// Turns the reader's floating-point counts into the 32-bit integers of the store. A value that
// would change on the way refuses the file; nothing is rounded or clipped.
std::vector<std::int32_t> wholecounts(std::string_view path, const dfmt::spectrum& s) {
    if (s.counts.empty()) badfile(path, "a spectrum without channels");
    if (s.counts.size() > static_cast<std::size_t>(zelk_counts_max))
        badfile(path, std::to_string(s.counts.size()) + " channels are more than a spectrum holds");
    // The first channel is checked alone first: first + size - 1 with a first
    // near 2^63 would overflow.
    if (s.first < INT32_MIN || s.first > INT32_MAX ||
        s.first + static_cast<std::int64_t>(s.counts.size()) - 1 > INT32_MAX)
        badfile(path, "channel numbers beyond the 32-bit range");
    std::vector<std::int32_t> out(s.counts.size());
    for (std::size_t k = 0; k < s.counts.size(); ++k) {
        const double v = s.counts[k];
        const std::string at = "channel " + std::to_string(s.first + static_cast<std::int64_t>(k)) + ": count " +
                               dfmt::shortest(v);
        // These three tests must precede the cast, which is undefined for values out of range. NaN
        // differs from its own floor and stops at the first; an infinity equals its floor and is
        // stopped by the sign or the size test.
        if (v != std::floor(v)) badfile(path, at + " is not a whole number");
        if (v < 0) badfile(path, at + " is negative");
        if (v > INT32_MAX) badfile(path, at + " does not fit 32 bits");
        out[k] = static_cast<std::int32_t>(v);
    }
    return out;
}

}  // namespace

// Builds all items in memory and leaves the store alone, so a fault in the last file still
// prevents the first from being stored. An empty name means names taken from the files; an empty
// format means detection from the content and path of each.
std::vector<importitem> importplan(const std::vector<importfile>& files, std::string_view name,
                                   std::string_view format) {
    std::vector<importitem> items;
    std::set<std::string> names;
    for (const auto& f : files) {
        if (f.data.empty()) badfile(f.path, "the file is empty");
        const dfmt::format* fm = format.empty() ? dfmt::detect(f.data, f.path) : dfmt::find(format);
        if (!fm) badfile(f.path, "not a spectrum file of a known format (zelk import --help lists them)");
        dfmt::measurement m;
        try {
            m = fm->read(f.data);
        } catch (const dfmt::error& e) {
            badfile(f.path, std::string(fm->name) + ": " + shown(e.what()));
        }
        for (const auto& w : m.warnings) warn(f.path, std::string(fm->name) + ": " + shown(w));
        std::string base = name.empty() ? stem(f.path) : std::string(name);
        // x.spe and x.chn in one import: the second keeps its extension.
        if (name.empty() && names.count(base) && !names.count(basename(f.path))) {
            warn(f.path, "the name " + shown(base) + " is taken by another file of this import; stored as " +
                             shown(basename(f.path)));
            base = basename(f.path);
        }
        if (base.empty() || base.size() > static_cast<std::size_t>(zelk_name_max))
            badfile(f.path, "no usable spectrum name (give one with --name)");
        std::set<std::string> roles;
        // Roles serve as name suffixes if all spectra of the file have one and no two are alike. A
        // single empty or repeated role switches the whole file to numbers.
        bool distinct = true;
        for (const auto& s : m.spectra) distinct = distinct && !s.role.empty() && roles.insert(s.role).second;
        for (std::size_t k = 0; k < m.spectra.size(); ++k) {
            importitem it;
            // The first spectrum gets the bare name. The second becomes base/ROLE, or base/2 when
            // the roles are not distinct, since k counts from 0.
            it.name = k == 0 ? base : base + "/" + (distinct ? m.spectra[k].role : std::to_string(k + 1));
            if (it.name.size() > static_cast<std::size_t>(zelk_name_max))
                badfile(f.path, "the spectrum name " + shown(it.name) + " is too long");
            // names holds the full names of all files so far. A duplicate has to stop here,
            // because importstore deletes a spectrum of the same name and the later item would
            // replace the earlier one.
            if (!names.insert(it.name).second)
                badfile(f.path, "a second spectrum named " + shown(it.name) + " in this import (give --name, one file at a time)");
            it.file = basename(f.path);
            it.format = std::string(fm->name);
            // Comes before caltext, so the calibration is checked over a channel range already
            // known to be non-empty and within 32 bits.
            it.counts = wholecounts(f.path, m.spectra[k]);
            // The store keeps finite times only: refused here, before anything is made.
            for (const auto& [what, t] : {std::pair{"live", m.spectra[k].live}, std::pair{"real", m.spectra[k].real}})
                if (t && !std::isfinite(*t)) badfile(f.path, std::string("the ") + what + " time is not a finite number");
            it.calibration = caltext(f.path, m.spectra[k], it.file_calibration);
            // A placeholder replaces whatever caltext put into file_calibration.
            if (!m.spectra[k].placeholder_energy.empty())
                it.file_calibration = caltextfact(m.spectra[k].placeholder_energy, "a placeholder the writer puts in an uncalibrated file");
            // The spectrum is moved from last, after its counts, times, role and calibration have
            // been used. Later rounds read only higher indices of m.spectra.
            it.spectrum = std::move(m.spectra[k]);
            it.spectrum.counts.clear();  // kept once, as `counts`
            items.push_back(std::move(it));
        }
    }
    return items;
}

// Expects items from importplan, whose checks on names, channel range and counts are not repeated
// here. For each item the spectrum is defined first, and its counts, texts and facts are then
// written under the id that sdef uses.
void importstore(const std::vector<importitem>& items) {
    connect(true);
    for (const auto& it : items) {
        const int namelen = static_cast<int>(it.name.size());
        sid id = 0;
        int st = 1;
        sname(id, it.name.data(), namelen, st);
        // An existing spectrum of this name is deleted and defined anew, as its channel range may
        // differ. Not found is the normal case for a new name; other states are failures.
        if (st == 0) {
            sdel(id, st);
            if (st != 0) store_failed();
        } else if (st != zst::notfound) {
            store_failed();
        }
        const auto n = static_cast<std::int32_t>(it.counts.size());
        // Neither cast loses anything: wholecounts has limited the number of channels and checked
        // that the first and last channel numbers fit 32 bits.
        const auto first = static_cast<std::int32_t>(it.spectrum.first);
        sdef(id, sshape{first, n, 0, 0, 4}, it.name.data(), namelen, st);
        if (st != 0) store_failed();
        swrite(id, first, n, 0, 0, it.counts.data(), 4, st);
        if (st != 0) store_failed();
        // A title longer than the store's text limit is cut, not refused. The same holds for the
        // text facts below.
        std::string title = it.spectrum.title.substr(0, static_cast<std::size_t>(zelk_text_max));
        if (!title.empty()) swtit(id, title.data(), static_cast<int>(title.size()), st);
        // When the optional call is skipped, st still holds the 0 of the last checked call, so the
        // test passes. This pattern needs st to be checked after each call.
        if (st != 0) store_failed();
        if (!it.calibration.empty()) swcal(id, it.calibration.data(), static_cast<int>(it.calibration.size()), st);
        if (st != 0) store_failed();
        // An empty text writes no fact, so a missing start time or detector stays absent instead
        // of being stored as an empty string.
        auto text = [&](std::string_view key, const std::string& v) {
            if (v.empty()) return;
            swfacttext(id, key, std::string_view(v).substr(0, static_cast<std::size_t>(zelk_text_max)), st);
            if (st != 0) store_failed();
        };
        if (it.spectrum.live) swfactnum(id, zfact::live_time, *it.spectrum.live, st);
        if (st != 0) store_failed();
        if (it.spectrum.real) swfactnum(id, zfact::real_time, *it.spectrum.real, st);
        if (st != 0) store_failed();
        text(zfact::start_time, it.spectrum.start);
        text(zfact::source, it.file);
        text(zfact::format, it.format);
        text(zfact::detector, it.spectrum.detector);
        text(file_calibration, it.file_calibration);
    }
    finish(0, "");
}

namespace {

// A time in seconds of --live or --real: a finite number of zero or more.
std::optional<double> seconds_arg(const args& a, std::string_view option) {
    // No option gives nullopt, which keeps it apart from a given time of 0; the caller then falls
    // back to the file's time.
    const auto* v = a.find(option);
    if (!v) return std::nullopt;
    const std::string_view text = (*v)[0];
    double t = 0;
    // The finite test is needed beside t < 0, since NaN compares false with everything and would
    // pass.
    if (!dfmt::number(dfmt::trim(text), t) || !std::isfinite(t) || t < 0)
        usage_error("import: " + std::string(option) + " is not a number of seconds of 0 or more: '" + shown(text) + "'");
    return t;
}

}  // namespace

void cmd_import(const command& c, const args& a) {
    std::string_view name, format;
    const auto live = seconds_arg(a, "--live"), real = seconds_arg(a, "--real");
    // Covers the case where both times are given. A given time against one from a file can be
    // compared only after the files are read, in the loop over items below.
    if (live && real && *live > *real) usage_error("import: the live time exceeds the real time");
    if (const auto* v = a.find("--name")) name = name_arg(c, (*v)[0]);
    if (const auto* v = a.find("--format")) {
        format = (*v)[0];
        if (!dfmt::find(format)) {
            std::string known;
            for (const auto& f : dfmt::formats()) known += (known.empty() ? "" : ", ") + std::string(f.name);
            usage_error("import: --format is one of " + known + ", not '" + shown(format) + "'");
        }
    }
    // With several files each would get the same base name. One file with several spectra is fine,
    // as those get suffixes.
    if (!name.empty() && a.pos.size() > 1) usage_error("import: --name names the spectra of one file only");
    std::vector<importfile> files;
    for (auto p : a.pos) {
        importfile f;
        f.path = std::string(p);
        std::error_code ec;
        // The error code overload does not throw; a missing path yields false and is reported by
        // the open below.
        if (std::filesystem::is_directory(f.path, ec)) badfile(p, "is a folder");
        std::ifstream in(f.path, std::ios::binary);
        if (!in) badfile(p, std::string("cannot open: ") + std::strerror(errno));
        std::ostringstream s;
        // An empty file sets the fail state of s, not of in, so it passes the in.bad() test and is
        // refused by importplan as empty.
        s << in.rdbuf();
        if (in.bad()) badfile(p, "cannot read");
        f.data = std::move(s).str();
        files.push_back(std::move(f));
    }
    auto items = importplan(files, name, format);
    // --live and --real give every spectrum its times, over what a file says.
    for (auto& it : items) {
        // The option wins over the file for each time separately: --live 100 with a file that says
        // real 90 s is refused here, before anything is stored.
        const auto l = live ? live : it.spectrum.live, r = real ? real : it.spectrum.real;
        if (l && r && *l > *r)
            failed("import: " + shown(it.name) + ": the live time " + dfmt::shortest(*l) + " s exceeds the real time " +
                   dfmt::shortest(*r) + " s");
        // Must run before the two assignments below, while held still points to the file's own
        // time. There is no warning when the file has no time or the same one.
        for (auto [given, held, what] : {std::tuple{live, &it.spectrum.live, "live"}, std::tuple{real, &it.spectrum.real, "real"}}) {
            if (given && *held && **held != *given)
                warn(it.file, std::string("the file's ") + what + " time of " + shown(it.name) + ", " +
                                  dfmt::shortest(**held) + " s, is replaced by --" + what + " " + dfmt::shortest(*given));
        }
        it.spectrum.live = l;
        it.spectrum.real = r;
    }
    importstore(items);
    // Printed after importstore has returned, so the lines name spectra that have been written.
    for (const auto& it : items) {
        put(shown(it.name) + ": " + std::to_string(it.counts.size()) + " channels, " + it.format + "\n");
    }
    flush();
}

}  // namespace tool
