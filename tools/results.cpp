/*
 * Picks spectra out of the store by name or pattern and turns a table of results into aligned
 * text, CSV or JSON. CSV and JSON are built from pieces that need nothing from one another, so a
 * caller can write each spectrum as it comes, provided it keeps render()'s order: head, then
 * between and spectrum for each one, then tail. Aligned text needs the widths of all rows first
 * and is made whole. Every cell passes finite() before it is formatted: a value without a number
 * becomes an empty CSV field, null in JSON and "-" in text.
 */
#include "results.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "zelkadmin.h"

namespace tool {

// There is no return after usage_error, so this relies on that call not coming back.
format format_arg(const command& c, const args& a) {
    const auto* f = a.find("--format");
    if (f == nullptr) return format::table;
    const std::string_view v = (*f)[0];
    if (v == "table") return format::table;
    if (v == "csv") return format::csv;
    if (v == "json") return format::json;
    usage_error(std::string(c.name) + ": --format is table, csv or json, not '" + shown(v) + "'");
}

// The result follows the order of the arguments and, within a pattern, the order of the store's
// list. The binary search needs that list in ascending order.
std::vector<std::string> select_spectra(const std::vector<std::string_view>& patterns,
                                        std::vector<std::string>& errors) {
    std::vector<std::string> all;
    // Starts as nonzero, so the listing counts as failed unless slist sets it to 0.
    int st = 1;
    slist([&](sid, std::string_view name, const sshape&) { all.emplace_back(name); }, st);
    if (st != 0) store_failed();
    std::vector<std::string> chosen;
    // Holds views into the strings of `all`, which therefore must not change from here on.
    std::set<std::string_view> seen;
    for (auto p : patterns) {
        bool any = false;
        // A name that exists is itself even when it holds pattern characters.
        const bool exact = std::binary_search(all.begin(), all.end(), p);
        for (const auto& name : all) {
            if (exact ? name != p : !globmatch(p, name)) continue;
            // Set before the duplicate test: a pattern whose matches were all chosen earlier adds
            // nothing, but is no error.
            any = true;
            if (seen.insert(name).second) chosen.push_back(name);
        }
        if (!any) errors.push_back(shown(p) + ": no such spectrum");
    }
    return chosen;
}

namespace {

bool finite(const cell& c) { return c.k == cell::integer || (c.k != cell::none && std::isfinite(c.v)); }

// The shortest text that reads back as the same value of the cell's type.
std::string exact(const cell& c) {
    // The longest shortest-form double takes 24 characters, so the result code needs no test.
    char buf[64];
    std::to_chars_result r{};
    if (c.k == cell::integer) {
        r = std::to_chars(buf, buf + sizeof buf, c.i);
    } else if (c.k == cell::single) {
        // Without the cast a float 0.1 would be written as the double it widened to,
        // 0.10000000149011612.
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(c.v));
    } else {
        r = std::to_chars(buf, buf + sizeof buf, c.v);
    }
    return std::string(buf, r.ptr);
}

std::string rounded(const cell& c) {
    if (!finite(c)) return "-";
    if (c.k == cell::integer) return std::to_string(c.i);
    // The largest double has 309 digits before the point; with sign, point and terminator, 88
    // decimals still fit, and snprintf cuts off what goes beyond.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", c.decimals, c.v);
    return buf;
}

// Quotes only a field that holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csvfield(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string r = "\"";
    for (char ch : s) {
        if (ch == '"') r += '"';
        r += ch;
    }
    return r + "\"";
}

// A spectrum without rows leaves no line at all, unlike in JSON, where it appears with null or an
// empty array.
std::string csvrows(const resulttable::spectrum& s) {
    std::string out;
    const std::string name = csvfield(s.name);
    for (const auto& row : s.rows) {
        out += name;
        for (const auto& c : row) out.append(",").append(finite(c) ? exact(c) : std::string());
        out += "\n";
    }
    return out;
}

// Column names go in unescaped, so they must need no JSON escaping, and a row must not have more
// cells than there are columns.
std::string jsonrow(const resulttable& t, const std::vector<cell>& row) {
    std::string out = "{";
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (k > 0) out += ", ";
        out.append("\"").append(t.columns[k]).append("\": ").append(finite(row[k]) ? exact(row[k]) : "null");
    }
    return out + "}";
}

std::string jsonspectrum(const resulttable& t, const resulttable::spectrum& s) {
    std::string out = "{\"spectrum\": " + jsontext(s.name) + ", \"" + std::string(t.key) + "\": ";
    if (!t.many) {
        out += s.rows.empty() ? std::string("null") : jsonrow(t, s.rows.front());
    } else {
        out += "[";
        for (std::size_t r = 0; r < s.rows.size(); ++r) out += (r > 0 ? ",\n  " : "\n  ") + jsonrow(t, s.rows[r]);
        out += s.rows.empty() ? "]" : "\n]";
    }
    return out + "}";
}

std::string table(const resulttable& t) {
    std::vector<std::vector<std::string>> lines;
    lines.emplace_back();
    lines.back().emplace_back("spectrum");
    for (auto c : t.columns) lines.back().emplace_back(c);
    for (const auto& s : t.spectra) {
        for (const auto& row : s.rows) {
            lines.emplace_back();
            lines.back().push_back(shown(s.name));
            for (const auto& c : row) lines.back().push_back(rounded(c));
        }
    }
    // Index 0 is the spectrum's name, so column k of the table has its width at k + 1.
    std::vector<std::size_t> width(t.columns.size() + 1, 0);
    for (const auto& l : lines)
        for (std::size_t k = 0; k < l.size(); ++k) width[k] = std::max(width[k], l[k].size());
    std::string out;
    for (const auto& l : lines) {
        std::string line = l[0] + std::string(width[0] - l[0].size(), ' ');
        // The name is padded on the right, values on the left: "3.5" in a column 8 wide gets the
        // two separating spaces and five more.
        for (std::size_t k = 1; k < l.size(); ++k) line += "  " + std::string(width[k] - l[k].size(), ' ') + l[k];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace

// The JSON bracket has no newline: the first render_between adds it, so an empty table comes out
// as "[]" on one line.
std::string render_head(const resulttable& t, format f) {
    if (f == format::csv) {
        std::string out = "spectrum";
        for (auto c : t.columns) out.append(",").append(c);
        return out + "\n";
    }
    return f == format::json ? "[" : "";
}

std::string render_spectrum(const resulttable& t, const resulttable::spectrum& s, format f) {
    if (f == format::csv) return csvrows(s);
    return f == format::json ? jsonspectrum(t, s) : std::string();
}

std::string render_between(format f, bool first) {
    if (f != format::json) return {};
    return first ? "\n" : ",\n";
}

std::string render_tail(format f, bool any) {
    if (f != format::json) return {};
    return any ? "\n]\n" : "]\n";
}

// Two spectra A and B in JSON give "[", newline, A, comma and newline, B, newline, "]" and a last
// newline.
std::string render(const resulttable& t, format f) {
    if (f == format::table) return table(t);
    std::string out = render_head(t, f);
    for (std::size_t k = 0; k < t.spectra.size(); ++k)
        out += render_between(f, k == 0) + render_spectrum(t, t.spectra[k], f);
    return out + render_tail(f, !t.spectra.empty());
}

// The closing message says the other spectra are in the output, so call this after the results are
// written.
void report_failures(std::string_view what, const std::vector<std::string>& errors) {
    if (errors.empty()) return;
    const std::string w(what);
    for (const auto& e : errors) std::fprintf(stderr, "zelk: %s: %s\n", w.c_str(), e.c_str());
    failed(w + ": " + std::to_string(errors.size()) + (errors.size() == 1 ? " failure" : " failures") +
           " (listed above); the other spectra are in the output");
}

progress::progress(std::string_view what, std::size_t total)
    : what_(what), total_(total), on_(total >= 100 && isatty(2) == 1) {}

void progress::step() {
    ++done_;
    // With 120 spectra this writes at 50, 100 and 120. The carriage return overwrites the previous
    // count, which is never longer than the new one.
    if (on_ && (done_ % 50 == 0 || done_ == total_)) {
        std::fprintf(stderr, "\rzelk: %s: %zu of %zu spectra", what_.c_str(), done_, total_);
    }
}

// step() leaves the cursor on its line; the newline keeps later messages off it.
progress::~progress() {
    if (on_ && done_ > 0) std::fputs("\n", stderr);
}

}  // namespace tool
