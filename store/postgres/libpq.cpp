// Loading libpq on first use (see libpq.h).
#define ZSTORE_PQ_PLAIN_NAMES
#include "libpq.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace zstore::pg::lib {
namespace {
// Filled in list order, so a failed load can leave it partly set; only loaded says it is complete.
functions table;
bool loaded = false;
std::string failure;

void load_once() {
    // The soname of the client library's stable interface.
    void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        failure = e ? e : "libpq.so.5 cannot be loaded";
        return;
    }
// The return leaves load_once itself: the first missing function, say PQflush, ends the load with
// loaded still false and its name in failure.
#define ZSTORE_PQ_LOAD(f)                                                \
    table.f = reinterpret_cast<decltype(table.f)>(dlsym(h, #f));         \
    if (table.f == nullptr) {                                            \
        failure = std::string("libpq.so.5 lacks ").append(#f);           \
        return;                                                          \
    }
    ZSTORE_PQ_FUNCTIONS(ZSTORE_PQ_LOAD)
#undef ZSTORE_PQ_LOAD
    loaded = true;
}
}  // namespace

bool load(std::string& why) {
    static std::once_flag once;
    // Threads arriving together wait here until the one load ends. A failure is final too: later
    // calls repeat the same reason without trying again.
    std::call_once(once, load_once);
    if (!loaded) why = failure;
    return loaded;
}

const functions& fn() { return table; }

}  // namespace zstore::pg::lib
