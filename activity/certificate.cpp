// Certificates of calibration sources (certificate.h).
#include "certificate.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "isotime.h"

namespace act {

namespace {

// Splits a line at tabs and trims spaces around each field; a space inside a field stays, so a
// time written with a space between date and clock remains one field. Empty columns vanish instead
// of yielding an empty field, which makes the caller's field count come out short. The views point
// into the caller's text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
        if (i >= line.size()) break;
        std::size_t j = line.find('\t', i);
        if (j == std::string_view::npos) j = line.size();
        auto t = line.substr(i, j - i);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        f.push_back(t);
        i = j;
    }
    return f;
}

// from_chars stops at the first character it can't use, so the end pointer is compared as well:
// "12Bq" fails. It also reads "inf" and "nan", which isfinite turns away.
bool tonum(std::string_view t, double& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() && std::isfinite(v);
}

}  // namespace

bool parsecertificate(std::string_view text, const nucdata& data, int default_offset_min,
                      std::vector<certified>& out, std::string& err) {
    out.clear();
    std::size_t start = 0;
    int lineno = 0;
    while (start < text.size()) {
        auto p = text.find('\n', start);
        auto line = text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        // Advanced before the checks below, so that a continue can't read the same line again; a
        // last line without a newline ends the loop.
        start = p == std::string_view::npos ? text.size() : p + 1;
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto h = line.find('#'); h != std::string_view::npos) line = line.substr(0, h);
        auto f = fields(line);
        if (f.empty()) continue;
        const std::string where = "line " + std::to_string(lineno) + ": ";
        if (f[0] == "nuclide") {  // the header: the columns are read by position, so it must name them so
            if (f.size() == 4 && f[1] == "activity_Bq" && f[2] == "uncertainty_pct" && f[3] == "reference_time") continue;
            err = where + "the header is not \"nuclide activity_Bq uncertainty_pct reference_time\"";
            return false;
        }
        if (f.size() != 4) {
            err = where + "not \"nuclide activity_Bq uncertainty_pct reference_time\" (" + std::to_string(f.size()) +
                  " fields)";
            return false;
        }
        certified c;
        c.nuclide = std::string(f[0]);
        // efficiency_points dereferences data.find for each certified nuclide without a check of
        // its own, so it relies on this one.
        if (!data.find(c.nuclide)) {
            err = where + "nuclide " + c.nuclide + " is not in the bundled nuclide table";
            return false;
        }
        for (const auto& o : out)
            if (o.nuclide == c.nuclide) {
                err = where + "nuclide " + c.nuclide + " is certified twice";
                return false;
            }
        double pct = 0;
        // Written as a negated comparison, so zero and negative activities fail; the activity
        // later divides in the efficiency.
        if (!tonum(f[1], c.activity) || !(c.activity > 0)) {
            err = where + "activity \"" + std::string(f[1]) + "\" is not a positive number of Bq";
            return false;
        }
        if (!tonum(f[2], pct) || !(pct >= 0 && pct <= 100)) {
            err = where + "uncertainty \"" + std::string(f[2]) + "\" is not a percentage from 0 to 100";
            return false;
        }
        // A certificate's 1.5 percent becomes 0.015, the relative form that the fit's covariance
        // uses.
        c.rel_unc = pct / 100.0;
        auto t = parse_isotime(f[3], default_offset_min);
        if (!t) {
            err = where + "reference time \"" + std::string(f[3]) + "\" is not an ISO 8601 time";
            return false;
        }
        c.reference = t->utc;
        c.had_offset = t->had_offset;
        out.push_back(std::move(c));
    }
    // A text of comments, blank lines and a header alone passes the loop without an error, so it
    // is refused here, with no line to name.
    if (out.empty()) {
        err = "no nuclide certified";
        return false;
    }
    return true;
}

}  // namespace act
