// The last failure of the store libraries (see zstatus.h).
#include "zstatus.h"

#include <utility>

namespace {
zelkerr::state last;
thread_local zelkerr::state* here = nullptr;  // a redirect of this thread's
zelkerr::state& now() { return here ? *here : last; }
}  // namespace

namespace zelkerr {
int set(int code, std::string text) {
    for (char& c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) c = '?';
    }
    zelkerr::state& s = now();
    s.code = code;
    s.text = std::move(text);
    return code;
}
int code() { return now().code; }
const std::string& text() { return now().text; }

redirect::redirect(state& s) : prev_(here) { here = &s; }
redirect::~redirect() { here = prev_; }
}  // namespace zelkerr
