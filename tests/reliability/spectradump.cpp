// Test helper: prints the named spectra of the experiment in one run, so a
// check of many spectra costs one process. One line per name:
//   NAME<tab>FIRST COUNT<tab>TITLE<tab>C0 C1 ...
// or NAME<tab>missing. A store failure prints its text and exits with 1.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zelk.h"

namespace {
[[noreturn]] void fail() {
    char text[256];
    int len = sizeof text;
    serror(text, len);
    std::printf("store failure: %.*s\n", len, text);
    std::exit(1);
}
}  // namespace

int main(int argc, char** argv) {
    int st = 0;
    sexpt(st);
    if (st != 0) fail();
    std::vector<std::int32_t> counts;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        const int len = static_cast<int>(std::strlen(name));
        sid id = 0;
        sname(id, name, len, st);
        out.append(name).append("\t");
        if (st != 0) {
            out.append("missing\n");
            continue;
        }
        sshape shape;
        sinq(id, shape, st);
        if (st != 0) fail();
        char title[1024];
        int tlen = sizeof title;
        srtit(id, title, tlen, st);
        if (st != 0) fail();
        counts.assign(static_cast<std::size_t>(shape.count1), 0);
        if (shape.count1 > 0) {
            sread(id, shape.first1, shape.count1, 0, 0, counts.data(), 4, st);
            if (st != 0) fail();
        }
        out.append(std::to_string(shape.first1)).append(" ").append(std::to_string(shape.count1));
        out.append("\t").append(title, static_cast<std::size_t>(tlen)).append("\t");
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (k) out += ' ';
            out += std::to_string(counts[k]);
        }
        out += '\n';
        sname(id, name, 0, st);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
