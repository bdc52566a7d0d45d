// The computing kernels of the programs, on the libraries the programs are
// built from, with data of the sizes the programs handle. Run:
//   <build>/bench/kernels [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "countsumcore.h"
#include "crestsearch.h"
#include "gsearch.h"
#include "integrate.h"
#include "photofrac.h"
#include "synth.h"
#include "textread.h"

namespace {

std::vector<std::int32_t> spectrum(int n, double fwhm = 6.0, std::uint64_t seed = 1) {
    std::vector<std::int32_t> c(static_cast<std::size_t>(n));
    synth::spectrum(c.data(), n, seed, fwhm);
    return c;
}

// A text spectrum file in layout y (one count per line), as the importers read it.
std::string textfile(int n) {
    std::string t;
    char line[16];
    for (int v : spectrum(n)) t.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%d\n", v)));
    return t;
}

std::int32_t table[import_max + 1];

// The text reader: one pass over a file's bytes already in memory.
void BM_textread(benchmark::State& state) {
    const std::string t = textfile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        textresult r = parsey(t.data(), t.size(), table);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
        if (r.n != state.range(0)) state.SkipWithError("the reader lost counts");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
    state.counters["bytes"] = static_cast<double>(t.size());
}
BENCHMARK(BM_textread)->Arg(4096)->Arg(16384);

// The text reader with its file read (the file stays in the page cache), as
// the importers call it for every file.
void BM_textread_file(benchmark::State& state) {
    const std::string t = textfile(static_cast<int>(state.range(0)));
    char path[] = "/tmp/kernels-textXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size())) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    close(fd);
    for (auto _ : state) {
        std::int32_t first = 0, n = 0;
        ready(path, static_cast<int>(std::strlen(path)), first, n, table);
        benchmark::DoNotOptimize(n);
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
}
BENCHMARK(BM_textread_file)->Arg(4096);

// The peak search: window, correlation, margins and the evaluation of every
// region, over 8192 channels with peaks of the searched width.
void BM_findpeaks(benchmark::State& state) {
    const float fwhm = static_cast<float>(state.range(0));
    const auto c = spectrum(gs::spmax, fwhm);
    int found = 0;
    for (auto _ : state) {
        int np = 0;
        gs::findpeaks(c.data(), gs::spmax, 0, fwhm, 10.0f, [](const gs::peak& p) { benchmark::DoNotOptimize(p); },
                      &np);
        found = np;
    }
    state.counters["peaks"] = found;
}
BENCHMARK(BM_findpeaks)->Arg(3)->Arg(6)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

// The correlation alone (the bulk of the search), same data.
void BM_correlate(benchmark::State& state) {
    const float fwhm = static_cast<float>(state.range(0));
    const auto c = spectrum(gs::spmax, fwhm);
    static gs::window win;
    static float y[gs::spmax + 1], s[gs::spmax + 1];
    gs::mkwindow(fwhm, win);
    for (int k = 1; k <= gs::spmax; ++k) y[k] = static_cast<float>(c[static_cast<std::size_t>(k - 1)]);
    for (auto _ : state) {
        std::fill(std::begin(s), std::end(s), 0.0f);
        gs::correlate(y, gs::spmax, win, s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_correlate)->Arg(3)->Arg(6)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

// The reference form (gs::correlateref). Before timing, gs::correlate's response
// is compared with it bit for bit over several spectra and lengths, for
// whole counts (the programs') and for fractional ones; any difference makes
// the benchmark an error.
void BM_correlateref(benchmark::State& state) {
    const float fwhm = static_cast<float>(state.range(0));
    static gs::window win;
    static float y[gs::spmax + 1], s[gs::spmax + 1], ref[gs::spmax + 1];
    gs::mkwindow(fwhm, win);
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const auto c = spectrum(gs::spmax, fwhm, seed);
        for (int k = 1; k <= gs::spmax; ++k)
            y[k] = static_cast<float>(c[static_cast<std::size_t>(k - 1)]) * (seed % 2 == 0 ? 1.0f : 0.37f);
        for (int n : {gs::spmax, gs::spmax - 1, gs::spmax - 2, gs::spmax - 3, 3 * win.len, 2 * win.len + 1}) {
            std::fill(std::begin(s), std::end(s), 0.0f);
            std::fill(std::begin(ref), std::end(ref), 0.0f);
            gs::correlateref(y, n, win, ref);
            gs::correlate(y, n, win, s);
            if (std::memcmp(s, ref, sizeof s) != 0) {
                state.SkipWithError("gs::correlate's response differs from the reference form");
                return;
            }
        }
    }
    const auto c = spectrum(gs::spmax, fwhm);
    for (int k = 1; k <= gs::spmax; ++k) y[k] = static_cast<float>(c[static_cast<std::size_t>(k - 1)]);
    for (auto _ : state) {
        std::fill(std::begin(s), std::end(s), 0.0f);
        gs::correlateref(y, gs::spmax, win, s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_correlateref)->Arg(3)->Arg(6)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

// areacalc's integration: areas, centroid, width and errors over 8192 channels.
void BM_integrate(benchmark::State& state) {
    const auto c = spectrum(analysis_channels);
    for (auto _ : state) {
        integration r = integsums(c.data(), 0, analysis_channels - 1);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_integrate)->Unit(benchmark::kMicrosecond);

// countsum's summation of one operand into the 16384-channel sum (single
// precision through a double product, as the program does it), and the
// conversion of the sum into counts.
void BM_countsum(benchmark::State& state) {
    constexpr int channels = 16384;
    const auto a = spectrum(channels, 6.0, 1), b = spectrum(channels, 6.0, 2);
    static float sum[channels];
    static std::int32_t out[channels];
    const float fa = 1.0f, fb = -0.5f;
    for (auto _ : state) {
        std::fill(std::begin(sum), std::end(sum), 0.0f);
        for (const auto* op : {&a, &b}) {
            const float f = op == &a ? fa : fb;
            const std::int32_t* cnt = op->data();
            for (int ch = 0; ch < channels; ++ch)
                sum[ch] = static_cast<float>(static_cast<double>(sum[ch]) +
                                             static_cast<double>(f) * static_cast<double>(cnt[ch]));
        }
        for (int ch = 0; ch < channels; ++ch) out[ch] = cs::tocount(sum[ch]);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.counters["operands"] = 2;
}
BENCHMARK(BM_countsum)->Unit(benchmark::kMicrosecond);

// crestscan's listing: 10 peaks of a whole 8192-channel region.
void BM_crestsearch(benchmark::State& state) {
    const auto c = spectrum(analysis_channels);
    static std::uint8_t mask[analysis_channels];
    std::int32_t peaks[crest_max];
    for (auto _ : state) {
        int n = crestsearch(c.data(), mask, 0, analysis_channels - 1, 10, 10, peaks);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_crestsearch)->Unit(benchmark::kMicrosecond);

// photofraction's sums over 8192 channels with six tags.
void BM_photosums(benchmark::State& state) {
    const auto c = spectrum(analysis_channels);
    const std::int32_t tags[] = {250, 270, 600, 640, 4050, 4100};
    for (auto _ : state) {
        std::int64_t peak = 0, total = 0;
        pf::sums(c.data(), analysis_channels, tags, 6, 266, peak, total);
        benchmark::DoNotOptimize(peak);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_photosums)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
