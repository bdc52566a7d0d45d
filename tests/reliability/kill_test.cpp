// Kill: a textload-batch of many pairs is killed with SIGKILL at random
// moments, again and again. After each kill every spectrum is wholly its old
// version or wholly the new one, the pairs imported are exactly a leading run
// of the batch (each pair is complete before the next begins), and the
// integrity check passes. The delays come from a seeded generator: the seed
// is printed, and RELIABILITY_SEED=N repeats a run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "reltest.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int pairs = 80;

// Generation gen of pair p; its length changes from one generation to the next.
version versionof(int gen, int p) { return {gen * 100 + p, 0, 100 + (gen * 53 + p * 29) % 700}; }

std::uint64_t seedfromenv() {
    if (const char* s = std::getenv("RELIABILITY_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

class Kill : public Reliability {
protected:
    std::vector<std::string> batch() {
        std::vector<std::string> argv{"textload-batch", "src", "d"};
        for (int p = 0; p < pairs; ++p) argv.insert(argv.end(), {std::string("p").append(std::to_string(p)).append(".txt"), std::string("s").append(std::to_string(p))});
        return argv;
    }
    std::vector<std::string> spectra() {
        std::vector<std::string> v;
        for (int p = 0; p < pairs; ++p) v.push_back("d/s" + std::to_string(p));
        return v;
    }
    void writegen(int gen) {
        for (int p = 0; p < pairs; ++p) write_file("src/p" + std::to_string(p) + ".txt", versionof(gen, p).text(false));
    }
    // Starts argv, kills it after `delay` unless it ended; its exit status.
    int killafter(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
        const auto t = clk::now();
        const pid_t pid = start(argv);
        std::this_thread::sleep_until(t + delay);
        kill(pid, SIGKILL);
        return reap(pid);
    }
};

TEST_F(Kill, BatchKilledAtRandomMomentsLeavesEachSpectrumWholeOldOrNew) {
    const std::uint64_t seed = seedfromenv();
    std::printf("seed %llu (RELIABILITY_SEED)\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (repeat with RELIABILITY_SEED=" + std::to_string(seed) + ")");
    std::mt19937_64 rng(seed);

    writegen(0);
    auto t0 = clk::now();
    auto r = run(batch());
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<int> current(pairs, 0);

    // Kills land anywhere from before the start to a little after the end of
    // a whole run. Enough rounds that many kills fall between two pairs,
    // bounded in number and time. The first run's time is only a guess (a cold
    // start or a busy machine skews it), so the window follows what the rounds
    // show: it narrows when a batch ended before its kill and widens when a
    // kill came before the first pair.
    std::int64_t span = full.count() * 5 / 4;
    const std::int64_t widest = span * 2;
    int partial = 0, none = 0, whole = 0, gen = 0;
    const auto deadline = clk::now() + std::chrono::seconds(60);
    while (gen < 80 && clk::now() < deadline && !(partial >= 12 && gen >= 25)) {
        ++gen;
        writegen(gen);
        const int status = killafter(batch(), std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(rng)));
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "round " << gen << ": status " << status;

        auto got = dump(spectra());
        int lead = 0;  // pairs at the new generation, from the first
        while (lead < pairs && holds(got["d/s" + std::to_string(lead)], versionof(gen, lead))) ++lead;
        for (int p = 0; p < pairs; ++p) {
            const spectrum& s = got["d/s" + std::to_string(p)];
            const bool isnew = holds(s, versionof(gen, p));
            const bool isold = holds(s, versionof(current[static_cast<std::size_t>(p)], p));
            EXPECT_TRUE(isnew || isold) << "round " << gen << ": d/s" << p << " is neither generation "
                                        << current[static_cast<std::size_t>(p)] << " nor " << gen << ": "
                                        << describe(s);
            EXPECT_TRUE(p < lead ? isnew : !isnew)
                << "round " << gen << ": d/s" << p << " was imported although pair " << lead << " was not";
            if (isnew) current[static_cast<std::size_t>(p)] = gen;
        }
        EXPECT_TRUE(status != 0 || lead == pairs) << "round " << gen << ": the batch ended well but left pairs out";
        expect_sound("round " + std::to_string(gen));
        if (::testing::Test::HasFailure()) break;
        (lead == 0 ? none : lead == pairs ? whole : partial) += 1;
        if (lead == pairs) span = std::max<std::int64_t>(span * 4 / 5, 1000);
        if (lead == 0) span = std::min(span * 5 / 4, widest);
    }
    std::printf("%d rounds: %d killed between pairs, %d before the first, %d after the last (whole run %.1f ms)\n",
                gen, partial, none, whole, static_cast<double>(full.count()) / 1000.0);
    EXPECT_GE(partial, 1) << "no kill fell between two pairs: the test showed nothing";
}

// zelk transfer, killed at random moments, copies all of FROM or nothing: TO
// keeps its own spectrum, and its copies of FROM's spectra all come from one
// generation of FROM (the last one a transfer finished), never some of each.
TEST_F(Kill, TransferKilledCopiesAllOrNothing) {
    const std::uint64_t seed = seedfromenv();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (repeat with RELIABILITY_SEED=" + std::to_string(seed) + ")");
    std::mt19937_64 rng(seed);
    const std::string from = (dir() / "from.db").string();
    // FROM holds generation gen of the pairs' spectra, p0 .. p79.
    auto makefrom = [&](int gen) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(from + suffix);
        std::vector<std::string> argv{"zelk", "-e", from, "import"};
        for (int p = 0; p < pairs; ++p) {
            const version v = versionof(gen, p);
            std::string csv = "channel,count\n";
            for (int i = 0; i < v.len; ++i) csv += std::to_string(v.first + i) + "," + std::to_string(v.count(i)) + "\n";
            const std::string name = "p" + std::to_string(p) + ".csv";
            write_file(name, csv);
            argv.push_back(name);
        }
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    std::vector<std::string> wanted{"keep"};
    for (int p = 0; p < pairs; ++p) wanted.push_back("p" + std::to_string(p));
    ASSERT_EQ(run({"zelk", "create", "keep", "0", "3"}).status, 0);
    const auto keep = dump({"keep"})["keep"];
    const std::vector<std::string> transfer{"zelk", "transfer", from, db(), "--replace"};

    makefrom(0);
    auto t0 = clk::now();
    auto r = run(transfer);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0);
    ASSERT_EQ(r.status, 0) << r.err;
    int current = 0, partial = 0, before = 0;
    std::int64_t span = full.count() * 5 / 4;
    const auto deadline = clk::now() + std::chrono::seconds(45);
    for (int gen = 1; gen <= 30 && clk::now() < deadline; ++gen) {
        makefrom(gen);
        const int status = killafter(transfer, std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(rng)));
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "round " << gen << ": status " << status;
        auto got = dump(wanted);
        EXPECT_EQ(got["keep"].counts, keep.counts) << "round " << gen;
        const int now = claimed(got["p0"]) / 100;  // p0's tag is its generation × 100
        EXPECT_TRUE(now == current || now == gen) << "round " << gen << ": p0 claims generation " << now;
        for (int p = 0; p < pairs; ++p) {
            const spectrum& s = got["p" + std::to_string(p)];
            EXPECT_TRUE(holds(s, versionof(now, p))) << "round " << gen << ": p" << p << " is not of generation "
                                                      << now << " as p0 is: " << describe(s);
        }
        EXPECT_TRUE(status != 0 || now == gen) << "round " << gen << ": the transfer ended well but copied nothing";
        expect_sound("round " + std::to_string(gen));
        if (::testing::Test::HasFailure()) break;
        if (now == gen) {
            current = gen;
            if (status != 0) ++partial;  // killed after its commit, before it ended
            span = std::max<std::int64_t>(span * 4 / 5, 1000);
        } else {
            ++before;
            span = std::min(span * 5 / 4, full.count() * 3);
        }
    }
    std::printf("transfer of %d spectra: %.1f ms; %d kills before its commit, %d after\n", pairs,
                static_cast<double>(full.count()) / 1000.0, before, partial);
}

// zelk import of many files, one thread and several, killed at random
// moments: the one transaction of the import lands whole or not at all, so
// every spectrum is of the generation of the last import that committed, and
// each wholly so.
TEST_F(Kill, ImportKilledStoresAllOrNothing) {
    const std::uint64_t seed = seedfromenv();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (repeat with RELIABILITY_SEED=" + std::to_string(seed) + ")");
    std::mt19937_64 rng(seed);
    auto import = [&](int gen, const char* jobs) {
        std::vector<std::string> argv{"zelk", "import", "-j", jobs};
        for (int p = 0; p < pairs; ++p) {
            const version v = versionof(gen, p);
            std::string csv = "channel,count\n";
            for (int i = 0; i < v.len; ++i) csv += std::to_string(v.first + i) + "," + std::to_string(v.count(i)) + "\n";
            const std::string name = "p" + std::to_string(p) + ".csv";
            write_file(name, csv);
            argv.push_back(name);
        }
        return argv;
    };
    std::vector<std::string> wanted;
    for (int p = 0; p < pairs; ++p) wanted.push_back("p" + std::to_string(p));
    auto t0 = clk::now();
    auto r = run(import(0, "4"));
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0);
    ASSERT_EQ(r.status, 0) << r.err;
    int current = 0, before = 0, after = 0;
    std::int64_t span = full.count() * 5 / 4;
    const auto deadline = clk::now() + std::chrono::seconds(45);
    for (int gen = 1; gen <= 40 && clk::now() < deadline; ++gen) {
        const char* jobs = gen % 2 ? "4" : "1";
        SCOPED_TRACE(std::string("round ") + std::to_string(gen) + ", -j " + jobs);
        const int status = killafter(import(gen, jobs),
                                     std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(rng)));
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;
        auto got = dump(wanted);
        const int now = claimed(got["p0"]) / 100;  // p0's tag is its generation × 100
        EXPECT_TRUE(now == current || now == gen) << "p0 claims generation " << now;
        for (int p = 0; p < pairs; ++p) {
            const spectrum& s = got["p" + std::to_string(p)];
            EXPECT_TRUE(holds(s, versionof(now, p))) << "p" << p << " is not of generation " << now << " as p0 is: "
                                                     << describe(s);
        }
        EXPECT_TRUE(status != 0 || now == gen) << "the import ended well but stored nothing";
        expect_sound("round " + std::to_string(gen));
        if (::testing::Test::HasFailure()) break;
        if (now == gen) {
            current = gen;
            if (status != 0) ++after;  // killed after its commit, before it ended
            span = std::max<std::int64_t>(span * 4 / 5, 1000);
        } else {
            ++before;
            span = std::min(span * 5 / 4, full.count() * 3);
        }
    }
    std::printf("import of %d files: %.1f ms; %d kills before its commit, %d after\n", pairs,
                static_cast<double>(full.count()) / 1000.0, before, after);
    EXPECT_GE(before, 1) << "no kill came before the commit: the test showed nothing";
}

TEST_F(Kill, KilledWhileTheExperimentIsCreated) {
    // The first connection makes the file an experiment; a kill at any moment
    // of that leaves a file the next run can use (or none at all).
    const std::uint64_t seed = seedfromenv();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (repeat with RELIABILITY_SEED=" + std::to_string(seed) + ")");
    std::mt19937_64 rng(seed);
    write_file("src/a.txt", versionof(1, 0).text(false));
    const std::vector<std::string> argv{"textload-batch", "src", "d", "a.txt", "a"};

    auto t0 = clk::now();
    ASSERT_EQ(run(argv).status, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0);
    std::uniform_int_distribution<std::int64_t> delay(0, full.count());
    for (int round = 1; round <= 15; ++round) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db() + suffix);
        const int status = killafter(argv, std::chrono::microseconds(delay(rng)));
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "round " << round << ": status " << status;
        expect_sound("round " + std::to_string(round) + ", after the kill");
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.out;
        EXPECT_TRUE(holds(dump({"d/a"})["d/a"], versionof(1, 0))) << "round " << round;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
