// Numbers here reach fixed report texts: change no bit of any result.
// The evaluation of a response: the margins that widen each significant
// region to the window, and each region's channel, area and width; and the
// search of one range of counts, in a work area of the caller's or in the
// process-wide one of gaussfind.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <immintrin.h>

#include "gsearch.h"
#include "gsinner.h"
#include "precision.h"
#include "prefault.h"

namespace gs {

using namespace inner;

namespace {

// The first position from k to last whose response is positive, else last + 1.
int nextpositive(const float* s, int k, int last, int lanes) {
    return lanes == 8 ? nextpositive16(s, k, last) : nextpositive4(s, k, last);
}

}  // namespace

void inner::margins(float* s, int n, const window& win, int lanes) {
    const int len = win.len;
    bool on = false;
    int start = 0;
    for (int k = len + 1; k <= n - len; ++k) {
        if (!on) {
            k = nextpositive(s, k, n - len, lanes);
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

void margins(float* s, int n, const window& win) { inner::margins(s, n, win, widelanes()); }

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

int inner::evaluate(const float* y, const float* s, int n, std::int32_t first, const window& win, float accept,
                    const peaksink& each, const regionsink& seen, int lanes) {
    int npeaks = 0;
    bool on = false;
    int start = 0;
    double sum = 0, m1 = 0, m2 = 0;
    for (int k = 1; k <= n; ++k) {
        if (!on) {
            k = nextpositive(s, k, n, lanes);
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

int evaluate(const float* y, const float* s, int n, std::int32_t first, const window& win,
             float accept, const peaksink& each, const regionsink& seen) {
    return inner::evaluate(y, s, n, first, win, accept, each, seen, widelanes());
}

namespace {

// The counts of counts[0 .. n) into sp.counts(1..n), negative ones as 0:
// each count as float, then the larger of it and 0, four at a time. Every
// read of the counts may alias anything (a vector load, a byte copy): in
// gaussfind's work area they lie in the room the response takes next, and
// no write of it may move before them.
void takecounts(const std::int32_t* counts, int n, std::int32_t first, spdata& sp) {
    sp.first = first;
    sp.last = static_cast<std::int32_t>(static_cast<std::int64_t>(first) + n - 1);
    int k = 1;
    for (; k + 3 <= n; k += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + k - 1));
        _mm_storeu_ps(sp.counts + k, _mm_max_ps(_mm_cvtepi32_ps(c), _mm_setzero_ps()));
    }
    for (; k <= n; ++k) {
        std::int32_t c = 0;
        std::memcpy(&c, counts + k - 1, sizeof c);
        sp.counts[k] = std::max(static_cast<float>(c), 0.0f);
    }
}

// The search of sp.counts(1..n) with the window win into the response s
// (zeros on entry).
int searchtaken(const spdata& sp, int n, const window& win, float accept, const peaksink& each, float* s,
                int lanes) {
    // Counts of 32-bit integers, negative ones as 0, are whole numbers from 0
    // to 2^31: correlate's look at every count would find nothing else.
    if (n - win.len >= win.len + 1) correlatewhole(sp.counts, n, win, s, lanes);
    inner::margins(s, n, win, lanes);
    return inner::evaluate(sp.counts, s, n, sp.first, win, accept, each, {}, lanes);
}

// gaussfind's work area.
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

struct workspace::area {
    window win;
    spdata sp;
    float s[spmax + 1] = {};
};

workspace::workspace() : a_(std::make_unique<area>()), lanes_(widelanes()) {}
workspace::~workspace() = default;
workspace::workspace(workspace&&) noexcept = default;
workspace& workspace::operator=(workspace&&) noexcept = default;

fpstat workspace::findpeaks(const std::int32_t* counts, int n, std::int32_t first, float fwhm, float accept,
                            const peaksink& each, int* npeaks) {
    if (npeaks) *npeaks = 0;
    if (n > spmax) return fpstat::toolong;
    if (n < 0) n = 0;
    if (!mkwindow(fwhm, a_->win)) return fpstat::badwidth;
    takecounts(counts, n, first, a_->sp);
    std::fill(a_->s, a_->s + n + 1, 0.0f);
    const int np = searchtaken(a_->sp, n, a_->win, accept, each, a_->s, lanes_);
    if (npeaks) *npeaks = np;
    return fpstat::ok;
}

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
    takecounts(counts, n, first, work.sp);
    // The counts are read (they may lie in the room): the response, zeros,
    // takes their place.
    for (int j = 0; j <= n; ++j) new (work.room + j * sizeof(float)) float(0.0f);
    float* const s = std::launder(reinterpret_cast<float*>(work.room));
    const int np = searchtaken(work.sp, n, work.win, accept, each, s, widelanes());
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
