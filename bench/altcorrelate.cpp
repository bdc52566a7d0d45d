/*
 * Slides a window along the 1-based counts y and stores a response in s where the correlation
 * exceeds its threshold.
 */
#include "altcorrelate.h"

#include <cmath>

namespace alt {

namespace {
constexpr float signif = 1.6f;  // as in gsearch.cpp
}  // namespace

void correlate1(const float* y, int n, const gs::window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(static_cast<float>(len));
    for (int k = len + 1; k <= n - len; ++k) {
        double t0 = 0;
        double v = 0;
        long double a = 0;
        for (int j = k - m; j <= k + m; ++j) {
            // Window index from 1 to 2m + 1: for m = 2 and k = 10, j = 8 gives 1.
            int i = j - k + m + 1;
            t0 += static_cast<double>(y[j]);
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            a += static_cast<long double>(y[j]) * static_cast<long double>(win.g[i]);
        }
        float t = static_cast<float>(static_cast<double>(signif) * std::sqrt(v));
        float d = static_cast<float>(a - static_cast<long double>(t0 / flen) - static_cast<long double>(t));
        // Other positions keep their old value, so the caller must clear s first.
        if (d > 0) s[k] = d + t;
    }
}

}  // namespace alt
