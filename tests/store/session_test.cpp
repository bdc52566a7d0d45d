// Sessions on the experiment (session.h): connections of their own, read on
// several threads at once, on the file and on the server (ZELK_TEST_PG).
// A test executable of its own: its processes set the store up for threads
// before their first connection, as zelk peaks -j does.
#include "session.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "experiment.h"

namespace {

constexpr int channels = 4096;
constexpr int nspectra = 6;
constexpr int generations = 40;

std::string sname_of(int i) { return "g" + std::to_string(i); }

class Sessions : public Experiment, public ::testing::WithParamInterface<backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::threads());
        open(GetParam());
    }
};

// Four threads, a session each, read every spectrum over and over while
// another process rewrites all of them, generation after generation, each
// generation in one change and each spectrum's counts in two writes. Every
// spectrum read is wholly one generation (counts and title); within one
// snapshot all spectra are of the same generation; no snapshot goes back to
// an older one; and a renewed session sees the last.
TEST_P(Sessions, ReadWhileAnotherProcessWrites) {
    connect();
    for (int i = 0; i < nspectra; ++i) {
        const std::string n = sname_of(i);
        sid id = make(n, 0, channels);
        write(id, 0, std::vector<std::int32_t>(channels, 0));
        int st = -1;
        swtit(id, "0", 1, st);
        ASSERT_EQ(st, 0) << last_error();
    }
    close_changes();
    sdisconnect();

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        char c = 0;
        if (::read(go[0], &c, 1) != 1) _exit(3);
        int st = 0;
        sexpt(st);
        const int half = channels / 2;
        for (int g = 1; g <= generations && st == 0; ++g) {
            const std::vector<std::int32_t> v(static_cast<std::size_t>(half), g);
            const std::string t = std::to_string(g);
            swbegin(st);
            for (int i = 0; i < nspectra && st == 0; ++i) {
                sid id = 0;
                const std::string n = sname_of(i);
                sname(id, n.data(), static_cast<int>(n.size()), st);
                if (st == 0) swrite(id, 0, half, 0, 0, v.data(), 4, st);
                if (st == 0) swrite(id, half, half, 0, 0, v.data(), 4, st);
                if (st == 0) swtit(id, t.data(), static_cast<int>(t.size()), st);
            }
            sid none = 0;
            if (st == 0) sname(none, "", 0, st);
        }
        _exit(st == 0 ? 0 : 1);
    }
    close(go[0]);

    std::atomic<bool> writer_done{false};
    std::atomic<int> ready{0};
    std::vector<std::string> problems(4);
    std::vector<std::set<int>> seen(4);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            try {
                store::session s;
                std::vector<std::int32_t> c;
                int last = 0;
                bool first = true;
                for (;;) {
                    // One round after the writer has finished: the last generation.
                    const bool final_round = writer_done.load();
                    s.renew();
                    int gen = -1;
                    for (int i = 0; i < nspectra; ++i) {
                        const sid id = s.lookup(sname_of(i));
                        s.read(id, 0, channels, c);
                        const int g = c[0];
                        for (std::int32_t v : c)
                            if (v != g) throw std::runtime_error("counts of two generations in " + sname_of(i));
                        if (s.title(id) != std::to_string(g)) throw std::runtime_error("title of another generation");
                        if (gen >= 0 && g != gen) throw std::runtime_error("two generations in one snapshot");
                        gen = g;
                    }
                    if (gen < last) throw std::runtime_error("a snapshot older than the one before");
                    last = gen;
                    seen[static_cast<std::size_t>(t)].insert(gen);
                    if (first) {
                        first = false;
                        ++ready;
                    }
                    if (final_round) {
                        if (gen != generations) throw std::runtime_error("the last generation not seen");
                        return;
                    }
                }
            } catch (const std::exception& e) {
                problems[static_cast<std::size_t>(t)] = e.what();
                ++ready;
            }
        });
    }
    while (ready.load() < 4) std::this_thread::yield();
    ASSERT_EQ(::write(go[1], "g", 1), 1);  // every reader has read generation 0
    close(go[1]);
    EXPECT_EQ(reap(pid), 0);
    writer_done = true;
    for (auto& r : readers) r.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(problems[static_cast<std::size_t>(t)], "") << "reader " << t;
        EXPECT_TRUE(seen[static_cast<std::size_t>(t)].count(0)) << "reader " << t;
    }
}

// Failures come as kinds, each kept to the session and thread that had it:
// the process's own last failure (serror) stays as it was.
TEST_P(Sessions, FailuresAreKinds) {
    connect();
    sid id = make("s", 10, 100);
    int st = -1;
    swcal(id, "", 0, st);
    close_changes();
    int before = -1;
    lookup("absent", before);
    ASSERT_EQ(before, zst::notfound);
    const std::string mine = last_error();

    store::session s;
    if (GetParam() == backend::file) {
        EXPECT_EQ(s.experiment(), path_);
    }
    const sid got = s.lookup("s");
    EXPECT_EQ(got, id);
    EXPECT_EQ(s.inquire(got).count1, 100);
    EXPECT_EQ(s.read(got).size(), 100u);
    EXPECT_EQ(s.calibration(got), "");
    const auto kind_of = [&](auto&& call) {
        try {
            call();
        } catch (const store::error& e) {
            EXPECT_EQ(e.status(), static_cast<int>(e.code()));
            EXPECT_NE(std::string(e.what()), "");
            return e.code();
        }
        return store::kind{};
    };
    std::vector<std::int32_t> c;
    EXPECT_EQ(kind_of([&] { s.lookup("missing"); }), store::kind::notfound);
    EXPECT_EQ(kind_of([&] { s.inquire(id + 1000); }), store::kind::notfound);
    EXPECT_EQ(kind_of([&] { s.read(id + 1000); }), store::kind::notfound);
    EXPECT_EQ(kind_of([&] { s.read(got, 0, 5, c); }), store::kind::outside);
    EXPECT_EQ(kind_of([&] { s.read(got, 100, 20, c); }), store::kind::outside);
    EXPECT_EQ(kind_of([&] { s.lookup(std::string(300, 'x')); }), store::kind::badarg);
    EXPECT_EQ(kind_of([&] { s.calibration(got, 7); }), store::kind::nocal);
    // On another thread, with a session of its own, the same.
    store::kind other{};
    std::thread([&] {
        store::session t;
        other = kind_of([&] { t.lookup("nothing here"); });
    }).join();
    EXPECT_EQ(other, store::kind::notfound);
    EXPECT_EQ(last_error(), mine);
    EXPECT_EQ(kind_of([&] { store::session("/nonexistent/folder/x.db"); }), store::kind::noconnect);
}

INSTANTIATE_TEST_SUITE_P(Both, Sessions, ::testing::Values(backend::file, backend::server),
                         [](const auto& p) { return std::string(p.param == backend::file ? "file" : "server"); });

class FileSessions : public Experiment {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::threads());
        open(backend::file);
    }
};

// A damaged experiment: counts that do not fit the shape are an I/O failure
// of the spectrum; a file that is no experiment, a failure to connect.
TEST_F(FileSessions, DamageIsReportedAsItsKind) {
    connect();
    sid a = make("a", 0, 64);
    make("b", 0, 64);
    close_changes();
    int st = -1;
    sexec_for_tests(("UPDATE counts SET data = x'0000' WHERE id = " + std::to_string(a)).c_str(), st);
    ASSERT_EQ(st, 0) << last_error();
    store::session s;
    try {
        s.read(s.lookup("a"));
        ADD_FAILURE() << "damaged counts read";
    } catch (const store::error& e) {
        EXPECT_EQ(e.code(), store::kind::io) << e.what();
    }
    EXPECT_EQ(s.read(s.lookup("b")).size(), 64u);  // the session goes on

    const std::string junk = (dir_ / "junk.db").string();
    std::ofstream(junk) << std::string(8192, 'j');
    try {
        store::session j(junk);
        ADD_FAILURE() << "a file of junk opened";
    } catch (const store::error& e) {
        EXPECT_EQ(e.code(), store::kind::noconnect) << e.what();
    }
}

// A session sees one committed state until it is renewed, whatever another
// connection commits meanwhile.
TEST_F(FileSessions, OneSnapshotUntilRenewed) {
    connect();
    put("s", 8, 100);
    store::session s;
    const sid id = s.lookup("s");
    EXPECT_EQ(s.read(id)[0], 100);
    put("s", 8, 200);  // replaced: a new spectrum of the same name
    EXPECT_EQ(s.read(id)[0], 100);
    EXPECT_EQ(s.lookup("s"), id);
    s.renew();
    EXPECT_EQ(s.read(s.lookup("s"))[0], 200);
}

}  // namespace
