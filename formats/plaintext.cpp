// Plain text counts: numbers separated by blanks or line ends, any number a
// line, from channel 0; nothing else (no header, no times: zelk import's
// --live and --real give those). Taken only when named (--format text): a
// column of numbers is also a CSV file, and the detector leaves it to that.
#include "util.h"

namespace dfmt {

int detect_text(std::string_view) { return 0; }

measurement read_text(std::string_view data) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    spectrum s;
    std::string_view rest = data;
    for (auto t = next_token(rest); !t.empty(); t = next_token(rest)) {
        double v = 0;
        if (!number(t, v))
            fail("value " + std::to_string(s.counts.size() + 1) + ", " + quoted(t) + ", is not a number");
        if (s.counts.size() >= (std::size_t{1} << 26)) fail("more than 67108864 counts");
        s.counts.push_back(v);
    }
    if (s.counts.empty()) fail("no counts");
    measurement out;
    out.format = "text";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
