// What the detector-file fuzz targets share: a reader run on an exactly
// sized copy of any bytes must either refuse with dfmt::error or give
// spectra that keep the readers' promises; `again`, when given, is a writer
// whose output the reader must read back to the same counts and times.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "record.h"

inline void fuzzformat(const std::uint8_t* data, std::size_t size, dfmt::measurement (*read)(std::string_view),
                       std::string (*again)(const dfmt::spectrum&) = nullptr) {
    // Heap copy of exactly `size` bytes: a read past it is caught.
    const std::vector<char> exact(data, data + size);
    dfmt::measurement m;
    try {
        m = read(std::string_view(exact.data(), exact.size()));
    } catch (const dfmt::error& e) {
        FUZZ_REQUIRE(e.what()[0] != '\0');
        return;
    }
    FUZZ_REQUIRE(!m.spectra.empty());
    for (const auto& s : m.spectra) {
        FUZZ_REQUIRE(!s.counts.empty());
        // No more counts than the store takes (2^26): the reader that
        // expands a file (n42's counted zeros) must stop there as well.
        FUZZ_REQUIRE(s.counts.size() <= (std::size_t{1} << 26));
        for (double c : s.counts) FUZZ_REQUIRE(std::isfinite(c));
        if (s.live && s.real) FUZZ_REQUIRE(*s.live <= *s.real);
        bool nonzero = false;
        for (double c : s.energy) nonzero = nonzero || c != 0;
        FUZZ_REQUIRE(s.energy.empty() || nonzero);
    }
    if (!again) return;
    const dfmt::spectrum& s = m.spectra.front();
    if (!s.live || !s.real || s.start.empty() || s.first != 0) return;  // what the writers need
    // A few bytes of counted zeros can stand for 2^26 channels: written out
    // and read back as text, tens of seconds under the fuzzer's
    // instrumentation, for a check that a spectrum of a million channels
    // makes as well.
    if (s.counts.size() > (std::size_t{1} << 20)) return;
    dfmt::measurement back;
    try {
        back = read(again(s));
    } catch (const dfmt::error& e) {
        fuzzfail(e.what(), __FILE__, __LINE__);
    }
    FUZZ_REQUIRE(back.spectra.front().counts == s.counts);
    FUZZ_REQUIRE(back.spectra.front().live == s.live && back.spectra.front().real == s.real);
}
