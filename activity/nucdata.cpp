// The bundled nuclear data (nucdata.h).
#include "nucdata.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "splitat.h"

namespace act {

namespace {

// Trims blanks and a trailing carriage return, then demands that from_chars uses up the whole
// rest, so "12 s" is refused. After a refusal v may still have been written (12 here), so callers
// must not rely on it.
bool tonum(std::string_view t, double& v) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size();
}

// The table's rows (comments and blank lines skipped) as fields; the first
// row is the header.
struct table {
    // These views point into the text given to readtable, which must outlive the table.
    std::vector<std::string_view> header;
    std::vector<std::vector<std::string_view>> rows;
    int col(std::string_view name) const {
        auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : static_cast<int>(it - header.begin());
    }
};

table readtable(std::string_view text) {
    table t;
    std::size_t start = 0;
    while (start < text.size()) {
        auto p = text.find('\n', start);
        auto line = text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        start = p == std::string_view::npos ? text.size() : p + 1;
        // Comes before the test for empty so that a blank line ending in CRLF is skipped too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        auto f = splitat(line, '\t');
        if (t.header.empty()) t.header = f;
        else t.rows.push_back(f);
    }
    return t;
}

// Turns a missing column (-1) or a row too short for it into an empty field; tonum refuses that,
// so numeric columns need no length check of their own.
std::string_view field(const std::vector<std::string_view>& row, int c) {
    return c >= 0 && static_cast<std::size_t>(c) < row.size() ? row[c] : std::string_view{};
}

bool slurp(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

// std::less<> lets the map be searched by a string_view without building a string. The pointer
// refers to the map's own entry and dies with it, for instance when parsenucdata refills the same
// object.
const nuclide* nucdata::find(std::string_view name) const {
    auto it = nuclides.find(name);
    return it == nuclides.end() ? nullptr : &it->second;
}

// The nuclide table goes first because rows of the other two only attach to entries it has made.
// After a false return, out may hold what was read up to the failure.
bool parsenucdata(std::string_view nuclides_tsv, std::string_view summing_tsv, std::string_view lines_tsv,
                  nucdata& out, std::string& err) {
    out = {};
    auto nt = readtable(nuclides_tsv);
    const int cn = nt.col("nuclide"), ct = nt.col("half_life_s"), cu = nt.col("half_life_unc_s");
    if (cn < 0 || ct < 0 || cu < 0) {
        err = "nuclides.tsv: no columns nuclide, half_life_s and half_life_unc_s";
        return false;
    }
    for (const auto& r : nt.rows) {
        nuclide n;
        n.name = std::string(field(r, cn));
        // Written as !(x > 0) so that NaN fails as well. An empty or unreadable uncertainty also
        // drops the nuclide.
        if (!tonum(field(r, ct), n.half_life) || !(n.half_life > 0) || !tonum(field(r, cu), n.half_life_unc) ||
            n.half_life_unc < 0) {
            // A stable or undetermined half-life: no decay correction can be made; left out.
            continue;
        }
        // The key is copied from n.name before n is moved into the value. For a repeated nuclide
        // the first row stays, as emplace does not overwrite.
        out.nuclides.emplace(n.name, std::move(n));
    }
    auto st = readtable(summing_tsv);
    const int sn = st.col("nuclide"), sc = st.col("cascade");
    if (sn < 0) {
        err = "summing.tsv: no column nuclide";
        return false;
    }
    for (const auto& r : st.rows) {
        auto it = out.nuclides.find(field(r, sn));
        if (it == out.nuclides.end()) continue;
        it->second.summing = true;
        it->second.cascade = std::string(field(r, sc));
    }
    auto lt = readtable(lines_tsv);
    const int ln = lt.col("nuclide"), le = lt.col("energy_keV"), li = lt.col("intensity_pct"),
              lu = lt.col("intensity_unc_pct"), lk = lt.col("kind"), lnote = lt.col("note");
    if (ln < 0 || le < 0 || li < 0 || lu < 0) {
        err = "line table: no columns nuclide, energy_keV, intensity_pct and intensity_unc_pct";
        return false;
    }
    for (const auto& r : lt.rows) {
        auto it = out.nuclides.find(field(r, ln));
        if (it == out.nuclides.end()) continue;
        gammaline g;
        double ipct = 0, upct = 0;
        if (!tonum(field(r, le), g.energy) || !tonum(field(r, li), ipct)) continue;
        // An unreadable uncertainty counts as 0 and the line stays; the reset is needed since
        // tonum may have left a partial number in upct.
        if (!tonum(field(r, lu), upct)) upct = 0;
        g.intensity = ipct / 100.0;
        g.intensity_unc = upct / 100.0;
        auto kind = field(r, lk);
        auto note = field(r, lnote);
        // With a kind column, whatever is not exactly "gamma" is marked, an empty field included;
        // the note can mark a line in either case.
        g.xray = (lk >= 0 && kind != "gamma") || note.substr(0, 5) == "x-ray" ||
                 note.find("annihilation") != std::string_view::npos;
        it->second.lines.push_back(g);
    }
    for (auto& [name, n] : out.nuclides)
        std::sort(n.lines.begin(), n.lines.end(), [](const gammaline& a, const gammaline& b) { return a.energy < b.energy; });
    return true;
}

bool loadnucdata(const std::string& dir, nucdata& out, std::string& err) {
    std::string nt, st, lt;
    if (!slurp(dir + "/nuclides.tsv", nt)) {
        err = "cannot read " + dir + "/nuclides.tsv";
        return false;
    }
    if (!slurp(dir + "/summing.tsv", st)) {
        err = "cannot read " + dir + "/summing.tsv";
        return false;
    }
    if (!slurp(dir + "/lines_extended.tsv", lt) && !slurp(dir + "/lines.tsv", lt)) {
        err = "cannot read " + dir + "/lines.tsv";
        return false;
    }
    if (!parsenucdata(nt, st, lt, out, err)) {
        err = dir + "/" + err;
        return false;
    }
    return true;
}

}  // namespace act
