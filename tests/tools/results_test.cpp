// zelk peaks and zelk integrate: the peaks' numbers are gaussfind's (rounded
// as its report rounds, they print identically), the integrations' hold
// together, on the measured spectra and on generated ones; CSV and JSON load with the
// documented columns; failures leave the other spectra analysed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fields.h"
#include "integrate.h"
#include "wholesearch.h"

#ifndef REAL_DATA_DIR
#error "REAL_DATA_DIR must name the folder of the measured spectra"
#endif

namespace {

using row = std::map<std::string, std::string>;

// Both header texts do three jobs: csvrows compares the printed header line with them, the row
// lookups by name depend on their spelling, and the Python loader takes them as its list of
// expected columns. A renamed column therefore has to change here, in every at() lookup of it and
// in the table headings spelled out in the failure cases.
const char peakcols[] = "spectrum,peak,channel,channel_err,area,area_err,fwhm,fwhm_keV,energy,energy_err";
const char integcols[] =
    "spectrum,low,high,total,background,net_area,net_area_err,centroid,centroid_err,width,width_err,energy,"
    "energy_err";

// std::getline yields no field after a final comma, so the last test adds it: "7,3," gives "7",
// "3" and "". Without it a row of an uncalibrated spectrum, whose energy columns at the end are
// empty, would come out one field short of its header. An empty line gives no fields at all.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> v;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) v.push_back(f);
    if (!line.empty() && line.back() == ',') v.emplace_back();
    return v;
}

// Rows of CSV without quoted fields (the names used here need none).
std::vector<row> csvrows(const std::string& text, const char* header) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, header);
    // The keys come from the header actually printed, not from the expected one, so a wrong header
    // is recorded as a failure and the rows are still read under their own names. A later at() for
    // a missing column then throws.
    const auto keys = split(line);
    std::vector<row> rows;
    while (std::getline(in, line)) {
        const auto f = split(line);
        // A row of the wrong length is recorded but still kept; the loop below stops at the
        // shorter of the two lists, so it never reads past either.
        EXPECT_EQ(f.size(), keys.size()) << line;
        row r;
        for (std::size_t k = 0; k < keys.size() && k < f.size(); ++k) r[keys[k]] = f[k];
        rows.push_back(r);
    }
    return rows;
}

// The choice between the two parsers matters for the printed digits, because a report rounds the
// value in the type it is held in. 0.15 read as float lies just above 0.15 and prints as 0.2 with
// one decimal; read as double it lies just below and prints as 0.1. Each column must be read with
// the type used in the row and report builders below.
float f32(const std::string& s) { return std::strtof(s.c_str(), nullptr); }
double f64(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// A gaussfind report row from the values of a CSV row.
std::string gaussfindrow(const row& r) {
    // The peak number fills the first three characters, which whole_is_merged_windows cuts off to
    // compare rows regardless of their numbers. Widths, decimals and the blanks between fields
    // must match the gaussfind report exactly, since rows are compared as whole strings.
    std::string s = ifield(std::stoi(r.at("peak")), 3) + "  " + ffield(f32(r.at("channel")), 7, 2) + "(" +
                    ffield(f32(r.at("channel_err")), 5, 3) + ") " + ffield(f64(r.at("area")), 10, 1) + "(" +
                    ffield(f32(r.at("area_err")), 6, 1) + ")   " + ffield(f64(r.at("fwhm")), 5, 2);
    // An empty energy means there is no energy part at all, not even blanks, so the row ends after
    // the width.
    if (!r.at("energy").empty()) {
        s.append(" ").append(ffield(f32(r.at("energy")), 10, 4)).append("(");
        s.append(ffield(f32(r.at("energy_err")), 7, 4)).append(")");
    }
    return s;
}

// The peak rows of a gaussfind report (after its two heading lines).
std::vector<std::string> reportrows(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n > 2) v.push_back(line);
    return v;
}

// areacalc's report lines after its heading, from the values of a CSV row.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Results : public E2E {
protected:
    // zelk peaks and gaussfind over the same channels agree row for row;
    // the CSV rows are returned.
    std::vector<row> peaks_agree(const std::string& name, const std::string& fwhm, long lo, long hi) {
        // Both limits are inclusive. The checks here are EXPECT and not ASSERT because a function
        // that returns a value cannot use ASSERT, which leaves with a plain return; a failed run
        // thus still goes on to the comparison.
        const std::string l = std::to_string(lo), h = std::to_string(hi);
        auto g = run({"gaussfind", "-spectrum", name, "-fwhm", fwhm, "-limit", l, h});
        EXPECT_EQ(g.status, 0) << g.out;
        auto z = run({"zelk", "peaks", name, "--fwhm", fwhm, "--limit", l, h, "--format", "csv"});
        EXPECT_EQ(z.status, 0) << z.err;
        const auto rows = csvrows(z.out, peakcols);
        const auto want = reportrows(g.out);
        EXPECT_EQ(rows.size(), want.size()) << name << " " << lo << ".." << hi;
        // Only the part that both lists have is compared row by row; a difference in length has
        // been recorded just above.
        for (std::size_t i = 0; i < rows.size() && i < want.size(); ++i) {
            EXPECT_EQ(gaussfindrow(rows[i]), want[i]) << name << " " << lo << ".." << hi;
        }
        return rows;
    }

    // zelk integrate on the region around each of (up to `most` of) the
    // peaks, and on one region without a peak: the region asked for, a net
    // area that is total less background, an error that holds the peak
    // channels' counts and the continuum's estimate besides, a centroid
    // inside the region. (Its numbers against truth: integrate_test.cpp.)
    void integrations_agree(const std::string& name, const std::vector<row>& peaks, long first, long last,
                            std::size_t most) {
        std::vector<std::pair<long, long>> regions;
        for (std::size_t i = 0; i < peaks.size() && regions.size() < most; ++i) {
            const double ch = f64(peaks[i].at("channel")), w = f64(peaks[i].at("fwhm"));
            const long a = std::max(first, std::lround(ch - 1.5 * w)), b = std::min(last, std::lround(ch + 1.5 * w));
            if (a < b) regions.emplace_back(a, b);
        }
        regions.emplace_back(first + 3, first + 40);
        for (auto [a, b] : regions) {
            const std::string l = std::to_string(a), h = std::to_string(b);
            if (b - a < 2) continue;  // no channel between the continuum's
            auto z = run({"zelk", "integrate", name, l, h, "--format", "csv"});
            ASSERT_EQ(z.status, 0) << z.err;
            const auto rows = csvrows(z.out, integcols);
            ASSERT_EQ(rows.size(), 1u);
            const row& r = rows[0];
            const std::string where = name + " " + l + ".." + h;
            EXPECT_EQ(r.at("low") + ".." + r.at("high"), l + ".." + h) << where;
            const double total = f64(r.at("total")), background = f64(r.at("background"));
            EXPECT_NEAR(f64(r.at("net_area")), total - background, 1e-9 * std::max(1.0, total)) << where;
            EXPECT_GE(f64(r.at("net_area_err")), std::sqrt(total)) << where;
            EXPECT_GE(f64(r.at("centroid")), a) << where;
            EXPECT_LE(f64(r.at("centroid")), b) << where;
        }
    }

    // The whole search's peaks: numbered 1..N, and each is the single
    // search's peak of one of its windows.
    void whole_is_merged_windows(const std::string& name, const std::string& fwhm, long first, long n) {
        auto z = run({"zelk", "peaks", name, "--fwhm", fwhm, "--format", "csv"});
        ASSERT_EQ(z.status, 0) << z.err;
        const auto rows = csvrows(z.out, peakcols);
        // The rows of all windows go into one list without their numbers, which start again in
        // each window. The check runs one way only: every peak of the whole search must be among
        // them, while a window may have rows that the whole search does not list.
        std::vector<std::string> windowrows;
        for (long s : gs::windowstarts(first, n)) {
            auto g = run({"gaussfind", "-spectrum", name, "-fwhm", fwhm, "-limit", std::to_string(s),
                          std::to_string(s + gs::window_channels - 1)});
            for (const auto& r : reportrows(g.out)) windowrows.push_back(r.substr(3));
        }
        ASSERT_FALSE(rows.empty());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Numbers run on over the whole spectrum, so they are checked here against the
            // position in the output before the comparison strips them.
            EXPECT_EQ(rows[i].at("peak"), std::to_string(i + 1));
            const std::string r = gaussfindrow(rows[i]).substr(3);
            EXPECT_NE(std::find(windowrows.begin(), windowrows.end(), r), windowrows.end()) << name << ": " << r;
        }
        // The last peak must lie beyond the first window. A search that stopped after that window
        // would pass the membership check above and fail only here.
        EXPECT_GT(f64(rows.back().at("channel")), static_cast<double>(first + gs::window_channels)) << name;
    }
};

TEST_F(Results, MeasuredSpectraAgreeWithGaussfindAndAreacalc) {
    const std::filesystem::path dirp(REAL_DATA_DIR);
    // Peak widths suited to each detector, as the demo uses them.
    const std::pair<const char*, const char*> spectra[] = {
        {"hpge_cave_bg_16k", "10"}, {"hpge_kelp_8k", "6"}, {"hpge_beach_4k", "4"}, {"hpge_mix_1k", "2"},
        {"csi_am241", "4"},         {"csi_ba133", "4"},    {"csi_co60", "8"},      {"csi_cs137", "8"},
        {"csi_eu152", "8"},         {"csi_th232_bg", "20"},
    };
    for (auto [name, fwhm] : spectra) {
        const std::string n(name);
        // The order matters: the text file must be in the folder of the test before textload reads
        // it, and the spectrum must be in the store before it is calibrated. ASSERT ends the whole
        // test at the first load that fails.
        write_file(n + ".txt", slurp(dirp / (n + ".txt")));
        ASSERT_EQ(run({"textload", "-from", n + ".txt", "-to", n}).status, 0) << n;
        std::istringstream cal(slurp(dirp / (n + ".cal")));
        // The file holds coefficients separated by white space; each word is passed on unchanged
        // as one argument after the unit, so their number sets the order of the polynomial.
        std::vector<std::string> args{"poly", "keV"};
        for (std::string v; cal >> v;) args.push_back(v);
        calibrate(n, args);
        const long count = static_cast<long>(counts_of(n).size());
        // Spectra longer than the search's window in their pieces of 8192.
        std::vector<row> all;
        // With a window of 8192, a spectrum of 16384 channels is searched as 0..8191 and
        // 8192..16383. The subtraction of 1 turns the exclusive end into the inclusive limit that
        // both programs take. Rows of all pieces are joined, so their peak numbers repeat, which
        // does no harm because only channel and width are used afterwards.
        for (long lo = 0; lo < count; lo += gs::window_channels) {
            const auto rows = peaks_agree(n, fwhm, lo, std::min(count, lo + gs::window_channels) - 1);
            all.insert(all.end(), rows.begin(), rows.end());
        }
        EXPECT_FALSE(all.empty()) << n;
        integrations_agree(n, all, 0, count - 1, 6);
        // Up to one window long, the pieces above already cover the whole spectrum in a single
        // search, and the last check of the helper, a peak beyond the first window, could not
        // hold.
        if (count > gs::window_channels) whole_is_merged_windows(n, fwhm, 0, count);
    }
}

// Counts of Gaussian peaks on a sloping background with a fixed scatter.
std::vector<std::int64_t> generated(long n, long first, const std::vector<std::pair<double, double>>& peaks) {
    // Peak centres are channel numbers, whereas the background falls with the index, so it starts
    // near 70 counts and sinks towards 40 whatever the first channel is.
    std::vector<std::int64_t> c(static_cast<std::size_t>(n));
    std::uint32_t state = 12345;
    for (long i = 0; i < n; ++i) {
        const double x = static_cast<double>(first + i);
        double v = 40 + 30 * std::exp(-static_cast<double>(i) / 900.0);
        for (auto [centre, area] : peaks) {
            // The standard deviation grows with the channel: a centre of 1000 gives 1.2 + 0.3 =
            // 1.5 channels. It must stay positive, which holds for centres above -4000. Dividing
            // the area by s times the root of 2 pi makes it the sum of counts under the curve, not
            // its height.
            const double s = 1.2 + centre * 3e-4, d = x - centre;
            v += area / (s * std::sqrt(2 * M_PI)) * std::exp(-d * d / (2 * s * s));
        }
        // Unsigned arithmetic wraps at 32 bits by definition, so the fixed start value gives the
        // same spectrum on each run and platform. The upper 24 bits, divided by 2 to the 24th,
        // give a number from 0 up to but not including 1; shifted and doubled it spans -1 to 1. A
        // level of 100 therefore scatters by at most 10 counts.
        state = state * 1664525u + 1013904223u;
        const double scatter = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2 * std::sqrt(v);
        c[static_cast<std::size_t>(i)] = std::llround(std::max(0.0, v + scatter));
    }
    return c;
}

TEST_F(Results, GeneratedSpectraAgreeWithGaussfindAndAreacalc) {
    struct spectrum {
        std::string name;
        long first, n;
        std::vector<std::string> cal;  // after "zelk calibrate NAME"; empty: none
    };
    const spectrum cases[] = {
        // Coefficient errors and correlations: the energy error from all of them.
        {"g_errors", 0, 3000,
         {"poly", "keV", "5", "0.5", "1e-6", "--errors", "0.1", "0.001", "1e-8", "--correlations", "-0.5", "0.2",
          "0", "-0.3", "0", "0"}},
        // No coefficient errors: the energy error from the channel's alone.
        {"g_offset", -700, 6000, {"linear", "keV", "-20", "0.35"}},
        {"g_plain", 100, 2000, {}},
        {"g_long", 0, 20000, {"poly", "keV", "1", "0.2", "2e-7"}},
    };
    for (const auto& s : cases) {
        std::vector<std::pair<double, double>> peaks;
        for (double c = static_cast<double>(s.first) + 37.3; c < static_cast<double>(s.first + s.n) - 30; c += 173.9)
            peaks.emplace_back(c, 300 + std::fmod(c * 7.7, 5000));
        make_spectrum(s.name, static_cast<std::int32_t>(s.first), generated(s.n, s.first, peaks));
        if (!s.cal.empty()) calibrate(s.name, s.cal);
        const long last = s.first + s.n - 1;
        std::vector<row> all;
        for (long lo = s.first; lo <= last; lo += gs::window_channels) {
            const auto rows = peaks_agree(s.name, "3", lo, std::min(last, lo + gs::window_channels - 1));
            all.insert(all.end(), rows.begin(), rows.end());
        }
        EXPECT_GT(all.size(), 5u) << s.name;
        integrations_agree(s.name, all, s.first, last, 8);
        if (s.n > gs::window_channels) whole_is_merged_windows(s.name, "3", s.first, s.n);
    }
    // A region whose ends stand above its middle: areacalc takes the
    // centroid from the total, and the width does not exist.
    std::vector<std::int64_t> dip(200, 100);
    for (int i = 50; i <= 60; ++i) dip[static_cast<std::size_t>(i)] = 10;
    make_spectrum("g_dip", 0, dip);
    integrations_agree("g_dip", {{{"channel", "55"}, {"fwhm", "7"}}}, 0, 199, 1);
    const auto rows = csvrows(run({"zelk", "integrate", "g_dip", "45", "66", "--format", "csv"}).out, integcols);
    ASSERT_EQ(rows.size(), 1u);
    // A net area below 0: the centroid is the total's, and neither its
    // error nor the width exists; the net area's error does.
    EXPECT_LT(f64(rows[0].at("net_area")), 0);
    EXPECT_NE(rows[0].at("net_area_err"), "");
    for (const char* k : {"centroid_err", "width", "width_err", "energy", "energy_err"})
        EXPECT_EQ(rows[0].at(k), "") << k;
}

}  // namespace

namespace {

// Loads CSV and JSON output with Python's own modules and checks columns,
// keys, value types and that both forms carry the same numbers.
const char loader[] = R"(import csv, json, math, sys
kind, cols, key, csvpath, jsonpath = sys.argv[1:6]
cols = cols.split(',')
with open(csvpath, newline='', encoding='utf-8') as f:
    r = csv.DictReader(f)
    assert r.fieldnames == cols, r.fieldnames
    rows = list(r)
def bad(c):
    raise ValueError('not JSON: ' + c)
with open(jsonpath, encoding='utf-8') as f:
    doc = json.load(f, parse_constant=bad)
assert isinstance(doc, list)
flat = []
for s in doc:
    assert sorted(s) == sorted(['spectrum', key]), s.keys()
    items = s[key] if kind == 'many' else [s[key]]
    for o in items:
        assert list(o) == cols[1:], list(o)
        for k, v in o.items():
            assert v is None or (isinstance(v, (int, float)) and math.isfinite(v)), (k, v)
        flat.append((s['spectrum'], o))
assert len(flat) == len(rows), (len(flat), len(rows))
for (name, o), c in zip(flat, rows):
    assert c['spectrum'] == name, (c['spectrum'], name)
    for k in cols[1:]:
        assert (o[k] is None) == (c[k] == ''), k
        if o[k] is not None:
            assert float(c[k]) == o[k], (k, c[k], o[k])
print(len(doc), len(flat) > 0, sorted(set(n for n, _ in flat)))
)";

TEST_F(Results, CsvAndJsonLoadInPython) {
    const std::string python = "/usr/bin/python3";
    ASSERT_TRUE(std::filesystem::exists(python)) << "scripts/deps installs python3";
    write_file("load.py", loader);
    const auto c = generated(3000, 0, {{200, 5000}, {600, 8000}, {1400, 3000}, {2500, 9000}});
    // Names that CSV must quote, calibrated and not.
    for (const char* n : {"a,b", "q\"x", "plain", "wide"}) make_spectrum(n, 0, c);
    calibrate("a,b", {"linear", "keV", "1", "0.5"});
    calibrate("wide", {"poly", "MeV", "0.001", "0.0005", "1e-9", "--errors", "0.0001", "1e-6"});
    struct {
        std::vector<std::string> argv;
        // `kind` tells the loader whether the value under `key` is a list of objects or a single
        // one. `summary` is its last line: number of spectra, whether there were rows, and the
        // sorted names, in which Python's own quoting shows.
        const char *kind, *cols, *key, *summary;
    } cases[] = {
        {{"peaks", "*", "--fwhm", "3"}, "many", peakcols, "peaks", "4 True ['a,b', 'plain', 'q\"x', 'wide']\n"},
        {{"integrate", "*", "195", "205"}, "one", integcols, "integration", "4 True ['a,b', 'plain', 'q\"x', 'wide']\n"},
        {{"integrate", "[pw]*", "195", "185"}, "one", integcols, "integration", "2 True ['plain', 'wide']\n"},
    };
    for (const auto& t : cases) {
        std::vector<std::string> argv{"zelk"};
        argv.insert(argv.end(), t.argv.begin(), t.argv.end());
        // Both files must be written before the loader starts, as it compares them with each
        // other. They are overwritten by the next case.
        for (const char* f : {"csv", "json"}) {
            auto a = argv;
            a.insert(a.end(), {"--format", f});
            auto r = run(a);
            ASSERT_EQ(r.status, 0) << r.err;
            write_file(std::string("out.") + f, r.out);
        }
        auto r = run({python, "load.py", t.kind, t.cols, t.key, "out.csv", "out.json"});
        // A failed assertion in the loader ends Python with a non-zero status and a traceback on
        // standard error, so the message here names the column and values concerned.
        EXPECT_EQ(r.status, 0) << t.argv[0] << "\n" << r.err;
        EXPECT_EQ(r.out, t.summary) << t.argv[0];
    }
    // CSV quotes the names that need it, RFC 4180 style.
    const auto csv = run({"zelk", "peaks", "a*", "q*", "--fwhm", "3", "--format", "csv"}).out;
    // The leading newline ties the match to the start of a row. A comma only needs the quotes
    // around the name, while a quote inside it is doubled as well: q"x becomes "q""x".
    EXPECT_NE(csv.find("\n\"a,b\",1,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n\"q\"\"x\",1,"), std::string::npos) << csv;
}

// With threads the output is -j 1's byte for byte, in the order of the
// spectra, in every format and with failures among them: spectra of very
// different lengths, so that the workers finish out of order.
TEST_F(Results, ThreadsGiveTheSameOutputInTheSameOrder) {
    const long lengths[] = {400, 20000, 3000, 9000, 700, 16384};
    std::vector<std::string> names;
    for (int i = 0; i < 36; ++i) {
        const long n = lengths[i % 6];
        std::vector<std::pair<double, double>> peaks;
        for (double c = 37.3 + i; c < static_cast<double>(n) - 30; c += 211.7 + 3 * i)
            peaks.emplace_back(c, 300 + std::fmod(c * 7.7, 5000));
        const std::string name = "t" + std::to_string(100 + i);
        make_spectrum(name, i % 3 == 0 ? -50 : 0, generated(n, 0, peaks));
        if (i % 2 == 1) calibrate(name, {"poly", "keV", "1", "0.2", "2e-7"});
        names.push_back(name);
        // Failures among them: too short, and two-dimensional.
        if (i % 10 == 4) make_spectrum(names.emplace_back("t" + std::to_string(100 + i) + "s"), 0,
                                       std::vector<std::int64_t>(20, 5));
        if (i == 20) {
            ASSERT_EQ(run({"zelk", "create", names.emplace_back("t120d"), "0", "100", "0", "2"}).status, 0);
        }
    }
    // The search, the fit and the integration (by channels, where the short
    // spectra fail, and by energies, where the uncalibrated ones do).
    const std::vector<std::vector<std::string>> commands{{"peaks", "t*", "--fwhm", "3"},
                                                         {"peaks", "t*", "--fit", "--fwhm", "3", "--limit", "0", "2500"},
                                                         {"integrate", "t*", "300", "560"},
                                                         {"integrate", "t*", "80", "140", "--energy"}};
    for (const auto& command : commands) {
        for (const char* f : {"table", "csv", "json"}) {
            std::vector<std::string> base{"zelk"};
            base.insert(base.end(), command.begin(), command.end());
            base.insert(base.end(), {"--format", f});
            const std::string what = command[0] + " " + command[2] + " " + f;
            auto with = [&](const char* j) {
                auto argv = base;
                argv.insert(argv.end(), {"-j", j});
                return run(argv);
            };
            const auto one = with("1");
            EXPECT_EQ(one.status, 1) << what << "\n" << one.err;
            EXPECT_NE(one.err, "") << what;
            // Every spectrum that does not fail is in the output, in name
            // order (the short ones may give no peaks, and no row).
            std::size_t at = 0;
            for (const auto& n : names) {
                if (n.back() == 's' || one.err.find(n + ":") != std::string::npos) continue;
                const std::size_t found = one.out.find(n, at);
                ASSERT_NE(found, std::string::npos) << what << " " << n;
                at = found;
            }
            for (const char* j : {"8", "3"}) {
                const auto many = with(j);
                EXPECT_EQ(many.out, one.out) << what << " -j " << j;
                EXPECT_EQ(many.err, one.err) << what << " -j " << j;
                EXPECT_EQ(many.status, one.status) << what << " -j " << j;
            }
        }
    }
    EXPECT_EQ(run({"zelk", "peaks", "t*", "-j", "0"}).status, 2);
    EXPECT_EQ(run({"zelk", "peaks", "t*", "--fit", "-j", "0"}).status, 2);
    EXPECT_EQ(run({"zelk", "integrate", "t*", "1", "9", "-j", "0"}).status, 2);
}

class ResultFailures : public E2E {};

// A spectrum that cannot be analysed is reported, the others still are, and
// the status says that something failed; a wrong command line touches none.
TEST_F(ResultFailures, ReportedAndTheRestAnalysed) {
    // A single channel of 4000 over a flat 20 is what the search has to find; 500 channels make
    // 600 an outside limit in the cases below.
    std::vector<std::int64_t> c(500, 20);
    c[250] = 4000;
    make_spectrum("ok", 0, c);
    make_spectrum("short", 0, std::vector<std::int64_t>(34, 5));  // 2 x 17 channels: none searchable at fwhm 6
    ASSERT_EQ(run({"zelk", "create", "twod", "0", "100", "0", "2"}).status, 0);
    const std::string okpeaks = run({"zelk", "peaks", "ok"}).out;
    // The runs on "ok" alone are the reference for the mixed runs, so the peaks table must hold a
    // row after its heading. Without this check two tables with nothing but a heading would
    // compare equal.
    ASSERT_EQ(okpeaks.substr(okpeaks.find('\n') + 1, 4), "ok  ") << okpeaks;
    const std::string okint = run({"zelk", "integrate", "ok", "240", "260"}).out;

    struct {
        std::vector<std::string> argv;
        std::string out;  // exactly
        // Status 1 goes with failures of single spectra, where standard output still carries a
        // complete table or JSON list, if need be an empty one. Status 2 goes with a wrong command
        // line, where standard output stays empty.
        int status;
        std::vector<std::string> err;  // lines of standard error, in order
    } cases[] = {
        {{"peaks", "ok", "short", "nope", "x*", "twod"},
         okpeaks,
         1,
         {"zelk: peaks: nope: no such spectrum", "zelk: peaks: x*: no such spectrum",
          "zelk: peaks: short: too few channels to search (34; more than 34 for this peak width)",
          "zelk: peaks: twod: two-dimensional; the peak search takes one dimension",
          "zelk: peaks: 4 failures (listed above); the other spectra are in the output"}},
        {{"peaks", "ok", "--limit", "600", "700"},
         "spectrum  peak  channel  channel_err  area  area_err  fwhm  fwhm_keV  energy  energy_err\n",
         1,
         {"zelk: peaks: ok: the limits leave no channel of it to search",
          "zelk: peaks: 1 failure (listed above); the other spectra are in the output"}},
        {{"integrate", "nope", "ok", "twod", "240", "260"},
         okint,
         1,
         {"zelk: integrate: nope: no such spectrum", "zelk: integrate: twod: spectrum not 1d",
          "zelk: integrate: 2 failures (listed above); the other spectra are in the output"}},
        {{"integrate", "ok", "240", "600", "--format", "json"},
         "[]\n",
         1,
         {"zelk: integrate: ok: second limit lies outside spectrum",
          "zelk: integrate: 1 failure (listed above); the other spectra are in the output"}},
        {{"integrate", "ok", "100", "200", "--energy"},
         "spectrum  low  high  total  background  net_area  net_area_err  centroid  centroid_err  width  width_err  "
         "energy  energy_err\n",
         1,
         {"zelk: integrate: ok: no calibration; --energy needs one",
          "zelk: integrate: 1 failure (listed above); the other spectra are in the output"}},
        {{"peaks", "ok", "--format", "xml"}, "", 2, {"zelk: peaks: --format is table, csv or json, not 'xml'"}},
        {{"peaks", "ok", "--fwhm", "0.2"},
         "",
         2,
         {"zelk: peaks: --fwhm gives no usable peak window (its half-width must be 1 to 75 channels)"}},
        {{"peaks", "ok", "--limit", "5"}, "", 2, {"zelk: peaks: --limit needs two channels, LO HI"}},
        {{"integrate", "ok", "7", "7"}, "", 2, {"zelk: integrate: LO and HI must differ"}},
    };
    for (const auto& t : cases) {
        std::vector<std::string> argv{"zelk"};
        argv.insert(argv.end(), t.argv.begin(), t.argv.end());
        auto r = run(argv);
        // The expected lines are joined and compared with the whole of standard error, so an
        // additional, missing or reordered line fails. In the first case names that match nothing
        // are reported before the spectra that cannot be searched.
        std::string err;
        for (const auto& l : t.err) err += l + "\n";
        EXPECT_EQ(r.out, t.out) << argv[1] << " " << argv[2];
        EXPECT_EQ(r.err, err) << argv[1] << " " << argv[2];
        EXPECT_EQ(r.status, t.status) << argv[1] << " " << argv[2];
    }
}

// --energy turns the energies into channels through each spectrum's own
// calibration, so one command integrates the same line in differently
// calibrated spectra.
TEST_F(ResultFailures, EnergyLimitsThroughEachCalibration) {
    std::vector<std::int64_t> c(1000, 10);
    make_spectrum("half", 0, c);
    make_spectrum("quarter", 0, c);
    calibrate("half", {"linear", "keV", "0", "0.5"});
    calibrate("quarter", {"linear", "keV", "10", "0.25"});
    auto r = run({"zelk", "integrate", "half", "quarter", "100", "150.2", "--energy", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csvrows(r.out, integcols);
    ASSERT_EQ(rows.size(), 2u);
    // Limits are rounded to the nearest channel. With 0.5 keV per channel, 100 and 150.2 give 200
    // and 300.4, so 300; with 10 + 0.25 per channel they give 360 and 560.8, so 561. Cutting off
    // the fraction would give 560.
    EXPECT_EQ(rows[0].at("low") + ".." + rows[0].at("high"), "200..300");
    EXPECT_EQ(rows[1].at("low") + ".." + rows[1].at("high"), "360..561");
}

}  // namespace
