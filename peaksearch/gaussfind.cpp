// Report texts here are a fixed interface: change no byte of their output.
// gaussfind: searches one spectrum for peaks of an expected width and prints
// the accepted peaks with their channel, area, width and energy.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gsearch.h"
#include "messages.h"
#include "optval.h"
#include "peakrow.h"
#include "options.h"
#include "suitelimits.h"
#include "xaif.h"
#include "zelk.h"

namespace {

constexpr int namecap = label_cap;
constexpr int titlecap = label_cap;
constexpr int firstlinemax = 132;
constexpr float deffwhm = 6.0f;
constexpr float defaccept = 10.0f;

// The header's columns; an uncalibrated report stops after "Fwhm ".
constexpr char header[] = "No.     Channel            Area           Fwhm       ENERGY ";
constexpr int headerlen = 60;
constexpr int headershort = 47;
static_assert(sizeof header - 1 == headerlen);

// The peak search's failures end the program with status 1, and it has no
// usage line: every option has a default.
constexpr int crashstatus = 1;
constexpr std::string_view nousage = "";

// How an option was written: -key, or by mistake --key; 0 when not at all.
int dashes(std::string_view key) {
    char a[argtext];
    int found = 0;
    for (int i = 1; i <= countargs() && found != 1; ++i) {
        findarg(static_cast<std::int16_t>(i), a, argtext);
        const std::string_view s(a, static_cast<std::size_t>(siglen(a, argtext)));
        for (int d : {1, 2}) {
            const auto n = static_cast<std::size_t>(d);
            if (s.size() == key.size() + n && s.substr(0, n) == std::string_view("--", n) && s.substr(n) == key)
                found = found == 0 ? d : std::min(found, d);
        }
    }
    return found;
}

// The report goes on with the default, so a value that was meant but could
// not be read (not a number, missing, or the option written with two dashes)
// is pointed out on standard error.
void unread(int status, std::string_view key, std::string_view dflt) {
    const int d = status == optval::absent ? dashes(key) : 1;
    if (d == 0) return;
    std::string w = "gaussfind: no readable value of -" + std::string(key);
    if (d == 2) w += " (options take one dash, not --" + std::string(key) + ")";
    w += "; the default " + std::string(dflt) + " is used\n";
    std::fwrite(w.data(), 1, w.size(), stderr);
}

void put(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram(nousage, crashstatus);

    int status = 0;
    sexpt(status);
    if (status != 0) crash("unable to connect to experiment");

    char name[namecap];
    int namelen = namecap;
    optval::txtin("spectrum", name, namelen);
    std::int32_t id1 = 0, id2 = 0;
    xaif::getid(id1, id2, name, namelen);

    // A title that cannot be read (no such spectrum) shows as blank.
    char title[titlecap];
    std::memset(title, ' ', sizeof title);
    int titlelen = titlecap;
    if (xaif::gettit(id1, id2, title, titlelen) != 0) titlelen = 0;
    titlelen = std::clamp(titlelen, 0, titlecap);

    std::string line = "Peak finding for ";
    line.append(name, static_cast<std::size_t>(namelen));
    line += ", Title ";
    int t = std::max(0, std::min(titlelen, firstlinemax - 25 - namelen));
    line.append(title, static_cast<std::size_t>(t));
    put(line);

    float fwhm = 0;
    if (int st = optval::rlin("fwhm", fwhm); st != 0) {
        fwhm = deffwhm;
        unread(st, "fwhm", "6");
    }
    float accept = 0;
    if (int st = optval::rlin("accept", accept); st != 0) {
        accept = defaccept;
        unread(st, "accept", "10");
    }
    if (gs::window win; !gs::mkwindow(fwhm, win)) crash("invalid fwhm: the window half-width must be 1 to 75 channels");

    xaif::opnspr(1, id1, id2);
    std::int32_t sfirst = 0, scount = 0, smin = 0, smax = 0, sfirst2 = 0, scount2 = 0;
    xaif::infsp(1, sfirst, scount, smin, smax, sfirst2, scount2);
    std::int64_t first = sfirst;
    std::int64_t last = static_cast<std::int64_t>(sfirst) + scount - 1;
    std::int32_t limit = 0;
    if (int st = optval::intin("limit", limit); st == 0) first = std::max<std::int64_t>(limit, first);
    else unread(st, "limit", "(the spectrum's first channel)");
    if (int st = optval::intin("limit", limit); st == 0) last = std::min<std::int64_t>(limit, last);
    else unread(st, "limit", "(the spectrum's last channel)");
    std::int64_t count = last - first + 1;
    if (count > gs::spmax) crash("too many channels: at most 8192 can be analysed, narrow them with -limit");
    int n = static_cast<int>(std::max<std::int64_t>(count, 0));

    // The calibration is read and decoded once, for the header and every peak.
    char unit[optval::unitlen];
    optval::calib cal;
    const bool calibrated = optval::readcal(id1, id2, unit, cal);
    put(std::string(header, calibrated ? headerlen : headershort));

    std::int32_t* const raw = gs::countsroom(n);
    xaif::igtrng(1, static_cast<std::int32_t>(first), n, raw);
    xaif::clsspr(1);

    // The width was checked above and the count against spmax: the search
    // cannot refuse them.
    gs::findpeaks(raw, n, static_cast<std::int32_t>(first), fwhm, accept,
                  [&](const gs::peak& pk) { put(peakrow(pk, calibrated ? &cal : nullptr)); });
    return normalend();
}
