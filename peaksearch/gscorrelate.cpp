// Numbers here reach fixed report texts: change no bit of any result.
// The plain forms of the correlation: the dispatch, the whole-count search
// with its quick pass in four lanes and its exact sums, and the form for any
// other input. Each gives the reference form's response (gsform.cpp) bit
// for bit; the eight-lane parts of the whole-count search are in
// gsvector.cpp.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <sys/platform/x86.h>

#include "gsearch.h"
#include "gsinner.h"
#include "precision.h"

namespace gs {

namespace inner {

namespace {

// 0: the best the processor has. Set by tests only; atomic, so that a
// search in another thread reads it without a race.
std::atomic<int> lanes_chosen{0};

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

// Position k's window sum of whole counts, exact in any order.
double windowsum(const float* y, int k, int m) {
    double t0 = 0;
    for (int j = k - m; j <= k + m; ++j) t0 += static_cast<double>(y[j]);
    return t0;
}

}  // namespace

int widelanes() {
    // The C library has asked the processor already as the program started;
    // asking again (__builtin_cpu_init) would add to every run's start a
    // query that traps where the processor is virtual, and start-up is what
    // a run of gaussfind mostly costs.
    static const int best = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA) ? 8 : 4;
    const int chosen = lanes_chosen.load(std::memory_order_relaxed);
    return chosen != 0 ? std::min(chosen, best) : best;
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
void correlatewhole(const float* y, int n, const window& win, float* s, int lanes) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(len);
    const int kend = n - len;
    double gmax = 0;
    for (int i = 1; i <= len; ++i) gmax = std::max(gmax, static_cast<double>(win.g[i]));
    const double slack = static_cast<double>(len + 4) * 0x1p-21;
    int k = len + 1;
    double t0 = 0;  // the window sum of position k, where the window sums slide
    const bool wide = lanes == 8;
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

}  // namespace inner

namespace {

using namespace inner;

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
        correlatewhole(y, n, win, s, widelanes());
    } else {
        correlateplain(y, n, win, s);
    }
}

int quicklanes(int lanes) {
    lanes_chosen.store(lanes == 4 || lanes == 8 ? lanes : 0, std::memory_order_relaxed);
    return widelanes();
}

}  // namespace gs
