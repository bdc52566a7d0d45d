// Matching peaks to lines and the energy and width fits, on peak lists made
// from a known calibration: with and without a calibration to start from,
// pooled spectra of one source each, blended lines and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "efit.h"

namespace {

// Makes peak lists from a detector whose energy map and width are known, then checks that the fits
// find both again. The line data are loaded from the suite's files, narrowed to the sources
// wanted, and turned into peaks by inverting the detector's map. The energy fit pairs peaks with
// lines, and the width fit then builds on that pairing, so it has to come second. Matched,
// unmatched and blended results are indexes into the vectors passed in, which must therefore stay
// unchanged while they are read.
calib::linetable table() {
    calib::linetable t;
    std::string err;
    EXPECT_TRUE(calib::loadtable(std::string(SUITE_SOURCE_DIR) + "/data/lines", t, err)) << err;
    return t;
}

std::vector<calib::refline> lines_of(const char* sources) {
    std::vector<calib::refline> r;
    std::string err;
    // A non-fatal check, since GoogleTest's ASSERT macros need a function that returns void; after
    // a failure the test goes on with whatever was filled in.
    EXPECT_TRUE(calib::sourcelines(table(), sources, r, err)) << err;
    return r;
}

// A detector: E = a0 + a1 x + a2 x², FWHM(E) = sqrt(w0 + w2 E²) keV.
struct detector {
    // The a values give keV from a channel number. w0 is in keV squared and w2 has no unit, so the
    // root of their sum is a width in keV.
    double a0, a1, a2, w0, w2;
    double channel(double e) const {
        // The formula below divides by 2 * a2, so a straight map needs its own branch.
        if (a2 == 0) return (e - a0) / a1;
        // The root with the plus sign is the rising branch, which goes over into (e - a0) / a1 as
        // a2 becomes small.
        return (-a1 + std::sqrt(a1 * a1 - 4 * a2 * (a0 - e))) / (2 * a2);
    }
    calib::peakin peak(double e, int spectrum, double area = 5000) const {
        const double x = channel(e);
        const double slope = a1 + 2 * a2 * x;
        // Dividing by the local slope turns keV into channels. For csi at 661.66 keV the channel
        // is about 269 and the slope 2.60 keV per channel, so a width of 47.2 keV becomes about
        // 18.1 channels.
        const double fw = std::sqrt(w0 + w2 * e * e) / slope;
        return {x, 0.02, area, std::sqrt(area) * 2, fw, spectrum};
    }
};

const detector hpge{0.4, 0.35, 2e-7, 1.0, 1e-6};
// At 300 keV this width is sqrt(40 + 450), about 22 keV, against about 1 keV for hpge, which is
// why neighbouring lines merge here.
const detector csi{-6.38, 2.366, 4.4e-4, 40, 0.005};

TEST(FitEnergy, FindsTheMapFromScratchAndReportsMissingLines) {
    const auto lines = lines_of("Eu-152");
    std::vector<calib::peakin> peaks;
    for (const auto& l : lines) {
        // An exact comparison works as long as the table's decimal text parses to the same double
        // as this literal.
        if (l.energy == 867.380) continue;  // not in the spectrum
        peaks.push_back(hpge.peak(l.energy, 0, 100 * l.intensity));
    }
    for (double e : {40.1, 186.0, 520.0}) peaks.push_back(hpge.peak(e, 0, 3000));  // unrelated
    calib::ecal cal;
    std::string err;
    ASSERT_TRUE(calib::fitenergy(peaks, lines, {}, cal, err)) << err;
    EXPECT_EQ(cal.fit.terms, 3);
    EXPECT_EQ(cal.matched.size(), lines.size() - 1);
    ASSERT_EQ(cal.unmatched.size(), 1u);
    EXPECT_EQ(lines[cal.unmatched[0]].energy, 867.380);
    for (double x : {100.0, 2000.0, 4000.0}) {
        // The peaks carry no noise, so the fit should return the map almost exactly.
        EXPECT_NEAR(cal.fit.value(x), hpge.a0 + hpge.a1 * x + hpge.a2 * x * x, 1e-4);
    }
    // A right pair was placed by this same function, so the tolerance can be tiny. An unrelated
    // peak taken for a line would be off by far more.
    for (const auto& m : cal.matched) EXPECT_NEAR(peaks[m.peak].channel, hpge.channel(lines[m.line].energy), 1e-9);
}

TEST(FitEnergy, PoolsSpectraOfOneSourceEach) {
    // Scintillator resolution: Ba-133's 276/303 and 356/384 keV lines blend.
    const auto lines = lines_of("Ba-133,Co-60,Cs-137,Eu-152");
    std::vector<calib::peakin> peaks;
    for (double e : {81.0, 356.0}) peaks.push_back(csi.peak(e, 0));
    for (double e : {1173.228, 1332.492}) peaks.push_back(csi.peak(e, 1));
    peaks.push_back(csi.peak(661.6553, 2));
    peaks.push_back(csi.peak(32.0, 2));  // the x-rays
    for (double e : {121.7817, 244.6974, 344.2785, 778.9045, 1408.013}) peaks.push_back(csi.peak(e, 3));
    calib::ecal cal;
    std::string err;
    ASSERT_TRUE(calib::fitenergy(peaks, lines, {}, cal, err)) << err;
    // Eleven peaks went in; the x-ray peak is the one expected to stay without a line.
    ASSERT_EQ(cal.matched.size(), 10u);
    for (const auto& m : cal.matched) {
        EXPECT_NEAR(lines[m.line].energy, csi.a0 + csi.a1 * peaks[m.peak].channel +
                                              csi.a2 * peaks[m.peak].channel * peaks[m.peak].channel, 1.0)
            << lines[m.line].label;
    }
    std::vector<double> blended;
    for (auto l : cal.blended) blended.push_back(lines[l].energy);
    // These Ba-133 lines got no peak of their own and must be reported as blended. Further blended
    // lines are allowed.
    for (double e : {276.3989, 302.8508, 383.8485}) {
        EXPECT_NE(std::find(blended.begin(), blended.end(), e), blended.end()) << e;
    }
    calib::widthfit w;
    ASSERT_TRUE(calib::fitwidth(peaks, lines, cal, w, err)) << err;
    // The fitted width takes and returns keV, although the peaks carried theirs in channels; 2% is
    // allowed.
    for (double e : {100.0, 662.0, 1300.0}) EXPECT_NEAR(w.fwhm(e), std::sqrt(csi.w0 + csi.w2 * e * e), 0.02 * w.fwhm(e));
}

TEST(FitEnergy, StartsFromAnExistingCalibration) {
    // Two lines only: no map search could tell them apart from others, but
    // a calibration 1 keV off places them.
    const std::vector<calib::refline> lines{{121.7817, 0.0003, 0, "a", ""}, {344.2785, 0.0012, 0, "b", ""},
                                            {1408.013, 0.003, 0, "c", ""}};
    std::vector<calib::peakin> peaks;
    for (const auto& l : lines) peaks.push_back(hpge.peak(l.energy, 0));
    calib::fitopts o;
    o.degree = 1;
    calib::polyfit old;
    old.terms = 2;
    // The constant is 1 keV too high and the curvature is left out. At 1408 keV, near channel
    // 4012, the missing term is about 3.2 keV, so the start is about 2.2 keV too low there.
    old.c = {hpge.a0 + 1, hpge.a1, 0, 0};
    o.existing = {old};
    calib::ecal cal;
    std::string err;
    ASSERT_TRUE(calib::fitenergy(peaks, lines, o, cal, err)) << err;
    EXPECT_EQ(cal.matched.size(), 3u);
    // Three points less two coefficients leave one degree of freedom.
    EXPECT_EQ(cal.fit.dof, 1);
}

TEST(FitEnergy, Refusals) {
    struct tcase {
        const char* what;
        std::vector<double> found;  // keV of the peaks
        std::vector<double> lines;
        // With 0 no degree is asked for; the case with two lines then reports degree 1. The
        // messages ask for degree + 2 lines, one more than there are coefficients.
        int degree;
        const char* message;
    } cases[] = {
        {"no peaks", {}, {661.657}, 0, "no peaks were found"},
        {"one line", {59.54, 26.3}, {59.5409}, 0, "no consistent match of peaks to lines"},
        {"two lines, linear", {1173.228, 1332.492}, {1173.228, 1332.492}, 0,
         "too few matched lines for a fit of degree 1: 2 matched, at least 3 needed"},
        {"three lines, quadratic", {122, 662, 1332.5}, {121.78, 661.66, 1332.49}, 2,
         "too few matched lines for a fit of degree 2: 3 matched, at least 4 needed"},
    };
    for (const auto& tc : cases) {
        std::vector<calib::peakin> peaks;
        std::vector<calib::refline> lines;
        for (double e : tc.found) peaks.push_back(hpge.peak(e, 0));
        for (double e : tc.lines) lines.push_back({e, 0.001, 0, "", ""});
        calib::fitopts o;
        o.degree = tc.degree;
        calib::ecal cal;
        std::string err;
        EXPECT_FALSE(calib::fitenergy(peaks, lines, o, cal, err)) << tc.what;
        // Compares the start of the message only, so more detail may follow it.
        EXPECT_EQ(err.rfind(tc.message, 0), 0u) << tc.what << ": " << err;
    }
}

TEST(LineTable, SourcesAndLinesFiles) {
    const auto t = table();
    EXPECT_GT(t.lines.size(), 100u);
    std::vector<calib::refline> r;
    std::string err;
    // A blank after the comma is accepted, and the lines come in the order the sources were asked
    // for.
    ASSERT_TRUE(calib::sourcelines(t, "Cs-137, Co-60", r, err)) << err;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].energy, 661.6553);
    EXPECT_EQ(r[2].group, "Co-60");
    // Intensities are in percent, not fractions of 1.
    EXPECT_GT(r[1].intensity, 99);
    // One unknown source fails the whole request, and so does a source named twice.
    EXPECT_FALSE(calib::sourcelines(t, "Cs-137,Xx-1", r, err));
    EXPECT_NE(err.find("unknown source 'Xx-1'"), std::string::npos) << err;
    EXPECT_FALSE(calib::sourcelines(t, "Co-60,Co-60", r, err));
    EXPECT_FALSE(calib::readlinesfile("/nonexistent/x.lines", r, err));
    EXPECT_NE(err.find("cannot read /nonexistent/x.lines"), std::string::npos) << err;
    ASSERT_TRUE(calib::readlinesfile(std::string(SUITE_SOURCE_DIR) + "/tests/data/real/hpge_mix_1k.lines", r, err));
    EXPECT_EQ(r.size(), 5u);
}

}  // namespace
