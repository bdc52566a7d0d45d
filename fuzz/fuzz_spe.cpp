// Fuzz target: the spe record reader (parsespe) on any bytes, checked against
// a plain reading of the framing in docs/import.md: both records whole,
// closing lengths included, the second at least 4n bytes; each real rounded
// to the nearest integer, halves away from zero.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "spe.h"

namespace {

std::int64_t at32(const std::vector<unsigned char>& d, std::int64_t off) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | d[static_cast<std::size_t>(off + k)];
    return static_cast<std::int32_t>(v);
}

struct reference {
    spefail fail = spefail::none;
    std::int32_t n = 0;
    std::int32_t channel = 0;
    std::vector<std::int32_t> counts;
};

reference refparse(const std::vector<unsigned char>& d) {
    reference r;
    auto fail = [&r](spefail f) {
        r.fail = f;
        return r;
    };
    const auto size = static_cast<std::int64_t>(d.size());
    if (size < 4) return fail(spefail::unreadable);
    const std::int64_t l1 = at32(d, 0);
    // First record: length, l1 bytes of data, closing length.
    if (l1 < 24 || 4 + l1 + 4 > size) return fail(spefail::unreadable);
    r.n = static_cast<std::int32_t>(at32(d, 12));
    if (r.n <= 0) return fail(spefail::nocounts);
    if (r.n > import_max) return fail(spefail::toomany);
    const std::int64_t at2 = 4 + l1 + 4;
    if (at2 + 4 > size) return fail(spefail::unreadable);
    const std::int64_t l2 = at32(d, at2);
    if (l2 < 4 * std::int64_t{r.n} || at2 + 4 + l2 + 4 > size) return fail(spefail::unreadable);
    for (std::int32_t c = 0; c < r.n; ++c) {
        const auto bits = static_cast<std::uint32_t>(at32(d, at2 + 4 + 4 * std::int64_t{c}));
        const double v = std::round(static_cast<double>(std::bit_cast<float>(bits)));
        if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
            r.channel = c;
            return fail(spefail::badcount);
        }
        r.counts.push_back(static_cast<std::int32_t>(v));
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly sized copies: one byte past the data or the table is outside.
    std::vector<unsigned char> exact(data, data + size);
    std::vector<std::int32_t> counts(import_max, INT32_MIN + 7);
    speresult got = parsespe(exact.empty() ? nullptr : exact.data(), exact.size(), counts.data());
    reference want = refparse(exact);

    FUZZ_REQUIRE(got.fail == want.fail);
    if (got.fail == spefail::badcount) FUZZ_REQUIRE(got.channel == want.channel);
    if (got.fail == spefail::none) {
        FUZZ_REQUIRE(got.n == want.n);
        FUZZ_REQUIRE(std::memcmp(got.name, exact.data() + 4, 8) == 0);
        FUZZ_REQUIRE(std::memcmp(counts.data(), want.counts.data(), want.counts.size() * 4) == 0);
        for (std::size_t k = static_cast<std::size_t>(got.n); k < counts.size(); ++k)
            FUZZ_REQUIRE(counts[k] == INT32_MIN + 7);
    }

    const std::string m = spemessage(got, "f.spe");
    switch (got.fail) {
        case spefail::none: FUZZ_REQUIRE(m.empty()); break;
        case spefail::unreadable: FUZZ_REQUIRE(m == "error reading file: f.spe"); break;
        case spefail::nocounts: FUZZ_REQUIRE(m == "spe file has no counts!"); break;
        case spefail::toomany: FUZZ_REQUIRE(m == "sorry, spe file has more than 16384 counts"); break;
        case spefail::badcount:
            FUZZ_REQUIRE(m == "bad count at channel " + std::to_string(got.channel) + " in file: f.spe");
            break;
    }
    return 0;
}
