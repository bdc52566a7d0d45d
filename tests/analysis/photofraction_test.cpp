// photofraction end to end: real processes on a fresh experiment per test.
#include <string>
#include <vector>

#include "e2e.h"

namespace {

// Runs the photofraction program on spectra made for each test and compares its whole output and
// exit status with text worked out by hand. The fixture stores a constant spectrum and builds the
// usual command line; a test that needs a calibration sets it between those two steps. Reports end
// with status 0 and failures with status 8. The cases cover the sorting and pairing of tags, the
// line layout of the region list, sums beyond 32 bits, positions outside the channels read, and
// the order in which bad input is noticed.
const std::string U = "usage: photofraction -spectrum specname -limit lim1 lim2...\n";
// Printed between the regions and the sums when the spectrum has no calibration. At 2 channels per
// keV, 100 keV falls on channel 200, the number in the uncalibrated reports below.
const std::string NOCAL = " spectrum not calibrated---assuming 2 channels per keV\n";

// Two shorthands over the end-to-end base: one stores a spectrum without a calibration, the other
// runs the program on it with a list of tags.
class Photofraction : public E2E {
protected:
    // A spectrum from channel 0 whose `n` channels each hold `value`.
    void flat(const std::string& name, int n = 1024, std::int64_t value = 1) {
        make_spectrum(name, 0, std::vector<std::int64_t>(static_cast<std::size_t>(n), value));
    }
    // The tags go last because whatever follows "-limit" is read as a tag. Tests that leave out or
    // reorder options build their own command line.
    void pf(const std::string& name, const std::vector<std::string>& tags, const std::string& out, int status) {
        std::vector<std::string> argv{"photofraction", "-spectrum", name, "-limit"};
        argv.insert(argv.end(), tags.begin(), tags.end());
        expect(argv, out, status);
    }
};

// Flat spectrum of 1024 ones, uncalibrated: 100 keV at channel 200; peak
// 11 + 11, total 200..310 = 111, ratio 2200 / 111 = 19.8198...
TEST_F(Photofraction, FlatSpectrumInEitherTagOrder) {
    flat("flat");
    const std::string out =
        "Photofraction for spectrum flat (channel for 100 keV is  200)\n"
        "peaks defined:  250: 260    300: 310   \n" +
        NOCAL + "Peak:      22, Total:     111, Peak/Total:  19.8198%\n";
    pf("flat", {"250", "260", "300", "310"}, out, 0);
    // The output lists the regions in rising order here too, so the tags are sorted before they
    // are printed as well as before they are summed.
    pf("flat", {"300", "310", "260", "250"}, out, 0);
}

// Paired as typed, the regions would be 100..200 and 150..250 with a peak of 202. The ratio can
// pass 100% because a region below 100 keV adds to the peak but not to the total.
TEST_F(Photofraction, TagsArePairedAfterSorting) {
    flat("flat");
    // Regions 100..150 and 200..250 (51 each); total 200..250.
    pf("flat", {"100", "200", "150", "250"},
       "Photofraction for spectrum flat (channel for 100 keV is  200)\n"
       "peaks defined:  100: 150    200: 250   \n" +
           NOCAL + "Peak:     102, Total:      51, Peak/Total: 200.0000%\n",
       0);
}

TEST_F(Photofraction, SharedBoundaryCountsInBothRegions) {
    std::vector<std::int64_t> c(64, 1);
    // One heavy channel on the shared boundary makes double counting plain: counted once, the peak
    // would be 120, the same as the total.
    c[20] = 100;
    make_spectrum("s", 0, c);
    // With a calibration set, the report has no line about assumed channels per keV.
    calibrate("s", {"linear", "keV", "0", "10"});  // 100 keV at channel 10
    // Peak (10 + 100) + (100 + 10) = 220; total 10..30 = 20 + 100 = 120.
    pf("s", {"10", "20", "20", "30"},
       "Photofraction for spectrum s (channel for 100 keV is   10)\n"
       "peaks defined:   10:  20     20:  30   \n"
       "Peak:     220, Total:     120, Peak/Total: 183.3333%\n",
       0);
}

TEST_F(Photofraction, HighestTagAt100keVChannelPassesAndLargeRatioShowsAsterisks) {
    // The lowest highest tag that is accepted: 200 is the 100 keV channel itself, while 199 is
    // refused in the Failures test. The ratio 5100.0000 needs 9 columns.
    flat("flat");
    // Total is the single position 200; ratio 5100 does not fit 8 columns.
    pf("flat", {"150", "200"},
       "Photofraction for spectrum flat (channel for 100 keV is  200)\n"
       "peaks defined:  150: 200   \n" +
           NOCAL + "Peak:      51, Total:       1, Peak/Total: ********%\n",
       0);
}

TEST_F(Photofraction, FiveRegionsEndWithEmptyLineSixContinue) {
    flat("flat");
    const std::string head = "Photofraction for spectrum flat (channel for 100 keV is  200)\n";
    const std::string five = "peaks defined:  200: 201    210: 211    220: 221    230: 231    240: 241   \n";
    // The total covers the gaps between regions as well: 200..241 is 42 channels, of which 10 lie
    // in regions. The empty line comes before the calibration note.
    pf("flat", {"200", "201", "210", "211", "220", "221", "230", "231", "240", "241"},
       head + five + "\n" + NOCAL + "Peak:      10, Total:      42, Peak/Total:  23.8095%\n", 0);
    // The sixth region stretches the total to 200..251, 52 channels, and its line is not full, so
    // no empty line follows.
    pf("flat", {"200", "201", "210", "211", "220", "221", "230", "231", "240", "241", "250", "251"},
       head + five + "                    250: 251   \n" + NOCAL +
           "Peak:      12, Total:      52, Peak/Total:  23.0769%\n",
       0);
}

// 100 tags 200..299 make 50 regions of two ones: ten full lines, then the
// empty line. A 101st integer ends the list unused; a 102nd is never read.
TEST_F(Photofraction, AtMostHundredTags) {
    flat("flat");
    std::vector<std::string> tags;
    // Tags of three digits let the loop below write one blank for the padding of a 4-column field;
    // other lengths would need different padding.
    for (int t = 200; t < 300; ++t) tags.push_back(std::to_string(t));
    std::string list = "peaks defined: ";
    for (int k = 0; k < 50; ++k) {
        if (k > 0 && k % 5 == 0) list.append("\n").append(19, ' ');  // appended piece by piece: GCC 12 -O3 warns falsely on " " + string (-Wrestrict)
        list.append(" ").append(std::to_string(200 + 2 * k)).append(": ").append(std::to_string(201 + 2 * k)).append("   ");
    }
    // The tenth line is full, so its own line end is followed by the empty line. Peak and total
    // are both the 100 channels 200..299.
    const std::string out = "Photofraction for spectrum flat (channel for 100 keV is  200)\n" + list + "\n\n" +
                            NOCAL + "Peak:     100, Total:     100, Peak/Total: 100.0000%\n";
    // Works on a copy, so the base list stays at exactly 100 tags for the next call.
    auto with = [&](std::vector<std::string> extra) {
        auto t = tags;
        t.insert(t.end(), extra.begin(), extra.end());
        return t;
    };
    // Had 1000 been taken as a tag, the count would be 101 and the run would be refused as odd.
    // The "x" after it does no harm because reading has stopped.
    pf("flat", with({"1000", "x"}), out, 0);
    // The 101st argument is still parsed before the list is closed, so one that is no integer
    // fails the run.
    pf("flat", with({"x"}), "invalid LIMIT argument\n" + U, 8);
    // The batch form collects the same way.
    std::vector<std::string> argv{"photofraction-batch", "flat", "-limit"};
    for (const auto& t : with({"1000", "x"})) argv.push_back(t);
    expect(argv, out, 0);
}

TEST_F(Photofraction, SumsBeyond32BitsAreExactAndShowAsterisks) {
    std::vector<std::int64_t> c(1024, 0);
    // Each count fits a signed 32-bit integer, but the sum of two does not. Wrapped to 32 bits,
    // the peak of 6000000000 would be 1705032704 and the total of 8000000000 would be -589934592,
    // giving a negative ratio.
    for (int p = 200; p <= 203; ++p) c[static_cast<std::size_t>(p)] = 2000000000;
    make_spectrum("big", 0, c);
    // Peak 3 * 2e9 (203 twice), total 4 * 2e9: 75 %.
    pf("big", {"200", "201", "203", "203"},
       "Photofraction for spectrum big (channel for 100 keV is  200)\n"
       "peaks defined:  200: 201    203: 203   \n" +
           NOCAL + "Peak: *******, Total: *******, Peak/Total:  75.0000%\n",
       0);
}

TEST_F(Photofraction, PositionsOutsideTheChannelsReadCountZero) {
    flat("short", 250);
    // -5..5 holds 6 read positions, 240..300 holds 10; total 200..249.
    pf("short", {"-5", "5", "240", "300"},
       "Photofraction for spectrum short (channel for 100 keV is  200)\n"
       "peaks defined:   -5:   5    240: 300   \n" +
           NOCAL + "Peak:      16, Total:      50, Peak/Total:  32.0000%\n",
       0);
    // Only the first 8192 of 10000 channels are read: peak 8000..8191,
    // total 200..8191.
    flat("long", 10000);
    // A tag may lie past the channels that were read and is still printed as given; it adds
    // nothing to the sums.
    pf("long", {"8000", "9999"},
       "Photofraction for spectrum long (channel for 100 keV is  200)\n"
       "peaks defined: 8000:9999   \n" +
           NOCAL + "Peak:     192, Total:    7992, Peak/Total:   2.4024%\n",
       0);
    // A constant term above 100 keV: the 100 keV channel is -50, the total
    // starts at position 0.
    flat("off", 64);
    // The energy is 150 + channel, so 100 keV lies at channel -50, which leaves every tag above
    // it.
    calibrate("off", {"linear", "keV", "150", "1"});
    pf("off", {"0", "9"},
       "Photofraction for spectrum off (channel for 100 keV is  -50)\n"
       "peaks defined:    0:   9   \n"
       "Peak:      10, Total:      10, Peak/Total: 100.0000%\n",
       0);
}

TEST_F(Photofraction, SlopeOfZeroOrBelowIsRefused) {
    flat("zero", 64);
    // With a slope of 0 no channel has 100 keV. The other spectrum does have one, (100 - 200) / -1
    // = 100, and is refused all the same.
    calibrate("zero", {"linear", "keV", "0", "0"});
    flat("neg", 64);
    calibrate("neg", {"linear", "keV", "200", "-1"});
    for (const char* name : {"zero", "neg"})
        pf(name, {"0", "9"}, "sorry, can't handle a calibration slope of 0 or below\n", 8);
}

TEST_F(Photofraction, Failures) {
    flat("flat");
    std::vector<std::int64_t> low(1024, 0);
    // Region 10..20 gives a peak of 11, but the total is channel 200 alone, which is 0, so there
    // is nothing to divide by.
    for (int p = 0; p < 100; ++p) low[static_cast<std::size_t>(p)] = 1;
    make_spectrum("low", 0, low);
    // Asserted because without this spectrum its case would fail with the message for an unknown
    // name instead.
    ASSERT_EQ(run({"zelk", "create", "m", "0", "4", "0", "2"}).status, 0);
    flat("poly", 64);
    calibrate("poly", {"poly", "keV", "0", "0.5", "0.001"});

    // The usage line follows complaints about the arguments, including tags that are all below 100
    // keV. Complaints about the spectrum itself come without it.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-limit", "250", "260"}, "missing or invalid SPECTRUM argument\n" + U},
        {{"-spectrum", "", "-limit", "250", "260"}, "missing or invalid SPECTRUM argument\n" + U},
        {{"-limit", "250", "260", "-spectrum"}, "missing or invalid SPECTRUM argument\n" + U},
        // The spectrum is looked at before any tag.
        {{"-spectrum", "nope", "-limit", "x"}, "can't access spectrum nope\n"},
        {{"-spectrum", "m", "-limit", "250", "260"}, "spectrum not one-dimensional\n"},
        {{"-spectrum", "poly", "-limit", "250", "260"}, "sorry, can't handle a non-linear calibration\n"},
        {{"-spectrum", "flat", "-limit", "250", "2.5e2"}, "invalid LIMIT argument\n" + U},
        {{"-spectrum", "flat", "-limit", "250", ""}, "invalid LIMIT argument\n" + U},
        // An option after "-limit" is taken as a tag.
        {{"-spectrum", "flat", "-limit", "250", "260", "-x", "1"}, "invalid LIMIT argument\n" + U},
        {{"-spectrum", "flat"}, "must have at least 2 tags\n" + U},
        {{"-spectrum", "flat", "-limit", "250"}, "must have at least 2 tags\n" + U},
        {{"-spectrum", "flat", "-limit", "250", "260", "270"}, "must have an even number of tags\n" + U},
        {{"-spectrum", "flat", "-limit", "10", "199"}, "must have at least one tag above 100kev\n" + U},
        // Peak counts below 100 keV and none from it up.
        {{"-spectrum", "low", "-limit", "10", "20", "150", "200"}, "spectrum is zero (or less) everywhere?\n"},
    };
    for (const auto& c : cases) {
        // Built here because the fixture's shorthand always supplies both options, and several
        // cases leave one out or change their order.
        std::vector<std::string> argv{"photofraction"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        expect(argv, c.out, 8);
    }
}

TEST_F(Photofraction, ConnectionRefused) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // A file filled with one letter has no SQLite header, so it exists but cannot be used as a
    // database.
    write_file("experiment.db", std::string(4096, 'x'));
    expect({"photofraction", "-spectrum", "flat", "-limit", "250", "260"}, "can't connect to experiment\n" + U, 8);
}

}  // namespace
