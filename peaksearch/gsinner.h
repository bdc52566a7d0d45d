// Inside the correlation search: the constants the method was tuned with,
// the response of one position from its three sums, and what the plain
// forms (gscorrelate.cpp), the vector forms (gsvector.cpp) and the
// evaluation (gsevaluate.cpp) share. Not for callers of the library: they
// include gsearch.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "gsearch.h"
#include "precision.h"

namespace gs::inner {

// The constants are the single-precision values the method was tuned with.
inline constexpr float fwhmsigma = 2.35482f;  // fwhm / sigma of a Gaussian
inline constexpr float sqrt2pi = 2.5066285f;
inline constexpr float signif = 1.6f;         // significance threshold, in standard deviations
inline constexpr float widthscale = 0.68f;    // response width / peak sigma

// A window length converts to float exactly, so margin uses it as an integer.
static_assert(winmax < (1 << std::numeric_limits<float>::digits));

// Margin that widens a region of `r` positions to the window length.
inline int margin(int len, int r) {
    float hv = static_cast<float>(len - r) * 0.5f + 0.5f;
    return hv > 0 ? static_cast<int>(hv) : 0;
}

// Position k's response from its three sums: the window sum t0 and the
// variance sum v in double, the weighted sum a extended, each step's result
// as the reports need it. Every form of the correlation ends here.
inline void finish(float* s, int k, double t0, double v, extended a, double flen) {
    float t = static_cast<float>(static_cast<double>(signif) * std::sqrt(v));
    float d = static_cast<float>(a - static_cast<extended>(t0 / flen) - static_cast<extended>(t));
    if (d > 0) s[k] = d + t;
}

// The width of the quick pass and the scans: 8 where the processor has AVX2
// with fused multiply-add (or 4 if a test asked for it), else 4. Read once
// per search by the caller and passed down, so a search in one thread never
// sees a test's choice change halfway.
int widelanes();

// Whole counts of 32-bit integers (see correlatewhole in gscorrelate.cpp).
void correlatewhole(const float* y, int n, const window& win, float* s, int lanes);
// Margins and evaluation with the width of the scan for positive positions given.
void margins(float* s, int n, const window& win, int lanes);
int evaluate(const float* y, const float* s, int n, std::int32_t first, const window& win, float accept,
             const peaksink& each, const regionsink& seen, int lanes);

// The most positions one quick block covers: four vectors of eight.
inline constexpr int blockmax = 32;
// Up to this half-width quickblock8 sums the windows in float (four
// additions a tap for 32 positions, against windowsums8's fixed cost).
inline constexpr int summedmax = 30;

// Positions the quick pass could not rule out, waiting to be summed four at
// a time.
struct pending {
    int k;
    double t0;  // its window sum (gausssums8<true> makes it itself)
};

// The exact sums of up to four pending positions, and their responses.
void gausssums(const float* y, const pending* p, int count, const window& win, float* s);

// The Gaussian weights as whole numbers on one scale, for exact integer
// sums: g[i] = G[i] * 2^lsb (`scale`), each G[i] below 2^32. `ok` false when
// the weights' exponents lie too far apart for that (some windows narrower
// than 3.5 channels).
struct intweights {
    bool ok = false;
    extended scale = 0;  // 2^lsb
    std::uint32_t G[winmax + 1] = {};
};
intweights mkintweights(const window& win);

// The vector forms (gsvector.cpp), each for processors with AVX2 (and FMA
// for quickblock8): see there.
template <bool sums>
[[gnu::target("avx2,fma")]] void quickblock8(const float* y, const window& win, int k, float* v, float* ad, float* t);
[[gnu::target("avx2")]] void windowsums8(const float* y, int m, int k, double& t0, double* tk, float* t);
[[gnu::target("avx2")]] std::uint32_t quickverdict8(const float* qv, const float* qa, const float* qt,
                                                     float invlen, float gmax, float slack);
template <bool sums>
[[gnu::target("avx2")]] void gausssums8(const float* y, pending* p, int count, const window& win,
                                        const intweights& iw, float* s);
[[gnu::target("avx2")]] int nextpositive16(const float* s, int k, int last);
int nextpositive4(const float* s, int k, int last);

}  // namespace gs::inner
