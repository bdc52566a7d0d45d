// Fuzz target: the calibration text decoder (sdcal) on any text, with kind
// and unit buffers of any small capacity, and the encoder (secal) on what it
// decoded. Checked: nothing is written outside the buffers or past record
// index 13; a refused text leaves no half-decoded calibration; a decoded
// calibration encodes into at most 254 characters and decodes again to the
// same floats, bit for bit, and the same text.
//
// Input: byte 0 the kind buffer's capacity (0..20), byte 1 the unit's, the
// rest the calibration text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "quib.h"

namespace {

constexpr float canary = -12345.678f;

bool blanks(const char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != ' ') return false;
    return true;
}

bool samebits(const float* a, const float* b, int n) {
    return std::memcmp(a, b, sizeof(float) * static_cast<std::size_t>(n)) == 0;
}

struct decoded {
    char kind[16];
    char unit[17];
    int count = 0;
    float rec[32];
    int status = 0;
};

void decode(const char* text, int length, decoded& d) {
    std::fill(std::begin(d.rec), std::end(d.rec), canary);
    sdcal(text, length, d.kind, 16, d.unit, 17, d.count, d.rec, d.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 4096) return 0;
    const int kindcap = data[0] % 21;
    const int unitcap = data[1] % 21;
    const std::vector<char> text(data + 2, data + size);
    const int length = static_cast<int>(text.size());

    // Exactly sized buffers: a byte written past any of them is caught.
    auto kind = std::make_unique<char[]>(static_cast<std::size_t>(kindcap));
    auto unit = std::make_unique<char[]>(static_cast<std::size_t>(unitcap));
    std::memset(kind.get(), 'K', static_cast<std::size_t>(kindcap));
    std::memset(unit.get(), 'U', static_cast<std::size_t>(unitcap));
    float record[32];
    std::fill(std::begin(record), std::end(record), canary);
    int count = -1, status = -1;
    sdcal(text.empty() ? nullptr : text.data(), length, kind.get(), kindcap, unit.get(), unitcap, count, record,
          status);

    for (int i = calrec_used; i < 32; ++i) FUZZ_REQUIRE(record[i] == canary);
    if (status != 0) {
        // Refused: exactly the outputs of no calibration.
        FUZZ_REQUIRE(count == 0);
        FUZZ_REQUIRE(blanks(kind.get(), kindcap) && blanks(unit.get(), unitcap));
        for (int i = 0; i < calrec_used; ++i) FUZZ_REQUIRE(record[i] == 0.0f && !std::signbit(record[i]));
        return 0;
    }
    FUZZ_REQUIRE(count >= 0 && count <= 4);
    for (int i = 0; i < calrec_used; ++i) FUZZ_REQUIRE(std::isfinite(record[i]));
    if (count == 0) {
        FUZZ_REQUIRE(blanks(kind.get(), kindcap) && blanks(unit.get(), unitcap));
        return 0;
    }

    // The same text with buffers that always suffice, then the round trip.
    decoded a;
    decode(text.data(), length, a);
    FUZZ_REQUIRE(a.status == 0 && a.count == count && samebits(a.rec, record, calrec_used));
    FUZZ_REQUIRE(std::strncmp(a.kind, kind.get(), static_cast<std::size_t>(kindcap < 16 ? kindcap : 16)) == 0);
    const bool linear = std::memcmp(a.kind, "linear", 6) == 0 && blanks(a.kind + 6, 10);
    const bool poly = std::memcmp(a.kind, "poly", 4) == 0 && blanks(a.kind + 4, 12);
    FUZZ_REQUIRE(linear ? count == 2 : poly);
    FUZZ_REQUIRE(a.unit[16] == ' ');  // units have at most 16 characters
    // Positions beyond the count are no part of the calibration and stay 0.
    for (int i = count; i < 4; ++i) FUZZ_REQUIRE(a.rec[i] == 0.0f && a.rec[4 + i] == 0.0f);

    char out[256];
    int outlen = sizeof out;
    int est = -1;
    secal(out, outlen, a.kind, 16, a.unit, 17, a.count, a.rec, est);
    FUZZ_REQUIRE(est == 0);
    FUZZ_REQUIRE(outlen > 0 && outlen <= 254);

    decoded b;
    decode(out, outlen, b);
    FUZZ_REQUIRE(b.status == 0 && b.count == a.count);
    FUZZ_REQUIRE(std::memcmp(a.kind, b.kind, 16) == 0 && std::memcmp(a.unit, b.unit, 17) == 0);
    FUZZ_REQUIRE(samebits(a.rec, b.rec, calrec_used));
    for (int i = calrec_used; i < 32; ++i) FUZZ_REQUIRE(b.rec[i] == canary);

    char again[256];
    int againlen = sizeof again;
    secal(again, againlen, b.kind, 16, b.unit, 17, b.count, b.rec, est);
    FUZZ_REQUIRE(est == 0 && againlen == outlen && std::memcmp(again, out, static_cast<std::size_t>(outlen)) == 0);

    // A buffer one character too small is refused whole, never cut.
    char small[256];
    std::memset(small, 'S', sizeof small);
    int smalllen = outlen - 1;
    secal(small, smalllen, a.kind, 16, a.unit, 17, a.count, a.rec, est);
    FUZZ_REQUIRE(est != 0 && smalllen == 0);
    for (char c : small) FUZZ_REQUIRE(c == 'S');
    return 0;
}
