// Helpers of the reliability tests: spectra whose counts tell which import
// wrote them, so that a spectrum read back is either exactly one version that
// was written or shows itself as damaged, and a fixture that reads many
// spectra of the experiment in one process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"
#include "logfile.h"

extern char** environ;

#ifndef SPECTRADUMP
#error "SPECTRADUMP must name the spectradump helper"
#endif

// One import's spectrum: channels first .. first+len-1, and the count at
// channel first+i is tag*256 + i%256. Every tag gives other counts and, mostly,
// another length, so a mixture of two versions matches neither.
struct version {
    int tag = 0;
    int first = 0;
    int len = 0;
    std::int64_t count(int i) const { return std::int64_t{tag} * 256 + i % 256; }
    // The text file for it: layout y (counts only) or xy (channel, count).
    std::string text(bool xy) const {
        std::string s;
        for (int i = 0; i < len; ++i) {
            if (xy) s += std::to_string(first + i) + (i % 2 ? "," : " ");
            s += std::to_string(count(i)) + (i % 5 == 0 ? "  trailing words\n" : "\n");
        }
        return s;
    }
};

struct spectrum {
    bool missing = true;
    int first = 0;
    int count = 0;
    std::string title;
    std::vector<std::int64_t> counts;
};

// Does s hold exactly v, every count divided by `factor`?
inline bool holds(const spectrum& s, const version& v, std::int64_t factor = 1) {
    if (s.missing || s.first != v.first || s.count != v.len) return false;
    for (int i = 0; i < v.len; ++i)
        if (s.counts[static_cast<std::size_t>(i)] != factor * v.count(i)) return false;
    return true;
}

// The tag a spectrum claims by its first count (counts divided by factor).
inline int claimed(const spectrum& s, std::int64_t factor = 1) {
    if (s.missing || s.counts.empty()) return -1;
    return static_cast<int>(s.counts[0] / factor / 256);
}

inline std::string describe(const spectrum& s) {
    if (s.missing) return "missing";
    std::ostringstream o;
    o << "first " << s.first << ", " << s.count << " channels, title \"" << s.title << "\", counts";
    for (std::size_t i = 0; i < s.counts.size() && i < 6; ++i) o << ' ' << s.counts[i];
    if (s.counts.size() > 6) o << " ...";
    return o.str();
}

class Reliability : public E2E {
protected:
    // The named spectra as the experiment holds them, read in one process.
    std::map<std::string, spectrum> dump(const std::vector<std::string>& names) {
        std::vector<std::string> argv{SPECTRADUMP};
        argv.insert(argv.end(), names.begin(), names.end());
        auto r = run(argv);
        if (r.status != 0) throw std::runtime_error("spectradump failed: " + r.out + r.err);
        std::map<std::string, spectrum> m;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::size_t at = 0;
            for (;;) {
                auto tab = line.find('\t', at);
                f.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            spectrum s;
            if (f.size() == 4) {
                s.missing = false;
                std::istringstream shape(f[1]);
                shape >> s.first >> s.count;
                s.title = f[2];
                std::istringstream cs(f[3]);
                std::int64_t c;
                while (cs >> c) s.counts.push_back(c);
            } else if (f.size() != 2 || f[1] != "missing") {
                throw std::runtime_error("spectradump: unexpected line: " + line);
            }
            m[f[0]] = s;
        }
        return m;
    }

    // Names of every spectrum of the experiment ("zelk list").
    std::vector<std::string> names() {
        auto r = run({"zelk", "list"});
        if (r.status != 0) throw std::runtime_error("zelk list failed: " + r.out + r.err);
        std::vector<std::string> v;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) v.push_back(line.substr(0, line.find('\t')));
        return v;
    }

    // The database's integrity check: "ok" and status 0.
    // Called when no other process uses the experiment: the check passes, and
    // the last process to exit (the check) folded the log into the file.
    void expect_sound(const std::string& when) {
        auto r = run({"zelk", "check"});
        EXPECT_EQ(r.out, "ok\n") << when << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << when;
        EXPECT_TRUE(log_is_empty(db())) << when << ": changes left in the log beside the experiment";
    }

    // Starts a program of the suite in dir() on db() without waiting for it;
    // its output goes nowhere, or standard output to the file `out` (in dir()).
    pid_t start(const std::vector<std::string>& argv, const std::string& out = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZELK_EXPERIMENT=", 0) != 0) env.emplace_back(*e);
        env.push_back("ZELK_EXPERIMENT=" + db());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        const std::string path = program_path(args[0]);
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string outpath = out.empty() ? std::string("/dev/null") : (dir() / out).string();
        posix_spawn_file_actions_addopen(&fa, 1, outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, dir().c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + path);
        return pid;
    }

    // Waits for pid; the exit status, or 128 + the signal that ended it.
    static int reap(pid_t pid) {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
};
