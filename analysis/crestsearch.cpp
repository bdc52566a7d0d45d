// Numbers here reach fixed report texts: change no bit of any result.
#include "crestsearch.h"

#include <algorithm>
#include <cstring>

#include "prefault.h"

int crestsearch(const std::int32_t* counts, std::uint8_t* mask, std::int32_t lo, std::int32_t hi,
                std::int32_t npeaks, std::int32_t width, std::int32_t* peaks) {
    // Offsets from lo rather than channel numbers index the tables, so a
    // region anywhere in the 32-bit channel range stays inside them.
    const std::int64_t n = std::int64_t{hi} - lo;
    if (n < 0 || n >= analysis_channels) return 0;
    const int last = static_cast<int>(n);
    prefault(mask, static_cast<std::size_t>(last) + 1);
    std::memset(mask, 0, static_cast<std::size_t>(last) + 1);
    const int want = std::min(npeaks, std::int32_t{crest_max});
    int found = 0;
    while (found < want) {
        std::int32_t best = 0;
        int at = -1;
        for (int k = 0; k <= last; ++k) {
            if (mask[k] == 0 && counts[k] >= best) {
                best = counts[k];
                at = k;
            }
        }
        if (best <= 0) break;
        peaks[found++] = static_cast<std::int32_t>(lo + at);
        if (width >= 0) {
            // The window in 64 bits: p +- width may pass the 32-bit range.
            const std::int64_t from = std::max<std::int64_t>(std::int64_t{at} - width, 0);
            const std::int64_t to = std::min<std::int64_t>(std::int64_t{at} + width, last);
            for (std::int64_t k = from; k <= to; ++k) mask[k] = 1;
        }
    }
    return found;
}
