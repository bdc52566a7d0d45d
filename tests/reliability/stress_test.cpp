// Stress: eight processes import (textload) and sum (countsum) into one
// experiment at once, 2,000 operations in all. Every operation must succeed
// (a busy experiment makes a process wait, not fail); afterwards every
// spectrum is checked count by count against what it must hold, no spectrum
// is there that should not be, and the integrity check passes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "reltest.h"

namespace {

constexpr int workers = 8;

// Every fourth version of the workers is read in layout xy and starts at a
// channel of its own; the setup's (tags from 9000) are all layout y.
bool xyof(int tag) { return tag % 4 == 0 && tag < 9000; }
version versionof(int tag) { return {tag, xyof(tag) ? tag % 7 : 0, 20 + (tag * 37) % 300}; }

struct op {
    std::vector<std::string> argv;
    int tag = 0;         // textload: the version imported; 0 for the others
    std::string out;     // what it must print: nothing, or this
    bool prefix = false;  // ... or a report that begins with this
    std::string batch;   // textload-batch: the folder its files go to
    // Or what is wrong with what it printed ("" when nothing).
    std::function<std::string(const std::string&)> check;
};

// An analysis or a sum: it prints nothing, or `out`, or a report beginning
// with `out` (prefix).
op other(std::vector<std::string> argv, std::string out = {}, bool prefix = false) {
    op o;
    o.argv = std::move(argv);
    o.out = std::move(out);
    o.prefix = prefix;
    return o;
}

op textload(int w, int tag, const std::string& to) {
    op o;
    o.tag = tag;
    o.argv = {"textload", "-from", "w" + std::to_string(w) + ".txt", "-to", to};
    if (xyof(tag)) o.argv.insert(o.argv.end(), {"-format", "xy"});
    return o;
}

int slotof(const std::string& name) { return std::stoi(name.substr(name.find_last_not_of("0123456789") + 1)); }

class Stress : public Reliability {
protected:
    // Runs every worker's plan in a process of its own, all at once. Each
    // operation must end with status 0 and print what its op says; the
    // failures are returned ("TAG worker W op K: ..." lines), and `failed`
    // gets the tags of the failed imports. With `seconds` a worker starts no
    // operation after that time; `ran` gets how many each one ran.
    std::string runworkers(const std::function<std::vector<op>(int)>& plan, std::set<int>& failed,
                           int processes = workers, double seconds = 0, std::vector<std::size_t>* ran = nullptr) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
        std::vector<pid_t> pids;
        for (int w = 0; w < processes; ++w) {
            const pid_t pid = fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                std::string problems;
                std::size_t k = 0;
                try {
                    const auto ops = plan(w);
                    for (; k < ops.size(); ++k) {
                        if (seconds > 0 && std::chrono::steady_clock::now() >= until) break;
                        const op& o = ops[k];
                        if (!o.batch.empty()) write_file(o.batch + "/" + std::to_string(o.tag), versionof(o.tag).text(xyof(o.tag)));
                        else if (o.tag) write_file(std::string("w").append(std::to_string(w)).append(".txt"), versionof(o.tag).text(xyof(o.tag)));
                        auto r = run(o.argv);
                        const std::string wrong = o.check ? o.check(r.out) : std::string();
                        const bool printed = o.check ? wrong.empty() : o.prefix ? r.out.rfind(o.out, 0) == 0 : r.out == o.out;
                        if (r.status == 0 && printed && r.err.empty()) continue;
                        std::string cmd;
                        for (const auto& a : o.argv) cmd += " " + a;
                        problems += std::to_string(o.tag) + " worker " + std::to_string(w) + " op " +
                                    std::to_string(k) + ":" + cmd + ": status " + std::to_string(r.status) +
                                    ", output \"" + (wrong.empty() ? r.out : wrong) + "\", stderr \"" + r.err + "\"\n";
                    }
                } catch (const std::exception& e) {
                    problems += "-1 worker " + std::to_string(w) + ": exception " + e.what() + "\n";
                }
                std::ofstream(dir() / ("worker" + std::to_string(w) + ".log")) << problems;
                std::ofstream(dir() / ("worker" + std::to_string(w) + ".ran")) << k;
                _exit(0);
            }
            pids.push_back(pid);
        }
        std::string problems;
        std::size_t ops = 0;
        for (int w = 0; w < processes; ++w) {
            const int st = reap(pids[static_cast<std::size_t>(w)]);
            if (st != 0) problems += "-1 worker " + std::to_string(w) + " ended with " + std::to_string(st) + "\n";
            problems += read_file("worker" + std::to_string(w) + ".log");
            const std::size_t n = std::stoul("0" + read_file("worker" + std::to_string(w) + ".ran"));
            ops += n;
            if (ran) ran->push_back(n);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%zu operations by %d processes in %.1f s\n", ops, processes, took);
        std::istringstream in(problems);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                failed.insert(std::atoi(line.c_str()));
        return problems;
    }

    // Imports tag into each name ("./..."), in one run.
    void setup(const std::map<std::string, int>& tags) {
        std::vector<std::string> argv{"textload-batch", "setup", "."};
        for (const auto& [name, tag] : tags) {
            write_file("setup/" + std::to_string(tag), versionof(tag).text(false));
            argv.insert(argv.end(), {std::to_string(tag), name.substr(2)});
        }
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }
};

// Worker W imports into its own names w<W>/s<J> (every fourth import in
// layout xy) and sums two of them into w<W>/sum<J>. All eight write the one
// experiment at once, so every change waits for the others' (the names that
// several processes replace at once are the tests further down).
constexpr int opsper = 250;  // 2,000 operations in all
constexpr int ownslots = 5, ownsums = 3;

std::string own(int w, int j) { return "./w" + std::to_string(w) + "/s" + std::to_string(j); }
std::string ownsum(int w, int j) { return "./w" + std::to_string(w) + "/sum" + std::to_string(j); }

std::vector<op> plan(int w) {
    std::vector<op> ops;
    for (int k = 0; k < opsper; ++k) {
        if (k % 4 == 3) {
            const int a = (k / 4) % ownslots, b = (k / 4 + 1 + w) % ownslots;
            ops.push_back(other({"countsum", "-result", ownsum(w, (k / 4) % ownsums), "-spectra", own(w, a), "2",
                                 own(w, b)}));
        } else {
            ops.push_back(textload(w, 1 + w * 1000 + k, own(w, (k * 7 + w) % ownslots)));
        }
    }
    return ops;
}

TEST_F(Stress, EightProcessesImportAndSumIntoOneExperiment) {
    // Every name a sum reads exists before the workers start.
    std::map<std::string, int> first;
    for (int w = 0; w < workers; ++w)
        for (int j = 0; j < ownslots; ++j) first[own(w, j)] = 9000 + w * 10 + j;
    ASSERT_NO_FATAL_FAILURE(setup(first));

    std::set<int> failed;
    const std::string problems = runworkers(plan, failed);
    EXPECT_EQ(problems, "") << "operations failed";

    // What each name must hold follows from its worker's plan alone.
    struct expectedsum {
        version a, b;
        int sa = 0, sb = 0;
    };
    std::map<std::string, version> exact;
    std::map<std::string, expectedsum> sums;
    for (int w = 0; w < workers; ++w) {
        std::map<std::string, version> now;
        for (const auto& [name, tag] : first) now[name] = versionof(tag);
        for (const op& o : plan(w)) {
            if (o.tag && !failed.count(o.tag)) now[o.argv[4]] = versionof(o.tag);
            if (!o.tag) sums[o.argv[2]] = {now[o.argv[4]], now[o.argv[6]], slotof(o.argv[4]), slotof(o.argv[6])};
        }
        for (int j = 0; j < ownslots; ++j) exact[own(w, j)] = now[own(w, j)];
    }
    ASSERT_EQ(sums.size(), static_cast<std::size_t>(workers * ownsums));

    std::vector<std::string> want;
    for (const auto& [n, v] : exact) want.push_back(n);
    for (const auto& [n, s] : sums) want.push_back(n);
    std::sort(want.begin(), want.end());
    auto have = names();
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "the experiment holds other spectra than the ones written";

    auto got = dump(want);
    for (const auto& [n, v] : exact)
        EXPECT_TRUE(holds(got[n], v)) << n << " should hold version " << v.tag << ": " << describe(got[n]);
    for (const auto& [n, s] : sums) {
        // 1.0*a + 2*b over the channels of both; exact in single precision,
        // as every sum stays below 2^24.
        const spectrum& r = got[n];
        const int lo = std::min(s.a.first, s.b.first);
        const int hi = std::max(s.a.first + s.a.len, s.b.first + s.b.len);
        bool same = !r.missing && r.first == lo && r.count == hi - lo;
        for (int ch = lo; same && ch < hi; ++ch) {
            std::int64_t c = 0;
            if (ch >= s.a.first && ch < s.a.first + s.a.len) c += s.a.count(ch - s.a.first);
            if (ch >= s.b.first && ch < s.b.first + s.b.len) c += 2 * s.b.count(ch - s.b.first);
            same = r.counts[static_cast<std::size_t>(ch - lo)] == c;
        }
        EXPECT_TRUE(same) << n << " should be 1.0*v" << s.a.tag << " + 2*v" << s.b.tag << ": " << describe(r);
        EXPECT_EQ(r.title, "1.0*s" + std::to_string(s.sa) + "+2*s" + std::to_string(s.sb)) << n;
    }
    expect_sound("after the stress run");
}

// Single imports one after another, as a script runs them: each leaves the
// experiment one complete file (no log beside it), so the log cannot grow
// from run to run, and a copy of the file alone holds every spectrum.
TEST_F(Stress, SingleImportsLeaveOneCompleteFile) {
    if (on_server()) GTEST_SKIP() << "checks the experiment file and its log";
    constexpr int runs = 150;
    for (int k = 1; k <= runs; ++k) {
        const version v{k, 0, 20 + k};
        write_file("one.txt", v.text(false));
        auto r = run({"textload", "-from", "one.txt", "-to", std::string("s").append(std::to_string(k))});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(log_is_empty(db())) << "the log outlived run " << k;
    }
    std::filesystem::create_directory(dir() / "copy");
    std::filesystem::copy_file(db(), dir() / "copy/experiment.db");
    const std::vector<std::string> env{"ZELK_EXPERIMENT=" + (dir() / "copy/experiment.db").string()};
    auto r = run({"zelk", "list"}, {}, env);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), runs) << r.out;
    r = run({"zelk", "get", std::string("s").append(std::to_string(runs))}, {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("0 ").append(std::to_string(std::int64_t{runs} * 256)));
    expect_sound("after the single imports");
}

// Processes that replace and read one name at once. A program looks a name up
// and then works on the identifier in separate steps; when another process
// replaced the spectrum in between, replacements failed with "spectrum NAME
// exists already" and readers with "no spectrum with identifier N" (found
// here; the store now gives each process one snapshot and the replacements
// take the write lock before their lookups).

// The same two names replaced by every process at once: imports into
// shared/one and sums of it into shared/sum. Each must wait for the others
// and then succeed.
std::vector<op> sameplan(int w) {
    std::vector<op> ops;
    for (int k = 0; k < 40; ++k) {
        if (k % 3 == 2) ops.push_back(other({"countsum", "-result", "./shared/sum", "-spectra", "3", "./shared/one"}));
        else ops.push_back(textload(w, 1 + w * 1000 + k, "./shared/one"));
    }
    return ops;
}

TEST_F(Stress, ManyProcessesReplaceOneName) {
    ASSERT_NO_FATAL_FAILURE(setup({{"./shared/one", 9999}}));
    std::set<int> failed;
    const std::string problems = runworkers(sameplan, failed);

    std::set<int> imported{9999};
    for (int w = 0; w < workers; ++w)
        for (const op& o : sameplan(w))
            if (o.tag && !failed.count(o.tag)) imported.insert(o.tag);
    auto got = dump({"./shared/one", "./shared/sum"});
    const spectrum& one = got["./shared/one"];
    EXPECT_TRUE(imported.count(claimed(one)) && holds(one, versionof(claimed(one))))
        << "shared/one is no version imported into it: " << describe(one);
    const spectrum& sum = got["./shared/sum"];
    EXPECT_EQ(sum.title, "3*one");
    EXPECT_TRUE(imported.count(claimed(sum, 3)) && holds(sum, versionof(claimed(sum, 3)), 3))
        << "shared/sum is not 3 times a version of shared/one: " << describe(sum);
    expect_sound("after the runs");

    EXPECT_EQ(problems, "") << "operations failed";
}

// Two processes replace a spectrum again and again while six others analyse
// it: every analysis must succeed on one whole version. Counts rise within
// every version, and channels 6..19 lie in all of them, so crestscan lists the
// same channels whichever it saw; of areacalc's report the heading and the
// limits are the same for all.
std::vector<op> readplan(int w) {
    std::vector<op> ops;
    for (int k = 0; k < 40; ++k) {
        if (w < 2) ops.push_back(textload(w, 1 + w * 1000 + k, "./r/a"));
        else if (k % 2) ops.push_back(other({"crestscan", "-spectrum", "./r/a", "-limit", "6", "19"}, " 19 13\n"));
        else ops.push_back(other({"areacalc", "./r/a", "6", "19"}, "Integration of ./r/a title\nLimits =    6 and   19", true));
    }
    return ops;
}

TEST_F(Stress, ReadersWhileTheirSpectrumIsReplaced) {
    ASSERT_NO_FATAL_FAILURE(setup({{"./r/a", 9999}}));
    std::set<int> failed;
    const std::string problems = runworkers(readplan, failed);
    expect_sound("after the runs");
    EXPECT_EQ(problems, "") << "analyses failed or saw a spectrum that was never imported";
}

// A server under load for a minute (RELIABILITY_SECONDS; skipped on a file):
// eight writers replace four names again and again (textload into srv/s0
// and srv/s1, textload-batch both srv/s2 and srv/s3 in one run, countsum
// 3 * srv/s0 into srv/sum) while four readers analyse and read them
// (areacalc, gaussfind, zelk get, crestscan). No operation may fail, none
// gives up waiting for the others, every reader sees whole versions, and
// afterwards each name holds one whole version that was written to it.
constexpr int writers = 8, readers = 4;
// Tags 1 + W * tagsper + K and the setup's 21000 + J stay below 21,800, so
// that three times a count stays exact in countsum's single precision.
constexpr int tagsper = 2700;
constexpr int setuptag = 21000;

double server_seconds() {
    const char* e = std::getenv("RELIABILITY_SECONDS");
    return e && *e ? std::atof(e) : 60.0;
}

std::string srv(int j) { return "./srv/s" + std::to_string(j); }

// What is wrong with zelk get's counts: "" when they are wholly one version.
std::string whole(const std::string& out) {
    spectrum s;
    s.missing = false;
    std::istringstream in(out);
    long long ch = 0, c = 0;
    for (bool first = true; in >> ch >> c; first = false) {
        if (first) s.first = static_cast<int>(ch);
        s.counts.push_back(c);
    }
    s.count = static_cast<int>(s.counts.size());
    return holds(s, versionof(claimed(s))) ? "" : "not one whole version: " + describe(s);
}

std::vector<op> serverplan(int w) {
    std::vector<op> ops;
    for (int k = 0; k + 1 < tagsper; ++k) {
        const int tag = 1 + w * tagsper + k;
        if (w >= writers) {
            if (k % 4 == 0) {
                ops.push_back(other({"areacalc", srv(0), "6", "19"}, "Integration of ./srv/s0 title\nLimits =    6 and   19", true));
            } else if (k % 4 == 1) {
                ops.push_back(other({"gaussfind", "-spectrum", srv(1)}, "", true));
            } else if (k % 4 == 2) {
                op o = other({"zelk", "get", srv(2)});
                o.check = whole;
                ops.push_back(o);
            } else {
                ops.push_back(other({"crestscan", "-spectrum", srv(3), "-limit", "6", "19"}, " 19 13\n"));
            }
        } else if (k % 5 == 4) {
            ops.push_back(other({"countsum", "-result", "./srv/sum", "-spectra", "3", srv(0)}));
        } else if (k % 5 == 3) {
            op o;
            o.tag = tag;
            o.batch = "b" + std::to_string(w);
            o.argv = {"textload-batch", o.batch, ".", std::to_string(tag), "srv/s2", std::to_string(tag), "srv/s3"};
            if (xyof(tag)) o.argv.push_back("xy");
            ops.push_back(o);
        } else {
            ops.push_back(textload(w, tag, srv((k + w) % 2)));
        }
    }
    return ops;
}

TEST_F(Stress, WritersAndReadersOnAServerForAMinute) {
    if (!on_server()) GTEST_SKIP() << "runs on a server experiment (ZELK_TEST_PG)";
    std::map<std::string, int> first;
    for (int j = 0; j < 4; ++j) first[srv(j)] = setuptag + j;
    ASSERT_NO_FATAL_FAILURE(setup(first));
    ASSERT_EQ(run({"countsum", "-result", "./srv/sum", "-spectra", "3", srv(0)}).status, 0);

    std::set<int> failed;
    std::vector<std::size_t> ran;
    const std::string problems = runworkers(serverplan, failed, writers + readers, server_seconds(), &ran);
    std::size_t writes = 0, reads = 0;
    for (int w = 0; w < writers + readers; ++w) (w < writers ? writes : reads) += ran[static_cast<std::size_t>(w)];
    std::printf("%zu writes by %d processes, %zu reads by %d processes\n", writes, writers, reads, readers);
    EXPECT_EQ(problems, "") << "operations failed";
    EXPECT_GT(writes, 0u);
    EXPECT_GT(reads, 0u);

    // The versions each name was given.
    std::map<std::string, std::set<int>> given;
    for (const auto& [name, tag] : first) given[name].insert(tag);
    for (int w = 0; w < writers; ++w) {
        const auto ops = serverplan(w);
        for (std::size_t k = 0; k < ran[static_cast<std::size_t>(w)]; ++k) {
            const op& o = ops[k];
            if (!o.tag || failed.count(o.tag)) continue;
            if (!o.batch.empty()) {
                given[srv(2)].insert(o.tag);
                given[srv(3)].insert(o.tag);
            } else {
                given[o.argv[4]].insert(o.tag);
            }
        }
    }
    std::vector<std::string> want{srv(0), srv(1), srv(2), srv(3), "./srv/sum"};
    EXPECT_EQ(names(), want) << "the experiment holds other spectra than the ones written";
    auto got = dump(want);
    for (int j = 0; j < 4; ++j) {
        const spectrum& s = got[srv(j)];
        EXPECT_TRUE(given[srv(j)].count(claimed(s)) && holds(s, versionof(claimed(s))))
            << srv(j) << " is no version written to it: " << describe(s);
    }
    const spectrum& sum = got["./srv/sum"];
    EXPECT_EQ(sum.title, "3*s0");
    EXPECT_TRUE(given[srv(0)].count(claimed(sum, 3)) && holds(sum, versionof(claimed(sum, 3)), 3))
        << "srv/sum is not 3 times a version of srv/s0: " << describe(sum);
    expect_sound("after the minute");
}

}  // namespace
