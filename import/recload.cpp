// Report texts here are a fixed interface: change no byte of their output.
// recload: the spectrum of one spe record file into the experiment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "messages.h"
#include "options.h"
#include "replace.h"
#include "spe.h"
#include "textread.h"
#include "zelk.h"

namespace {
std::int32_t counts[import_max];
}

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: recload -from spename -to zelkname");

    char from[argtext], to[argtext];
    int fromlen = 0, tolen = 0, st = 0;
    fsvalue("from", from, argtext, fromlen, st);
    if (st < 0 || fromlen <= 0) usage("missing or invalid FROM argument");
    fsvalue("to", to, argtext, tolen, st);
    if (st < 0 || tolen <= 0) usage("missing or invalid TO argument");

    // The file is read and converted before the experiment is reached, so its
    // problems are reported first.
    const std::string path(from, static_cast<std::size_t>(fromlen));
    const int fd = path.find('\0') == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) crash("unable to open file: " + path);
    const speresult r = readspe(fd, counts);
    ::close(fd);
    if (r.fail != spefail::none) crash(spemessage(r, path));
    const int titlelen = siglen(r.name, 8);

    sexpt(st);
    if (st != 0) crash("can't connect to experiment");

    replace(to, tolen, 0, r.n, counts, r.name, titlelen);
    return normalend();
}
