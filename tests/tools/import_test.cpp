// End-to-end tests of zelk import (naming, replacing, refusing without
// storing anything), the measurement facts of zelk show and show --format
// json, and export --format spe|n42. The sample files of tests/data/formats
// are checked by tests/formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // The tests edit this text by searching for exact pieces of it (PT1M0.5S, PT60S and "0 2 0"
    // with its closing bracket), so a change of these literals must be carried into those tests.
    // The single calibration is shared: each spectrum refers to it by the id e.
    std::string s =
        "<?xml version=\"1.0\"?>\n<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\">\n"
        "<EnergyCalibration id=\"e\"><CoefficientValues>0 2 0</CoefficientValues></EnergyCalibration>\n";
    int k = 0;
    for (const auto& c : classes) {
        // Raised before use, so the ids run m1, s1, m2, s2 and stay unique within the document.
        // Real time is 60.5 s and live time 60 s for every measurement, which gives the dead-time
        // fraction 0.5 / 60.5 = 0.008264 expected by the export test.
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

// A CHN file: header, 32-bit counts, a trailer of tag -101 (two energy
// terms) holding `cal`, then `extra` bytes past the trailer.
std::string chn(const std::vector<std::uint32_t>& counts, float a, float b, const std::string& extra = "") {
    // Appends the low n bytes of v, lowest byte first, whatever the byte order of the host: le(o,
    // 500, 4) adds F4 01 00 00. Higher bytes of v are dropped without notice, so the field width
    // must fit the value.
    auto le = [](std::string& o, std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k) o += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    // Copies the bit pattern of the float into an integer of the same size and lets le order the
    // bytes. Converting the value instead would turn 1.5 into 1 and lose the format's
    // floating-point layout.
    auto f32 = [&](std::string& o, float v) {
        std::uint32_t u = 0;
        static_assert(sizeof u == sizeof v);
        std::memcpy(&u, &v, sizeof u);
        le(o, u, 4);
    };
    std::string o;
    le(o, 0xffff, 2);  // tag -1
    le(o, 1, 2);       // MCA number
    le(o, 1, 2);       // segment
    o += "05";         // start seconds
    le(o, 500, 4);     // real time, 10 s in 20 ms ticks
    le(o, 450, 4);     // live time, 9 s
    o += "02JAN231";   // start date, 20xx
    o += "0304";       // start hour and minute
    le(o, 0, 2);       // first channel
    // This field ends the 32-byte header: it lies at offset 30 and the counts start at 32. The
    // test of the reference CHN files reads the same offsets, so the two must agree.
    le(o, counts.size(), 2);
    for (auto c : counts) le(o, c, 4);
    std::string t;
    // The cast wraps -101 to 65435, or FF9B in hexadecimal, which le writes as 9B FF.
    le(t, static_cast<std::uint16_t>(-101), 2);
    le(t, 0, 2);
    f32(t, a);
    f32(t, b);
    // Only 12 bytes of the trailer are filled; zeros bring it to its fixed 512. Three channels
    // thus make 32 + 3 * 4 + 512 = 556 bytes, the size quoted in the messages about eof.chn and
    // cut.chn.
    t.resize(512, '\0');
    return o + t + extra;
}

// A handheld ResultDataFile of one ResultData per entry of `devices`, each
// with a foreground spectrum of serial number SN<k>.
std::string rcxml(const std::vector<std::string>& devices) {
    std::string s = "<?xml version=\"1.0\"?>\n<ResultDataFile><ResultDataList>\n";
    // Counts from 1, so the serial number tells which entry of `devices` a spectrum came from: the
    // second gets SN2. The fixed channel number 2 has to match the two DataPoint elements written
    // below.
    int k = 0;
    for (const auto& d : devices) {
        s += "<ResultData><DeviceConfigReference><Name>" + d +
             "</Name></DeviceConfigReference><EnergySpectrum><NumberOfChannels>2</NumberOfChannels>"
             "<SerialNumber>SN" + std::to_string(++k) +
             "</SerialNumber><MeasurementTime>5</MeasurementTime><Spectrum><DataPoint>1</DataPoint>"
             "<DataPoint>2</DataPoint></Spectrum></EnergySpectrum></ResultData>\n";
    }
    return s + "</ResultDataList></ResultDataFile>\n";
}

// Adds to E2E the check of a refused import. The tests work through the zelk command line, so they
// compare exit status, both output streams and what later show, get and list commands print.
// Status 1 marks input that cannot be accepted, status 2 a wrong command line.
class Import : public E2E {
protected:
    // A refused import: status 1, one "zelk: import: " line naming the
    // problem, and the experiment as it was.
    void refused(const std::vector<std::string>& argv, const std::string& message) {
        // Taken first because a test may already have stored spectra; the refused import is
        // measured against that state and not against an empty experiment.
        const std::string before = run({"zelk", "list"}).out;
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        // The whole stream is compared, so a warning printed ahead of the error would fail here. A
        // case that expects both, such as the third file of one stem, checks its output itself.
        EXPECT_EQ(r.err, "zelk: import: " + message + "\n");
        EXPECT_EQ(run({"zelk", "list"}).out, before);
    }
};

// The file exercises several conversions at once. Channels 2 to 5 become first 2 and count 4, rows
// of uneven length are read as one run of counts, 3:12:28 PM becomes 15:12:28 with the month read
// first, and the zero third coefficient drops out, leaving a linear calibration.
TEST_F(Import, StoresCountsCalibrationAndFactsAndShowsThem) {
    write_file("small.spe", small_spe);
    expect({"zelk", "import", "small.spe"}, "small: 4 channels, spe\n", 0);
    expect({"zelk", "show", "small"},
           "name: small\nshape: 2 4\ntitle: Co-60 check\ncalibration: linear keV 1.5 0.5\nlabel: small\n"
           "live time: 90 s\nreal time: 100 s\ndead-time fraction: 0.100000\nstart time: 2014-01-12T15:12:28\n"
           "source: small.spe (spe)\ndetector: HPGe 40%\n",
           0);
    // JSON prints numbers in full where the text form rounds. The dead-time fraction is what 1 -
    // 90/100 gives in double precision; computing it as (100 - 90)/100 would print 0.1 and break
    // this comparison.
    expect({"zelk", "show", "small", "--format", "json"},
           "{\"name\": \"small\", \"first\": 2, \"count\": 4, \"title\": \"Co-60 check\", \"kind\": \"linear\", "
           "\"unit\": \"keV\", \"coefficients\": [1.5, 0.5], \"errors\": [0, 0], \"correlations\": [0, 0, 0, 0, 0, "
           "0], \"live_time\": 90, \"real_time\": 100, \"dead_time_fraction\": 0.09999999999999998, \"start_time\": "
           "\"2014-01-12T15:12:28\", \"source\": \"small.spe\", \"format\": \"spe\", \"detector\": \"HPGe 40%\", "
           "\"facts\": {}}\n",
           0);
    // The listing starts at channel 2, so the first channel is kept and the counts are not shifted
    // down to 0.
    expect({"zelk", "get", "small"}, "2 10\n3 20\n4 30\n5 40\n", 0);
}

TEST_F(Import, SpectraWithoutFactsShowAsBefore) {
    // Stored without an import, so there are no times, source or detector. The text form leaves
    // such lines out, while the JSON form keeps every key and writes null or an empty list, so
    // that a reader of the JSON can rely on the keys.
    make_spectrum("plain", 0, {1, 2});
    expect({"zelk", "show", "plain"}, "name: plain\nshape: 0 2\ntitle:\ncalibration:\nlabel: plain\n", 0);
    expect({"zelk", "show", "plain", "--format", "json"},
           "{\"name\": \"plain\", \"first\": 0, \"count\": 2, \"title\": \"\", \"kind\": null, \"unit\": null, "
           "\"coefficients\": [], \"errors\": [], \"correlations\": [], \"live_time\": null, \"real_time\": null, "
           "\"dead_time_fraction\": null, \"start_time\": null, \"source\": null, \"format\": null, \"detector\": "
           "null, \"facts\": {}}\n",
           0);
    // An unknown format is a mistake in the command line and therefore gives status 2, not 1.
    auto r = run({"zelk", "show", "plain", "--format", "xml"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Import, NamesReplacesAndNamesFurtherSpectraByRole) {
    // Two dots and a directory show how the name is derived: the directory and only the last
    // extension are removed, so dir/run.1.csv becomes run.1.
    write_file("dir/run.1.csv", "5\n6\n");
    write_file("fgbg.n42", n42({"Foreground", "Background"}));
    // In CountedZeroes a 0 is followed by the length of its run of zeros, so "0 2 7" stands for
    // the counts 0 0 7, again three channels. Two foregrounds cannot be told apart by role, so the
    // second is named by its number, two/2.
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
    // Nothing of the N42 spectrum may remain: its calibration, times and start are gone, since the
    // CSV file supplies none. The source is kept as a bare file name, without dir/.
    expect({"zelk", "show", "fgbg"}, "name: fgbg\nshape: 0 2\ntitle:\ncalibration:\nlabel: fgbg\nsource: run.1.csv (csv)\n",
           0);
}

TEST_F(Import, RefusesBadFilesAndStoresNothing) {
    write_file("good.spe", small_spe);
    // `message` is the text after "zelk: import: ", without the line end; refused adds both.
    struct tc {
        const char* file;
        std::string content;
        std::string message;
    };
    // Several cases sit right at a limit: 4294967296 is 2^32, one more than 32 bits can hold.
    // cut.spe has both announced counts, yet is refused, since without a line end its final 2
    // could be the start of a longer number. The ELF text is split after \x7f because the E would
    // otherwise be read as another hexadecimal digit.
    const std::vector<tc> cases = {
        {"frac.csv", "channel,count\n0,1\n1,1.5\n", "frac.csv: channel 1: count 1.5 is not a whole number"},
        {"neg.csv", "5\n-3\n", "neg.csv: channel 1: count -3 is negative"},
        {"big.csv", "0,4294967296\n", "big.csv: channel 0: count 4294967296 does not fit 32 bits"},
        {"gap.csv", "0,1\n2,1\n", "gap.csv: csv: row 2: channel 2 does not follow 0"},
        {"empty.spe", "", "empty.spe: the file is empty"},
        {"what.bin", std::string("\x7f" "ELF\x02\x01", 6), "what.bin: not a spectrum file of a known format (zelk import --help lists them)"},
        {"short.spe", "$DATA:\n0 3\n1 2 3\n", "short.spe: spe: section $DATA: 4 counts announced (channels 0..3), 3 given"},
        {"cut.spe", "$DATA:\n0 1\n1 2", "cut.spe: spe: the last line has no line end (the file is cut short)"},
        // Channel ranges whose arithmetic would overflow 64 bits.
        {"range.spe", "$DATA:\n0 9223372036854775807\n1\n",
         "range.spe: spe: section $DATA: channels 0..9223372036854775807 are more than 67108864"},
        {"far.csv", "9223372036854775807,1\n9223372036854775808,2\n", "far.csv: channel numbers beyond the 32-bit range"},
        {"far2.csv", "9223372036854775806,1\n9223372036854775807,2\n", "far2.csv: channel numbers beyond the 32-bit range"},
        {"old.n42",
         "<N42InstrumentData xmlns=\"http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242\"/>",
         "old.n42: n42: an N42 file of the 2006 edition (N42InstrumentData); only the 2011 edition is read"},
        {"bad.n42", "<RadInstrumentData><x></RadInstrumentData>",
         "bad.n42: n42: not well-formed XML (Start-end tags mismatch at byte 24)"},
        {"longreal.n42", [] {
             auto s = n42({"Foreground"});
             // The number itself, 1e304, still fits a double; only the conversion from days
             // overflows, as 1e304 * 86400 is about 8.6e308 and the largest double about 1.8e308.
             // A shorter run of zeros would give a finite time and miss this check.
             return s.replace(s.find("PT1M0.5S"), 8, "P1" + std::string(304, '0') + "D");
         }(),
         "longreal.n42: n42: RealTimeDuration 'P100000000000000000000000000000000000000...' is beyond any number of "
         "seconds"},
        {"longlive.n42", [] {
             auto s = n42({"Foreground"});
             // The same overflow by way of hours: 1e306 is finite, but 1e306 * 3600 is not.
             return s.replace(s.find("PT60S"), 5, "PT1" + std::string(306, '0') + "H");
         }(),
         "longlive.n42: n42: LiveTimeDuration 'PT10000000000000000000000000000000000000...' is beyond any number of "
         "seconds"},
        {"fivecal.n42", [] {
             auto s = n42({"Foreground"});
             // The bracket in the search text ties the match to the end of the coefficient list,
             // and replacing 5 characters leaves it in place. The fifth term is 1 and not 0 so
             // that it cannot be dropped as a trailing zero, as happens to the third term of "0 2
             // 0".
             return s.replace(s.find("0 2 0<"), 5, "0 2 0 0 1");
         }(),
         "fivecal.n42: the energy calibration has 5 terms; at most 4 can be kept"},
    };
    // Gives the listing something to lose: with an empty experiment the comparison in refused
    // could not show that existing spectra survive.
    make_spectrum("keep", 0, {1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(c.file, c.content);
        refused({"zelk", "import", c.file}, c.message);
        // A good file beside a bad one is not stored either.
        refused({"zelk", "import", "good.spe", c.file}, c.message);
    }
    refused({"zelk", "import", "missing.spe"}, "missing.spe: cannot open: No such file or directory");
    // A format given by hand is binding. The file is a readable SPE, but it is not tried as one
    // once chn is asked for.
    refused({"zelk", "import", "good.spe", "--format", "chn"},
            "good.spe: chn: the first two bytes are not the CHN tag FF FF");
}

// Files that stray from their format where the data are still plain: read,
// with one warning line each on standard error.
TEST_F(Import, ReadsWriterVariantsWithAWarning) {
    struct tc {
        const char* file;
        std::string content;
        std::string calibration;  // as zelk show prints it
        std::string warning;
    };
    // Warnings are tested together with the data they accompany, and both files hold the counts 1
    // 2 3 so that one check serves them. The calibration is printed in the shortest digits of
    // single precision, which is why 4.3677204E-001 comes back as 0.43677205. The one extra byte
    // of eof.chn makes 557 instead of 556.
    const std::vector<tc> cases = {
        {"pct.spe", "$DATA:\r\n0 2\r\n1 2 3\r\n$MCA_CAL:\r\n%2\r\n8.0939751E+000 4.3677204E-001\r\n",
         "linear keV 8.093975 0.43677205",
         "pct.spe: warning: spe: section $MCA_CAL: the number of coefficients is written '%2'; read as 2"},
        {"eof.chn", chn({1, 2, 3}, 1.5f, 0.5f, "\x1a"), "linear keV 1.5 0.5",
         "eof.chn: warning: chn: the file has 557 bytes; 3 channels need 556; the bytes past the trailer are "
         "ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(c.file, c.content);
        auto r = run({"zelk", "import", c.file});
        // Splits the file name at its first dot, pct.spe into pct and spe, and uses the second
        // part as the expected format. New cases therefore need a name with one dot and an
        // extension equal to the format's name.
        const std::string name = std::string(c.file).substr(0, std::string(c.file).find('.'));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, name + ": 3 channels, " + std::string(c.file).substr(name.size() + 1) + "\n");
        EXPECT_EQ(r.err, "zelk: import: " + c.warning + "\n");
        expect({"zelk", "get", name}, "0 1\n1 2\n2 3\n", 0);
        auto shown = run({"zelk", "show", name}).out;
        EXPECT_NE(shown.find("calibration: " + c.calibration + "\n"), std::string::npos) << shown;
    }
    // A CHN file cut inside its trailer is still refused.
    write_file("cut.chn", chn({1, 2, 3}, 1.5f, 0.5f).substr(0, 555));
    // One byte short is enough for a refusal, whereas one byte too many only warns: surplus bytes
    // can be ignored, but missing ones cannot be supplied.
    refused({"zelk", "import", "cut.chn"}, "cut.chn: chn: the file has 555 bytes; 3 channels need 556 (the file is cut short)");
}

// The published reference spectra (read from ../shared, never copied here)
// import with the counts and times they hold, as this test reads them itself.
const std::filesystem::path refspectra = std::filesystem::path(SUITE_SOURCE_DIR) / "../shared/data/refspectra";

std::string slurp(const std::filesystem::path& p) {
    // Binary mode keeps carriage returns and every other byte as stored, which the fixed offsets
    // of the CHN test depend on. A file that cannot be opened yields an empty string, not an
    // error.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::filesystem::path> files_of(const std::filesystem::path& dir, const std::string& ext) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With an error code passed in, a missing directory gives an empty range instead of an
    // exception. The callers see an empty list and skip the test where the shared data are absent.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ext) out.push_back(e.path());
    // Directory order is unspecified; sorting makes the files run in the same order everywhere.
    std::sort(out.begin(), out.end());
    return out;
}

// What zelk get prints for counts from channel 0.
std::string listing(const std::vector<std::uint64_t>& counts) {
    // Each channel takes one line, the last included: {10, 20} gives "0 10", "1 20", and no counts
    // give an empty string.
    std::string o;
    for (std::size_t k = 0; k < counts.size(); ++k) o += std::to_string(k) + " " + std::to_string(counts[k]) + "\n";
    return o;
}

TEST_F(Import, ReadsTheReferenceSpeFiles) {
    auto files = files_of(refspectra / "iaea2002-small", ".spe");
    if (files.empty()) GTEST_SKIP() << "no SPE files in " << (refspectra / "iaea2002-small").string() << " (../shared is not here)";
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string text = slurp(f);
        // $MEAS_TIM: "live real"; $DATA: "first last", then the counts up to the next section.
        std::istringstream tim(text.substr(text.find("$MEAS_TIM:") + 10));
        // Kept as text, so the times are later compared digit for digit with what zelk show prints
        // and no rounding of this test's own comes in.
        std::string live, real;
        tim >> live >> real;
        std::istringstream data(text.substr(text.find("$DATA:") + 6));
        int first = -1, last = -1;
        data >> first >> last;
        // listing numbers its lines from 0, so a file with another first channel could not be
        // compared below.
        ASSERT_EQ(first, 0);
        std::vector<std::uint64_t> counts;
        std::string tok;
        while (data >> tok && tok[0] != '$') counts.push_back(std::stoull(tok));
        // Checks the test's own reading before zelk is judged by it: for "0 1023" there must be
        // 1024 counts before the next section or the end of the file.
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(last + 1));
        // The fixed name makes each file replace the one before it, and any name a reference file
        // has will do.
        auto r = run({"zelk", "import", f.string(), "--name", "ref"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ref: " + std::to_string(counts.size()) + " channels, spe\n");
        expect({"zelk", "get", "ref"}, listing(counts), 0);
        auto shown = run({"zelk", "show", "ref"}).out;
        EXPECT_NE(shown.find("live time: " + live + " s\nreal time: " + real + " s\n"), std::string::npos) << shown;
    }
}

TEST_F(Import, ReadsTheReferenceChnFiles) {
    auto files = files_of(refspectra / "specmaker", ".chn");
    if (files.empty()) GTEST_SKIP() << "no CHN files in " << (refspectra / "specmaker").string() << " (../shared is not here)";
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string b = slurp(f);
        // The reverse of the writer in chn: it starts at the highest byte and shifts downwards, so
        // F4 01 00 00 gives 500. Access through at throws on a file that is too short instead of
        // reading past its end.
        auto le = [&](std::size_t at, int n) {
            std::uint64_t v = 0;
            for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(k)));
            return v;
        };
        const std::size_t n = le(30, 2);
        std::vector<std::uint64_t> counts(n);
        // Counts are 4 bytes each and follow the 32-byte header directly, so channel 2 lies at
        // offset 40.
        for (std::size_t k = 0; k < n; ++k) counts[k] = le(32 + 4 * k, 4);
        auto r = run({"zelk", "import", f.string(), "--name", "ref"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ref: " + std::to_string(n) + " channels, chn\n");
        expect({"zelk", "get", "ref"}, listing(counts), 0);
        auto shown = run({"zelk", "show", "ref"}).out;
        // Fifty ticks make a second: 450 gives "9" and 501 gives "10.02". to_chars writes the
        // shortest digits that restore the double, and 32 characters are ample for that.
        const auto ticks = [](std::uint64_t t) {  // 20 ms ticks as shortest seconds
            char buf[32];
            auto e = std::to_chars(buf, buf + sizeof buf, static_cast<double>(t) / 50.0).ptr;
            return std::string(buf, e);
        };
        // The header stores real time at 8 before live time at 12, while show prints live time
        // first, so the offsets appear here in reverse order.
        EXPECT_NE(shown.find("live time: " + ticks(le(12, 4)) + " s\nreal time: " + ticks(le(8, 4)) + " s\n"),
                  std::string::npos)
            << shown;
    }
}

// A calibration whose energy does not rise over the channels (a constant,
// CHN's placeholder 0 + 1·channel) is no calibration: stored as the fact
// file_calibration; one whose energies are not finite refuses the file, and
// zelk calibrate refuses it too.
TEST_F(Import, CalibrationsThatAreNone) {
    // Ends right after the $MCA_CAL: header, so each case adds only the number of coefficients and
    // the coefficients themselves.
    const std::string data = "$DATA:\r\n0 2\r\n1 2 3\r\n$MCA_CAL:\r\n";
    struct tc {
        const char* file;
        std::string content;
        std::string calibration;  // zelk show's line
        std::string fact;         // zelk show's line of the fact, "" for none
        std::string warning;      // the line on standard error, "" for none
    };
    // In flat.spe the slope is positive but far too small to change 3.9 when added, so two
    // channels get the same energy. down.spe rises first and then falls: 10 + 1 - 0.6 = 10.4 at
    // channel 1, but 10 + 2 - 2.4 = 9.6 at channel 2. near.chn and off.chn show that only exactly
    // 0 and 1 count as the placeholder; that one is set aside without a warning.
    const std::vector<tc> cases = {
        {"flat.spe", data + "2\r\n3.9031653E+000 2.9362644E-157\r\n", "calibration:",
         "fact file_calibration: 3.9031653 2.9362644e-157 keV (the energy does not rise over the channels; not used)",
         "flat.spe: warning: the energy calibration is no calibration: the energy does not increase over the "
         "channels (3.903165 keV at channel 0, 3.903165 keV at 1); it is kept as the fact file_calibration"},
        {"down.spe", data + "3\r\n10 1 -0.6\r\n", "calibration:",
         "fact file_calibration: 10 1 -0.6 keV (the energy does not rise over the channels; not used)",
         "down.spe: warning: the energy calibration is no calibration: the energy does not increase over the "
         "channels (10.4 keV at channel 1, 9.6 keV at 2); it is kept as the fact "
         "file_calibration"},
        {"place.chn", chn({1, 2, 3}, 0, 1), "calibration:",
         "fact file_calibration: 0 1 keV (a placeholder the writer puts in an uncalibrated file; not used)", ""},
        {"near.chn", chn({1, 2, 3}, 0, 1.0001f), "calibration: linear keV 0 1.0001", "", ""},
        {"off.chn", chn({1, 2, 3}, 0.5f, 1), "calibration: linear keV 0.5 1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(c.file, c.content);
        auto r = run({"zelk", "import", c.file, "--name", "x"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning.empty() ? "" : "zelk: import: " + c.warning + "\n");
        auto shown = run({"zelk", "show", "x"}).out;
        // The line ends on both sides make this a match of the whole line. Without them the bare
        // "calibration:" of an unused calibration would also match a line that goes on with
        // "linear keV".
        EXPECT_NE(shown.find("\n" + c.calibration + "\n"), std::string::npos) << shown;
        // A case without a fact requires that no fact line is printed at all. The condition also
        // keeps substr(5) away from an empty string, where it would throw.
        EXPECT_EQ(shown.find("fact "), c.fact.empty() ? std::string::npos : shown.find("fact " + c.fact.substr(5) + "\n"))
            << shown;
        // Only the calibration is set aside; the counts are stored in every case.
        expect({"zelk", "get", "x"}, "0 1\n1 2\n2 3\n", 0);
    }
    // Each coefficient fits single precision on its own, and so does the energy 1e38 at channel 0.
    // At channel 1 the four terms add up to 4e38, above the limit of about 3.4e38, so the energies
    // have to be checked and not just the coefficients.
    write_file("huge.spe", data + "4\r\n1E+038 1E+038 1E+038 1E+038\r\n");
    refused({"zelk", "import", "huge.spe"},
            "huge.spe: the energy calibration is refused: the energy of channel 1, 4e+38, is beyond the "
            "single-precision range");
    make_spectrum("s", 0, {1, 2, 3});
    auto r = run({"zelk", "calibrate", "s", "poly", "keV", "1e38", "1e38", "1e38", "1e38"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zelk: calibrate: s: the calibration is refused: the energy of channel 1, 4e+38, is beyond "
              "the single-precision range\n");
    // The refused calibration has left the spectrum as it was made, with no calibration.
    expect({"zelk", "show", "s"}, "name: s\nshape: 0 3\ntitle:\ncalibration:\nlabel: s\n", 0);
}

// Each ResultData's device names its own spectra only.
TEST_F(Import, HandheldResultsKeepTheirOwnDevice) {
    write_file("three.xml", rcxml({"Dev-A", "Dev-B", "Dev-C"}));
    expect({"zelk", "import", "three.xml"}, "three: 2 channels, rcxml\nthree/2: 2 channels, rcxml\nthree/3: 2 channels, rcxml\n",
           0);
    // Name and serial number come from the same entry, so a device carried over from an earlier
    // result would show up as a wrong pair, such as Dev-A with SN2.
    for (const auto& [name, detector] : std::vector<std::pair<std::string, std::string>>{
             {"three", "Dev-A SN1"}, {"three/2", "Dev-B SN2"}, {"three/3", "Dev-C SN3"}}) {
        auto shown = run({"zelk", "show", name}).out;
        EXPECT_NE(shown.find("\ndetector: " + detector + "\n"), std::string::npos) << shown;
    }
}

// A refused file leaves no experiment behind where there was none.
TEST_F(Import, ARefusedFileCreatesNoExperiment) {
    // What follows looks for the experiment's file on disk, which says nothing when the experiment
    // is there beforehand.
    if (on_server()) GTEST_SKIP() << "the experiment on the server exists before the test";
    auto s = n42({"Foreground"});
    write_file("long.n42", s.replace(s.find("PT1M0.5S"), 8, "P1" + std::string(304, '0') + "D"));
    auto r = run({"zelk", "import", "long.n42"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves out the long value quoted after it.
    EXPECT_EQ(r.err.rfind("zelk: import: long.n42: n42: RealTimeDuration ", 0), 0U) << r.err;
    // The file must have been read and refused before an experiment is created; creating it first
    // would leave an empty one here.
    EXPECT_FALSE(std::filesystem::exists(db()));
}

// Files of one stem in one import: the second keeps its extension, with a
// warning; the same file name twice is still refused.
TEST_F(Import, FilesOfOneStemKeepTheirExtension) {
    write_file("x.spe", small_spe);
    write_file("x.chn", chn({1, 2, 3}, 1.5f, 0.5f));
    // Lies in another directory but has the same file name, so adding the extension no longer
    // tells it from x.chn.
    write_file("d/x.chn", chn({4, 5}, 1.5f, 0.5f));
    auto r = run({"zelk", "import", "x.spe", "x.chn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x: 4 channels, spe\nx.chn: 3 channels, chn\n");
    EXPECT_EQ(r.err, "zelk: import: x.chn: warning: the name x is taken by another file of this import; stored as x.chn\n");
    expect({"zelk", "get", "x.chn"}, "0 1\n1 2\n2 3\n", 0);
    expect({"zelk", "get", "x"}, "2 10\n3 20\n4 30\n5 40\n", 0);
    // A third of the stem: x and x.chn are both taken, so it is refused and nothing is stored.
    run({"zelk", "delete", "x"});
    // Both names are removed so that the empty listing at the end proves the refused import stored
    // neither of its first two files, although they were acceptable by themselves.
    run({"zelk", "delete", "x.chn"});
    r = run({"zelk", "import", "x.spe", "x.chn", "d/x.chn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zelk: import: x.chn: warning: the name x is taken by another file of this import; stored as x.chn\n"
              "zelk: import: d/x.chn: a second spectrum named x in this import (give --name, one file at a time)\n");
    expect({"zelk", "list"}, "", 0);
}

// Plain text counts, and times given on the command line (a text file has
// none; a file's own are replaced, with a warning).
TEST_F(Import, PlainTextAndTimesGiven) {
    // Carriage returns, a blank line and leading spaces only separate values; channels are
    // numbered on across lines, so 40 is channel 3.
    write_file("plain.txt", "10 20 30\r\n\n  40\n");
    expect({"zelk", "import", "plain.txt", "--format", "text", "--live", "9.5", "--real", "10"},
           "plain: 4 channels, text\n", 0);
    expect({"zelk", "get", "plain"}, "0 10\n1 20\n2 30\n3 40\n", 0);
    expect({"zelk", "show", "plain"},
           "name: plain\nshape: 0 4\ntitle:\ncalibration:\nlabel: plain\nlive time: 9.5 s\nreal time: 10 s\n"
           "dead-time fraction: 0.050000\nsource: plain.txt (text)\n",
           0);
    write_file("small.spe", small_spe);
    // Only the live time is given, so the real time of 100 s must still come from the file.
    auto r = run({"zelk", "import", "small.spe", "--live", "95"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zelk: import: small.spe: warning: the file's live time of small, 90 s, is replaced by --live 95\n");
    auto shown = run({"zelk", "show", "small"}).out;
    EXPECT_NE(shown.find("live time: 95 s\nreal time: 100 s\n"), std::string::npos) << shown;
    // A live time beyond the file's real time.
    refused({"zelk", "import", "small.spe", "--live", "101"}, "small: the live time 101 s exceeds the real time 100 s");
    // Values are numbered from 1 across lines, so the word on the second line is value 3.
    write_file("word.txt", "1 2\nthree\n");
    refused({"zelk", "import", "word.txt", "--format", "text"}, "word.txt: text: value 3, 'three', is not a number");
    // These fail on the arguments alone and give status 2. A live time of 11 s against a given
    // real time of 10 s belongs here, while 101 s against the 100 s stored in a file is found only
    // after reading and gives status 1. 1e999 is beyond the range of a double.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"zelk", "import", "plain.txt", "--live", "x"},
             {"zelk", "import", "plain.txt", "--live", "-1"},
             {"zelk", "import", "plain.txt", "--real", "inf"},
             {"zelk", "import", "plain.txt", "--real", "1e999"},
             {"zelk", "import", "plain.txt", "--live", "11", "--real", "10"}}) {
        r = run(argv);
        EXPECT_EQ(r.status, 2) << argv[4] << " " << argv[5] << ": " << r.err;
        EXPECT_EQ(r.err.rfind("zelk: import: ", 0), 0U) << r.err;
    }
}

TEST_F(Import, UsageErrors) {
    // No a.spe or b.spe is ever written, so status 2 also shows that the command line is judged
    // before a file is opened. A single --name cannot serve two files, and the format for plain
    // text is called text, not txt.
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
    // The export is built from what was stored, not copied from the source file: the DET# line is
    // gone, the time is in 24-hour form, each count has its own line, and two coefficients remain
    // where the file had three.
    expect({"zelk", "export", "small", "--format", "spe"},
           "$SPEC_ID:\r\nCo-60 check\r\n$SPEC_REM:\r\nDETDESC# HPGe 40%\r\n$DATE_MEA:\r\n01/12/2014 15:12:28\r\n"
           "$MEAS_TIM:\r\n90 100\r\n$DATA:\r\n2 5\r\n10\r\n20\r\n30\r\n40\r\n$MCA_CAL:\r\n2\r\n1.5 0.5 keV\r\n",
           0);
    // N42 has no first channel, and requires the times and the start.
    auto r = run({"zelk", "export", "small", "--format", "n42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: export: small starts at channel 2, and an N42 spectrum starts at channel 0\n");
    // Starts at channel 0 so that the check of the first channel passes and the missing times are
    // what stops the export.
    make_spectrum("bare", 0, {3, 4});
    r = run({"zelk", "export", "bare", "--format", "n42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: export: bare lacks a start time, live time or real time, which N42 requires\n");
    write_file("fg.n42", n42({"Foreground"}));
    run({"zelk", "import", "fg.n42"});
    r = run({"zelk", "export", "fg", "--format", "n42"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The document comes on standard output and is written out under a new name, so the import
    // below reads what the export produced and makes a spectrum separate from fg.
    write_file("back.n42", r.out);
    expect({"zelk", "import", "back.n42"}, "back: 3 channels, n42\n", 0);
    expect({"zelk", "get", "back"}, "0 1\n1 2\n2 3\n", 0);
    auto shown = run({"zelk", "show", "back"}).out;
    // Comparison starts at the calibration and runs to the end of the output, so an extra or lost
    // fact would be noticed. Calibration, both times and the start must equal those n42 wrote;
    // only label and source follow the new file.
    EXPECT_EQ(shown.substr(shown.find("calibration:")),
              "calibration: linear keV 0 2\nlabel: back\nlive time: 60 s\nreal time: 60.5 s\n"
              "dead-time fraction: 0.008264\nstart time: 2020-01-02T03:04:05Z\nsource: back.n42 (n42)\n");
}

}  // namespace
