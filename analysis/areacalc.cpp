// Report texts here are a fixed interface: change no byte of their output.
// areacalc: integrates one channel region of one or more spectra and
// reports areas, centroid (with its energy), width and net area.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "calread.h"
#include "ctoe.h"
#include "integrate.h"
#include "messages.h"
#include "options.h"
#include "quib.h"
#include "regionread.h"
#include "suitelimits.h"
#include "zelk.h"

namespace {
// Fixed tables for the whole run.
std::int32_t counts[analysis_channels];
char title[name_cap];

// Converts a limit text; the messages are the usage messages of a bad limit.
std::int32_t limit(const char* text, int len) {
    if (len <= 0) usage("missing LIMIT argument");
    std::int32_t v = 0;
    int st = 0;
    ctoi(text, len, 1, v, st);
    if (st != 0) usage("invalid LIMIT argument");
    return v;
}

// One spectrum: checks, reads, integrates and prints its report. Every
// failure ends the program.
void integrate(const char* name, int namelen, const char* lim1, int len1, const char* lim2,
               int len2) {
    if (namelen <= 0) usage("missing SPECTRUM argument");
    const std::int32_t l1 = limit(lim1, len1);
    const std::int32_t l2 = limit(lim2, len2);
    if (l1 == l2) usage("LIMITs must be distinct");
    const std::int32_t lo = l1 < l2 ? l1 : l2;
    const std::int32_t hi = l1 < l2 ? l2 : l1;
    const std::string nametext(name, static_cast<std::size_t>(namelen));

    int titlelen = sizeof title;
    sid id = readregion(name, namelen, lo, hi, title, titlelen, counts);
    if (titlelen < 1) titlelen = 1;

    const integration r = integsums(counts, lo, hi);

    const spectrumcal cal = readspectrumcal(id);
    if (cal.readstatus != 0) sabend(8);
    centroidenergy en;
    // A calibration that does not decode gives no energy: the centroid line
    // then ends after the centroid error, as for an uncalibrated spectrum.
    if (cal.decoded()) {
        ctoe(cal.rec, r.centroid, r.centroiderr, en.energy, en.energyerr);
        en.shown = true;
        en.unit = std::string_view(cal.unit, sizeof cal.unit);
    }
    // The closing call only ends the read: what it says cannot change a
    // report already complete in memory.
    int status = 0;
    sname(id, name, 0, status);

    const std::string report =
        integreport(nametext, std::string_view(title, static_cast<std::size_t>(titlelen)), lo, hi,
                    r, en);
    std::fwrite(report.data(), 1, report.size(), stdout);
}
}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setfrontend(argv[0], "usage: %s specname... lim1 lim2\n");
    // Arguments are taken whole from the command line: a spectrum name is
    // not cut to a fixed buffer, so a long name can never select another
    // spectrum whose name is its beginning.
    const int n = argc - 1;
    if (n < 3) fe::usage("Not enough arguments");
    auto arg = [&](int pos) { return std::string_view(argv[pos]); };
    const std::string_view lim1 = arg(n - 1), lim2 = arg(n);
    int status = 0;
    sexpt(status);
    if (status != 0) fe::usage("Can't connect to experiment");
    for (int k = 1; k <= n - 2; ++k) {
        const std::string_view name = arg(k);
        integrate(name.data(), siglen(name), lim1.data(), siglen(lim1), lim2.data(), siglen(lim2));
    }
    return normalend();
}
