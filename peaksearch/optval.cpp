// Numbers here reach fixed report texts: change no bit of any result.
#include "optval.h"

// Precision: calibration records are float as the store keeps them; each
// energy and error is computed in `extended` (Horner's rule, the slope and
// the error propagation) and stored once into a float, the single-precision
// results the reports show. The same propagation in double and float steps,
// for areacalc, is ctoe (common/ctoe.cpp). Pinned by Conversions.EnergyErrors
// and Conversions.ChannelOfAnEnergy (tests/peaksearch/optval_test.cpp).

#include <cmath>
#include <cstdio>
#include <cstring>

#include "options.h"
#include "precision.h"
#include "quib.h"
#include "xaif.h"

namespace optval {

namespace {

// An argument is never longer than this, so a value read into a buffer of
// this size is whole.
constexpr int valcap = argtext;

// Horner's rule in extended precision.
extended poly(const float* a, extended x) {
    return ((static_cast<extended>(a[3]) * x + a[2]) * x + a[1]) * x + a[0];
}

// dE/dx at x, extended precision.
extended slope(const float* a, float x) {
    extended lx = x;
    return static_cast<extended>(a[1]) + 2.0L * a[2] * lx + 3.0L * a[3] * lx * lx;
}

}  // namespace

int txtin(std::string_view name, char* text, int& textlen) {
    if (textlen > 0) std::memset(text, ' ', static_cast<std::size_t>(textlen));
    char buf[valcap];
    int len = 0;
    int status = 0;
    fsvalue(name, buf, valcap, len, status);
    if (status != 2) return status;
    // A value that does not fit is refused whole rather than cut into the
    // name of some other spectrum.
    if (len > textlen) return toolong;
    if (len > 0) std::memcpy(text, buf, static_cast<std::size_t>(len));
    textlen = len;
    return 0;
}

int intin(std::string_view name, std::int32_t& value) { return intarg(name, value); }

int rlin(std::string_view name, float& value) { return realarg(name, value); }

void intout() {}
void rlout() {}

float slopeerr(const float* cal, float x, float sx) {
    extended d = slope(cal, x) * static_cast<extended>(sx);
    return static_cast<float>(std::fabs(d));
}

bool readcal(std::int32_t id1, std::int32_t id2, char* unit, calib& c) {
    char kind[unitlen];
    std::memset(kind, ' ', sizeof kind);
    std::memset(unit, ' ', unitlen);
    int status = xaif::getcal(id1, id2, kind, unitlen, unit, unitlen, c.nterms, c.rec);
    return status == 0 && c.nterms != 0;
}

void enchan(const calib& cal, float x, float sx, float& energy, float& se, int& witherr) {
    witherr = calenergy(cal.rec, x, sx, energy, se) ? 1 : 0;
}

bool calenergy(const float* a, float x, float sx, float& energy, float& se) {
    energy = static_cast<float>(poly(a, x));
    const float s0 = a[4], s1 = a[5], s2 = a[6], s3 = a[7];
    if (s1 == 0) return false;
    const float r01 = a[8], r02 = a[9], r03 = a[10], r12 = a[11], r13 = a[12], r23 = a[13];
    const float v0 = s0 * s0, v1 = s1 * s1, v2 = s2 * s2, v3 = s3 * s3;
    float q = x * x;
    float vc = ((v3 * q + v2) * q + v1) * q + v0;
    float c01 = 2.0f * r01 * s0 * s1;
    float c02 = 2.0f * r02 * s0 * s2;
    float c03 = 2.0f * r03 * s0 * s3;
    float c12 = 2.0f * r12 * s1 * s2;
    float c13 = 2.0f * r13 * s1 * s3;
    float c23 = 2.0f * r23 * s2 * s3;
    extended lx = x;
    extended cc =
        lx * (c01 + lx * (c02 + lx * ((static_cast<extended>(c03) + c12) + lx * (c13 + lx * c23))));
    extended d = slope(a, x) * static_cast<extended>(sx);
    se = static_cast<float>(std::sqrt(cc + (d * d + vc)));
    return true;
}

double slopeof(const float* cal, float x) { return static_cast<double>(slope(cal, x)); }

void enchan(std::int32_t id1, std::int32_t id2, float x, float sx, float& energy, float& se,
            int& calibrated, int& witherr, char* unit) {
    calibrated = 0;
    witherr = 0;
    calib c;
    if (!readcal(id1, id2, unit, c)) return;
    calibrated = 1;
    witherr = calenergy(c.rec, x, sx, energy, se) ? 1 : 0;
}

bool calchannel(const float* a, float e, float& x, int* stepsout) {
    constexpr int maxsteps = 100;
    extended xi = 2048.0L;
    extended next = xi;
    bool converged = false;
    int steps = 0;
    while (steps < maxsteps) {
        ++steps;
        extended p = poly(a, xi) - static_cast<extended>(e);
        extended dp =
            (3.0L * a[3] * xi + 2.0L * static_cast<extended>(a[2])) * xi + a[1];
        next = xi - p / dp;
        if (std::fabs(next - xi) <= 0.005L) {
            converged = true;
            break;
        }
        xi = next;
    }
    x = static_cast<float>(next);
    if (stepsout) *stepsout = steps;
    return converged;
}

void chanen(std::int32_t id1, std::int32_t id2, float& x, float& sx, float e, float se,
            int& calibrated, int& witherr, char* unit) {
    calibrated = 0;
    witherr = 0;
    calib c;
    if (!readcal(id1, id2, unit, c)) return;
    const float* a = c.rec;
    calibrated = 1;

    int steps = 0;
    if (!calchannel(a, e, x, &steps)) {
        if (std::FILE* f = std::fopen("fort.2", "a")) {
            std::fprintf(f, ">>> No convergence after %3d iterations <<<\n", steps);
            std::fclose(f);
        }
    }

    const float a0 = a[0], a1 = a[1], s0 = a[4], s1 = a[5], r01 = a[8];
    if (s1 == 0) return;
    // The linear inversion divides by e - a0 and by a1.
    if (e == a0 || a1 == 0) return;
    witherr = 1;
    float ea = e - a0;
    float t1 = 2.0f * r01 * s0 * s1 / (ea * a1);
    float t2 = se / ea;
    float t3 = s0 / ea;
    float t4 = s1 / a1;
    sx = std::sqrt(x * x * (t1 + t2 * t2 + t3 * t3 + t4 * t4));
}

}  // namespace optval
