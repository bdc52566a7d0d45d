// End-to-end tests of zelk plot: the picture is well-formed XML and holds
// the marks asked for, the peaks the search accepts, and nothing is written
// when the command fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "xmlcheck.h"

namespace {

using xmlcheck::element;

// Counts of a flat background of 100 with Gaussian peaks of FWHM 6 (area
// 10000) at the given channels; channels 0 .. n-1.
std::vector<std::int64_t> peaks_on_flat(int n, const std::vector<double>& centres) {
    const double sigma = 6.0 / 2.35482;
    std::vector<std::int64_t> c(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        double v = 100;
        for (double m : centres) {
            v += 10000 / (sigma * std::sqrt(2 * M_PI)) * std::exp(-(k - m) * (k - m) / (2 * sigma * sigma));
        }
        c[static_cast<std::size_t>(k)] = std::llround(v);
    }
    return c;
}

class Plot : public E2E {
protected:
    std::unique_ptr<element> picture(const std::vector<std::string>& argv, const std::string& file) {
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string svg = read_file(file);
        std::unique_ptr<element> root;
        try {
            root = xmlcheck::parse(svg);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return std::make_unique<element>();
        }
        EXPECT_EQ(root->name, "svg");
        const std::string* ns = root->attr("xmlns");
        EXPECT_TRUE(ns && *ns == "http://www.w3.org/2000/svg");
        EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0U);
        // Standalone: no script, no reference to anything outside the file.
        EXPECT_EQ(svg.find("<script"), std::string::npos);
        EXPECT_EQ(svg.find("href"), std::string::npos);
        return root;
    }
    static std::vector<std::string> texts(const element& root, const char* cls) {
        std::vector<const element*> found;
        root.collect([&](const element& e) { return e.hasclass(cls); }, found);
        std::vector<std::string> r;
        for (const auto* e : found) r.push_back(e->alltext());
        return r;
    }
    static std::size_t count(const element& root, const char* cls) { return texts(root, cls).size(); }
};

TEST_F(Plot, PeaksMarksAndLinesOfACalibratedSpectrum) {
    make_spectrum("ge", 0, peaks_on_flat(400, {100, 250}));
    set_title("ge", "two lines & <noise>");
    calibrate("ge", {"linear", "keV", "0", "0.5"});
    write_file("ref.lines", "# reference\n50 A-1\n\n125.0 B&2\n999 outside\n");
    auto root = picture({"zelk", "plot", "ge", "-o", "ge.svg", "--peaks", "--mark", "30", "200:220", "--lines",
                         "ref.lines"},
                        "ge.svg");
    // The search finds both peaks and labels them with their energies.
    EXPECT_EQ(texts(*root, "peak-label"), (std::vector<std::string>{"50.0 keV", "125.0 keV"}));
    EXPECT_EQ(count(*root, "peak"), 2U);
    // A marked channel and a marked region, with their labels.
    EXPECT_EQ(texts(*root, "mark-label"), (std::vector<std::string>{"30", "200:220"}));
    std::vector<const element*> marks;
    root->collect([](const element& e) { return e.hasclass("mark"); }, marks);
    ASSERT_EQ(marks.size(), 2U);
    EXPECT_EQ(marks[0]->name, "line");
    EXPECT_EQ(marks[1]->name, "rect");
    // The lines inside the picture's energies, labelled; the one outside
    // is left out.
    EXPECT_EQ(texts(*root, "line-label"), (std::vector<std::string>{"A-1 50.00", "B&2 125.0"}));
    // Heading with the title, axes with labelled ticks.
    EXPECT_EQ(texts(*root, "heading"), (std::vector<std::string>{"ge \u2014 two lines & <noise>"}));
    EXPECT_EQ(texts(*root, "xtitle"), (std::vector<std::string>{"channel"}));
    auto xt = texts(*root, "xtick");
    EXPECT_EQ(xt, (std::vector<std::string>{"0", "50", "100", "150", "200", "250", "300", "350"}));
    auto yt = texts(*root, "ytick");
    ASSERT_FALSE(yt.empty());
    EXPECT_EQ(yt.front(), "0");
    EXPECT_EQ(count(*root, "counts"), 1U);
}

TEST_F(Plot, EnergyAxisLogScaleAndRange) {
    make_spectrum("ge", 0, peaks_on_flat(400, {100, 250}));
    calibrate("ge", {"linear", "keV", "0", "0.5"});
    auto root = picture({"zelk", "plot", "ge", "-o", "e.svg", "--energy", "--log", "--from", "150", "--to", "399",
                         "--peaks", "--fwhm", "6", "--accept", "20"},
                        "e.svg");
    // Only the peak in the range drawn.
    EXPECT_EQ(texts(*root, "peak-label"), (std::vector<std::string>{"125.0 keV"}));
    EXPECT_EQ(texts(*root, "xtitle"), (std::vector<std::string>{"energy (keV)"}));
    EXPECT_EQ(texts(*root, "xtick"), (std::vector<std::string>{"80", "100", "120", "140", "160", "180"}));
    // Decades on the count axis.
    auto yt = texts(*root, "ytick");
    EXPECT_EQ(yt.front(), "100");  // the decade of the smallest count
    EXPECT_NE(std::find(yt.begin(), yt.end(), "1000"), yt.end());
}

TEST_F(Plot, EnergyRangeDrawsTheChannelsOfThoseEnergies) {
    make_spectrum("ge", 0, peaks_on_flat(400, {100, 250}));
    calibrate("ge", {"linear", "keV", "0", "0.5"});
    // The channels whose centres lie in the range: the picture of those
    // channels, byte for byte (ends on a channel and between two).
    struct tc {
        std::string lo, hi, from, to;
    };
    for (const auto& c : std::vector<tc>{{"75", "199.5", "150", "399"}, {"75.2", "130.9", "151", "261"}}) {
        picture({"zelk", "plot", "ge", "-o", "r.svg", "--peaks", "--energy", c.lo, c.hi}, "r.svg");
        picture({"zelk", "plot", "ge", "-o", "c.svg", "--peaks", "--energy", "--from", c.from, "--to", c.to}, "c.svg");
        EXPECT_EQ(read_file("r.svg"), read_file("c.svg")) << c.lo << ".." << c.hi;
    }
    auto r = run({"zelk", "plot", "ge", "-o", "p.svg", "--energy", "300", "400"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: plot: no channel of ge has an energy in 300.00..400.00 keV\n");
    calibrate("ge", {"poly", "keV", "0", "1", "-0.01"});  // turns back at channel 50
    r = run({"zelk", "plot", "ge", "-o", "p.svg", "--energy", "10", "30"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg"));
}

TEST_F(Plot, NuclidesDrawTheBundledTablesLines) {
    make_spectrum("ge", 0, peaks_on_flat(400, {100, 250}));
    calibrate("ge", {"linear", "keV", "0", "0.5"});
    // The picture of their lines of data/lines/lines.tsv given as a file.
    picture({"zelk", "plot", "ge", "-o", "n.svg", "--nuclides", "Am-241,Co-57"}, "n.svg");
    write_file("am.lines", "26.3446 Am-241\n59.5409 Am-241\n14.41295 Co-57\n122.06065 Co-57\n136.47356 Co-57\n");
    auto root = picture({"zelk", "plot", "ge", "-o", "l.svg", "--lines", "am.lines"}, "l.svg");
    EXPECT_EQ(read_file("n.svg"), read_file("l.svg"));
    EXPECT_EQ(texts(*root, "line-label").size(), 5U);
    auto r = run({"zelk", "plot", "ge", "-o", "p.svg", "--nuclides", "Am-241,Nope-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: plot: the bundled line table has no line of Nope-1\n");
    EXPECT_EQ(run({"zelk", "plot", "ge", "-o", "p.svg", "--nuclides", ""}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg"));
}

TEST_F(Plot, UncalibratedPeaksAreLabelledByChannel) {
    make_spectrum("raw", 1000, peaks_on_flat(300, {150}));
    auto root = picture({"zelk", "plot", "raw", "-o", "raw.svg", "--peaks"}, "raw.svg");
    EXPECT_EQ(texts(*root, "peak-label"), (std::vector<std::string>{"ch 1150.0"}));
}

TEST_F(Plot, ManyChannelsAreDrawnAsABandThatKeepsNarrowPeaks) {
    // 20000 channels, more than the picture has pixels, and more than one
    // window of the peak search (8192 channels each, overlapping, each peak
    // kept from the window it lies deepest in): every peak is still found,
    // once, also near the windows' edges, and they are the peaks that zelk
    // peaks lists.
    std::vector<double> centres = {500, 7560, 7600, 8191, 14550, 14590, 19500};
    make_spectrum("long", 0, peaks_on_flat(20000, centres));
    auto root = picture({"zelk", "plot", "long", "-o", "long.svg", "--peaks"}, "long.svg");
    // Close peaks are 2 pixels apart here, so not every one keeps its
    // label; each keeps its marker and the tooltip with its channel.
    std::vector<const element*> found;
    root->collect([](const element& e) { return e.hasclass("peak"); }, found);
    std::vector<std::string> channels;
    for (const auto* p : found) {
        ASSERT_FALSE(p->children.empty());
        const std::string tip = p->children[0]->alltext();  // "peak N: channel C ± ..."
        auto at = tip.find("channel ");
        channels.push_back(tip.substr(at + 8, tip.find(' ', at + 8) - at - 8));
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"500.00", "7560.00", "7600.00", "8191.00", "14550.00", "14590.00",
                                                  "19500.00"}));
    auto listed = run({"zelk", "peaks", "long", "--format", "csv"});
    std::istringstream rows(listed.out);
    std::string line;
    std::getline(rows, line);
    std::vector<std::string> channels_listed;
    while (std::getline(rows, line)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", std::stod(line.substr(line.find(',', 5) + 1)));
        channels_listed.emplace_back(buf);
    }
    EXPECT_EQ(channels_listed, channels);
    // The file stays small: one point pair per pixel column.
    EXPECT_LT(std::filesystem::file_size(dir() / "long.svg"), 100000U);
}

TEST_F(Plot, RealSpectrumShowsItsKnownLines) {
    // The HPGe spectrum of the examples with its calibration: every known
    // line has an accepted peak labelled within 2 keV of it.
    const std::string ex = std::string(SUITE_SOURCE_DIR) + "/examples/";
    expect({"textload", "-from", ex + "hpge_mix_1k.txt", "-to", "mix"}, "", 0);
    calibrate("mix", {"poly", "keV", "1.599583", "1.372854", "6.564946e-06"});
    auto root = picture({"zelk", "plot", "mix", "-o", "mix.svg", "--log", "--peaks", "--fwhm", "2", "--lines",
                         ex + "hpge_mix_1k.lines"},
                        "mix.svg");
    std::vector<double> peaks;
    for (const auto& t : texts(*root, "peak-label")) peaks.push_back(std::stod(t));
    std::ifstream lines(ex + "hpge_mix_1k.lines");
    double e = 0;
    std::string nuclide;
    int known = 0;
    while (lines >> e >> nuclide) {
        ++known;
        bool seen = false;
        for (double p : peaks) seen = seen || std::abs(p - e) < 2.0;
        EXPECT_TRUE(seen) << nuclide << " " << e << " keV has no peak";
    }
    EXPECT_EQ(known, 5);
    EXPECT_EQ(count(*root, "line-label"), 5U);
}

TEST_F(Plot, FailuresWriteNothing) {
    make_spectrum("raw", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    expect({"zelk", "create", "m", "0", "3", "0", "2"}, "", 0);
    struct tc {
        std::vector<std::string> argv;
        int status;
    };
    const std::vector<tc> cases = {
        {{"zelk", "plot", "raw"}, 2},                                              // no -o
        {{"zelk", "plot", "raw", "-o"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--from", "5", "--to", "4"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--from", "x"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--mark"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--mark", "3:x"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--fwhm", "3"}, 2},                // without --peaks
        {{"zelk", "plot", "raw", "-o", "p.svg", "--peaks", "--fwhm", "0"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--peaks", "--fwhm", "500"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--log", "x"}, 2},                 // a flag takes no value
        {{"zelk", "plot", "nope", "-o", "p.svg"}, 1},
        {{"zelk", "plot", "m", "-o", "p.svg"}, 1},                                 // two dimensions
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy", "5"}, 2},              // LO without HI
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy", "5", "4"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy", "1", "2", "3"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy", "1", "x"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--from", "1", "--energy", "1", "5"}, 2},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy", "1", "5"}, 1},         // no calibration
        {{"zelk", "plot", "raw", "-o", "p.svg", "--energy"}, 1},                   // no calibration
        {{"zelk", "plot", "raw", "-o", "p.svg", "--from", "-1"}, 1},               // outside
        {{"zelk", "plot", "raw", "-o", "p.svg", "--to", "10"}, 1},
        {{"zelk", "plot", "raw", "-o", "p.svg", "--lines", "missing.lines"}, 1},
        {{"zelk", "plot", "raw", "-o", "no/such/dir/p.svg"}, 1},
    };
    for (const auto& c : cases) {
        auto r = run(c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv.back() << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zelk: ", 0), 0U) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg.part"));
    // A calibration that turns back refuses an energy axis.
    calibrate("raw", {"poly", "keV", "0", "1", "-0.2"});
    auto r = run({"zelk", "plot", "raw", "-o", "p.svg", "--energy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg"));
    // A lines file with a line that is not an energy.
    calibrate("raw", {"linear", "keV", "0", "1"});
    write_file("bad.lines", "5 ok\nabc\n");
    r = run({"zelk", "plot", "raw", "-o", "p.svg", "--lines", "bad.lines"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: plot: line 2 of bad.lines does not begin with an energy\n");
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.svg"));
}

TEST_F(Plot, NamesThatAreNotTextStillGiveWellFormedPictures) {
    make_spectrum("bad\x01name\xff<&>", 0, {1, 2, 3});
    set_title("bad\x01name\xff<&>", "t\x02\xc3");
    auto root = picture({"zelk", "plot", "-o", "x.svg", "--", "bad\x01name\xff<&>"}, "x.svg");
    EXPECT_EQ(texts(*root, "heading"), (std::vector<std::string>{"bad?name?<&> \u2014 t??"}));
}

}  // namespace
