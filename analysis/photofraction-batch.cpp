// Report texts here are a fixed interface: change no byte of their output.
// photofraction-batch: the photopeak fraction of several spectra with one
// list of tags: "specname... -limit lim1 lim2...".
#include <cstring>

#include "messages.h"
#include "options.h"
#include "photofrac.h"
#include "zelk.h"

int main(int argc, char** argv) {
    setargs(argc, argv);
    setfrontend(argc > 0 ? argv[0] : "", "usage: %s specname... -limit lim1 lim2...\n");
    const int nargs = argc - 1;
    if (nargs < 4) fe::usage("Not enough arguments");

    // The first argument that is exactly "-limit" ends the names.
    int limit = 0;
    for (int i = 1; i <= nargs; ++i) {
        if (std::strcmp(argv[i], "-limit") == 0) {
            limit = i;
            break;
        }
    }
    if (limit == 0) fe::usage("No LIMIT arguments");
    if (limit == 1) fe::usage("No SPECTRUM arguments");
    setlimits(argv + limit + 1, nargs - limit);

    int status = 0;
    sexpt(status);
    if (status != 0) fe::usage("Can't connect to experiment");
    sbatch(limit - 1);

    for (int i = 1; i < limit; ++i) {
        resetlimits();
        const std::size_t len = std::strlen(argv[i]);
        photofraction(argv[i], len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len));
    }
    return normalend();
}
