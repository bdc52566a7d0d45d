// recload: the spectrum of one spe record file into the experiment.
#include <cstdint>
#include <string>
#include <vector>

#include "messages.h"
#include "options.h"
#include "replace.h"
#include "spe.h"
#include "textread.h"
#include "zelk.h"

namespace {
std::int32_t counts[maxcounts];
}

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: recload -from spename -to zelkname");

    char from[argtext], to[argtext];
    int fromlen = 0, tolen = 0, st = 0;
    fsarg("from", 4, from, argtext, fromlen, st);
    if (st < 0 || fromlen <= 0) usage("missing or invalid FROM argument");
    fsarg("to", 2, to, argtext, tolen, st);
    if (st < 0 || tolen <= 0) usage("missing or invalid TO argument");

    // The whole file is read and converted before the experiment is reached,
    // so its problems are reported first.
    const std::string path(from, static_cast<std::size_t>(fromlen));
    std::vector<char> buf;
    std::size_t size = 0;
    switch (slurp(from, fromlen, buf, size)) {
        case slurped::ok: break;
        case slurped::noopen: crash("unable to open file: " + path);
        case slurped::noread: crash("error reading file: " + path);
    }
    const speresult r =
        parsespe(reinterpret_cast<const unsigned char*>(buf.data()), size, counts);
    if (r.fail != spefail::none) crash(spemessage(r, path));
    const int titlelen = siglen(r.name, 8);

    sexpt(st);
    if (st != 0) crash("can't connect to experiment");

    replace(to, tolen, 0, r.n, counts, r.name, titlelen);
    return normalend();
}
