// Report texts here are a fixed interface: change no byte of their output.
#include "photofrac.h"

// Precision: counts are summed in 64-bit integers, exact; the calibration is
// float as stored, the channel of 100 keV is found in double and the ratio is
// computed in double and shown as float (PfChannel100.TruncatesTowardZeroInDoublePrecision,
// tests/analysis/photofrac_countsum_test.cpp).

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "calread.h"
#include "fields.h"
#include "messages.h"
#include "options.h"
#include "prefault.h"
#include "quib.h"
#include "suitelimits.h"
#include "zelk.h"

namespace {

// Tables of the whole run; the batch program reuses them for every spectrum.
std::int32_t g_table[analysis_channels];
std::int32_t g_tags[pf_maxtags];
std::size_t g_mapped = 0;  // bytes of g_table mapped ahead so far: later spectra ask again only for more

// The batch program's tag arguments.
char* const* g_limitargs = nullptr;
int g_limitcount = 0;
int g_limitnext = 0;

constexpr int namecap = name_cap;

// Hands out the next tag text into buf (capacity cap) with its whole length;
// false when none is left.
using tagsource = bool (*)(char* buf, int cap, int& len);

bool fromoptions(char* buf, int cap, int& len) {
    int status = -1;
    fsvalue("limit", buf, cap, len, status);
    return status >= 0;
}

bool fromsupplier(char* buf, int cap, int& len) {
    int status = -1;
    len = cap;
    getlimit(buf, len, status);
    return status >= 0;
}

// Steps common to both forms, from finding the spectrum to the report.
// `name`/`namelen` go to the store; `msgname` is what the messages show.
void compute(const char* name, int namelen, std::string_view msgname, tagsource next) {
    int status = 0;
    sid id = 0;
    sname(id, name, namelen, status);
    sshape shape;
    sinq(id, shape, status);
    if (status != 0) crash("can't access spectrum " + std::string(msgname));
    if (shape.count2 != 0) crash("spectrum not one-dimensional");

    const int nread = std::clamp(shape.count1, 0, analysis_channels);

    // A failed read may leave the length at the capacity over a blank text:
    // that decodes as no linear calibration rather than stale bytes.
    const spectrumcal cal = readspectrumcal(id);
    const bool calibrated = cal.length > 0;
    float a0 = 0.0f;
    float a1 = 0.5f;  // uncalibrated: 2 channels per keV
    if (calibrated) {
        if (std::memcmp(cal.kind, "linear", 6) != 0) crash("sorry, can't handle a non-linear calibration");
        a0 = cal.rec[0];
        a1 = cal.rec[1];
    }
    std::int64_t ch100 = 0;
    if (!pf::channel100(a0, a1, ch100)) {
        if (!(a1 > 0.0f)) crash("sorry, can't handle a calibration slope of 0 or below");
        crash("sorry, can't handle a calibration that is not a finite number");
    }

    int ntags = 0;
    char text[pf_tagcap];
    for (;;) {
        std::memset(text, ' ', sizeof text);
        int len = 0;
        if (!next(text, pf_tagcap, len)) break;
        std::int32_t value = 0;
        int cst = 1;
        // A tag that does not fit its buffer is refused rather than cut into
        // a different number.
        if (len >= 0 && len < pf_tagcap) ctoi(text, siglen(text, len), 1, value, cst);
        if (cst != 0) usage("invalid LIMIT argument");
        if (ntags == pf_maxtags) break;  // a valid 101st ends the list
        g_tags[ntags++] = value;
    }
    if (ntags < 2) usage("must have at least 2 tags");
    if (ntags % 2 != 0) usage("must have an even number of tags");
    std::sort(g_tags, g_tags + ntags);
    if (g_tags[ntags - 1] < ch100) usage("must have at least one tag above 100kev");

    // The sums take no position past the highest tag: only the counts up to
    // it are read. Those not read count as zero: the part of the table read
    // is cleared first, so a shorter spectrum or a failed read never sees an
    // earlier one's counts.
    const int needed = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{g_tags[ntags - 1]} + 1, 0, nread));
    if (const std::size_t bytes = static_cast<std::size_t>(needed) * sizeof g_table[0]; bytes > g_mapped) {
        prefault(g_table, bytes);
        g_mapped = bytes;
    }
    std::fill(g_table, g_table + needed, 0);
    if (needed > 0) sread(id, shape.first1, needed, shape.first2, shape.count2, g_table, 4, status);

    std::int64_t peaksum = 0;
    std::int64_t totalsum = 0;
    pf::sums(g_table, needed, g_tags, ntags, ch100, peaksum, totalsum);
    if (totalsum < 1) crash("spectrum is zero (or less) everywhere?");
    const float ratio =
        static_cast<float>(static_cast<double>(peaksum) * 100.0 / static_cast<double>(totalsum));

    const std::string out = pf::report(std::string_view(name, static_cast<std::size_t>(siglen(name, namelen))),
                                       ch100, g_tags, ntags, calibrated, peaksum, totalsum, ratio);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The closing call only ends a read-only run: the report is out already,
    // and nothing was changed that a failed close could lose.
    sname(id, name, 0, status);
}

}  // namespace

void peak() {
    int status = 0;
    sexpt(status);
    if (status != 0) usage("can't connect to experiment");
    char name[namecap];
    std::memset(name, ' ', sizeof name);
    int len = 0;
    fsvalue("spectrum", name, namecap, len, status);
    if (status < 0 || len < 1) usage("missing or invalid SPECTRUM argument");
    compute(name, len, std::string_view(name, static_cast<std::size_t>(len)), fromoptions);
}

void photofraction(const char* name, int length) {
    if (length < 1) usage("missing SPECTRUM argument");
    // The whole name goes to the store and into the messages: a name longer
    // than any the store holds is simply not found, never cut into another.
    compute(name, length, std::string_view(name, static_cast<std::size_t>(length)), fromsupplier);
}

void setlimits(char* const* args, int count) {
    g_limitargs = args;
    g_limitcount = std::max(count, 0);
    g_limitnext = 0;
}

void resetlimits() { g_limitnext = 0; }

void getlimit(char* value, int& length, int& status) {
    if (g_limitargs == nullptr || g_limitnext >= g_limitcount) {
        status = -1;
        return;
    }
    const char* arg = g_limitargs[g_limitnext++];
    const std::size_t whole = std::strlen(arg);
    const std::size_t cap = static_cast<std::size_t>(std::max(length, 0));
    std::memcpy(value, arg, std::min(whole, cap));
    length = static_cast<int>(std::min<std::size_t>(whole, 0x7fffffff));
    status = 0;
}

namespace pf {

bool channel100(float a0, float a1, std::int64_t& channel) {
    if (!std::isfinite(a0) || !std::isfinite(a1) || !(a1 > 0.0f)) return false;
    constexpr double limit = 1099511627776.0;  // 2^40
    double q = std::trunc((100.0 - static_cast<double>(a0)) / static_cast<double>(a1));
    q = std::clamp(q, -limit, limit);
    channel = static_cast<std::int64_t>(q);
    return true;
}

void sums(const std::int32_t* table, int nread, const std::int32_t* tags, int ntags,
          std::int64_t channel100, std::int64_t& peaksum, std::int64_t& totalsum) {
    // Sum of the positions lo..hi that were read: whole numbers, exact in
    // any order, so four at a time, each widened to 64 bits (its sign
    // copied into the upper half).
    auto span = [&](std::int64_t lo, std::int64_t hi) {
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(nread) - 1);
        __m128i acc = _mm_setzero_si128();
        std::int64_t p = lo;
        for (; p + 3 <= hi; p += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + p));
            const __m128i sign = _mm_srai_epi32(x, 31);
            acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(x, sign), _mm_unpackhi_epi32(x, sign)));
        }
        std::int64_t part[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(part), acc);
        std::int64_t s = part[0] + part[1];
        for (; p <= hi; ++p) s += table[p];
        return s;
    };
    totalsum = span(channel100, tags[ntags - 1]);
    peaksum = 0;
    for (int k = 0; k + 1 < ntags; k += 2) peaksum += span(tags[k], tags[k + 1]);
}

std::string report(std::string_view name, std::int64_t channel100, const std::int32_t* tags,
                   int ntags, bool calibrated, std::int64_t peaksum, std::int64_t totalsum,
                   float ratio) {
    std::string out = "Photofraction for spectrum ";
    out.append(name);
    out += " (channel for 100 keV is " + ifield(channel100, 4) + ")\n";
    out += "peaks defined: ";
    const int regions = ntags / 2;
    for (int k = 0; k < regions; ++k) {
        if (k > 0 && k % 5 == 0) out += "\n" + std::string(19, ' ');
        out += ifield(tags[2 * k], 4) + ":" + ifield(tags[2 * k + 1], 4) + "   ";
    }
    out += "\n";
    if (regions % 5 == 0) out += "\n";
    if (!calibrated) out += " spectrum not calibrated---assuming 2 channels per keV\n";
    out += "Peak: " + ifield(peaksum, 7) + ", Total: " + ifield(totalsum, 7) +
           ", Peak/Total: " + ffield(ratio, 8, 4) + "%\n";
    return out;
}

}  // namespace pf
