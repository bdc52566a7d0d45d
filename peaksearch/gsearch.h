// Peak search by correlation with a Gaussian of the expected width, and the
// evaluation of every significant region into a channel, area and width.
//
// Positions k run from 1 to n in all arrays here (element 0 is unused), so a
// position's channel is first + k - 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "suitelimits.h"

namespace gs {

// The spectrum record and the response hold at most this many channels.
inline constexpr int spmax = analysis_channels;
// The window tables hold at most this many positions: half-widths 1..75.
inline constexpr int winmax = 151;
inline constexpr int halfmax = (winmax - 1) / 2;

// The window of one expected width.
struct window {
    float fwhm = 0;   // expected full width at half maximum, channels
    float sigma = 0;  // fwhm / 2.35482
    int m = 0;        // half-width
    int len = 0;      // 2m + 1
    // Both symmetric: the weights of i and len + 1 - i are the same floats.
    float g[winmax + 1] = {};  // Gaussian weights, 1..len
    float w[winmax + 1] = {};  // variance weights, 1..len
};

// Builds the window of `fwhm`. False (and the tables untouched) when the
// width is not a positive number or gives a half-width outside 1..75: the
// tables and the background search cannot serve it.
bool mkwindow(float fwhm, window& win);

// The spectrum record: counts of the analysed channels (negative counts
// stored as 0), and the channel of position 1.
struct spdata {
    float counts[spmax + 1] = {};
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// Correlation response of y(1..n) into s(1..n): s(k) > 0 where k is
// significant. s must hold zeros on entry (positions not computed stay 0).
// n must not exceed spmax.
void correlate(const float* y, int n, const window& win, float* s);
// The reference form of correlate, one position at a time (gsform.cpp):
// the same contract and, bit for bit, the same response; slower.
void correlateref(const float* y, int n, const window& win, float* s);
// The quick pass of correlate (whole counts) takes 8 positions per vector
// where the processor can (AVX2 with fused multiply-add), else 4; the response is the same either way.
// quicklanes(4) or (8) picks one for tests (8 only where the processor has
// it), any other value the best; returns the width now used.
int quicklanes(int lanes);
// Marks the margins (-1) that widen every region narrower than the window.
void margins(float* s, int n, const window& win);

// One accepted peak.
struct peak {
    int number = 0;      // 1 for the first accepted peak
    float channel = 0;   // first + centroid
    float chanerr = 0;   // standard error of the channel
    double area = 0;     // net area above the local background
    float areaerr = 0;   // standard error of the area
    double fwhm = 0;     // full width at half maximum, channels
};

// Detail of one evaluated region, for the caller that wants to see why a
// region was or was not taken (tests, plots).
struct region {
    int start = 0, end = 0;  // positions of the significant run
    int h = 0;               // margin taken on each side
    int nb = 0;              // background positions used
    double centroid = 0;     // offset from first
    double width = 0;        // width estimate (sigma), channels
    bool accepted = false;
};

using peaksink = std::function<void(const peak&)>;
using regionsink = std::function<void(const region&)>;

// Walks the regions of s(1..n) in channel order, evaluates each and hands
// every accepted peak to `each` at once. `accept` is the largest relative
// area error in percent (100 or more: no area test). Returns the number of
// accepted peaks.
int evaluate(const float* y, const float* s, int n, std::int32_t first, const window& win,
             float accept, const peaksink& each, const regionsink& seen = {});

// Everything at once, for callers that hold counts: n counts of channels
// first.., expected fwhm and accept limit in, accepted peaks out (to `each`).
enum class fpstat { ok, badwidth, toolong };
// badwidth: fwhm gives no usable window; toolong: n above spmax. Uses a
// process-wide work area (not reentrant): gaussfind's, whose start it keeps
// at its floor. Any other caller, and every thread, takes a workspace.
fpstat findpeaks(const std::int32_t* counts, int n, std::int32_t first, float fwhm, float accept,
                 const peaksink& each, int* npeaks = nullptr);
// Room for n (at most spmax) counts, mapped ahead, inside the work area
// where findpeaks later puts its response: a caller that reads counts only
// to search them reads them here and spares the memory of an array of its
// own. Good until the next findpeaks, which takes the counts from it first.
std::int32_t* countsroom(int n);

// A work area of one's own: findpeaks with the same results, for one thread
// at a time per workspace. The width of the quick pass (quicklanes) is
// taken as the workspace is made.
class workspace {
public:
    workspace();
    ~workspace();
    workspace(workspace&&) noexcept;
    workspace& operator=(workspace&&) noexcept;

    fpstat findpeaks(const std::int32_t* counts, int n, std::int32_t first, float fwhm, float accept,
                     const peaksink& each, int* npeaks = nullptr);

private:
    struct area;
    std::unique_ptr<area> a_;
    int lanes_;
};

}  // namespace gs
