// End-to-end tests of zelk import (naming, replacing, refusing without
// storing anything), the measurement facts of zelk show and show --format
// json, and export --format spe|n42. The sample files of tests/data/formats
// are checked by tests/formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

// A small SPE of channels 2..5 with every section the reader keeps.
const std::string small_spe =
    "$SPEC_ID:\r\nCo-60 check\r\n$SPEC_REM:\r\nDET# 1\r\nDETDESC# HPGe 40%\r\n"
    "$DATE_MEA:\r\n01/12/2014 3:12:28 PM\r\n$MEAS_TIM:\r\n90 100\r\n$DATA:\r\n2 5\r\n10\r\n20 30\r\n40\r\n"
    "$MCA_CAL:\r\n3\r\n1.5E+000 5.0E-001 0.0E+000 keV\r\n";

// An N42 file of one measurement per entry of `classes`, each with one
// spectrum of `channels`.
std::string n42(const std::vector<std::string>& classes, const std::string& channels = "1 2 3") {
    std::string s =
        "<?xml version=\"1.0\"?>\n<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\">\n"
        "<EnergyCalibration id=\"e\"><CoefficientValues>0 2 0</CoefficientValues></EnergyCalibration>\n";
    int k = 0;
    for (const auto& c : classes) {
        ++k;
        s += "<RadMeasurement id=\"m" + std::to_string(k) + "\"><MeasurementClassCode>" + c +
             "</MeasurementClassCode><StartDateTime>2020-01-02T03:04:05Z</StartDateTime>"
             "<RealTimeDuration>PT1M0.5S</RealTimeDuration><Spectrum id=\"s" +
             std::to_string(k) +
             "\" energyCalibrationReference=\"e\"><LiveTimeDuration>PT60S</LiveTimeDuration>"
             "<ChannelData compressionCode=\"CountedZeroes\">" +
             channels + "</ChannelData></Spectrum></RadMeasurement>\n";
    }
    return s + "</RadInstrumentData>\n";
}

class Import : public E2E {
protected:
    // A refused import: status 1, one "zelk: import: " line naming the
    // problem, and the experiment as it was.
    void refused(const std::vector<std::string>& argv, const std::string& message) {
        const std::string before = run({"zelk", "list"}).out;
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zelk: import: " + message + "\n");
        EXPECT_EQ(run({"zelk", "list"}).out, before);
    }
};

TEST_F(Import, StoresCountsCalibrationAndFactsAndShowsThem) {
    write_file("small.spe", small_spe);
    expect({"zelk", "import", "small.spe"}, "small: 4 channels, spe\n", 0);
    expect({"zelk", "show", "small"},
           "name: small\nshape: 2 4\ntitle: Co-60 check\ncalibration: linear keV 1.5 0.5\nlabel: small\n"
           "live time: 90 s\nreal time: 100 s\ndead-time fraction: 0.100000\nstart time: 2014-01-12T15:12:28\n"
           "source: small.spe (spe)\ndetector: HPGe 40%\n",
           0);
    expect({"zelk", "show", "small", "--format", "json"},
           "{\"name\": \"small\", \"first\": 2, \"count\": 4, \"title\": \"Co-60 check\", \"kind\": \"linear\", "
           "\"unit\": \"keV\", \"coefficients\": [1.5, 0.5], \"errors\": [0, 0], \"correlations\": [0, 0, 0, 0, 0, "
           "0], \"live_time\": 90, \"real_time\": 100, \"dead_time_fraction\": 0.09999999999999998, \"start_time\": "
           "\"2014-01-12T15:12:28\", \"source\": \"small.spe\", \"format\": \"spe\", \"detector\": \"HPGe 40%\", "
           "\"facts\": {}}\n",
           0);
    expect({"zelk", "get", "small"}, "2 10\n3 20\n4 30\n5 40\n", 0);
}

TEST_F(Import, SpectraWithoutFactsShowAsBefore) {
    make_spectrum("plain", 0, {1, 2});
    expect({"zelk", "show", "plain"}, "name: plain\nshape: 0 2\ntitle:\ncalibration:\nlabel: plain\n", 0);
    expect({"zelk", "show", "plain", "--format", "json"},
           "{\"name\": \"plain\", \"first\": 0, \"count\": 2, \"title\": \"\", \"kind\": null, \"unit\": null, "
           "\"coefficients\": [], \"errors\": [], \"correlations\": [], \"live_time\": null, \"real_time\": null, "
           "\"dead_time_fraction\": null, \"start_time\": null, \"source\": null, \"format\": null, \"detector\": "
           "null, \"facts\": {}}\n",
           0);
    auto r = run({"zelk", "show", "plain", "--format", "xml"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Import, NamesReplacesAndNamesFurtherSpectraByRole) {
    write_file("dir/run.1.csv", "5\n6\n");
    write_file("fgbg.n42", n42({"Foreground", "Background"}));
    write_file("two.n42", n42({"Foreground", "Foreground"}, "0 2 7"));
    expect({"zelk", "import", "dir/run.1.csv"}, "run.1: 2 channels, csv\n", 0);
    expect({"zelk", "import", "fgbg.n42", "two.n42"},
           "fgbg: 3 channels, n42\nfgbg/background: 3 channels, n42\ntwo: 3 channels, n42\n"
           "two/2: 3 channels, n42\n",
           0);
    expect({"zelk", "get", "two/2"}, "0 0\n1 0\n2 7\n", 0);  // counted zeros expanded
    auto show = run({"zelk", "show", "fgbg/background"}).out;
    EXPECT_NE(show.find("start time: 2020-01-02T03:04:05Z\n"), std::string::npos) << show;
    EXPECT_NE(show.find("real time: 60.5 s\n"), std::string::npos) << show;
    // The same name again: replaced, facts and all.
    expect({"zelk", "import", "--name", "fgbg", "dir/run.1.csv"}, "fgbg: 2 channels, csv\n", 0);
    expect({"zelk", "show", "fgbg"}, "name: fgbg\nshape: 0 2\ntitle:\ncalibration:\nlabel: fgbg\nsource: run.1.csv (csv)\n",
           0);
}

TEST_F(Import, RefusesBadFilesAndStoresNothing) {
    write_file("good.spe", small_spe);
    struct tc {
        const char* file;
        std::string content;
        std::string message;
    };
    const std::vector<tc> cases = {
        {"frac.csv", "channel,count\n0,1\n1,1.5\n", "frac.csv: channel 1: count 1.5 is not a whole number"},
        {"neg.csv", "5\n-3\n", "neg.csv: channel 1: count -3 is negative"},
        {"big.csv", "0,4294967296\n", "big.csv: channel 0: count 4294967296 does not fit 32 bits"},
        {"gap.csv", "0,1\n2,1\n", "gap.csv: csv: row 2: channel 2 does not follow 0"},
        {"empty.spe", "", "empty.spe: the file is empty"},
        {"what.bin", std::string("\x7f" "ELF\x02\x01", 6), "what.bin: not a spectrum file of a known format (zelk import --help lists them)"},
        {"short.spe", "$DATA:\n0 3\n1 2 3\n", "short.spe: spe: section $DATA: 4 counts announced (channels 0..3), 3 given"},
        {"cut.spe", "$DATA:\n0 1\n1 2", "cut.spe: spe: the last line has no line end (the file is cut short)"},
        {"old.n42",
         "<N42InstrumentData xmlns=\"http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242\"/>",
         "old.n42: n42: an N42 file of the 2006 edition (N42InstrumentData); only the 2011 edition is read"},
        {"bad.n42", "<RadInstrumentData><x></RadInstrumentData>",
         "bad.n42: n42: not well-formed XML (Start-end tags mismatch at byte 24)"},
        {"fivecal.n42", [] {
             auto s = n42({"Foreground"});
             return s.replace(s.find("0 2 0<"), 5, "0 2 0 0 1");
         }(),
         "fivecal.n42: the energy calibration has 5 terms; at most 4 can be kept"},
    };
    make_spectrum("keep", 0, {1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(c.file, c.content);
        refused({"zelk", "import", c.file}, c.message);
        // A good file beside a bad one is not stored either.
        refused({"zelk", "import", "good.spe", c.file}, c.message);
    }
    refused({"zelk", "import", "missing.spe"}, "missing.spe: cannot open: No such file or directory");
    refused({"zelk", "import", "good.spe", "--format", "chn"},
            "good.spe: chn: the first two bytes are not the CHN tag FF FF");
}

TEST_F(Import, UsageErrors) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"zelk", "import"},
             {"zelk", "import", "a.spe", "--format", "txt"},
             {"zelk", "import", "a.spe", "b.spe", "--name", "x"},
             {"zelk", "import", "a.spe", "--name", std::string(256, 'n')}}) {
        auto r = run(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Import, ExportsSpeAndN42) {
    write_file("small.spe", small_spe);
    run({"zelk", "import", "small.spe"});
    expect({"zelk", "export", "small", "--format", "spe"},
           "$SPEC_ID:\r\nCo-60 check\r\n$SPEC_REM:\r\nDETDESC# HPGe 40%\r\n$DATE_MEA:\r\n01/12/2014 15:12:28\r\n"
           "$MEAS_TIM:\r\n90 100\r\n$DATA:\r\n2 5\r\n10\r\n20\r\n30\r\n40\r\n$MCA_CAL:\r\n2\r\n1.5 0.5 keV\r\n",
           0);
    // N42 has no first channel, and requires the times and the start.
    auto r = run({"zelk", "export", "small", "--format", "n42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: export: small starts at channel 2, and an N42 spectrum starts at channel 0\n");
    make_spectrum("bare", 0, {3, 4});
    r = run({"zelk", "export", "bare", "--format", "n42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: export: bare lacks a start time or real time, which N42 requires\n");
    write_file("fg.n42", n42({"Foreground"}));
    run({"zelk", "import", "fg.n42"});
    r = run({"zelk", "export", "fg", "--format", "n42"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file("back.n42", r.out);
    expect({"zelk", "import", "back.n42"}, "back: 3 channels, n42\n", 0);
    expect({"zelk", "get", "back"}, "0 1\n1 2\n2 3\n", 0);
    auto shown = run({"zelk", "show", "back"}).out;
    EXPECT_EQ(shown.substr(shown.find("calibration:")),
              "calibration: linear keV 0 2\nlabel: back\nlive time: 60 s\nreal time: 60.5 s\n"
              "dead-time fraction: 0.008264\nstart time: 2020-01-02T03:04:05Z\nsource: back.n42 (n42)\n");
}

}  // namespace
