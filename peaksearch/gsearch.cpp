#include "gsearch.h"

// Precision: counts, weights and the correlation are float, the precision the
// method was tuned with; the window sums are double and the weighted sums
// `extended`, each result stored into a float. Correlate.EqualsThePlainFormBitForBit
// and the reference of gsref.py (tests/peaksearch/gsearch_test.cpp) pin it.

#include <cmath>
#include <limits>

#include "precision.h"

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

// Running sums of y(1..n) in double, for the window sums of whole counts.
double prefix[spmax + 1];

// Every y(1..n) a whole number within the 32-bit range: then every sum of
// them in double is exact (below 2^44), in whatever order it is formed.
bool wholecounts(const float* y, int n) {
    for (int j = 1; j <= n; ++j) {
        const float v = y[j];
        if (!(std::fabs(v) <= 2147483648.0f) || v != std::trunc(v)) return false;
    }
    return true;
}

// The window sum t0 of position k: from the running sums where they are
// exact (Slide), else added up in the window as the other two sums are.
template <bool Slide>
void correlatewith(const float* y, int n, const window& win, float* s) {
    const int m = win.m;
    const int len = win.len;
    const double flen = static_cast<double>(len);
    const int kend = n - len;
    const auto window_sum = [y, m](int k) {
        if constexpr (Slide) return prefix[k + m] - prefix[k - m - 1];
        double t = 0;
        for (int j = k - m; j <= k + m; ++j) t += static_cast<double>(y[j]);
        return t;
    };
    int k = len + 1;
    // Four positions side by side share the loads of the window weights, so
    // their separate addition chains overlap in the processor. Each chain
    // adds in the same order and precision as one position alone. Named
    // accumulators, not arrays: the extended ones must stay in registers.
    for (; k + 3 <= kend; k += 4) {
        double va = 0, vb = 0, vc = 0, vd = 0;
        extended aa = 0, ab = 0, ac = 0, ad = 0;
        const float* base = y + (k - m) - 1;  // base[i + p] is y[j] of position k + p
        for (int i = 1; i <= len; ++i) {
            const double w = static_cast<double>(win.w[i]);
            const extended g = static_cast<extended>(win.g[i]);
            const float ya = base[i], yb = base[i + 1], yc = base[i + 2], yd = base[i + 3];
            va += static_cast<double>(ya) * w;
            aa += static_cast<extended>(ya) * g;
            vb += static_cast<double>(yb) * w;
            ab += static_cast<extended>(yb) * g;
            vc += static_cast<double>(yc) * w;
            ac += static_cast<extended>(yc) * g;
            vd += static_cast<double>(yd) * w;
            ad += static_cast<extended>(yd) * g;
        }
        finish(s, k, window_sum(k), va, aa, flen);
        finish(s, k + 1, window_sum(k + 1), vb, ab, flen);
        finish(s, k + 2, window_sum(k + 2), vc, ac, flen);
        finish(s, k + 3, window_sum(k + 3), vd, ad, flen);
    }
    for (; k <= kend; ++k) {
        double v = 0;
        extended a = 0;
        for (int j = k - m; j <= k + m; ++j) {
            int i = j - k + m + 1;
            v += static_cast<double>(y[j]) * static_cast<double>(win.w[i]);
            a += static_cast<extended>(y[j]) * static_cast<extended>(win.g[i]);
        }
        finish(s, k, window_sum(k), v, a, flen);
    }
}

}  // namespace

void correlate(const float* y, int n, const window& win, float* s) {
    if (n - win.len < win.len + 1) return;
    if (n <= spmax && wholecounts(y, n)) {
        prefix[0] = 0;
        for (int j = 1; j <= n; ++j) prefix[j] = prefix[j - 1] + static_cast<double>(y[j]);
        correlatewith<true>(y, n, win, s);
    } else {
        correlatewith<false>(y, n, win, s);
    }
}

void margins(float* s, int n, const window& win) {
    const int len = win.len;
    bool on = false;
    int start = 0;
    for (int k = len + 1; k <= n - len; ++k) {
        if (!on) {
            if (s[k] > 0) {
                on = true;
                start = k;
            }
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
// but its number).
void evalregion(const float* y, const float* s, int n, std::int32_t first, const window& win,
                float accept, int start, int e, double sum, double m1, double m2, region& r,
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
    for (int i = start - h; i <= e + h; ++i) {
        extended yi = static_cast<extended>(y[i]);
        extended dx = static_cast<extended>(i - 1) - static_cast<extended>(c);
        asum += yi - static_cast<extended>(b);
        vsum += yi + static_cast<extended>(vb);
        v2sum += (yi + static_cast<extended>(vb)) * dx * dx;
    }
    double area = static_cast<double>(asum);
    float areaerr = static_cast<float>(std::sqrt(vsum));

    double sigma = static_cast<double>(win.sigma);
    bool widthok = w >= 0.5 * sigma && w <= 2.0 * sigma;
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
        evalregion(y, s, n, first, win, accept, start, k - 1, sum, m1, m2, r, pk);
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
    float s[spmax + 1];
};
workarea work;
}  // namespace

fpstat findpeaks(const std::int32_t* counts, int n, std::int32_t first, float fwhm, float accept,
                 const peaksink& each, int* npeaks) {
    if (npeaks) *npeaks = 0;
    if (n > spmax) return fpstat::toolong;
    if (!mkwindow(fwhm, work.win)) return fpstat::badwidth;
    if (n < 0) n = 0;
    work.sp.first = first;
    work.sp.last = static_cast<std::int32_t>(static_cast<std::int64_t>(first) + n - 1);
    for (int k = 1; k <= n; ++k) {
        std::int32_t c = counts[k - 1];
        work.sp.counts[k] = c < 0 ? 0.0f : static_cast<float>(c);
        work.s[k] = 0;
    }
    correlate(work.sp.counts, n, work.win, work.s);
    margins(work.s, n, work.win);
    int np = evaluate(work.sp.counts, work.s, n, first, work.win, accept, each);
    if (npeaks) *npeaks = np;
    return fpstat::ok;
}

}  // namespace gs
