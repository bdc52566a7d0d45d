// Times commands end to end: runs each repeatedly (standard output to
// /dev/null, standard error kept) and prints their median wall times.
//
//   e2etime [--runs N] [--warmup W] [--prep SHELLCMD] [--] PROGRAM ARG... [:: PROGRAM ARG...]...
//
// Several commands (separated by "::") are run in turns, one run of each per
// round, each round starting one command further on, so that a change in
// the machine's load during the measurement, and the place in a round,
// fall on all of them alike. The prep command runs (through /bin/sh,
// untimed) before every run, warm-up runs included, with E2ETIME_TURN set to
// the number of the command whose run follows (0 for the first): one prep
// can ready each command its own way, and the commands still run in turns. Prints one line per
// command: "median_ms min_ms max_ms runs cpu_median_ms", the last being the
// median of the processor time (user + system) the command used, which a
// busy machine disturbs far less than the wall time. Every run must exit with status
// 0, else the tool says which command failed and exits 1: a figure of a
// failing program is worth nothing.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_of(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Exit status of the spawned command, or -1 when it did not exit normally;
// cpu: the processor time it used, in ms.
int spawn_wait(char* const* argv, bool quiet, double& cpu) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "e2etime: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    int ws = 0;
    rusage ru{};
    while (wait4(pid, &ws, 0, &ru) < 0) {
    }
    cpu = ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

int usage() {
    std::fprintf(stderr, "usage: e2etime [--runs N] [--warmup W] [--prep SHELLCMD] [--] PROGRAM ARG... [:: PROGRAM ARG...]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11, warmup = 1;
    const char* prep = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.rfind("--", 0) != 0) break;
        if (i + 1 >= argc) return usage();
        if (a == "--runs") runs = std::atoi(argv[++i]);
        else if (a == "--warmup") warmup = std::atoi(argv[++i]);
        else if (a == "--prep") prep = argv[++i];
        else return usage();
    }
    if (i >= argc || runs < 1 || warmup < 0) return usage();
    // The commands: argv[i..] split at "::" into null-terminated vectors.
    std::vector<std::vector<char*>> cmds(1);
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "::") == 0) {
            cmds.emplace_back();
            continue;
        }
        cmds.back().push_back(argv[i]);
    }
    for (auto& c : cmds) {
        if (c.empty()) return usage();
        c.push_back(nullptr);
    }
    char sh[] = "/bin/sh", dashc[] = "-c";
    std::vector<std::vector<double>> t(cmds.size()), cpu(cmds.size());
    double c0 = 0, c1 = 0;
    const std::size_t n = cmds.size();
    for (int r = -warmup; r < runs; ++r) {
        // Each round starts one command further on, so that every command
        // runs in every place of a round as often as the others: where a
        // run fell in a round changed its time by up to 7 % (the same
        // program as six commands took 1.47 and 1.56 ms by turns).
        const std::size_t first = static_cast<std::size_t>(r + warmup) % n;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t c = (first + j) % n;
            if (prep) {
                setenv("E2ETIME_TURN", std::to_string(c).c_str(), 1);
                std::string p = prep;
                char* pargv[] = {sh, dashc, p.data(), nullptr};
                if (spawn_wait(pargv, false, c0) != 0) {
                    std::fprintf(stderr, "e2etime: the prep command failed: %s\n", prep);
                    return 1;
                }
            }
            double t0 = now_ms();
            int st = spawn_wait(cmds[c].data(), true, c1);
            double t1 = now_ms();
            if (st != 0) {
                std::string line;
                for (char* const* a = cmds[c].data(); *a; ++a) line += std::string(" ") + *a;
                std::fprintf(stderr, "e2etime: ended with status %d:%s\n", st, line.c_str());
                return 1;
            }
            if (r >= 0) {
                t[c].push_back(t1 - t0);
                cpu[c].push_back(c1);
            }
        }
    }
    for (std::size_t c = 0; c < cmds.size(); ++c) {
        const auto& v = t[c];
        std::printf("%.3f %.3f %.3f %zu %.3f\n", median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()), v.size(), median(cpu[c]));
    }
    return 0;
}
