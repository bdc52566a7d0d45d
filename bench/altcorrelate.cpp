#include "altcorrelate.h"

#include <cmath>

namespace alt {

namespace {
constexpr float signif = 1.6f;  // as in gsearch.cpp

// Position k's response from its three sums, as gs::correlate forms it.
inline void finish(float* s, int k, double t0, double v, long double a, double flen) {
    float t = static_cast<float>(static_cast<double>(signif) * std::sqrt(v));
    float d = static_cast<float>(a - static_cast<long double>(t0 / flen) - static_cast<long double>(t));
    if (d > 0) s[k] = d + t;
}
}  // namespace

void correlate4(const float* y, int n, const gs::window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(static_cast<float>(len));
    const int kend = n - len;
    int k = len + 1;
    // Named accumulators, not arrays: the extended ones must stay in
    // registers (an 80-bit value through memory costs more than it saves).
    for (; k + 3 <= kend; k += 4) {
        double t0a = 0, va = 0, t0b = 0, vb = 0, t0c = 0, vc = 0, t0d = 0, vd = 0;
        long double aa = 0, ab = 0, ac = 0, ad = 0;
        const float* base = y + (k - m) - 1;  // base[i + p] is y[j] of position k + p
        for (int i = 1; i <= len; ++i) {
            const double w = static_cast<double>(win.w[i]);
            const long double g = static_cast<long double>(win.g[i]);
            const float ya = base[i], yb = base[i + 1], yc = base[i + 2], yd = base[i + 3];
            t0a += static_cast<double>(ya);
            va += static_cast<double>(ya) * w;
            aa += static_cast<long double>(ya) * g;
            t0b += static_cast<double>(yb);
            vb += static_cast<double>(yb) * w;
            ab += static_cast<long double>(yb) * g;
            t0c += static_cast<double>(yc);
            vc += static_cast<double>(yc) * w;
            ac += static_cast<long double>(yc) * g;
            t0d += static_cast<double>(yd);
            vd += static_cast<double>(yd) * w;
            ad += static_cast<long double>(yd) * g;
        }
        finish(s, k, t0a, va, aa, flen);
        finish(s, k + 1, t0b, vb, ab, flen);
        finish(s, k + 2, t0c, vc, ac, flen);
        finish(s, k + 3, t0d, vd, ad, flen);
    }
    for (; k <= kend; ++k) {
        double t0 = 0, v = 0;
        long double a = 0;
        for (int j = k - m; j <= k + m; ++j) {
            int i = j - k + m + 1;
            t0 += static_cast<double>(y[j]);
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            a += static_cast<long double>(y[j]) * static_cast<long double>(win.g[i]);
        }
        finish(s, k, t0, v, a, flen);
    }
}

}  // namespace alt
