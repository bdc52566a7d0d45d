// Numbers here reach fixed report texts: change no bit of any result.
#include "ctoe.h"

// Precision: the channel is double (areacalc's centroid), the coefficients
// and every named step float, so each intermediate is rounded where the
// report expects it; the products with x are formed in double before that
// rounding. optval::calenergy (peaksearch/optval.cpp) is the same propagation
// in extended precision for the peak search. Pinned by the Ctoe tests
// (tests/common/ctoe_test.cpp) and Integrate.EnergyAndOverflowingFields.

#include <cmath>

void ctoe(const float* cal, const double& x, const float& sx, float& e, float& se) {
    const float a0 = cal[0], a1 = cal[1], a2 = cal[2], a3 = cal[3];
    const float s0 = cal[4], s1 = cal[5], s2 = cal[6], s3 = cal[7];
    const float r01 = cal[8], r02 = cal[9], r03 = cal[10], r12 = cal[11], r13 = cal[12], r23 = cal[13];

    e = static_cast<float>(((a3 * x + a2) * x + a1) * x + a0);

    const float q = static_cast<float>(x * x);
    const float vc = s0 * s0 + (s1 * s1) * q + (s2 * s2) * (q * q) + (s3 * s3) * (q * q * q);

    const float c01 = 2 * r01 * s0 * s1;
    const float c02 = 2 * r02 * s0 * s2;
    const float c03 = 2 * r03 * s0 * s3;
    const float c12 = 2 * r12 * s1 * s2;
    const float c13 = 2 * r13 * s1 * s3;
    const float c23 = 2 * r23 * s2 * s3;
    const float c = static_cast<float>(x * (c01 + x * (c02 + x * ((c03 + c12) + x * (c13 + x * c23)))));

    const float d = static_cast<float>((a1 + 2 * a2 * x + 3 * a3 * (x * x)) * sx);

    // Correlations that make the sum negative have no meaningful error: the
    // result is then NaN, which every report field prints as asterisks.
    se = std::sqrt(c + (d * d + vc));
}
