// Report texts here are a fixed interface: change no byte of their output.
// textload-batch: many text spectrum files into one directory of the
// experiment's names, in one run.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "messages.h"
#include "options.h"
#include "replace.h"
#include "textread.h"
#include "zelk.h"

namespace {

std::int32_t counts[import_max + 1];  // serves every pair in turn

// One pair: the texts come with their lengths and are used whole.
void textload(const char* source, int sourcelen, const char* name, int namelen,
              const char* layout, int layoutlen) {
    const std::string_view l(layout, static_cast<std::size_t>(layoutlen));
    bool xy = false;
    if (l == "xy") xy = true;
    else if (!l.empty() && l != "y") usage("invalid FORMAT argument");

    std::int32_t first = 0, n = 0;
    if (xy) readxy(source, sourcelen, first, n, counts);
    else ready(source, sourcelen, first, n, counts);

    replace(name, namelen, first, n, counts);
}

}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setfrontend(argc > 0 && argv[0] ? argv[0] : "textload-batch",
                "usage: %s asciidir zelkdir asciiname zelkname [asciiname zelkname]... [y|xy]\n");

    const int nargs = argc - 1;
    if (nargs < 4) fe::usage("Not enough arguments");

    int st = 0;
    sexpt(st);
    if (st != 0) fe::usage("Can't connect to experiment");

    // An odd count leaves the last argument over: it is the layout.
    const char* layout = "y";
    int last = nargs;
    if (nargs % 2 == 1) {
        layout = argv[nargs];
        last = nargs - 1;
    }
    const int layoutlen = static_cast<int>(std::strlen(layout));

    // Paths and names are as long as their parts make them; the store's own
    // name limit is the only one, and it answers through sabend.
    std::string source, name;
    for (int i = 3; i + 1 <= last; i += 2) {
        source.assign(argv[1]).append("/").append(argv[i]);
        name.assign(argv[2]).append("/").append(argv[i + 1]);
        if (source == name) {
            std::string m = "spectrum would be overwritten.\nsource is same as destination (";
            m.append(source).append(")");
            fe::crash(m);
        }
        textload(source.data(), static_cast<int>(source.size()), name.data(),
                 static_cast<int>(name.size()), layout, layoutlen);
    }
    return normalend();
}
