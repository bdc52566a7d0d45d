// Numbers here reach fixed report texts: change no bit of any result.
// The vector forms of the correlation and the scans, for processors with
// AVX2 (and fused multiply-add for the quick pass): eight positions per
// vector where the plain forms (gscorrelate.cpp) take four or one. The
// response is the reference form's (gsform.cpp) bit for bit, whichever
// width runs; quicklanes(4) makes a test run the plain forms on a processor
// that has these.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "gsearch.h"
#include "gsinner.h"
#include "precision.h"

namespace gs::inner {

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

template void quickblock8<true>(const float*, const window&, int, float*, float*, float*);
template void quickblock8<false>(const float*, const window&, int, float*, float*, float*);
template void gausssums8<true>(const float*, pending*, int, const window&, const intweights&, float*);
template void gausssums8<false>(const float*, pending*, int, const window&, const intweights&, float*);

}  // namespace gs::inner
