#include "gsearch.h"

// Precision: counts, weights and the correlation are float, the precision the
// method was tuned with; the window sums are double and the weighted sums
// `extended`, each result stored into a float (a quick pass in float only
// rules out positions, with a proven margin: see correlatewhole; where the
// extended sums are exact, gausssums8 forms the same numbers in integers).
// Correlate.EqualsThePlainFormBitForBit and the reference of gsref.py
// (tests/peaksearch/gsearch_test.cpp) pin it.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include <immintrin.h>
#include <sys/platform/x86.h>

#include "precision.h"
#include "prefault.h"

namespace gs {

namespace {

// The constants are the single-precision values the method was tuned with.
constexpr float fwhmsigma = 2.35482f;  // fwhm / sigma of a Gaussian
constexpr float sqrt2pi = 2.5066285f;
constexpr float signif = 1.6f;         // significance threshold, in standard deviations
constexpr float widthscale = 0.68f;    // response width / peak sigma

// Margin that widens a region of `r` positions to the window length.
// A window length converts to float exactly, so it is used as an integer.
static_assert(winmax < (1 << std::numeric_limits<float>::digits));

int margin(int len, int r) {
    float hv = static_cast<float>(len - r) * 0.5f + 0.5f;
    return hv > 0 ? static_cast<int>(hv) : 0;
}

}  // namespace

bool mkwindow(float fwhm, window& win) {
    if (!(fwhm > 0) || !std::isfinite(fwhm)) return false;
    float sigma = fwhm / fwhmsigma;
    float half = 3.0f * sigma + 0.5f;
    // Checked before the conversion: a huge width must not reach the int.
    if (!(half >= 1.0f) || !(half < static_cast<float>(halfmax + 1))) return false;
    int m = static_cast<int>(half);
    int len = 2 * m + 1;

    float sigma2 = sigma * sigma;
    float a = 0.5f / sigma2;
    float sig2pi = sqrt2pi * sigma;
    float g = 1.0f / sig2pi;
    extended invlen = 1.0L / static_cast<extended>(len);
    win.fwhm = fwhm;
    win.sigma = sigma;
    win.m = m;
    win.len = len;
    for (int i = 1; i <= len; ++i) {
        int d = i - m - 1;
        float arg = -static_cast<float>(d * d) * a;
        float e = static_cast<float>(std::exp(static_cast<double>(arg)));
        win.g[i] = e * g;
        extended dw = invlen - static_cast<extended>(win.g[i]);
        win.w[i] = static_cast<float>(dw * dw);
    }
    for (int i = len + 1; i <= winmax; ++i) win.g[i] = win.w[i] = 0;
    return true;
}

namespace {

// Position k's response from its three sums.
inline void finish(float* s, int k, double t0, double v, extended a, double flen) {
    float t = static_cast<float>(static_cast<double>(signif) * std::sqrt(v));
    float d = static_cast<float>(a - static_cast<extended>(t0 / flen) - static_cast<extended>(t));
    if (d > 0) s[k] = d + t;
}

// Every y(1..n) a whole number from 0 to 2^31: then every sum of them in
// double is exact (below 2^44), in whatever order it is formed, and a
// window's sum of counts is also the sum of their magnitudes, which bounds
// the rounding of the weighted sums.
bool wholecounts(const float* y, int n) {
    for (int j = 1; j <= n; ++j) {
        const float v = y[j];
        if (!(v >= 0.0f && v <= 2147483648.0f) || v != std::trunc(v)) return false;
    }
    return true;
}

// The most positions one quick block covers: four vectors of eight.
constexpr int blockmax = 32;

// The quick pass over the 16 positions from k on: each position's
// approximate sums v and ad (see correlatewhole) into v[l] and ad[l] for
// position k + l. Four floats per vector, one position per lane. The window
// is symmetric (the weights of i and len + 1 - i are the same floats), so
// the two counts of each pair of taps are added first and weighted once.
void quickblock(const float* y, const window& win, int k, float* v, float* ad) {
    constexpr int W = 4;
    typedef float lanes __attribute__((vector_size(16)));
    const int m = win.m;
    const int len = win.len;
    lanes v0 = {}, v1 = {}, v2 = {}, v3 = {}, a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const float* base = y + (k - m) - 1;  // base[i + p] is y[j] of position k + p
    const auto load = [base](int i, lanes& y0, lanes& y1, lanes& y2, lanes& y3) {
        std::memcpy(&y0, base + i, sizeof y0);
        std::memcpy(&y1, base + i + W, sizeof y1);
        std::memcpy(&y2, base + i + 2 * W, sizeof y2);
        std::memcpy(&y3, base + i + 3 * W, sizeof y3);
    };
    for (int i = 1; i <= m + 1; ++i) {
        const float w = win.w[i];
        const float g = win.g[i];
        lanes y0, y1, y2, y3;
        load(i, y0, y1, y2, y3);
        if (i <= m) {
            lanes z0, z1, z2, z3;
            load(len + 1 - i, z0, z1, z2, z3);
            y0 += z0;
            y1 += z1;
            y2 += z2;
            y3 += z3;
        }
        v0 += y0 * w;
        v1 += y1 * w;
        v2 += y2 * w;
        v3 += y3 * w;
        a0 += y0 * g;
        a1 += y1 * g;
        a2 += y2 * g;
        a3 += y3 * g;
    }
    std::memcpy(v, &v0, sizeof v0);
    std::memcpy(v + W, &v1, sizeof v1);
    std::memcpy(v + 2 * W, &v2, sizeof v2);
    std::memcpy(v + 3 * W, &v3, sizeof v3);
    std::memcpy(ad, &a0, sizeof a0);
    std::memcpy(ad + W, &a1, sizeof a1);
    std::memcpy(ad + 2 * W, &a2, sizeof a2);
    std::memcpy(ad + 3 * W, &a3, sizeof a3);
}

// quickblock over the 32 positions from k on, eight floats per vector where
// the processor has them, each product fused with its addition: rounded
// once rather than twice, which only narrows the quick pass's error. With
// `sums`, t[l] gets position k + l's window sum in float too, from the same
// pairs of counts (all of them positive, so within (m + 2) * 2^-24 of the
// true sum): four vectors more, which pay for themselves in narrow windows
// only (see windowsums8).
template <bool sums>
[[gnu::target("avx2,fma")]] void quickblock8(const float* y, const window& win, int k, float* v, float* ad,
                                             float* t) {
    const int m = win.m;
    const int len = win.len;
    __m256 v0 = _mm256_setzero_ps(), v1 = v0, v2 = v0, v3 = v0, a0 = v0, a1 = v0, a2 = v0, a3 = v0;
    __m256 t0 = v0, t1 = v0, t2 = v0, t3 = v0;
    const float* base = y + (k - m) - 1;  // base[i + p] is y[j] of position k + p
    for (int i = 1; i <= m + 1; ++i) {
        const float* p = base + i;
        __m256 y0 = _mm256_loadu_ps(p), y1 = _mm256_loadu_ps(p + 8);
        __m256 y2 = _mm256_loadu_ps(p + 16), y3 = _mm256_loadu_ps(p + 24);
        if (i <= m) {
            const float* q = base + (len + 1 - i);
            y0 = _mm256_add_ps(y0, _mm256_loadu_ps(q));
            y1 = _mm256_add_ps(y1, _mm256_loadu_ps(q + 8));
            y2 = _mm256_add_ps(y2, _mm256_loadu_ps(q + 16));
            y3 = _mm256_add_ps(y3, _mm256_loadu_ps(q + 24));
        }
        const __m256 w = _mm256_set1_ps(win.w[i]);
        const __m256 g = _mm256_set1_ps(win.g[i]);
        v0 = _mm256_fmadd_ps(y0, w, v0);
        v1 = _mm256_fmadd_ps(y1, w, v1);
        v2 = _mm256_fmadd_ps(y2, w, v2);
        v3 = _mm256_fmadd_ps(y3, w, v3);
        a0 = _mm256_fmadd_ps(y0, g, a0);
        a1 = _mm256_fmadd_ps(y1, g, a1);
        a2 = _mm256_fmadd_ps(y2, g, a2);
        a3 = _mm256_fmadd_ps(y3, g, a3);
        if constexpr (sums) {
            t0 = _mm256_add_ps(t0, y0);
            t1 = _mm256_add_ps(t1, y1);
            t2 = _mm256_add_ps(t2, y2);
            t3 = _mm256_add_ps(t3, y3);
        }
    }
    _mm256_storeu_ps(v, v0);
    _mm256_storeu_ps(v + 8, v1);
    _mm256_storeu_ps(v + 16, v2);
    _mm256_storeu_ps(v + 24, v3);
    _mm256_storeu_ps(ad, a0);
    _mm256_storeu_ps(ad + 8, a1);
    _mm256_storeu_ps(ad + 16, a2);
    _mm256_storeu_ps(ad + 24, a3);
    if constexpr (sums) {
        _mm256_storeu_ps(t, t0);
        _mm256_storeu_ps(t + 8, t1);
        _mm256_storeu_ps(t + 16, t2);
        _mm256_storeu_ps(t + 24, t3);
    }
}

int lanes_chosen = 0;  // 0: the best the processor has

int widelanes() {
    // The C library has asked the processor already as the program started;
    // asking again (__builtin_cpu_init) costs a run dozens of microseconds
    // where the processor is virtual and every query traps.
    static const int best = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA) ? 8 : 4;
    return lanes_chosen != 0 ? std::min(lanes_chosen, best) : best;
}

// The window sums of the blockmax positions from k on in wide windows, where
// sliding them costs less than summing each window in quickblock8: tk[l]
// gets position k + l's (l = 0..blockmax), exact, and t[l] the same
// rounded to float; t0, position k's on entry, becomes position
// k + blockmax's. Position k + l's window sum is t0 plus the counts
// entering less those leaving in steps 1..l: whole numbers whose partial
// sums stay below 2^44, so these prefix sums are exact in any order, as the
// sliding is. Each vector's own prefix first; then the carry from one
// vector to the next, one addition each.
[[gnu::target("avx2")]] void windowsums8(const float* y, int m, int k, double& t0, double* tk, float* t) {
    constexpr int nvec = blockmax / 4;
    const __m256d zero = _mm256_setzero_pd();
    __m256d part[nvec];
    for (int j = 0; j < nvec; ++j) {
        const int l = 1 + 4 * j;
        const __m256d in = _mm256_cvtps_pd(_mm_loadu_ps(y + k + l + m));
        const __m256d out = _mm256_cvtps_pd(_mm_loadu_ps(y + k + l - m - 1));
        __m256d x = _mm256_sub_pd(in, out);
        x = _mm256_add_pd(x, _mm256_blend_pd(_mm256_permute4x64_pd(x, 0x90), zero, 0x1));  // + (0, x0, x1, x2)
        part[j] = _mm256_add_pd(x, _mm256_blend_pd(_mm256_permute4x64_pd(x, 0x40), zero, 0x3));  // + (0, 0, x0, x1)
    }
    __m256d carry = _mm256_set1_pd(t0);
    tk[0] = t0;
    for (int j = 0; j < nvec; ++j) {
        _mm256_storeu_pd(tk + 1 + 4 * j, _mm256_add_pd(part[j], carry));
        carry = _mm256_add_pd(carry, _mm256_permute4x64_pd(part[j], 0xff));
    }
    t0 = tk[blockmax];
    for (int l = 0; l < blockmax; l += 8)
        _mm256_storeu_ps(t + l, _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(tk + l + 4)),
                                                _mm256_cvtpd_ps(_mm256_loadu_pd(tk + l))));
}

// Up to this half-width quickblock8 sums the windows in float (four
// additions a tap for 32 positions, against windowsums8's fixed cost).
constexpr int summedmax = 30;

// The verdicts of correlatewhole's decide for the blockmax positions from k
// on, eight at a time in single-precision vectors: the same test, with the
// window sums t0 in float (as quickblock8 summed them, or windowsums8's
// exact ones rounded), t0/len as t0 times the float nearest 1/len and t
// from a single-precision square root. Each of these and the test's own
// roundings is off by at most (m + 4) * 2^-24 of its term, far less than
// the bound's margin (eight times (len + 4) * 2^-24 of their sum), so a
// position left out has response 0 all the same. Bit l of the result:
// position k + l is kept.
[[gnu::target("avx2")]] std::uint32_t quickverdict8(const float* qv, const float* qa, const float* qt,
                                                     float invlen, float gmax, float slack) {
    const __m256 vinvlen = _mm256_set1_ps(invlen);
    const __m256 vsignif = _mm256_set1_ps(signif);
    const __m256 vgmax = _mm256_set1_ps(gmax);
    const __m256 vslack = _mm256_set1_ps(slack);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::uint32_t keep = 0;
    for (int l = 0; l < blockmax; l += 8) {
        const __m256 t0s = _mm256_loadu_ps(qt + l);
        const __m256 ad = _mm256_loadu_ps(qa + l);
        const __m256 c1 = _mm256_mul_ps(t0s, vinvlen);
        const __m256 t = _mm256_mul_ps(vsignif, _mm256_sqrt_ps(_mm256_loadu_ps(qv + l)));
        __m256 sum = _mm256_add_ps(_mm256_mul_ps(vgmax, t0s), _mm256_andnot_ps(sign, ad));
        sum = _mm256_add_ps(_mm256_add_ps(sum, c1), t);
        const __m256 bound = _mm256_mul_ps(vslack, sum);
        const __m256 test = _mm256_sub_ps(_mm256_sub_ps(ad, c1), t);
        const __m256 out = _mm256_cmp_ps(test, _mm256_xor_ps(bound, sign), _CMP_LT_OQ);
        keep |= static_cast<std::uint32_t>(~_mm256_movemask_ps(out) & 0xff) << l;
    }
    return keep;
}

// Positions the quick pass could not rule out, waiting to be summed four at
// a time.
struct pending {
    int k;
    double t0;  // its window sum (gausssums8<true> makes it itself)
};

// Position k's window sum of whole counts, exact in any order.
double windowsum(const float* y, int k, int m) {
    double t0 = 0;
    for (int j = k - m; j <= k + m; ++j) t0 += static_cast<double>(y[j]);
    return t0;
}

// The sums v (double) and a (extended precision) of up to four pending
// positions, each in window order, side by side (separate addition chains
// that overlap in the processor; named accumulators keep them in
// registers); then their responses.
void gausssums(const float* y, const pending* p, int count, const window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const float* base[4];
    for (int q = 0; q < 4; ++q) base[q] = y + (p[q < count ? q : 0].k - m) - 1;
    double v0 = 0, v1 = 0, v2 = 0, v3 = 0;
    extended a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int i = 1; i <= len; ++i) {
        const double w = static_cast<double>(win.w[i]);
        const extended g = static_cast<extended>(win.g[i]);
        v0 += static_cast<double>(base[0][i]) * w;
        v1 += static_cast<double>(base[1][i]) * w;
        v2 += static_cast<double>(base[2][i]) * w;
        v3 += static_cast<double>(base[3][i]) * w;
        a0 += static_cast<extended>(base[0][i]) * g;
        a1 += static_cast<extended>(base[1][i]) * g;
        a2 += static_cast<extended>(base[2][i]) * g;
        a3 += static_cast<extended>(base[3][i]) * g;
    }
    const double v[4] = {v0, v1, v2, v3};
    const extended a[4] = {a0, a1, a2, a3};
    for (int q = 0; q < count; ++q) finish(s, p[q].k, p[q].t0, v[q], a[q], static_cast<double>(len));
}

// The Gaussian weights as whole numbers on one scale, for exact integer
// sums: g[i] = G[i] * 2^lsb (`scale`), each G[i] below 2^32. `ok` false when
// the weights' exponents lie too far apart for that (some windows narrower
// than 3.5 channels).
struct intweights {
    bool ok = false;
    extended scale = 0;  // 2^lsb
    std::uint32_t G[winmax + 1] = {};
};

intweights mkintweights(const window& win) {
    intweights iw;
    int expmin = 255;
    int expmax = 0;
    for (int i = 1; i <= win.len; ++i) {
        const int e = static_cast<int>((std::bit_cast<std::uint32_t>(win.g[i]) >> 23) & 0xff);
        expmin = std::min(expmin, e);
        expmax = std::max(expmax, e);
    }
    // Normal positive floats only (a sign bit or a subnormal is refused),
    // whose 24-bit significands, shifted to the smallest exponent, stay
    // below 2^32.
    if (expmin == 0 || expmax == 255 || expmax - expmin > 8) return iw;
    for (int i = 1; i <= win.len; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(win.g[i]);
        if (bits >> 31 != 0) return iw;
        const int e = static_cast<int>((bits >> 23) & 0xff);
        iw.G[i] = ((bits & 0x7fffffu) | 0x800000u) << (e - expmin);
    }
    iw.scale = std::ldexp(1.0L, expmin - 150);  // 127 bias, 23 fraction bits
    iw.ok = true;
    return iw;
}

// gausssums for up to eight positions side by side in vectors, where the
// processor has them (two sets of four, so that two addition chains
// overlap); with `sums`, each position's window sum t0 as well, into
// p[q].t0 (whole counts, so exact in any order). The sums v are the same double
// operations in the same order, lane by lane. The sums a are exact: with
// every window sum t0 below 2^31, each count is a whole number below 2^31,
// so sum y * G stays below 2^31 * 2^32 = 2^63 and is an exact 64-bit
// integer; in extended precision each product y * g has at most 56
// significant bits and each partial sum is a whole multiple of 2^lsb below
// 2^63 * 2^lsb, so gausssums' additions are all exact too, and give that
// same number. Positions with a larger window sum go to gausssums.
template <bool sums>
[[gnu::target("avx2")]] void gausssums8(const float* y, pending* p, int count, const window& win,
                                        const intweights& iw, float* s) {
    const int m = win.m;
    const int len = win.len;
    const float* base[8];
    for (int q = 0; q < 8; ++q) base[q] = y + (p[q < count ? q : 0].k - m) - 1;
    __m256d v0 = _mm256_setzero_pd(), v1 = _mm256_setzero_pd();
    __m256d t0 = _mm256_setzero_pd(), t1 = _mm256_setzero_pd();
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    if (count == 8 && p[7].k - p[0].k == 7) {
        // Eight neighbours (the usual case: the positions kept come in runs):
        // each tap's eight counts lie side by side. The products of a go
        // through the even and the odd lanes apart (mul_epu32 takes the low
        // half of each 64-bit lane), put back in order at the end.
        __m256i odd = _mm256_setzero_si256();
        for (int i = 1; i <= len; ++i) {
            const __m256d w = _mm256_set1_pd(static_cast<double>(win.w[i]));
            const __m256i g = _mm256_set1_epi64x(static_cast<long long>(iw.G[i]));
            const __m256 y8 = _mm256_loadu_ps(base[0] + i);
            const __m256d ylo = _mm256_cvtps_pd(_mm256_castps256_ps128(y8));
            const __m256d yhi = _mm256_cvtps_pd(_mm256_extractf128_ps(y8, 1));
            v0 = _mm256_add_pd(v0, _mm256_mul_pd(ylo, w));
            v1 = _mm256_add_pd(v1, _mm256_mul_pd(yhi, w));
            if constexpr (sums) {
                t0 = _mm256_add_pd(t0, ylo);
                t1 = _mm256_add_pd(t1, yhi);
            }
            const __m256i n = _mm256_cvttps_epi32(y8);  // lanes 0..7: counts of positions 0..7
            a0 = _mm256_add_epi64(a0, _mm256_mul_epu32(n, g));                          // positions 0, 2, 4, 6
            odd = _mm256_add_epi64(odd, _mm256_mul_epu32(_mm256_srli_epi64(n, 32), g));  // 1, 3, 5, 7
        }
        // (0, 2, 4, 6) and (1, 3, 5, 7) to (0, 1, 2, 3) and (4, 5, 6, 7).
        const __m256i lo = _mm256_unpacklo_epi64(a0, odd);  // 0, 1, 4, 5
        const __m256i hi = _mm256_unpackhi_epi64(a0, odd);  // 2, 3, 6, 7
        a0 = _mm256_permute2x128_si256(lo, hi, 0x20);
        a1 = _mm256_permute2x128_si256(lo, hi, 0x31);
    } else {
        for (int i = 1; i <= len; ++i) {
            const __m256d w = _mm256_set1_pd(static_cast<double>(win.w[i]));
            const __m256i g = _mm256_set1_epi64x(static_cast<long long>(iw.G[i]));
            const __m128 y0 = _mm_set_ps(base[3][i], base[2][i], base[1][i], base[0][i]);
            const __m128 y1 = _mm_set_ps(base[7][i], base[6][i], base[5][i], base[4][i]);
            const __m256d d0 = _mm256_cvtps_pd(y0);
            const __m256d d1 = _mm256_cvtps_pd(y1);
            v0 = _mm256_add_pd(v0, _mm256_mul_pd(d0, w));
            v1 = _mm256_add_pd(v1, _mm256_mul_pd(d1, w));
            if constexpr (sums) {
                t0 = _mm256_add_pd(t0, d0);
                t1 = _mm256_add_pd(t1, d1);
            }
            a0 = _mm256_add_epi64(a0, _mm256_mul_epu32(_mm256_cvtepu32_epi64(_mm_cvttps_epi32(y0)), g));
            a1 = _mm256_add_epi64(a1, _mm256_mul_epu32(_mm256_cvtepu32_epi64(_mm_cvttps_epi32(y1)), g));
        }
    }
    if constexpr (sums) {
        double ts[8];
        _mm256_storeu_pd(ts, t0);
        _mm256_storeu_pd(ts + 4, t1);
        for (int q = 0; q < count; ++q) p[q].t0 = ts[q];
    }
    bool exact = true;
    for (int q = 0; q < count; ++q) exact = exact && p[q].t0 < 0x1p31;
    if (!exact) {
        // The integer sums above may have wrapped: these positions go the
        // long way.
        for (int h = 0; h < count; h += 4) gausssums(y, p + h, std::min(4, count - h), win, s);
        return;
    }
    double vs[8];
    std::int64_t as[8];
    _mm256_storeu_pd(vs, v0);
    _mm256_storeu_pd(vs + 4, v1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(as), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(as + 4), a1);
    for (int q = 0; q < count; ++q)
        finish(s, p[q].k, p[q].t0, vs[q], static_cast<extended>(as[q]) * iw.scale, static_cast<double>(len));
}

// Whole counts: a window sum t0 is a whole number below 2^44, exact however
// it is added up (slid from the last position's, adding the entering count
// and taking away the leaving one, or summed over the window), and a quick
// pass in single precision leaves out the positions whose response is
// surely 0. With eight lanes the quick pass sums the window in float for
// its verdict, and only the positions kept get their exact window sums.
//
// The response is positive only where a - t0/len - t > 0 (see finish), a
// the weighted sum and t = 1.6 sqrt(v) of the sum v, both as summed exactly
// by gausssums. The quick pass sums both in float (each product rounded
// too, or fused with its addition and so rounded less, and each pair of
// counts that share a weight added first, rounded once more, to m + 1
// terms): ad then lies within (m + 3) * 2^-24 * A,
// less than (len + 1) * 2^-24 * A, of the true sum, where
// A = sum of |y*g| <= gmax * t0 (the counts are not negative), and so does
// a; its v lies within the same fraction of v (all its terms are
// positive), so its t within about half that fraction of t, plus t's own
// rounding to float. Where ad - t0/len - t stays below minus those bounds
// (taken eight times over, rounding of the test itself included),
// a - t0/len - t < 0, and then the subtractions of finish, rounded
// monotonically, cannot give a positive d: the position keeps its 0. Every
// other position gets its sums v and a exactly as before.
void correlatewhole(const float* y, int n, const window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(len);
    const int kend = n - len;
    double gmax = 0;
    for (int i = 1; i <= len; ++i) gmax = std::max(gmax, static_cast<double>(win.g[i]));
    const double slack = static_cast<double>(len + 4) * 0x1p-21;
    int k = len + 1;
    double t0 = 0;  // the window sum of position k, where the window sums slide
    const bool wide = widelanes() == 8;
    const intweights iw = wide ? mkintweights(win) : intweights{};
    pending p[8];
    int count = 0;
    const int group = iw.ok ? 8 : 4;
    // Whether the quick pass sums each window itself (see summedmax): then
    // the exact sums of the positions kept come with their window sums.
    const bool summed = wide && m <= summedmax;
    const auto sums = [&] {
        if (iw.ok && summed) gausssums8<true>(y, p, count, win, iw, s);
        else if (iw.ok) gausssums8<false>(y, p, count, win, iw, s);
        else gausssums(y, p, count, win, s);
        count = 0;
    };
    // The positions kept come in order; the state stays in this function, so
    // the compiler keeps it in registers.
    const auto keep = [&](int kk, double t0k) {
        p[count++] = pending{kk, t0k};
        if (count == group) sums();
    };
    // Position k's verdict from its sums as the quick pass made them (or
    // closer). quickverdict8 makes it in vectors.
    const auto decide = [&](double v, double ad) {
        const double c1 = t0 / flen;
        const double t = static_cast<double>(static_cast<float>(static_cast<double>(signif) * std::sqrt(v)));
        const double bound = slack * (gmax * t0 + std::fabs(ad) + c1 + t);
        if ((ad - c1) - t < -bound) return;
        keep(k, t0);
    };
    // The next position: its window sum slides one channel (past the last
    // position too, whose next one's window still lies inside y(1..n)).
    const auto next = [&] {
        ++k;
        t0 += static_cast<double>(y[k + m]) - static_cast<double>(y[k - m - 1]);
    };
    float qv[blockmax], qa[blockmax];
    if (wide) {
        float qt[blockmax];
        double tk[blockmax + 1];
        if (!summed) t0 = windowsum(y, k, m);
        while (k + blockmax - 1 <= kend) {
            if (summed) {
                quickblock8<true>(y, win, k, qv, qa, qt);
            } else {
                quickblock8<false>(y, win, k, qv, qa, qt);
                windowsums8(y, m, k, t0, tk, qt);
            }
            for (std::uint32_t kept = quickverdict8(qv, qa, qt, 1.0f / static_cast<float>(len),
                                                    static_cast<float>(gmax), static_cast<float>(slack));
                 kept != 0;
                 kept &= kept - 1) {
                const int l = std::countr_zero(kept);
                // gausssums8<true> sums the window itself; gausssums needs it now.
                keep(k + l, summed ? (iw.ok ? 0.0 : windowsum(y, k + l, m)) : tk[l]);
            }
            k += blockmax;
        }
        if (summed) t0 = windowsum(y, k, m);
    } else {
        t0 = windowsum(y, k, m);
        constexpr int block = 4 * 4;
        while (k + block - 1 <= kend) {
            quickblock(y, win, k, qv, qa);
            for (int l = 0; l < block; ++l) {
                decide(qv[l], qa[l]);
                next();
            }
        }
    }
    while (k <= kend) {
        double v = 0, ad = 0;
        for (int j = k - m; j <= k + m; ++j) {
            const int i = j - k + m + 1;
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            ad += static_cast<double>(y[j]) * static_cast<double>(win.g[i]);
        }
        decide(v, ad);
        next();
    }
    if (count > 0) sums();
}

// Any other input: all three sums added up in the window.
void correlateplain(const float* y, int n, const window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(len);
    const int kend = n - len;
    int k = len + 1;
    // Four positions side by side share the loads of the window weights, so
    // their separate addition chains overlap in the processor. Each chain
    // adds in the same order and precision as one position alone. Named
    // accumulators, not arrays: the extended ones must stay in registers.
    for (; k + 3 <= kend; k += 4) {
        double ta = 0, tb = 0, tc = 0, td = 0, va = 0, vb = 0, vc = 0, vd = 0;
        extended aa = 0, ab = 0, ac = 0, ad = 0;
        const float* base = y + (k - m) - 1;  // base[i + p] is y[j] of position k + p
        for (int i = 1; i <= len; ++i) {
            const double w = static_cast<double>(win.w[i]);
            const extended g = static_cast<extended>(win.g[i]);
            const float ya = base[i], yb = base[i + 1], yc = base[i + 2], yd = base[i + 3];
            ta += static_cast<double>(ya);
            va += static_cast<double>(ya) * w;
            aa += static_cast<extended>(ya) * g;
            tb += static_cast<double>(yb);
            vb += static_cast<double>(yb) * w;
            ab += static_cast<extended>(yb) * g;
            tc += static_cast<double>(yc);
            vc += static_cast<double>(yc) * w;
            ac += static_cast<extended>(yc) * g;
            td += static_cast<double>(yd);
            vd += static_cast<double>(yd) * w;
            ad += static_cast<extended>(yd) * g;
        }
        finish(s, k, ta, va, aa, flen);
        finish(s, k + 1, tb, vb, ab, flen);
        finish(s, k + 2, tc, vc, ac, flen);
        finish(s, k + 3, td, vd, ad, flen);
    }
    for (; k <= kend; ++k) {
        double t = 0, v = 0;
        extended a = 0;
        for (int j = k - m; j <= k + m; ++j) {
            int i = j - k + m + 1;
            t += static_cast<double>(y[j]);
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            a += static_cast<extended>(y[j]) * static_cast<extended>(win.g[i]);
        }
        finish(s, k, t, v, a, flen);
    }
}

}  // namespace

void correlate(const float* y, int n, const window& win, float* s) {
    if (n - win.len < win.len + 1) return;
    if (wholecounts(y, n)) {
        correlatewhole(y, n, win, s);
    } else {
        correlateplain(y, n, win, s);
    }
}

int quicklanes(int lanes) {
    if (lanes == 4 || lanes == 8) lanes_chosen = lanes;
    else lanes_chosen = 0;
    return widelanes();
}

namespace {

// The first position from k to last whose response is positive, else
// last + 1: four at a time, as most of a response is 0.
int nextpositive4(const float* s, int k, int last) {
    const __m128 zero = _mm_setzero_ps();
    for (; k + 3 <= last; k += 4) {
        const int bits = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + k), zero));
        if (bits != 0) return k + std::countr_zero(static_cast<unsigned>(bits));
    }
    for (; k <= last; ++k)
        if (s[k] > 0) return k;
    return last + 1;
}

// The same, sixteen at a time where the processor has eight lanes: the
// zeros between two regions are some dozens of positions.
[[gnu::target("avx2")]] int nextpositive16(const float* s, int k, int last) {
    const __m256 zero = _mm256_setzero_ps();
    for (; k + 15 <= last; k += 16) {
        const int lo = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s + k), zero, _CMP_GT_OQ));
        const int hi = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s + k + 8), zero, _CMP_GT_OQ));
        if ((lo | hi) != 0) return k + std::countr_zero(static_cast<unsigned>(lo | hi << 8));
    }
    return nextpositive4(s, k, last);
}

int nextpositive(const float* s, int k, int last) {
    return widelanes() == 8 ? nextpositive16(s, k, last) : nextpositive4(s, k, last);
}

}  // namespace

void margins(float* s, int n, const window& win) {
    const int len = win.len;
    bool on = false;
    int start = 0;
    for (int k = len + 1; k <= n - len; ++k) {
        if (!on) {
            k = nextpositive(s, k, n - len);
            if (k > n - len) break;
            on = true;
            start = k;
            continue;
        }
        if (s[k] > 0) continue;
        on = false;
        int e = k - 1;
        int h = margin(len, e - start + 1);
        for (int j = start - 1; j >= start - h && j >= 1 && s[j] == 0; --j) s[j] = -1;
        for (int j = e + 1; j <= e + h && j <= n && s[j] == 0; ++j) s[j] = -1;
    }
}

namespace {

// Evaluates the region start..e; fills `r` and, when accepted, `pk` (all
// but its number). Without `detail`, a region whose width rules it out is
// left there, its background and area not computed (most regions of the
// noise are such): r then tells only that it was not accepted.
void evalregion(const float* y, const float* s, int n, std::int32_t first, const window& win,
                float accept, int start, int e, double sum, double m1, double m2, bool detail, region& r,
                peak& pk) {
    const int m = win.m;
    r = region{};
    r.start = start;
    r.end = e;

    double c = m1 / sum;
    double v = m2 / sum - c * c;
    if (v < 0) v = 0;
    double w = std::sqrt(v) / static_cast<double>(widthscale);
    r.centroid = c;
    r.width = w;
    const double sigma = static_cast<double>(win.sigma);
    const bool widthok = w >= 0.5 * sigma && w <= 2.0 * sigma;
    if (!widthok && !detail) return;

    int h = margin(win.len, e - start + 1);
    r.h = h;

    // Local background: unmarked positions just outside the margins; if
    // there are none, the first unmarked ones further up (never past n).
    int nb = 0;
    double bsum = 0;
    for (int j = start - h - 1; j >= start - h - m; --j) {
        if (j >= 1 && s[j] == 0) {
            ++nb;
            bsum += static_cast<double>(y[j]);
        }
    }
    for (int j = e + h + 1; j <= e + h + m; ++j) {
        if (j <= n && s[j] == 0) {
            ++nb;
            bsum += static_cast<double>(y[j]);
        }
    }
    if (nb == 0) {
        int taken = 0;
        for (int j = e + h + 1; j <= n && taken < m; ++j) {
            if (s[j] == 0) {
                ++nb;
                ++taken;
                bsum += static_cast<double>(y[j]);
            }
        }
    }
    r.nb = nb;
    // Without a single background channel there is no net area to judge.
    if (nb == 0) return;

    double b = bsum / nb;
    double vb = b / nb;
    extended asum = 0, vsum = 0, v2sum = 0;
    // The margins of a region of the correlation's range lie inside 1..n; a
    // response given from elsewhere may have one at either end.
    for (int i = std::max(start - h, 1); i <= std::min(e + h, n); ++i) {
        extended yi = static_cast<extended>(y[i]);
        extended dx = static_cast<extended>(i - 1) - static_cast<extended>(c);
        asum += yi - static_cast<extended>(b);
        vsum += yi + static_cast<extended>(vb);
        v2sum += (yi + static_cast<extended>(vb)) * dx * dx;
    }
    double area = static_cast<double>(asum);
    float areaerr = static_cast<float>(std::sqrt(vsum));

    float plimit = accept / 100.0f;
    bool areaok = accept >= 100.0f ||
                  (area > 0 && static_cast<double>(areaerr) / area <= static_cast<double>(plimit));
    if (!(widthok && areaok)) return;

    r.accepted = true;
    pk.channel = static_cast<float>(static_cast<double>(first) + c);
    pk.fwhm = w * static_cast<double>(fwhmsigma);
    pk.chanerr = static_cast<float>(std::sqrt(v2sum) / static_cast<extended>(std::fabs(area)));
    pk.area = area;
    pk.areaerr = areaerr;
}

}  // namespace

int evaluate(const float* y, const float* s, int n, std::int32_t first, const window& win,
             float accept, const peaksink& each, const regionsink& seen) {
    int npeaks = 0;
    bool on = false;
    int start = 0;
    double sum = 0, m1 = 0, m2 = 0;
    for (int k = 1; k <= n; ++k) {
        if (!on) {
            k = nextpositive(s, k, n);
            if (k > n) break;
        }
        if (s[k] > 0) {
            // The products in double precision as well: the width comes from
            // M2/sum - c^2, two nearly equal numbers at high offsets, and
            // single-precision products would leave it mostly rounding noise
            // a few thousand channels into the range.
            double sk = static_cast<double>(s[k]);
            double x = static_cast<double>(k - 1);
            double p1 = x * sk;
            double p2 = x * x * sk;
            if (!on) {
                on = true;
                start = k;
                sum = sk;
                m1 = p1;
                m2 = p2;
            } else {
                sum += sk;
                m1 += p1;
                m2 += p2;
            }
            continue;
        }
        if (!on) continue;
        on = false;
        region r;
        peak pk;
        evalregion(y, s, n, first, win, accept, start, k - 1, sum, m1, m2, static_cast<bool>(seen), r, pk);
        if (seen) seen(r);
        if (r.accepted) {
            pk.number = ++npeaks;
            if (each) each(pk);
        }
    }
    return npeaks;
}

namespace {
struct workarea {
    window win;
    spdata sp;
    // The response, s(1..n); before a search, the counts countsroom hands
    // out. The objects in it are made as each use begins (the counts read
    // before the response is written over them).
    alignas(32) unsigned char room[(spmax + 1) * sizeof(float)] = {};
};
static_assert(sizeof(float) == sizeof(std::int32_t));
// Zero from the start, without code: a constructor run at start would write
// all of it, a page fault per page, before a run knows how much it needs.
constinit workarea work;
}  // namespace

fpstat findpeaks(const std::int32_t* counts, int n, std::int32_t first, float fwhm, float accept,
                 const peaksink& each, int* npeaks) {
    if (npeaks) *npeaks = 0;
    if (n > spmax) return fpstat::toolong;
    if (n < 0) n = 0;
    // What this run writes, in two calls: the window and the counts as far
    // as n, then the spectrum's bounds and the response as far as n.
    const auto upto = [](void* from, void* end) {
        prefault(from, reinterpret_cast<std::uintptr_t>(end) - reinterpret_cast<std::uintptr_t>(from));
    };
    upto(&work, work.sp.counts + n + 1);
    upto(&work.sp.first, work.room + (n + 1) * sizeof(float));
    if (!mkwindow(fwhm, work.win)) return fpstat::badwidth;
    work.sp.first = first;
    work.sp.last = static_cast<std::int32_t>(static_cast<std::int64_t>(first) + n - 1);
    // Negative counts as 0: each count as float, then the larger of it and 0,
    // four at a time. Every read of the counts may alias anything (a vector
    // load, a byte copy): they may lie in the room the response takes next,
    // and no write of it may move before them.
    int k = 1;
    for (; k + 3 <= n; k += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + k - 1));
        _mm_storeu_ps(work.sp.counts + k, _mm_max_ps(_mm_cvtepi32_ps(c), _mm_setzero_ps()));
    }
    for (; k <= n; ++k) {
        std::int32_t c = 0;
        std::memcpy(&c, counts + k - 1, sizeof c);
        work.sp.counts[k] = std::max(static_cast<float>(c), 0.0f);
    }
    // The counts are read (they may lie in the room): the response, zeros,
    // takes their place.
    for (int j = 0; j <= n; ++j) new (work.room + j * sizeof(float)) float(0.0f);
    float* const s = std::launder(reinterpret_cast<float*>(work.room));
    // Counts of 32-bit integers, negative ones as 0, are whole numbers from 0
    // to 2^31: correlate's look at every count would find nothing else.
    if (n - work.win.len >= work.win.len + 1) correlatewhole(work.sp.counts, n, work.win, s);
    margins(s, n, work.win);
    int np = evaluate(work.sp.counts, s, n, first, work.win, accept, each);
    if (npeaks) *npeaks = np;
    return fpstat::ok;
}

std::int32_t* countsroom(int n) {
    n = std::clamp(n, 0, spmax);
    prefault(work.room, static_cast<std::size_t>(n) * sizeof(std::int32_t));
    // At least one, so that the pointer handed out points to one even for n 0.
    for (int j = 0; j < std::max(n, 1); ++j) new (work.room + j * sizeof(std::int32_t)) std::int32_t;
    return std::launder(reinterpret_cast<std::int32_t*>(work.room));
}

}  // namespace gs
