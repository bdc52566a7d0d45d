// Channel-to-energy with error, from a cubic calibration record.
#pragma once

// cal: a0 a1 a2 a3, s0 s1 s2 s3, r01 r02 r03 r12 r13 r23 (at least 14 reals).
// The peak search has the same propagation in extended precision:
// optval::calenergy.
void ctoe(const float* cal, const double& x, const float& sx, float& e, float& se);
