// Numbers here reach fixed report texts: change no bit of any result.
// The window of one expected width and the reference form of the
// correlation: what every report of the search depends on, in one place.
// The fast forms (gscorrelate.cpp, gsvector.cpp) must give this form's
// response bit for bit; Correlate.EqualsTheReferenceFormBitForBit
// (tests/peaksearch/gsearch_test.cpp) proves it, and the reference of
// gsref.py there pins the numbers themselves.
//
// Precision: counts, weights and the correlation are float, the precision the
// method was tuned with; the window sums are double and the weighted sums
// `extended`, each result stored into a float (finish in gsinner.h). The fast
// forms reach the same numbers by other roads: a quick pass in float only
// rules out positions, with a proven margin (see correlatewhole), and where
// the extended sums are exact, gausssums8 forms the same numbers in integers.
#include <cmath>

#include "gsearch.h"
#include "gsinner.h"
#include "precision.h"

namespace gs {

using namespace inner;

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

// One position at a time, its three sums added up over its window in
// channel order: the window sum t0 and the variance sum v in double, the
// weighted sum a extended.
void correlateref(const float* y, int n, const window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(len);
    for (int k = len + 1; k <= n - len; ++k) {
        double t0 = 0;
        double v = 0;
        extended a = 0;
        for (int j = k - m; j <= k + m; ++j) {
            const int i = j - k + m + 1;
            t0 += static_cast<double>(y[j]);
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            a += static_cast<extended>(y[j]) * static_cast<extended>(win.g[i]);
        }
        finish(s, k, t0, v, a, flen);
    }
}

}  // namespace gs
