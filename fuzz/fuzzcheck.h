// What the fuzz targets share: a check that stops the run with a message
// naming the failed condition, so libFuzzer keeps the input as a finding and
// the corpus replay in the test suite fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzfail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_REQUIRE(cond) ((cond) ? static_cast<void>(0) : fuzzfail(#cond, __FILE__, __LINE__))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
