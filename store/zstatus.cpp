// The last failure of the store libraries (see zstatus.h).
#include "zstatus.h"

#include <utility>

namespace {
int last_code = 0;
std::string last_text;
}  // namespace

namespace zelkerr {
int set(int code, std::string text) {
    for (char& c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) c = '?';
    }
    last_code = code;
    last_text = std::move(text);
    return code;
}
int code() { return last_code; }
const std::string& text() { return last_text; }
}  // namespace zelkerr
