// The whole-spectrum search: its windows, the merge of their peaks, and that
// every peak it gives is one the single-window search gives for its window.
#include "wholesearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gsearch.h"
#include "optval.h"

namespace {

// Gaussian peaks of equal shape at `centres` on a flat background of 20.
std::vector<std::int32_t> peaksat(long n, long first, const std::vector<double>& centres) {
    const double sigma = 6.0 / 2.35482;
    std::vector<std::int32_t> c(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        double v = 20;
        for (double m : centres) {
            const double d = static_cast<double>(first + i) - m;
            if (std::fabs(d) < 10 * sigma) v += 4000 / (sigma * std::sqrt(2 * M_PI)) * std::exp(-d * d / (2 * sigma * sigma));
        }
        c[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::floor(v + 0.5));
    }
    return c;
}

std::vector<gs::peak> direct(const std::vector<std::int32_t>& c, long from, long len, long first) {
    std::vector<gs::peak> v;
    EXPECT_EQ(gs::findpeaks(c.data() + from, static_cast<int>(len), static_cast<std::int32_t>(first + from), 6.0f,
                            10.0f, [&](const gs::peak& p) { v.push_back(p); }),
              gs::fpstat::ok);
    return v;
}

bool same(const gs::FoundPeak& f, const gs::peak& p) {
    return static_cast<float>(f.channel) == p.channel && static_cast<float>(f.channel_err) == p.chanerr &&
           f.area == p.area && static_cast<float>(f.area_err) == p.areaerr && f.fwhm == p.fwhm;
}

TEST(WholeSearch, WindowsCoverTheRangeWithOverlap) {
    struct {
        long first, n;
        std::vector<long> starts;
    } cases[] = {
        {0, 100, {0}},
        {-50, 8192, {-50}},
        {0, 8193, {0, 1}},
        {0, 16384, {0, 4096, 8192}},  // the halves are windows
        {10, 20000, {10, 5914, 11818}},
    };
    for (const auto& c : cases) {
        const auto s = gs::windowstarts(c.first, c.n);
        EXPECT_EQ(s, c.starts) << c.n;
        EXPECT_EQ(s.back() + std::min(c.n, gs::window_channels), c.first + c.n) << c.n;
        for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i - 1] + gs::window_channels - s[i], gs::window_overlap);
    }
    // Long ranges: never a window more than needed.
    const auto s = gs::windowstarts(0, 1000000);
    EXPECT_EQ(s.size(), 1u + (1000000 - 8192 + 7167) / 7168);
}

TEST(WholeSearch, OneWindowGivesExactlyTheSingleSearch) {
    std::vector<double> centres;
    for (double m = 40.3; m < 8150; m += 97.1) centres.push_back(m);
    const auto c = peaksat(8192, 3, centres);
    const auto want = direct(c, 0, 8192, 3);
    const auto got = gs::searchcounts(c.data(), 8192, 3, 6.0f, 10.0f, nullptr);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(got.size(), 50u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same(got[i], want[i])) << i;
        EXPECT_EQ(got[i].number, want[i].number);
        EXPECT_FALSE(got[i].energy || got[i].energy_err || got[i].fwhm_kev);
    }
}

// Peaks all along 20000 channels, some right where one window hands over to
// the next: each comes out once, near its centre, with its full channel
// number, numbered 1..N; each is the single search's peak of one window.
TEST(WholeSearch, LongSpectrumMergesItsWindows) {
    const long n = 20000, first = 10;
    const auto starts = gs::windowstarts(first, n);
    std::vector<double> centres;
    for (double m = 150.25; m < first + n - 150; m += 211.7) centres.push_back(m);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const double handover = (static_cast<double>(starts[i]) + static_cast<double>(starts[i - 1] + 8191)) / 2;
        for (double d : {-0.5, 0.0, 0.3}) centres.push_back(handover + d + 40 * static_cast<double>(i));
        centres.push_back(handover);
    }
    std::sort(centres.begin(), centres.end());
    const auto c = peaksat(n, first, centres);
    const auto got = gs::searchcounts(c.data(), n, first, 6.0f, 10.0f, nullptr);

    std::vector<std::vector<gs::peak>> windows;
    for (long s : starts) windows.push_back(direct(c, s - first, 8192, first));

    // Peaks closer than the search can separate come out as one.
    std::vector<double> distinct;
    for (double m : centres)
        if (distinct.empty() || m - distinct.back() > 12) distinct.push_back(m);
    ASSERT_EQ(got.size(), distinct.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].number, static_cast<int>(i) + 1);
        EXPECT_NEAR(got[i].channel, distinct[i], 1.0) << i;
        bool fromwindow = false;
        for (const auto& w : windows)
            for (const auto& p : w) fromwindow = fromwindow || same(got[i], p);
        EXPECT_TRUE(fromwindow) << "peak " << i + 1 << " at " << got[i].channel;
    }
    EXPECT_GT(got.back().channel, 19000);
}

TEST(WholeSearch, EnergiesAsTheSingleSearchGivesThem) {
    const auto c = peaksat(2000, 0, {500.2, 1400.7});
    // linear keV: a0 a1 a2 a3, s0 s1 s2 s3, correlations
    float witherr[32] = {12.5f, 0.75f, 0, 0, 0.3f, 0.002f, 0, 0, -0.8f};
    float noerr[32] = {12.5f, 0.75f, 2e-6f};
    for (const float* cal : {witherr, noerr}) {
        const auto got = gs::searchcounts(c.data(), 2000, 0, 6.0f, 10.0f, cal);
        ASSERT_EQ(got.size(), 2u);
        for (const auto& p : got) {
            const float x = static_cast<float>(p.channel), sx = static_cast<float>(p.channel_err);
            float e = 0, se = 0;
            const bool haserr = optval::calenergy(cal, x, sx, e, se);
            EXPECT_EQ(haserr, cal == witherr);
            if (!haserr) se = optval::slopeerr(cal, x, sx);
            ASSERT_TRUE(p.energy && p.energy_err && p.fwhm_kev);
            EXPECT_EQ(*p.energy, e);
            EXPECT_EQ(*p.energy_err, se);
            EXPECT_NEAR(*p.fwhm_kev, p.fwhm * (cal[1] + 2 * cal[2] * p.channel), 1e-9);
        }
    }
}

}  // namespace
