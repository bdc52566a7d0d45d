// gaussfind's report rows: the fields and their widths, and the energy
// columns with and without coefficient errors in the calibration.
#include "peakrow.h"

#include <gtest/gtest.h>

namespace {

gs::peak somepeak() {
    gs::peak p;
    p.number = 12;
    p.channel = 400.5f;
    p.chanerr = 0.125f;
    p.area = 10000.3;
    p.areaerr = 100.5f;
    p.fwhm = 6.0;
    return p;
}

}  // namespace

TEST(PeakRow, FieldsWithoutAndWithACalibration) {
    const std::string base = " 12   400.50(0.125)    10000.3( 100.5)    6.00";
    EXPECT_EQ(peakrow(somepeak(), nullptr), base);

    // E = 1 + 2x; no coefficient errors: the error is the slope times 0.125.
    optval::calib linear;
    linear.rec[0] = 1.0f;
    linear.rec[1] = 2.0f;
    linear.nterms = 2;
    EXPECT_EQ(peakrow(somepeak(), &linear), base + "   802.0000( 0.2500)");

    // A coefficient error of 0.5 on the offset alone (s1 must be nonzero for
    // the record to count as carrying errors): sqrt(0.25 + x^2 s1^2 + 0.0625).
    optval::calib witherr = linear;
    witherr.rec[4] = 0.5f;
    witherr.rec[5] = 0.001f;
    EXPECT_EQ(peakrow(somepeak(), &witherr), base + "   802.0000( 0.6877)");
}
