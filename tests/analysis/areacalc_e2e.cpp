// areacalc run as a process against a fresh experiment. The expected
// numbers are worked out by hand in the comments (or, where the sums are
// long, with the reference of the rules beside this file, integref.py).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {
const std::string usageline = "usage: areacalc specname... lim1 lim2\n";

// The worked example: counts 2 4 8 4 2 over channels 10 to 14. T 20, B 10,
// centroid 12, centroid error sqrt(44)/10, width 2.35*sqrt(4/10), width
// error sqrt(U)/(2*w*A) with U 3342.58, area error sqrt(30).
const std::string limits14 =
    "Limits =   10 and   14, Total area =        20.00, Background area =       10.00\n";
const std::string width14 = "Peak width =  1.49+/-1.9450, Peak area =        10.00+/-     5.48\n";
const std::string incompatible =
    "***peak and background incompatible---Centroid given for total area\n"
    "***peak and background incompatible---True peak width cannot be calculated\n";

class Areacalc : public E2E {
protected:
    void example(const std::string& name = "s") {
        make_spectrum(name, 10, {2, 4, 8, 4, 2});
        set_title(name, "peak test");
    }
    std::string exampleReport(const std::string& name = "s") {
        return "Integration of " + name + " title peak test\n" + limits14 +
               "Centroid =    12.00+/-0.6633\n" + width14;
    }
};
}  // namespace

TEST_F(Areacalc, WorkedExampleEitherOrderOfLimits) {
    example();
    expect({"areacalc", "s", "14", "10"}, exampleReport(), 0);
    expect({"areacalc", "s", "10", "14"}, exampleReport(), 0);
    // Blanks around a limit and after a name do not count.
    expect({"areacalc", "s  ", "14 ", "+10"}, exampleReport(), 0);
}

TEST_F(Areacalc, UntitledSpectrum) {
    make_spectrum("u", 10, {2, 4, 8, 4, 2});
    expect({"areacalc", "u", "10", "14"},
           "Integration of u title\n" + limits14 + "Centroid =    12.00+/-0.6633\n" + width14, 0);
}

// Energy 1 + 0.5 * 12; its error 0.5 times the centroid error.
TEST_F(Areacalc, LinearCalibration) {
    example();
    calibrate("s", {"linear", "keV", "1", "0.5"});
    expect({"areacalc", "s", "14", "10"},
           "Integration of s title peak test\n" + limits14 +
               "Centroid =    12.00+/-0.6633, Energy =     7.00+/-0.3317 keV\n" + width14,
           0);
}

TEST_F(Areacalc, CalibrationsWithErrorsAndCorrelations) {
    // A flat region: centroid 10 from the total counts, centroid error 0, so
    // the energy error is the coefficients' alone: E = 6 and
    // sE^2 = 0.3^2 + 0.04^2 * 10^2 - 2 * 0.3 * 0.04 * 10 = 0.01.
    make_spectrum("f", 8, {5, 5, 5, 5, 5});
    calibrate("f", {"linear", "keV", "1", "0.5", "--errors", "0.3", "0.04", "--correlations", "-1",
                    "0", "0", "0", "0", "0"});
    expect({"areacalc", "f", "8", "12"},
           "Integration of f title\n"
           "Limits =    8 and   12, Total area =        25.00, Background area =       25.00\n"
           "Centroid =    10.00+/-0.0000, Energy =     6.00+/-0.1000 keV\n" +
               incompatible,
           0);
    // Cubic at x = 12 with the centroid error sqrt(44)/10: E = 1 + 6 + 1.44
    // + 1.728 = 10.168; sE^2 = sum s_i^2 x^2i + sum 2 r_ij s_i s_j x^(i+j)
    // + (dE/dx sx)^2 = 0.739158..., sE = 0.85974.
    example();
    calibrate("s", {"poly", "MeV", "1", "0.5", "0.01", "0.001", "--errors", "0.1", "0.01", "0.001",
                    "0.0001", "--correlations", "0.5", "0.2", "0.1", "0.3", "0.2", "0.4"});
    expect({"areacalc", "s", "10", "14"},
           "Integration of s title peak test\n" + limits14 +
               "Centroid =    12.00+/-0.6633, Energy =    10.17+/-0.8597 MeV\n" + width14,
           0);
}

TEST_F(Areacalc, FlatAndEmptyRegions) {
    make_spectrum("f", 10, {5, 5, 5, 5, 5});
    expect({"areacalc", "f", "10", "14"},
           "Integration of f title\n"
           "Limits =   10 and   14, Total area =        25.00, Background area =       25.00\n"
           "Centroid =    12.00+/-0.0000\n" +
               incompatible,
           0);
    // No counts: the middle of the region, (10 + 13) / 2 truncated.
    make_spectrum("z", 10, {0, 0, 0, 0});
    expect({"areacalc", "z", "10", "13"},
           "Integration of z title\n"
           "Limits =   10 and   13, Total area =         0.00, Background area =        0.00\n"
           "Centroid =    11.00+/-0.0000\n" +
               incompatible,
           0);
    // Negative counts: net area 14 > 0 (centroid 0 + 14/14), but T + B < 0,
    // so there is no width, and only the width warning.
    make_spectrum("n", 0, {-10, 4, -10});
    expect({"areacalc", "n", "0", "2"},
           "Integration of n title\n"
           "Limits =    0 and    2, Total area =       -16.00, Background area =      -30.00\n"
           "Centroid =     1.00+/-0.0000\n"
           "***peak and background incompatible---True peak width cannot be calculated\n",
           0);
}

TEST_F(Areacalc, ValuesThatOverflowTheirFields) {
    // Five counts of 2147483647: T = B = 10737418235 (14 columns), limits of
    // five digits.
    make_spectrum("big", 10000, std::vector<std::int64_t>(5, 2147483647));
    expect({"areacalc", "big", "10000", "10004"},
           "Integration of big title\n"
           "Limits = **** and ****, Total area =*************, Background area =************\n"
           "Centroid = 10002.00+/-0.0000\n" +
               incompatible,
           0);
    // A net area of 2 over a background of 1000: centroid error
    // sqrt(20002)/2 = 70.7, width error 114.5 (both beyond 6/4), width
    // 2.35 * sqrt(2/2), area error sqrt(10002). The energy 1 + 1e6 * 2 and
    // its error 1e6 * 70.7 do not fit either.
    make_spectrum("wide", 0, {1000, 1001, 1000, 1001, 1000});
    calibrate("wide", {"linear", "keV", "1", "1e6"});
    expect({"areacalc", "wide", "0", "4"},
           "Integration of wide title\n"
           "Limits =    0 and    4, Total area =      5002.00, Background area =     5000.00\n"
           "Centroid =     2.00+/-******, Energy =*********+/-****** keV\n"
           "Peak width =  2.35+/-******, Peak area =         2.00+/-   100.01\n",
           0);
    // -999 still fits four columns, -1000 does not.
    make_spectrum("neg", -1000, {2, 4, 8, 4, 2});
    expect({"areacalc", "neg", "-1000", "-996"},
           "Integration of neg title\n"
           "Limits = **** and -996, Total area =        20.00, Background area =       10.00\n"
           "Centroid =  -998.00+/-0.6633\n" +
               width14,
           0);
}

TEST_F(Areacalc, SecondSpectrumMissing) {
    example();
    expect({"areacalc", "s", "nosuch", "s", "14", "10"},
           exampleReport() + "spectrum not found: nosuch\n", 8);
}

TEST_F(Areacalc, SeveralSpectra) {
    example("a");
    example("b");
    expect({"areacalc", "a", "b", "a", "10", "14"},
           exampleReport("a") + exampleReport("b") + exampleReport("a"), 0);
}

TEST_F(Areacalc, FrontEndMessages) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    expect({"areacalc"}, "Not enough arguments\n" + usageline, 8);
    expect({"areacalc", "s", "10"}, "Not enough arguments\n" + usageline, 8);
    // The usage line names the program as it was invoked.
    const std::string path = program_path("areacalc");
    expect({path, "s", "1"}, "Not enough arguments\nusage: " + path + " specname... lim1 lim2\n", 8);
    std::filesystem::create_directory(db());
    expect({"areacalc", "s", "10", "14"}, "Can't connect to experiment\n" + usageline, 8);
}

// The checks of one spectrum, in their order; each ends the run after the
// reports already printed.
TEST_F(Areacalc, ChecksOfOneSpectrum) {
    example();
    run({"zelk", "create", "two", "0", "10", "0", "2"});
    struct tcase {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string s = exampleReport();
    const tcase cases[] = {
        {{"", "10", "14"}, "missing SPECTRUM argument\n" + usageline},
        {{"  ", "x", "y"}, "missing SPECTRUM argument\n" + usageline},
        {{"s", "", "14"}, "missing LIMIT argument\n" + usageline},
        {{"s", "10", " "}, "missing LIMIT argument\n" + usageline},
        {{"s", "x", ""}, "invalid LIMIT argument\n" + usageline},
        {{"s", "10", "1.5"}, "invalid LIMIT argument\n" + usageline},
        {{"s", "10", "2147483648"}, "invalid LIMIT argument\n" + usageline},
        {{"s", "12", "12"}, "LIMITs must be distinct\n" + usageline},
        {{"nosuch", "12", "12"}, "LIMITs must be distinct\n" + usageline},
        {{"s", "", "10", "14"}, s + "missing SPECTRUM argument\n" + usageline},
        {{"nosuch", "10", "14"}, "spectrum not found: nosuch\n"},
        {{"two", "0", "5"}, "spectrum not 1d: two\n"},
        {{"s", "two", "10", "14"}, s + "spectrum not 1d: two\n"},
        {{"s", "9", "14"}, "first limit lies ouside spectrum: s\n"},
        {{"s", "15", "16"}, "first limit lies ouside spectrum: s\n"},
        {{"s", "14", "15"}, "second limit lies outside spectrum: s\n"},
        {{"s", "-2147483648", "2147483647"}, "first limit lies ouside spectrum: s\n"},
    };
    for (const auto& t : cases) {
        std::vector<std::string> argv{"areacalc"};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        expect(argv, t.out, 8);
    }
}

TEST_F(Areacalc, RegionOf8192ButNot8193Channels) {
    // A peak 2 4 8 4 2 at channels 4000 .. 4004 of a flat zero spectrum.
    std::vector<std::int64_t> c(8193, 0);
    c[4000] = 2, c[4001] = 4, c[4002] = 8, c[4003] = 4, c[4004] = 2;
    make_spectrum("w", 0, c);
    // T 20, B 0, centroid 4002; V = W = 2*4 + 4*1 + 4*1 + 2*4 = 24: centroid
    // error sqrt(24)/20, width w = 2.35*sqrt(24/20); g = 5.5225*(i-d)^2 - w^2
    // gives U = 1317.5 and the width error sqrt(U)/(2*w*20); area error sqrt(20).
    expect({"areacalc", "w", "0", "8191"},
           "Integration of w title\n"
           "Limits =    0 and 8191, Total area =        20.00, Background area =        0.00\n"
           "Centroid =  4002.00+/-0.2449\n"
           "Peak width =  2.57+/-0.3525, Peak area =        20.00+/-     4.47\n",
           0);
    expect({"areacalc", "w", "8192", "0"}, "integrating over too many channels (8192 maximum)\n",
           8);
}

// Store failures end the run with the store's text, before any line of that
// spectrum's report.
TEST_F(Areacalc, StoreFailures) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    example("a");
    example("b");
    ASSERT_EQ(run({"regiontamper", "cal", "b", std::string(300, 'x')}).status, 0);
    expect({"areacalc", "a", "b", "10", "14"},
           exampleReport("a") + "calibration of spectrum b does not fit 256 bytes\n", 8);
    ASSERT_EQ(run({"regiontamper", "damage", "a"}).status, 0);
    expect({"areacalc", "a", "10", "14"},
           "experiment " + db() + ": counts of spectrum a are damaged\n", 8);
}

// A calibration text that does not decode is no failure: the centroid line
// ends after the centroid error, as for an uncalibrated spectrum.
TEST_F(Areacalc, UndecodableCalibrationGivesNoEnergy) {
    example();
    ASSERT_EQ(run({"regiontamper", "cal", "s", "linear keV 1 half"}).status, 0);
    expect({"areacalc", "s", "10", "14"}, exampleReport(), 0);
}

// Names are taken whole: a name of 100 characters or more is looked up as it
// is, never cut to a shorter name that could be another spectrum's.
TEST_F(Areacalc, LongNames) {
    const std::string n130(130, 'n');
    const std::string n128(128, 'n');
    make_spectrum(n128, 0, {0, 9, 0});
    example(n130);
    // The heading is cut to 132 characters: "Integration of " and 117 of the name.
    expect({"areacalc", n130, "10", "14"},
           "Integration of " + n130.substr(0, 117) + "\n" + limits14 +
               "Centroid =    12.00+/-0.6633\n" + width14,
           0);
    const std::string n255(255, 'm');
    example(n255);
    expect({"areacalc", n255, "14", "10"},
           "Integration of " + n255.substr(0, 117) + "\n" + limits14 +
               "Centroid =    12.00+/-0.6633\n" + width14,
           0);
    // Longer than any name the store keeps.
    const std::string n256(256, 'm');
    expect({"areacalc", n256, "14", "10"}, "spectrum not found: " + n256 + "\n", 8);
}
