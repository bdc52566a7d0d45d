/*
 * Turns two tab-separated tables and free-form line lists into the reference lines a calibration
 * is fitted to. loadtable parses lines.tsv first, then resolves the entries of sources.tsv to
 * indices into those rows, so a table's lines must not be reordered or shortened afterwards.
 * sourcelines copies the rows picked by source name into reflines, while readlinesfile builds the
 * same type straight from a text file, without a table. Parsing works on string_views into the
 * loaded text, and failures return false with a reason in err.
 */
#include "linetable.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef SUITE_SOURCE_DIR
#define SUITE_SOURCE_DIR ""
#endif

namespace calib {

namespace {

bool slurp(const std::string& path, std::string& text, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream s;
    // Copying an empty file sets the fail state of s, not of f, so it passes the test below and
    // gives an empty text.
    s << f.rdbuf();
    if (f.bad()) {
        err = "cannot read " + path;
        return false;
    }
    text = s.str();
    return true;
}

// Keeps empty pieces, so "a,,b" gives three and an empty string gives one: column numbers stay
// fixed when a field is blank. The pieces point into s, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> r;
    std::size_t at = 0;
    for (;;) {
        std::size_t e = s.find(sep, at);
        r.push_back(s.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
        if (e == std::string_view::npos) break;
        at = e + 1;
    }
    return r;
}

// Accepts LF and CRLF files. A final newline leaves one empty last row, which the callers skip.
std::vector<std::string_view> textlines(std::string_view text) {
    auto r = split(text, '\n');
    for (auto& l : r) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    }
    return r;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A whole field as a finite number; empty gives `empty`.
bool number(std::string_view s, double empty, double& v) {
    s = trim(s);
    if (s.empty()) {
        v = empty;
        return true;
    }
    // strtod needs a terminated string, which a view is not, hence the copy.
    std::string t(s);
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // The whole field must be consumed, so "12x" fails; isfinite turns away "inf", "nan" and
    // overflowing values such as "1e999".
    return end == t.c_str() + t.size() && std::isfinite(v);
}

}  // namespace

std::string tabledir(const std::string& exepath) {
    if (const char* env = std::getenv("ZELK_LINES"); env != nullptr && *env != '\0') return env;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(fs::path(exepath), ec);
    if (!ec) {
        // Two parents up from the resolved program: /opt/bin/zelk looks in /opt/share/zelk/lines.
        // It is taken only if lines.tsv exists there, whereas the environment's directory is
        // returned unchecked.
        fs::path installed = exe.parent_path().parent_path() / "share" / "zelk" / "lines";
        if (fs::exists(installed / "lines.tsv", ec)) return installed.string();
    }
    return std::string(SUITE_SOURCE_DIR) + "/data/lines";
}

bool loadtable(const std::string& dir, linetable& table, std::string& err) {
    table = {};
    std::string text;
    if (!slurp(dir + "/lines.tsv", text, err)) return false;
    auto rows = textlines(text);
    // Row 0 is the heading and is skipped unread; k + 1 in the messages is therefore the line
    // number in the file, counted from 1.
    for (std::size_t k = 1; k < rows.size(); ++k) {
        if (trim(rows[k]).empty()) continue;
        auto f = split(rows[k], '\t');
        gline g;
        // The column count is tested first because f[1] to f[6] are read without further checks.
        // An empty energy becomes -1 and fails the test for a positive one, while an empty error
        // or intensity becomes 0.
        if (f.size() < 7 || !number(f[1], -1, g.energy) || !(g.energy > 0) ||
            !number(f[2], 0, g.energy_err) || !number(f[3], 0, g.intensity)) {
            err = dir + "/lines.tsv: line " + std::to_string(k + 1) + " is not a line of the table";
            return false;
        }
        g.nuclide = std::string(trim(f[0]));
        g.calibration = trim(f[6]) == "yes";
        if (f.size() > 7) {
            g.xray = trim(f[7]).rfind("x-ray", 0) == 0;
            for (auto part : split(f[7], ';')) {
                part = trim(part);
                // The first part of the note that mentions a chain wins: "x-ray; Th-232 chain"
                // gives "Th-232".
                if (part.find(" chain") != std::string_view::npos) {
                    g.chain = std::string(part.substr(0, part.find(" chain")));
                    break;
                }
            }
        }
        table.lines.push_back(std::move(g));
    }
    if (!slurp(dir + "/sources.tsv", text, err)) return false;
    // The rows of lines.tsv pointed into the old text, which the second slurp has replaced; the
    // glines hold their own string copies, so only rows needs renewing.
    rows = textlines(text);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        if (trim(rows[k]).empty()) continue;
        auto f = split(rows[k], '\t');
        source s;
        s.name = std::string(trim(f[0]));
        bool ok = f.size() >= 2;
        for (auto item : ok ? split(f[1], ',') : std::vector<std::string_view>{}) {
            auto colon = item.find(':');
            double e = 0;
            // Each item is NUCLIDE:ENERGY. An item without a colon, such as the empty one after a
            // trailing comma, refuses the whole file.
            if (colon == std::string_view::npos || !number(item.substr(colon + 1), -1, e)) {
                ok = false;
                break;
            }
            auto nuc = trim(item.substr(0, colon));
            std::size_t found = table.lines.size();
            for (std::size_t j = 0; j < table.lines.size(); ++j) {
                // Nuclide and energy together identify a row, the energy to within 1e-6 keV, so
                // sources.tsv must repeat the table's value and not a rounded one. Of duplicate
                // rows the last is taken.
                if (table.lines[j].nuclide == nuc && std::abs(table.lines[j].energy - e) < 1e-6) found = j;
            }
            if (found == table.lines.size()) {
                ok = false;
                break;
            }
            s.lines.push_back(found);
        }
        if (!ok) {
            err = dir + "/sources.tsv: line " + std::to_string(k + 1) + " names a line the table lacks";
            return false;
        }
        table.sources.push_back(std::move(s));
    }
    return true;
}

bool sourcelines(const linetable& table, std::string_view list, std::vector<refline>& out,
                 std::string& err) {
    out.clear();
    std::vector<std::string_view> seen;
    // An empty list still yields one empty name and is refused. On a later error, out keeps the
    // lines of the names already handled.
    for (auto name : split(list, ',')) {
        name = trim(name);
        if (name.empty()) {
            err = "an empty source name in '" + std::string(list) + "'";
            return false;
        }
        const source* src = nullptr;
        for (const auto& s : table.sources) {
            if (s.name == name) src = &s;
        }
        if (src == nullptr) {
            std::string known;
            for (const auto& s : table.sources) known += (known.empty() ? "" : " ") + s.name;
            err = "unknown source '" + std::string(name) + "'; the table has: " + known;
            return false;
        }
        for (auto s : seen) {
            if (s == name) {
                err = "source " + std::string(name) + " is named twice";
                return false;
            }
        }
        seen.push_back(name);
        for (auto j : src->lines) {
            const auto& g = table.lines[j];
            // A line shared by two of the named sources is added once for each, told apart by its
            // group.
            out.push_back({g.energy, g.energy_err, g.intensity, g.nuclide, src->name});
        }
    }
    return true;
}

bool readlinesfile(const std::string& path, std::vector<refline>& out, std::string& err) {
    out.clear();
    std::string text;
    {
        // Read at most one byte more than allowed: a longer file is refused
        // without being read whole (a pipe or a device has no size to ask).
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            err = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        text.resize(lines_file_max + 1);
        f.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (f.bad()) {
            err = "cannot read " + path;
            return false;
        }
        // A file shorter than the buffer ends the read with the fail state but not the bad one, so
        // gcount gives the true length.
        text.resize(static_cast<std::size_t>(f.gcount()));
        if (text.size() > lines_file_max) {
            err = path + " is too long for a list of lines (more than " + std::to_string(lines_file_max) +
                  " bytes)";
            return false;
        }
    }
    int lineno = 0;
    for (auto line : textlines(text)) {
        // Counted before blank lines and comments are skipped, so that messages give the line's
        // place in the file.
        ++lineno;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t cut = 0;
        while (cut < line.size() && line[cut] != ' ' && line[cut] != '\t') ++cut;
        double e = 0;
        // "661.66 Cs-137 main" gives the energy 661.66 and the label "Cs-137 main"; error and
        // intensity stay 0, meaning not known.
        if (!number(line.substr(0, cut), -1, e) || !(e > 0)) {
            err = "line " + std::to_string(lineno) + " of " + path + " does not begin with an energy";
            return false;
        }
        out.push_back({e, 0, 0, std::string(trim(line.substr(cut))), ""});
    }
    if (out.empty()) {
        err = path + " lists no lines";
        return false;
    }
    return true;
}

}  // namespace calib
