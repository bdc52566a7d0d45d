// Report texts here are a fixed interface: change no byte of their output.
// textload: one text spectrum file into the experiment.
#include <cstdint>
#include <string_view>

#include "messages.h"
#include "options.h"
#include "replace.h"
#include "textread.h"
#include "zelk.h"

namespace {
// The readers ask for import_max + 1 elements, though the parser stops with toomany before storing
// more than import_max.
std::int32_t counts[import_max + 1];
}

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: textload -from asciiname -to zelkname [-format y|xy|xyy]");

    char from[argtext], to[argtext], format[argtext];
    int fromlen = 0, tolen = 0, formatlen = 0, st = 0;
    fsvalue("from", from, argtext, fromlen, st);
    if (st < 0 || fromlen <= 0) usage("missing or invalid FROM argument");
    fsvalue("to", to, argtext, tolen, st);
    if (st < 0 || tolen <= 0) usage("missing or invalid TO argument");
    fsvalue("format", format, argtext, formatlen, st);
    bool xy = false;
    // A negative status or an empty value keeps layout y without complaint; only a value that was
    // read can be refused.
    if (st >= 0 && formatlen > 0) {
        const std::string_view f(format, static_cast<std::size_t>(formatlen));
        if (f == "xy") xy = true;
        else if (f != "y") usage("invalid FORMAT argument");
    }

    sexpt(st);
    if (st != 0) crash("cannot connect to experiment");

    std::int32_t first = 0, n = 0;
    // Any read problem ends the program here, so replace below runs only with at least one count.
    // Pairs "5 10" and "6 12" give first 5, n 2; layout y leaves first at 0.
    if (xy) readxy(from, fromlen, first, n, counts);
    else ready(from, fromlen, first, n, counts);

    replace(to, tolen, first, n, counts);
    return normalend();
}
