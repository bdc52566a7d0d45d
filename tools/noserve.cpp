// zelk serve where this zelk was built without the web view (its HTTP and
// plotting libraries were missing at build time).
#include "tool.h"

namespace tool {

void cmd_serve(const command&, const args&) {
    failed("serve: this zelk was built without the web view; install its libraries (scripts/deps) and rebuild");
}

}  // namespace tool
