// The correlation search, the margins and the region evaluation, on arrays
// made here (positions 1..n; element 0 unused).
#include "gsearch.h"
#include "synthpeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

std::vector<std::int32_t> gauss(int n, int first, double area, double sigma, double centre, double bg) {
    return gausscounts<std::int32_t>(n, first, area, sigma, centre, bg);
}

std::vector<float> positions(const std::vector<std::int32_t>& c) {
    std::vector<float> y(c.size() + 1, 0.0f);
    for (std::size_t i = 0; i < c.size(); ++i) y[i + 1] = c[i] < 0 ? 0.0f : static_cast<float>(c[i]);
    return y;
}

// Response and margins of counts c at width fwhm.
std::vector<float> respond(const std::vector<std::int32_t>& c, float fwhm, gs::window& win) {
    EXPECT_TRUE(gs::mkwindow(fwhm, win));
    auto y = positions(c);
    std::vector<float> s(c.size() + 1, 0.0f);
    gs::correlate(y.data(), static_cast<int>(c.size()), win, s.data());
    gs::margins(s.data(), static_cast<int>(c.size()), win);
    return s;
}

// The library's fast correlation (the quick pass in four or eight lanes,
// exact sums side by side, window sums of whole counts from running sums)
// gives the reference form's response bit for bit: at every half-width, for whole counts up to the 32-bit range (peaks
// among them whose window sums pass 2^31), for fractional ones, and for
// every length of the tail that is not a multiple of four.
TEST(Correlate, EqualsTheReferenceFormBitForBit) {
    std::vector<std::vector<float>> inputs;
    std::uint32_t r = 12345;
    const auto next = [&r] { return r = r * 1103515245u + 12345u; };
    std::vector<float> whole(gs::spmax + 1, 0.0f), big(gs::spmax + 1, 0.0f), frac(gs::spmax + 1, 0.0f);
    const auto peaks = gausscounts<std::int32_t>(gs::spmax, 1, 4e6, 9.0, 1000, 40);
    for (int k = 1; k <= gs::spmax; ++k) {
        whole[static_cast<std::size_t>(k)] = static_cast<float>(peaks[static_cast<std::size_t>(k - 1)] + next() % 50);
        big[static_cast<std::size_t>(k)] = static_cast<float>(2147483647u - next() % 1000000u);
        frac[static_cast<std::size_t>(k)] = whole[static_cast<std::size_t>(k)] * 0.37f;
    }
    // Whole counts with peaks of every height over counting noise: many
    // positions lie near the threshold, where the quick pass of whole
    // counts must hand over to the exact sums.
    std::vector<float> noisy(gs::spmax + 1, 0.0f);
    for (int k = 1; k <= gs::spmax; ++k) {
        const double height = 5.0 + 15.0 * (k / 500 % 8);
        const double mean = 400.0 * std::exp(-k / 3000.0) + height * std::exp(-0.5 * std::pow((k % 500 - 250) / 12.0, 2));
        const double noise = std::sqrt(mean) * ((next() % 2001) / 1000.0 - 1.0) * 1.7;
        noisy[static_cast<std::size_t>(k)] = static_cast<float>(std::max(0.0, std::floor(mean + noise)));
    }
    // Peaks of up to 2^31 counts over 2^27: the window sums of significant
    // positions pass 2^31 at some widths and not at others, where the exact
    // sums change their way of summing.
    std::vector<float> high(gs::spmax + 1, 0.0f);
    for (int k = 1; k <= gs::spmax; ++k) {
        const double height = 0x1.cp30 * ((k / 400 % 5) + 1) / 5.0;
        const double mean = 0x1p27 + height * std::exp(-0.5 * std::pow((k % 400 - 200) / (1.0 + k / 400 % 7), 2));
        high[static_cast<std::size_t>(k)] = static_cast<float>(std::floor(mean + (next() % 4096)));
    }
    // Both widths of the quick pass where the processor has both.
    std::vector<int> widths = {4};
    if (gs::quicklanes(8) == 8) widths.push_back(8);
    for (int lanes : widths) {
        for (const auto* y : {&whole, &big, &frac, &noisy, &high}) {
            SCOPED_TRACE(lanes);
            ASSERT_EQ(gs::quicklanes(lanes), lanes);
            for (int m = 1; m <= gs::halfmax; ++m) {
                gs::window win;
                // The smallest width of half-width m.
                const float fwhm = (static_cast<float>(m) - 0.5f) * 2.35482f / 3.0f + 0.001f;
                ASSERT_TRUE(gs::mkwindow(fwhm, win));
                ASSERT_EQ(win.m, m);
                for (int n : {2048, 2047, 2046, 2045, 2 * win.len + 1, 2 * win.len}) {
                    std::vector<float> s(gs::spmax + 1, 0.0f), ref(gs::spmax + 1, 0.0f);
                    gs::correlate(y->data(), n, win, s.data());
                    gs::correlateref(y->data(), n, win, ref.data());
                    ASSERT_EQ(std::memcmp(s.data(), ref.data(), s.size() * sizeof(float)), 0) << "m " << m << ", n " << n;
                }
            }
        }
    }
    gs::quicklanes(0);
}

TEST(Window, HalfWidthsAndRefusedWidths) {
    gs::window w;
    ASSERT_TRUE(gs::mkwindow(6.0f, w));
    EXPECT_EQ(w.m, 8);
    EXPECT_EQ(w.len, 17);
    EXPECT_FLOAT_EQ(w.sigma, 6.0f / 2.35482f);
    // The weights are a sampled unit-area Gaussian, symmetric about m+1.
    double sum = 0;
    for (int i = 1; i <= w.len; ++i) sum += w.g[i];
    EXPECT_LT(sum, 1.0);
    EXPECT_GT(sum, 0.99);
    EXPECT_EQ(w.g[1], w.g[17]);
    EXPECT_FLOAT_EQ(w.w[9], (1.0f / 17 - w.g[9]) * (1.0f / 17 - w.g[9]));

    struct {
        float fwhm;
        int m;  // 0: refused
    } cases[] = {{0.4f, 1}, {0.39f, 0}, {59.0f, 75}, {59.3f, 0}, {0.0f, 0}, {-6.0f, 0},
                 {1e30f, 0}, {std::numeric_limits<float>::infinity(), 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {2.0f, 3}};
    for (const auto& c : cases) {
        gs::window v;
        v.m = -1;
        bool ok = gs::mkwindow(c.fwhm, v);
        EXPECT_EQ(ok, c.m != 0) << c.fwhm;
        EXPECT_EQ(ok ? v.m : 0, c.m) << c.fwhm;
        if (!ok) {
            EXPECT_EQ(v.m, -1) << "tables touched for " << c.fwhm;
        }
    }
    // Symmetric to the bit at every half-width: the quick pass weights each
    // pair of taps once.
    for (float fwhm = 0.4f; fwhm < 59.3f; fwhm += 0.37f) {
        gs::window v;
        ASSERT_TRUE(gs::mkwindow(fwhm, v)) << fwhm;
        for (int i = 1; i <= v.m; ++i) {
            ASSERT_EQ(std::memcmp(&v.g[i], &v.g[v.len + 1 - i], sizeof(float)), 0) << fwhm << " " << i;
            ASSERT_EQ(std::memcmp(&v.w[i], &v.w[v.len + 1 - i], sizeof(float)), 0) << fwhm << " " << i;
        }
    }
}

TEST(Correlation, ConstantAndEmptySpectra) {
    gs::window w;
    for (float fwhm : {1.66f, 6.0f, 20.0f}) {
        auto s = respond(std::vector<std::int32_t>(300, 10000000), fwhm, w);
        for (float v : s) ASSERT_EQ(v, 0.0f) << fwhm;
    }
    auto z = respond(std::vector<std::int32_t>(300, 0), 6.0f, w);
    for (float v : z) ASSERT_EQ(v, 0.0f);
    // Below 1.66 the sampled Gaussian sums to more than 1: every computed
    // position of a high constant spectrum is significant, no other one is.
    auto s = respond(std::vector<std::int32_t>(100, 10000000), 1.5f, w);
    ASSERT_EQ(w.len, 5);
    for (int k = 1; k <= 100; ++k) {
        bool computed = k >= w.len + 1 && k <= 100 - w.len;
        EXPECT_EQ(s[k] > 0, computed) << k;
    }
}

TEST(Correlation, SingleChannelGivesSevenSignificantPositions) {
    gs::window w;
    for (int c : {2, 3, 100}) {
        std::vector<std::int32_t> counts(100, 0);
        counts[49] = c;  // position 50
        auto s = respond(counts, 6.0f, w);
        for (int k = 1; k <= 100; ++k) {
            float want = 0;
            if (c >= 3 && k >= 47 && k <= 53) want = 1;      // significant
            if (c >= 3 && (k >= 42 && k <= 46)) want = -1;   // margin of 5 below
            if (c >= 3 && (k >= 54 && k <= 58)) want = -1;   // and above
            if (want == 1) {
                EXPECT_GT(s[k], 0) << "c " << c << " k " << k;
            } else {
                EXPECT_EQ(s[k], want) << "c " << c << " k " << k;
            }
        }
    }
}

TEST(Correlation, NothingIsComputedWithoutRoomForTheWindow) {
    gs::window w;
    // 34 positions at the default width: no room; 35: position 18 only.
    std::vector<std::int32_t> c34(34, 0), c35(35, 0);
    c34[17] = c35[17] = 100000;
    auto s34 = respond(c34, 6.0f, w);
    for (float v : s34) EXPECT_EQ(v, 0.0f);
    auto s35 = respond(c35, 6.0f, w);
    for (int k = 1; k <= 35; ++k) EXPECT_EQ(s35[k] > 0, k == 18) << k;
}

TEST(Margins, StopAtTheNeighbouringRegion) {
    gs::window w;
    ASSERT_TRUE(gs::mkwindow(6.0f, w));  // len 17; a region of 3 gets h = 7
    const int n = 100;
    struct {
        int r2;                  // start of the second region (3 positions)
        std::vector<int> minus;  // positions that end up -1
    } cases[] = {
        // gap 33..35 narrower than h: the first margin fills it, the second
        // region's lower margin stops at once.
        {36, {23, 24, 25, 26, 27, 28, 29, 33, 34, 35, 39, 40, 41, 42, 43, 44, 45}},
        // gap 33..44: the first takes 7, the second what is left (5).
        {45, {23, 24, 25, 26, 27, 28, 29, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
              48, 49, 50, 51, 52, 53, 54}},
    };
    for (const auto& c : cases) {
        std::vector<float> s(n + 1, 0.0f);
        for (int k : {30, 31, 32, c.r2, c.r2 + 1, c.r2 + 2}) s[k] = 1.0f;
        gs::margins(s.data(), n, w);
        std::vector<int> got;
        for (int k = 1; k <= n; ++k)
            if (s[k] == -1.0f) got.push_back(k);
        EXPECT_EQ(got, c.minus) << "second region at " << c.r2;
    }
    // A region still open at the end of the computed range gets no margin,
    // and one as long as the window gets none either.
    std::vector<float> s(n + 1, 0.0f);
    for (int k = 80; k <= 83; ++k) s[k] = 1.0f;  // 83 = n - len
    for (int k = 20; k <= 36; ++k) s[k] = 1.0f;  // 17 positions
    gs::margins(s.data(), n, w);
    for (int k = 1; k <= n; ++k) EXPECT_NE(s[k], -1.0f) << k;
}

// The scans for the next positive position (sixteen at a time where the
// processor has eight lanes, four otherwise) find the same regions: the
// margins and the regions of responses with positives at every offset from
// a block's start, at the first and last positions each scan looks at, and
// in runs of every length (the arrays end at n, for the sanitizers to see
// a read past it).
TEST(Margins, EitherWidthOfScanFindsTheSameRegions) {
    gs::window w;
    ASSERT_TRUE(gs::mkwindow(6.0f, w));  // len 17
    std::uint32_t r = 777;
    const auto next = [&r] { return r = r * 1103515245u + 12345u; };
    const auto scan = [&](std::vector<float> s, int n, int lanes) {
        EXPECT_EQ(gs::quicklanes(lanes), lanes);
        gs::margins(s.data(), n, w);
        std::vector<float> y(s.size(), 10.0f);
        std::vector<std::vector<double>> regions;
        gs::evaluate(y.data(), s.data(), n, 0, w, 100, {}, [&](const gs::region& g) {
            regions.push_back({double(g.start), double(g.end), double(g.h), double(g.nb), g.centroid, g.width});
        });
        return std::make_pair(s, regions);
    };
    // Where the processor lacks eight lanes only the four-lane scan runs,
    // for the sanitizers.
    const bool wide = gs::quicklanes(8) == 8;
    for (int n : {100, 101, 115, 116, 117, 130, 2047}) {
        std::vector<std::vector<float>> inputs;
        for (int gap : {1, 2, 5, 15, 16, 17, 31, 40}) {
            // Runs of 1 to 4 positive positions, gap to gap + 19 apart.
            std::vector<float> s(static_cast<std::size_t>(n) + 1, 0.0f);
            int k = w.len + 1 + static_cast<int>(next() % 3);
            while (k <= n) {
                for (int run = static_cast<int>(next() % 4); run >= 0 && k <= n; --run)
                    s[static_cast<std::size_t>(k++)] = 1.0f + static_cast<float>(next() % 7);
                k += gap + 1 + static_cast<int>(next() % 20);
            }
            inputs.push_back(s);
        }
        for (int edge : {w.len + 1, n - w.len, n}) {
            std::vector<float> s(static_cast<std::size_t>(n) + 1, 0.0f);
            s[static_cast<std::size_t>(edge)] = 2.0f;
            inputs.push_back(s);
        }
        for (const auto& s : inputs) {
            const auto want = scan(s, n, 4);
            if (!wide) continue;
            const auto got = scan(s, n, 8);
            EXPECT_EQ(got.first, want.first) << "n " << n;
            EXPECT_EQ(got.second, want.second) << "n " << n;
        }
    }
    gs::quicklanes(0);
}

// A region at positions 19..23 (response 1 each: centroid offset 20, width
// estimate 2.08, within 0.5..2 sigma at fwhm 6), h = 6: region with margins
// 13..29, background looked for at 5..12 and 30..37.
struct crafted {
    int n;
    std::vector<float> y, s;
    explicit crafted(int n_) : n(n_), y(static_cast<std::size_t>(n_) + 1, 1000.0f), s(y.size(), 0.0f) {
        for (int k = 13; k <= 29; ++k) y[k] = 10;
        y[21] = 110;
        for (int k = 19; k <= 23; ++k) s[k] = 1;
    }
    std::vector<gs::region> regions;
    std::vector<gs::peak> peaks;
    void run(float accept = 100) {
        gs::window w;
        ASSERT_TRUE(gs::mkwindow(6.0f, w));
        gs::evaluate(
            y.data(), s.data(), n, -100, w, accept, [&](const gs::peak& p) { peaks.push_back(p); },
            [&](const gs::region& r) { regions.push_back(r); });
    }
};

TEST(Evaluation, BackgroundBesideTheMargins) {
    crafted c(60);
    for (int k : {5, 6, 7, 8, 9, 10, 11, 12, 30, 31, 32, 33, 34, 35, 36, 37}) c.y[k] = 10;
    c.s[8] = -1;  // not background
    c.y[8] = 5000;
    c.run();
    ASSERT_EQ(c.regions.size(), 1u);
    EXPECT_EQ(c.regions[0].h, 6);
    EXPECT_EQ(c.regions[0].nb, 15);
    ASSERT_EQ(c.peaks.size(), 1u);
    EXPECT_EQ(c.peaks[0].number, 1);
    EXPECT_DOUBLE_EQ(c.peaks[0].area, 100.0);
    EXPECT_FLOAT_EQ(c.peaks[0].channel, -80.0f);  // first + offset 20
    EXPECT_NEAR(c.peaks[0].fwhm, std::sqrt(2.0) / 0.68 * 2.35482, 1e-5);
}

// A region that its width rules out is still shown whole to a caller that
// asks for the detail of every region (the search alone leaves its
// background and area uncomputed).
TEST(Evaluation, ARegionRuledOutByItsWidthStillShowsItsDetail) {
    crafted c(60);
    for (int k : {19, 20, 22, 23}) c.s[k] = 0;  // one position: width 0
    c.run();
    ASSERT_EQ(c.regions.size(), 1u);
    EXPECT_FALSE(c.regions[0].accepted);
    EXPECT_EQ(c.regions[0].start, 21);
    EXPECT_EQ(c.regions[0].h, 8);
    EXPECT_GT(c.regions[0].nb, 0);
    EXPECT_TRUE(c.peaks.empty());
}

TEST(Evaluation, BackgroundFurtherUpWhenNoneBeside) {
    crafted c(60);
    for (int k = 5; k <= 12; ++k) c.s[k] = -1;
    for (int k = 30; k <= 40; ++k) c.s[k] = 2;  // another region's response
    for (int k = 41; k <= 48; ++k) c.y[k] = 10;  // the first 8 unmarked above
    c.run();
    ASSERT_EQ(c.regions.size(), 2u);
    EXPECT_EQ(c.regions[0].nb, 8);
    ASSERT_GE(c.peaks.size(), 1u);
    EXPECT_DOUBLE_EQ(c.peaks[0].area, 100.0);
}

TEST(Evaluation, BackgroundSearchStopsAtTheLastPosition) {
    // Only positions 58..60 are unmarked above the region: three background
    // positions, and nothing past the end of the arrays is looked at.
    crafted c(60);
    for (int k = 5; k <= 12; ++k) c.s[k] = -1;
    for (int k = 30; k <= 57; ++k) c.s[k] = -1;
    for (int k = 58; k <= 60; ++k) c.y[k] = 10;
    c.run();
    ASSERT_EQ(c.regions.size(), 1u);
    EXPECT_EQ(c.regions[0].nb, 3);
    ASSERT_EQ(c.peaks.size(), 1u);
    EXPECT_DOUBLE_EQ(c.peaks[0].area, 100.0);
}

TEST(Evaluation, NoBackgroundAtAllRejectsTheRegion) {
    crafted c(60);
    for (int k = 5; k <= 12; ++k) c.s[k] = -1;
    for (int k = 30; k <= 60; ++k) c.s[k] = -1;
    c.run(100);  // even with the area test off
    ASSERT_EQ(c.regions.size(), 1u);
    EXPECT_EQ(c.regions[0].nb, 0);
    EXPECT_FALSE(c.regions[0].accepted);
    EXPECT_TRUE(c.peaks.empty());
}

TEST(Evaluation, AcceptLimitAndWidthTest) {
    // Area 100 over a background of 10 from 16 positions: the area error is
    // sqrt(17 * (10 + 10/16) + 100) = 16.75, i.e. 16.75 %.
    for (float accept : {10.0f, 16.7f, 16.8f, 100.0f, std::numeric_limits<float>::quiet_NaN()}) {
        crafted c(60);
        for (int k = 1; k <= 60; ++k)
            if (c.y[k] == 1000) c.y[k] = 10;
        c.run(accept);
        EXPECT_EQ(c.peaks.size(), accept >= 16.8f ? 1u : 0u) << accept;
    }
    // A region of one position has width 0: never a peak.
    crafted one(60);
    for (int k : {19, 20, 22, 23}) one.s[k] = 0;
    one.run(100);
    ASSERT_EQ(one.regions.size(), 1u);
    EXPECT_EQ(one.regions[0].width, 0.0);
    EXPECT_TRUE(one.peaks.empty());
}

TEST(Search, GaussianPeakOnABackground) {
    auto c = gauss(400, 1, 10000, 6 / 2.35482, 200, 100);
    gs::window w;
    auto s = respond(c, 6.0f, w);
    auto y = positions(c);
    std::vector<gs::region> regions;
    std::vector<gs::peak> peaks;
    gs::evaluate(
        y.data(), s.data(), 400, 1, w, 10.0f, [&](const gs::peak& p) { peaks.push_back(p); },
        [&](const gs::region& r) { regions.push_back(r); });
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].start, 196);
    EXPECT_EQ(regions[0].end, 204);
    EXPECT_EQ(regions[0].h, 4);
    EXPECT_EQ(regions[0].nb, 16);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0].channel, 200.0f, 0.005);
    EXPECT_GT(peaks[0].chanerr, 0.01f);
    EXPECT_LT(peaks[0].chanerr, 0.05f);
    EXPECT_LT(peaks[0].area, 10000.0);
    EXPECT_GT(peaks[0].area, 9980.0);
    EXPECT_NEAR(peaks[0].fwhm, 6.19, 0.005);
}

// Negative counts, here among the background and peaks of every window, give
// the peaks of zeros in their place, to the bit. The lengths leave one to
// three counts to the conversion's tail, which runs (the sanitizer build
// checks its bounds) though no window reaches the last channels it converts.
TEST(Search, NegativeCountsCountAsZero) {
    for (int n : {1000, 1001, 1002, 1003}) {
        auto c = gauss(n, 0, 5000, 6 / 2.35482, 300, 50);
        auto z = c;
        for (int i = 7; i < n; i += 13) {
            c[static_cast<std::size_t>(i)] = -1000 * (i % 5 + 1);
            z[static_cast<std::size_t>(i)] = 0;
        }
        std::vector<gs::peak> got, want;
        ASSERT_EQ(gs::findpeaks(c.data(), n, 0, 6.0f, 100.0f, [&](const gs::peak& p) { got.push_back(p); }),
                  gs::fpstat::ok);
        ASSERT_EQ(gs::findpeaks(z.data(), n, 0, 6.0f, 100.0f, [&](const gs::peak& p) { want.push_back(p); }),
                  gs::fpstat::ok);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size()) << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::memcmp(&got[i].channel, &want[i].channel, sizeof(float)), 0) << n;
            EXPECT_EQ(std::memcmp(&got[i].area, &want[i].area, sizeof(double)), 0) << n;
            EXPECT_EQ(std::memcmp(&got[i].areaerr, &want[i].areaerr, sizeof(float)), 0) << n;
        }
    }
}

// Counts read into the search's own room give the peaks of the same counts
// in the caller's array, a shorter spectrum after a longer one too (the
// room then holds the longer one's response past the shorter's end).
TEST(Search, CountsInTheRoomGiveTheSamePeaks) {
    const auto peaks = [](const std::int32_t* c, int n) {
        std::vector<gs::peak> got;
        EXPECT_EQ(gs::findpeaks(c, n, 0, 6.0f, 100.0f, [&](const gs::peak& p) { got.push_back(p); }),
                  gs::fpstat::ok);
        return got;
    };
    auto c = gauss(gs::spmax, 0, 5000, 6 / 2.35482, 3000, 50);
    const auto d = gauss(gs::spmax, 0, 8000, 6 / 2.35482, 7000, 0);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] += d[i];
    for (int n : {gs::spmax, 4003, gs::spmax}) {
        const auto want = peaks(c.data(), n);
        ASSERT_FALSE(want.empty());
        std::int32_t* room = gs::countsroom(n);
        std::memcpy(room, c.data(), static_cast<std::size_t>(n) * sizeof c[0]);
        const auto got = peaks(room, n);
        ASSERT_EQ(got.size(), want.size()) << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::memcmp(&got[i].channel, &want[i].channel, sizeof(float)), 0) << n;
            EXPECT_EQ(std::memcmp(&got[i].area, &want[i].area, sizeof(double)), 0) << n;
        }
    }
}

TEST(Search, FindpeaksEntry) {
    auto c = gauss(400, -50, 5000, 6 / 2.35482, 100, 50);
    auto d = gauss(400, -50, 3000, 6 / 2.35482, 130, 0);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] += d[i];
    c[0] = -40;  // negative counts count as 0
    std::vector<gs::peak> peaks;
    int np = -1;
    EXPECT_EQ(gs::findpeaks(c.data(), 400, -50, 6.0f, 10.0f,
                            [&](const gs::peak& p) { peaks.push_back(p); }, &np),
              gs::fpstat::ok);
    ASSERT_EQ(np, 2);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].number, 1);
    EXPECT_EQ(peaks[1].number, 2);
    EXPECT_NEAR(peaks[0].channel, 100.0f, 0.01);
    EXPECT_NEAR(peaks[1].channel, 130.0f, 0.01);

    std::vector<std::int32_t> big(gs::spmax + 1, 0);
    EXPECT_EQ(gs::findpeaks(big.data(), gs::spmax + 1, 0, 6.0f, 10.0f, {}), gs::fpstat::toolong);
    EXPECT_EQ(gs::findpeaks(big.data(), gs::spmax, 0, 6.0f, 10.0f, {}, &np), gs::fpstat::ok);
    EXPECT_EQ(np, 0);
    EXPECT_EQ(gs::findpeaks(big.data(), 100, 0, 0.0f, 10.0f, {}), gs::fpstat::badwidth);
    EXPECT_EQ(gs::findpeaks(big.data(), 100, 0, 60.0f, 10.0f, {}), gs::fpstat::badwidth);
}

TEST(Search, WidthDoesNotDependOnTheOffset) {
    // The second moment is formed far into the range: a peak 8000 channels
    // in must come out as wide as one near the start.
    std::vector<double> widths;
    for (double centre : {300.3, 2500.3, 5200.7, 8000.3}) {
        auto c = gauss(gs::spmax, 0, 10000, 6 / 2.35482, centre, 100);
        std::vector<gs::peak> peaks;
        ASSERT_EQ(gs::findpeaks(c.data(), gs::spmax, 0, 6.0f, 10.0f,
                                [&](const gs::peak& p) { peaks.push_back(p); }),
                  gs::fpstat::ok);
        ASSERT_EQ(peaks.size(), 1u) << centre;
        EXPECT_NEAR(peaks[0].channel, centre, 0.05);
        widths.push_back(peaks[0].fwhm);
    }
    for (double w : widths) EXPECT_NEAR(w, widths[0], 0.01);
}

}  // namespace
