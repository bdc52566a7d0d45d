// The text "$-section" SPE format: reader and writer.
//
// Sections open with a line "$TAG:"; what follows up to the next such line
// is the section's content. Read: $DATA (first last, then the counts),
// $MEAS_TIM (live, real), $DATE_MEA (month first), $SPEC_ID (title),
// $SPEC_REM (remarks; DETDESC# names the detector), $MCA_CAL (else
// $ENER_FIT) and $SHAPE_CAL. Other sections are skipped.
#include <map>

#include "util.h"

namespace dfmt {

namespace {

// Reading first splits the text into a map from tag to lines, then interprets the known sections
// by name, so their order in the file does not matter, except that $ENDRECORD: stops the reading
// once $DATA: has been seen. Only $DATA: is required; malformed content ends in fail(), which the
// code relies on not to return. The stored lines are views into the caller's text, and what goes
// into the spectrum is copied out of them. Writing emits the same layout, so that the reader takes
// it back.
struct section {
    std::vector<std::string_view> lines;  // every line, empty ones included
};

// The section's lines that hold something.
std::vector<std::string_view> full(const section& s) {
    // Trimming only decides whether a line counts; the line itself is kept untrimmed, so callers
    // trim it before storing it.
    std::vector<std::string_view> out;
    for (auto l : s.lines)
        if (!trim(l).empty()) out.push_back(l);
    return out;
}

// With at_most 0 every token must be a number. Otherwise reading stops before the next token is
// parsed: "0 0.5 keV" with a limit of 2 never looks at "keV".
std::vector<double> numbers(std::string_view tag, std::string_view line, std::size_t at_most = 0) {
    std::vector<double> out;
    for (auto t : tokens(line)) {
        if (at_most && out.size() == at_most) break;
        double v = 0;
        if (!number(t, v)) fail("section $" + std::string(tag) + ": " + quoted(t) + " is not a number");
        out.push_back(v);
    }
    return out;
}

// "$MCA_CAL:" and "$SHAPE_CAL:": the number of coefficients, then as many
// (a unit word may follow). All zero: none. Some writers put the number as
// "%2": read as 2, with a warning.
std::vector<double> coefficients(std::string_view tag, const section& s, std::vector<std::string>& warnings) {
    auto l = full(s);
    std::int64_t n = 0;
    std::string_view first = l.empty() ? std::string_view() : trim(l[0]);
    // A lone "%" is not stripped and so fails the integer test below.
    const bool percent = first.size() > 1 && first[0] == '%';
    if (percent) first.remove_prefix(1);
    if (l.empty() || !integer(first, n) || n < 1 || n > 16)
        fail("section $" + std::string(tag) + ": the first line is not a number of coefficients");
    if (percent)
        warnings.push_back("section $" + std::string(tag) + ": the number of coefficients is written " +
                           quoted(trim(l[0])) + "; read as " + std::to_string(n));
    if (l.size() < 2) fail("section $" + std::string(tag) + ": the coefficients are missing");
    auto t = tokens(l[1]);
    // The unit word counts as a token here: "0 0.5 keV" with 3 announced passes this test and then
    // fails in numbers(), where "keV" is not a number.
    if (t.size() < static_cast<std::size_t>(n))
        fail("section $" + std::string(tag) + ": " + std::to_string(n) + " coefficients announced, " +
             std::to_string(t.size()) + " given");
    auto c = numbers(tag, l[1], static_cast<std::size_t>(n));
    // One nonzero value keeps the whole list, leading zeros included, so each coefficient stays at
    // its own power.
    for (double v : c)
        if (v != 0) return c;
    return {};
}

}  // namespace

int detect_spe(std::string_view data) {
    auto d = skip_bom_blanks(data);
    return !d.empty() && d[0] == '$' ? 2 : 0;
}

measurement read_spe(std::string_view data) {
    // Left in place, the byte order mark would hide the first "$" and the line would be refused as
    // text before the first section.
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    // A count cut from "1234" to "12" would still parse; the missing line end is what gives it
    // away.
    if (!ends_line(data)) fail("the last line has no line end (the file is cut short)");
    // cur points into this map while further sections are added, which is sound because std::map
    // never moves its elements.
    std::map<std::string, section, std::less<>> sections;
    section* cur = nullptr;
    for (auto line : lines(data, true)) {
        auto t = trim(line);
        if (!t.empty() && t[0] == '$') {
            // The shortest tag is one character, "$A:". Inside a section too, a line starting with
            // "$" is taken as a tag and refused if it has no closing colon.
            if (t.size() < 3 || t.back() != ':') fail("line " + quoted(t) + " is not a section tag");
            std::string tag(t.substr(1, t.size() - 2));
            // Before any $DATA: section this tag is stored like an unknown one, and reading goes
            // on.
            if (tag == "ENDRECORD" && sections.count("DATA")) {
                cur = nullptr;  // what follows would be a further record: one is read
                break;
            }
            // This has to come before operator[], which would silently return the existing section
            // and append to it.
            if (sections.count(tag)) fail("section $" + tag + ": given twice");
            cur = &sections[tag];
            continue;
        }
        if (!cur) {
            if (!t.empty()) fail("text " + quoted(t) + " before the first section");
            continue;
        }
        cur->lines.push_back(line);
    }
    auto it = sections.find("DATA");
    if (it == sections.end()) fail("no $DATA: section");
    measurement out;
    spectrum s;
    {
        auto l = full(it->second);
        if (l.empty()) fail("section $DATA: no channel range");
        auto r = tokens(l[0]);
        std::int64_t first = 0, last = 0;
        if (r.size() != 2 || !integer(r[0], first) || !integer(r[1], last) || last < first || first < 0)
            fail("section $DATA: the first line is not a channel range \"first last\"");
        // 0 <= first <= last: last - first cannot overflow, + 1 could.
        if (last - first >= (std::int64_t{1} << 26))
            fail("section $DATA: channels " + std::to_string(first) + ".." + std::to_string(last) + " are more than " +
                 std::to_string(std::int64_t{1} << 26));
        // Both ends are included: "0 1023" gives 1024 counts. The limit above also bounds the
        // reserve below, which trusts the announced range.
        const auto n = static_cast<std::size_t>(last - first + 1);
        s.first = first;
        s.counts.reserve(n);
        for (std::size_t k = 1; k < l.size(); ++k) {
            for (auto tok : tokens(l[k])) {
                double v = 0;
                // Tested before parsing, so surplus text after the last count is reported as too
                // many counts, whatever it holds.
                if (s.counts.size() == n) fail("section $DATA: more than " + std::to_string(n) + " counts");
                if (!number(tok, v))
                    fail("section $DATA: count of channel " + std::to_string(first + static_cast<std::int64_t>(s.counts.size())) +
                         ", " + quoted(tok) + ", is not a number");
                s.counts.push_back(v);
            }
        }
        if (s.counts.size() != n)
            fail("section $DATA: " + std::to_string(n) + " counts announced (channels " + std::to_string(first) + ".." +
                 std::to_string(last) + "), " + std::to_string(s.counts.size()) + " given");
    }
    if (auto m = sections.find("MEAS_TIM"); m != sections.end()) {
        auto l = full(m->second);
        // Both times must be on the first filled line. A section that is present but empty is
        // refused, while an absent one leaves the times unset.
        auto v = l.empty() ? std::vector<double>{} : numbers("MEAS_TIM", l[0]);
        if (v.size() != 2 || v[0] < 0 || v[1] < 0) fail("section $MEAS_TIM: not two times \"live real\"");
        if (v[0] > v[1]) fail("section $MEAS_TIM: live time " + shortest(v[0]) + " s exceeds real time " + shortest(v[1]) + " s");
        s.live = v[0];
        s.real = v[1];
    }
    if (auto m = sections.find("DATE_MEA"); m != sections.end()) {
        auto l = full(m->second);
        // A date this reader cannot take leaves the start unknown.
        if (!l.empty()) s.start = mdytime(trim(l[0]), false);
    }
    if (auto m = sections.find("SPEC_ID"); m != sections.end()) {
        auto l = full(m->second);
        if (!l.empty()) s.title = std::string(trim(l[0]));
    }
    if (auto m = sections.find("SPEC_REM"); m != sections.end()) {
        for (auto l : full(m->second)) {
            auto t = trim(l);
            s.remarks.emplace_back(t);
            // The detector line also stays among the remarks; if there are several, the last one
            // names the detector.
            if (t.substr(0, 8) == "DETDESC#") s.detector = std::string(trim(t.substr(8)));
        }
    }
    // Presence decides, not content: an all-zero $MCA_CAL: gives no calibration, and $ENER_FIT: is
    // then not consulted.
    if (auto m = sections.find("MCA_CAL"); m != sections.end()) {
        s.energy = coefficients("MCA_CAL", m->second, out.warnings);
    } else if (auto e = sections.find("ENER_FIT"); e != sections.end()) {
        auto l = full(e->second);
        // This section has no leading number of coefficients, so every token of the line must be a
        // number and a unit word is refused.
        if (!l.empty()) s.energy = numbers("ENER_FIT", l[0]);
        bool zero = true;
        for (double v : s.energy) zero = zero && v == 0;
        if (zero) s.energy.clear();
    }
    if (auto m = sections.find("SHAPE_CAL"); m != sections.end()) s.fwhm = coefficients("SHAPE_CAL", m->second, out.warnings);
    out.format = "spe";
    out.spectra.push_back(std::move(s));
    return out;
}

std::string write_spe(const spectrum& s) {
    std::string o;
    // Written even when the title is empty; the reader skips the blank line and leaves the title
    // empty.
    o += "$SPEC_ID:\r\n" + s.title + "\r\n";
    if (!s.detector.empty()) o += "$SPEC_REM:\r\nDETDESC# " + s.detector + "\r\n";
    // 19 characters reach to the seconds, which the fixed substr positions below depend on.
    if (!s.start.empty() && s.start.size() >= 19) {
        // ISO back to month first; a zone, which this format cannot hold, is dropped.
        const std::string& t = s.start;
        std::string frac;
        // The fraction ends at the first non-digit, where a zone would begin:
        // "2024-03-05T10:20:30.25Z" becomes "03/05/2024 10:20:30.25".
        if (t.size() > 19 && t[19] == '.') {
            std::size_t e = 20;
            while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
            frac = t.substr(19, e - 19);
        }
        o += "$DATE_MEA:\r\n" + t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(0, 4) + " " + t.substr(11, 8) +
             frac + "\r\n";
    }
    // The reader demands two values, so the section is left out unless both times are known.
    if (s.live && s.real) o += "$MEAS_TIM:\r\n" + shortest(*s.live) + " " + shortest(*s.real) + "\r\n";
    const std::int64_t last = s.first + static_cast<std::int64_t>(s.counts.size()) - 1;
    o += "$DATA:\r\n" + std::to_string(s.first) + " " + std::to_string(last) + "\r\n";
    for (double c : s.counts) o += shortest(c) + "\r\n";
    if (!s.energy.empty()) {
        o += "$MCA_CAL:\r\n" + std::to_string(s.energy.size()) + "\r\n";
        // All coefficients go on one line because the reader takes them from a single line; it
        // stops at the announced number and so passes over the unit.
        for (std::size_t k = 0; k < s.energy.size(); ++k) o.append(k ? " " : "").append(coefficient(s.energy[k]));
        o += " keV\r\n";
    }
    if (!s.fwhm.empty()) {
        o += "$SHAPE_CAL:\r\n" + std::to_string(s.fwhm.size()) + "\r\n";
        for (std::size_t k = 0; k < s.fwhm.size(); ++k) o.append(k ? " " : "").append(coefficient(s.fwhm[k]));
        o += "\r\n";
    }
    // Each line, the last included, ends in CR LF, which the reader's check for a cut file needs.
    return o;
}

}  // namespace dfmt
