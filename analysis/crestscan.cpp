// crestscan: lists the highest channels of a region of a one-dimensional
// spectrum, each outside a window around the ones already listed.
#include <cstdint>
#include <cstring>
#include <string>

#include "crestsearch.h"
#include "fields.h"
#include "messages.h"
#include "options.h"
#include "quib.h"
#include "regionread.h"
#include "zelk.h"

namespace {
// Fixed tables for the whole run.
std::int32_t counts[crest_channels];
std::uint8_t mask[crest_channels];
static_assert(crest_channels >= region_channels);
std::int32_t peaks[crest_max];

// Looks up the next value of `key`. Returns false when there is none (the
// default stays); a value that is not an integer gives the usage message.
// Values are read into a buffer as wide as any argument, so a long value is
// judged whole rather than cut to a different number.
bool intoption(const char* key, int keylen, std::int32_t& value, const char* invalid) {
    char text[argtext];
    std::memset(text, ' ', sizeof text);
    int len = 0;
    int status = -1;
    fsvalue(key, keylen, text, argtext, len, status);
    if (status < 0) return false;
    std::int32_t v = 0;
    int st = 0;
    ctoi(text, len, 1, v, st);
    if (st != 0) usage(invalid);
    value = v;
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: crestscan -spectrum specname [-limit lim1 lim2] [-peaks n] [-width w]");

    char name[132];
    std::memset(name, ' ', sizeof name);
    int namelen = 0;
    int status = -1;
    fsvalue("spectrum", 8, name, sizeof name, namelen, status);
    namelen = siglen(name, namelen);
    if (status < 0 || namelen <= 0) usage("missing or invalid SPECTRUM argument");

    std::int32_t lim1 = 0, lim2 = 4096;
    if (intoption("limit", 5, lim1, "invalid LIMIT argument"))
        intoption("limit", 5, lim2, "invalid LIMIT argument");
    if (lim1 == lim2) usage("LIMITs must be distinct");
    const std::int32_t lo = lim1 < lim2 ? lim1 : lim2;
    const std::int32_t hi = lim1 < lim2 ? lim2 : lim1;

    std::int32_t npeaks = 2;
    intoption("peaks", 5, npeaks, "invalid PEAKS argument");
    if (npeaks > crest_max) npeaks = crest_max;
    std::int32_t width = 5;
    intoption("width", 5, width, "invalid WIDTH argument");

    sexpt(status);
    if (status != 0) crash("can't connect to experiment");
    char title[132];
    int titlelen = sizeof title;
    sid id = readregion(name, namelen, lo, hi, title, titlelen, counts);
    sname(id, name, 0, status);

    const int found = crestsearch(counts, mask, lo, hi, npeaks, width, peaks);
    intlist list;
    for (int k = 0; k < found; ++k) list.add(peaks[k]);
    list.finish();
    return normalend();
}
