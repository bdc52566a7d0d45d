// zelk serve in zelk itself: runs zelk-serve, the same tool built with the
// web view, from this program's folder. The web view's HTTP library exists
// only as a shared library; keeping it out of zelk keeps every other command
// static and quick to start.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

void cmd_serve(const command& c, const args& a) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string server = (self.parent_path() / "zelk-serve").string();
    if (ec || access(server.c_str(), X_OK) != 0) {
        failed("serve: this zelk was built without the web view (no zelk-serve beside it); "
               "scripts/deps installs its libraries, then rebuild");
    }
    // The options as given, already checked; the experiment goes along in
    // ZELK_EXPERIMENT, where -e put it.
    std::vector<std::string> words = {server, std::string(c.name)};
    for (const auto& o : a.opts) {
        words.emplace_back(o.name);
        for (const auto v : o.values) words.emplace_back(v);
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    flush();
    execv(server.c_str(), argv.data());
    failed("serve: cannot run " + shown(server) + ": " + std::strerror(errno));
}

}  // namespace tool
