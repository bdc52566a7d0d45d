// gaussfind end to end: spectra made by the tests, the report compared byte
// for byte. The expected rows were derived with gsref.py (an independent
// implementation of the method) and checked against the worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e.h"
#include "synthpeak.h"

namespace {

const std::string head = "No.     Channel            Area           Fwhm \n";
const std::string headcal = "No.     Channel            Area           Fwhm       ENERGY \n";

std::string first(const std::string& name, const std::string& title = "") {
    return "Peak finding for " + name + ", Title " + title + "\n";
}

std::vector<std::int64_t> gauss(int n, int first, double area, double sigma, double centre, double bg) {
    return gausscounts<std::int64_t>(n, first, area, sigma, centre, bg);
}

const double sig6 = 6 / 2.35482;

using GaussFind = E2E;

TEST_F(GaussFind, GaussianPeakOnABackground) {
    make_spectrum("g", 1, gauss(400, 1, 10000, sig6, 200, 100));
    const std::string row = "  1   200.00(0.033)     9985.5( 108.6)    6.19";
    expect({"gaussfind", "-spectrum", "g"}, first("g") + head + row + "\n", 0);
    // Calibrated: the energy columns. Without coefficient errors the energy
    // error comes from the channel error alone (0.5 * 0.0328).
    calibrate("g", {"linear", "keV", "1", "0.5"});
    expect({"gaussfind", "-spectrum", "g"}, first("g") + headcal + row + "   101.0000( 0.0164)\n", 0);
    // With errors: sqrt(0.1^2 + (0.001 * 200)^2 + (0.5 * 0.0328)^2).
    calibrate("g", {"linear", "keV", "1", "0.5", "--errors", "0.1", "0.001"});
    expect({"gaussfind", "-spectrum", "g"}, first("g") + headcal + row + "   101.0000( 0.2242)\n", 0);
}

TEST_F(GaussFind, SingleChannel) {
    struct {
        std::int64_t c;
        std::vector<std::string> opts;
        std::string rows;
    } cases[] = {
        {99, {}, ""},
        {100, {}, "  1   200.00(0.000)      100.0(  10.0)    5.26\n"},
        {1000, {}, "  1   200.00(0.000)     1000.0(  31.6)    5.26\n"},
        {2, {"-accept", "100"}, ""},
        {3, {}, ""},
        {3, {"-accept", "100"}, "  1   200.00(0.000)        3.0(   1.7)    5.26\n"},
        {99, {"-accept", "150"}, "  1   200.00(0.000)       99.0(   9.9)    5.26\n"},
    };
    for (std::int64_t c : {2, 3, 99, 100, 1000}) {
        std::vector<std::int64_t> counts(400, 0);
        counts[199] = c;  // channel 200
        make_spectrum("one" + std::to_string(c), 1, counts);
    }
    for (const auto& c : cases) {
        std::string name = "one" + std::to_string(c.c);
        std::vector<std::string> argv{"gaussfind", "-spectrum", name};
        argv.insert(argv.end(), c.opts.begin(), c.opts.end());
        expect(argv, first(name) + head + c.rows, 0);
    }
}

TEST_F(GaussFind, TwoPeaksInChannelOrder) {
    auto a = gauss(400, 1, 5000, sig6, 185, 50);
    auto b = gauss(400, 1, 3000, sig6, 215, 0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    make_spectrum("two", 1, a);
    expect({"gaussfind", "-spectrum", "two"},
           first("two") + head +
               "  1   185.00(0.046)     4990.8(  76.8)    6.19\n"
               "  2   215.00(0.068)     2993.9(  62.4)    6.19\n",
           0);
}

TEST_F(GaussFind, PeaksWiderThanExpected) {
    struct {
        int sigma;
        std::string rows;
    } cases[] = {
        {3, "  1   200.00(0.023)    19818.5( 147.4)    6.59\n"},
        {5, "  1   200.00(0.036)    16364.2( 142.0)    8.57\n"},
        {6, "  1   200.00(0.044)    13688.2( 137.4)    9.86\n"},
        {8, ""},  // its width estimate exceeds twice the expected sigma
    };
    for (const auto& c : cases) {
        std::string name = "sigma" + std::to_string(c.sigma);
        make_spectrum(name, 1, gauss(400, 1, 20000, c.sigma, 200, 100));
        expect({"gaussfind", "-spectrum", name}, first(name) + head + c.rows, 0);
    }
}

TEST_F(GaussFind, FlatSpectraHaveNoPeaks) {
    make_spectrum("flat", 0, std::vector<std::int64_t>(500, 1000));
    make_spectrum("empty", 0, std::vector<std::int64_t>(500, 0));
    make_spectrum("short", 0, {0, 0, 5000, 0, 0});
    // Negative counts count as 0.
    make_spectrum("negative", 0, std::vector<std::int64_t>(500, -1000));
    for (const char* n : {"flat", "empty", "short", "negative"})
        expect({"gaussfind", "-spectrum", n, "-accept", "100"}, first(n) + head, 0);
}

TEST_F(GaussFind, Limits) {
    // Channels -200..799, peaks at 100 and 500.
    auto a = gauss(1000, -200, 5000, sig6, 100, 50);
    auto b = gauss(1000, -200, 4000, sig6, 500, 0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    make_spectrum("lim", -200, a);
    const std::string low = "  1   100.00(0.046)     4990.8(  76.8)    6.19\n";
    const std::string high = "  1   500.00(0.054)     3993.9(  70.0)    6.19\n";
    const std::string both = low + "  2" + high.substr(3);
    struct {
        std::vector<std::string> limit;
        std::string rows;
    } cases[] = {
        {{}, both},
        {{"-limit"}, both},                      // no value
        {{"-limit", "300"}, high},               // one value, the last argument
        {{"-limit", "-1000", "400"}, low},       // lower limit pulled back to -200
        {{"-limit", "-5000", "5000"}, both},     // both pulled back
        {{"-limit", "abc", "400"}, low},         // an unusable lower limit alone
        {{"-limit", "300", "x"}, high},
        {{"-limit", "600", "500"}, ""},          // lower above upper
        {{"-limit", "800", "5000"}, ""},         // outside the spectrum
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"gaussfind", "-spectrum", "lim"};
        argv.insert(argv.end(), c.limit.begin(), c.limit.end());
        expect(argv, first("lim") + head + c.rows, 0);
    }
}

TEST_F(GaussFind, OptionsInAnyOrderAndUnusableValues) {
    make_spectrum("g", 1, gauss(400, 1, 10000, sig6, 200, 100));
    const std::string out = first("g") + head + "  1   200.00(0.033)     9985.5( 108.6)    6.19\n";
    expect({"gaussfind", "-fwhm", "abc", "-accept", "", "-spectrum", "g"}, out, 0);
    expect({"gaussfind", "-accept", "10", "-fwhm", "6.0", "-spectrum", "g", "-fwhm", "1"}, out, 0);
    // An expected width of 12: the wider window widens the response, and
    // with it the width estimate.
    expect({"gaussfind", "-spectrum", "g", "-fwhm", "12"},
           first("g") + head + "  1   200.00(0.057)    10002.0( 114.9)   10.43\n", 0);
}

TEST_F(GaussFind, FieldsThatDoNotFit) {
    // A spike with two dips beside it on a flat background: a net area of 50
    // gives a channel error of 13 (five asterisks), dips of 200 a negative
    // area; the area test is off.
    std::vector<std::int64_t> c(400, 1000);
    c[199] = 1300;
    c[194] = c[204] = 875;
    c[299] = 1300;
    c[294] = c[304] = 800;
    make_spectrum("spiky", 1, c);
    expect({"gaussfind", "-spectrum", "spiky", "-accept", "100"},
           first("spiky") + head +
               "  1   200.00(*****)       50.0( 134.6)    4.37\n"
               "  2   300.00(6.508)     -100.0( 134.0)    4.36\n",
           0);
    expect({"gaussfind", "-spectrum", "spiky"}, first("spiky") + head, 0);
}

TEST_F(GaussFind, FirstLine) {
    const std::string title80 = "A title of eighty characters" + std::string(52, ' ');
    make_spectrum("spectrum10", 0, std::vector<std::int64_t>(10, 0));
    set_title("spectrum10", title80);
    expect({"gaussfind", "-spectrum", "spectrum10"}, first("spectrum10", title80) + head, 0);

    const std::string name80 = std::string("n").append(78, 'x').append("n");
    make_spectrum(name80, 0, std::vector<std::int64_t>(10, 0));
    set_title(name80, title80);
    expect({"gaussfind", "-spectrum", name80}, first(name80, title80.substr(0, 27)) + head, 0);

    // A title longer than 80 characters shows its first 80.
    set_title("spectrum10", std::string(100, 't'));
    expect({"gaussfind", "-spectrum", "spectrum10"},
           first("spectrum10", std::string(80, 't')) + head, 0);
}

TEST_F(GaussFind, SpectrumNotFound) {
    const std::string blank80(80, ' ');
    // The store names the lookup that found nothing: without a usable
    // name, gaussfind looks up its 80 blanks.
    const std::string stop = "no spectrum named " + blank80 + "\n";
    expect({"gaussfind", "-spectrum", "nosuch"}, first("nosuch") + "no spectrum named nosuch\n", 8);
    expect({"gaussfind"}, first(blank80) + stop, 8);
    expect({"gaussfind", "-spectrum"}, first(blank80) + stop, 8);
    // A name of 81 characters is refused whole, not cut into the name of
    // the spectrum that its first 80 characters make.
    const std::string name80(80, 'p');
    make_spectrum(name80, 0, std::vector<std::int64_t>(100, 0));
    expect({"gaussfind", "-spectrum", name80 + "q"}, first(blank80) + stop, 8);
    expect({"gaussfind", "-spectrum", name80}, first(name80) + head, 0);
}

TEST_F(GaussFind, WidthOutsideTheWindowTables) {
    make_spectrum("g", 1, gauss(400, 1, 10000, sig6, 200, 100));
    const std::string msg = "invalid fwhm: the window half-width must be 1 to 75 channels\n";
    for (const char* f : {"0", "-6", "0.39", "59.3", "1e30"})
        expect({"gaussfind", "-spectrum", "g", "-fwhm", f}, first("g") + msg, 1);
    // The smallest and largest usable widths.
    expect({"gaussfind", "-spectrum", "g", "-fwhm", "0.4"}, first("g") + head, 0);
    expect({"gaussfind", "-spectrum", "g", "-fwhm", "59"},
           first("g") + head + "  1   200.00(0.538)    10002.0( 158.8)   48.66\n", 0);
    // The width is checked before the spectrum is opened.
    expect({"gaussfind", "-spectrum", "nosuch", "-fwhm", "0"}, first("nosuch") + msg, 1);
}

TEST_F(GaussFind, AtMost8192Channels) {
    auto c = gauss(9000, 0, 10000, sig6, 8000, 100);
    make_spectrum("long", 0, c);
    expect({"gaussfind", "-spectrum", "long"},
           first("long") + "too many channels: at most 8192 can be analysed, narrow them with -limit\n", 1);
    // Exactly 8192 channels; the peak at 8000, 7900 channels into the range,
    // has the width it has at the start of a range.
    expect({"gaussfind", "-spectrum", "long", "-limit", "100", "8291"},
           first("long") + head + "  1  8000.00(0.033)     9985.5( 108.6)    6.19\n", 0);
}

TEST_F(GaussFind, NoExperiment) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    std::filesystem::create_directory(dir() / "experiment.db");
    expect({"gaussfind", "-spectrum", "g"}, "unable to connect to experiment\n", 1);
}

}  // namespace
