// Report texts here are a fixed interface: change no byte of their output.
// crestscan: lists the highest channels of a region of a one-dimensional
// spectrum, each outside a window around the ones already listed.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "crestsearch.h"
#include "fields.h"
#include "messages.h"
#include "options.h"
#include "quib.h"
#include "regionread.h"
#include "suitelimits.h"
#include "zelk.h"

namespace {
// Fixed tables for the whole run.
std::int32_t counts[analysis_channels];
std::uint8_t mask[analysis_channels];
std::int32_t peaks[crest_max];

// Looks up the next value of `key`. Returns false when there is none (the
// default stays); a value that is not an integer gives the usage message.
bool intoption(std::string_view key, std::int32_t& value, const char* invalid) {
    const int st = intarg(key, value);
    if (st == argabsent) return false;
    if (st != 0) usage(invalid);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: crestscan -spectrum specname [-limit lim1 lim2] [-peaks n] [-width w]");

    char name[name_cap];
    std::memset(name, ' ', sizeof name);
    int namelen = 0;
    int status = -1;
    fsvalue("spectrum", name, sizeof name, namelen, status);
    namelen = siglen(name, namelen);
    if (status < 0 || namelen <= 0) usage("missing or invalid SPECTRUM argument");

    std::int32_t lim1 = 0, lim2 = 4096;
    if (intoption("limit", lim1, "invalid LIMIT argument"))
        intoption("limit", lim2, "invalid LIMIT argument");
    if (lim1 == lim2) usage("LIMITs must be distinct");
    const std::int32_t lo = lim1 < lim2 ? lim1 : lim2;
    const std::int32_t hi = lim1 < lim2 ? lim2 : lim1;

    std::int32_t npeaks = 2;
    intoption("peaks", npeaks, "invalid PEAKS argument");
    if (npeaks > crest_max) npeaks = crest_max;
    std::int32_t width = 5;
    intoption("width", width, "invalid WIDTH argument");

    sexpt(status);
    if (status != 0) crash("can't connect to experiment");
    char title[name_cap];
    int titlelen = sizeof title;
    sid id = readregion(name, namelen, lo, hi, title, titlelen, counts);
    // The closing call ends a run that only read: the counts are in memory,
    // and a failed close can change neither them nor the experiment.
    sname(id, name, 0, status);

    const int found = crestsearch(counts, mask, lo, hi, npeaks, width, peaks);
    intlist list;
    for (int k = 0; k < found; ++k) list.add(peaks[k]);
    list.finish();
    return normalend();
}
