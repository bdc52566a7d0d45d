// The one fixture of the store's tests: a fresh experiment, a file in a
// temporary folder or a database of its own on the test server
// (ZELK_TEST_PG; without one the server's cases skip), and the store calls
// the tests make, each checked. Store (the file), Server (the server) and
// Backends (both, one test per backend) are this fixture opened on them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "rawfile.h"
#include "zelk.h"
#include "zelktest.h"

enum class backend { file, server };
inline void PrintTo(backend b, std::ostream* os) { *os << (b == backend::file ? "file" : "server"); }

class Experiment : public ::testing::Test {
protected:
    // Opens a fresh experiment on `b` (the caller's SetUp); skips the test
    // for the server when there is none.
    void open(backend b) {
        sdisconnect();
        unsetenv("ZELK_BUSY_TIMEOUT_MS");
        if (b == backend::server) {
            if (test_server().empty()) GTEST_SKIP() << "no server (ZELK_TEST_PG)";
            uri_ = make_database(name_);
            setenv("ZELK_EXPERIMENT", uri_.c_str(), 1);
            return;
        }
        char tmpl[] = "/tmp/storetestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "exp.db").string();
        setenv("ZELK_EXPERIMENT", path_.c_str(), 1);
    }
    void TearDown() override {
        sdisconnect();
        for (const std::string& n : extra_) drop_database(n);
        if (!name_.empty()) drop_database(name_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // Another database on the server, dropped with the test.
    std::string other() {
        std::string n;
        std::string u = make_database(n);
        extra_.push_back(n);
        return u;
    }

    void connect() {
        int st = -1;
        sexpt(st);
        ASSERT_EQ(st, 0) << last_error();
    }
    sid make(const std::string& name, std::int32_t first, std::int32_t count, std::int32_t first2 = 0,
             std::int32_t count2 = 0) {
        sid id = 0;
        int st = -1;
        sdef(id, sshape{first, count, first2, count2, 4}, name.data(), static_cast<int>(name.size()), st);
        EXPECT_EQ(st, 0) << last_error();
        return id;
    }
    // The closing call: commits what the run changed.
    void close_changes() {
        sid none = 0;
        int st = -1;
        sname(none, "", 0, st);
        ASSERT_EQ(st, 0) << last_error();
    }
    sid lookup(const std::string& name, int& st) {
        sid id = 0;
        sname(id, name.data(), static_cast<int>(name.size()), st);
        return id;
    }
    // A lookup that must find `name`.
    sid lookup(const std::string& name) {
        int st = -1;
        const sid id = lookup(name, st);
        EXPECT_EQ(st, 0) << last_error();
        return id;
    }
    std::vector<std::int32_t> read(sid id, std::int32_t first, std::int32_t count) {
        std::vector<std::int32_t> v(static_cast<std::size_t>(count));
        int st = -1;
        sread(id, first, count, 0, 0, v.data(), 4, st);
        EXPECT_EQ(st, 0) << last_error();
        return v;
    }
    void write(sid id, std::int32_t first, const std::vector<std::int32_t>& v) {
        int st = -1;
        swrite(id, first, static_cast<std::int32_t>(v.size()), 0, 0, v.data(), 4, st);
        ASSERT_EQ(st, 0) << last_error();
    }
    std::string title(sid id) {
        char t[300];
        int n = sizeof t, st = -1;
        srtit(id, t, n, st);
        EXPECT_EQ(st, 0) << last_error();
        if (st != 0) return {};
        return std::string(t, static_cast<std::size_t>(n));
    }
    // A committed spectrum `name` of `n` channels holding v, v+1, ...
    void put(const std::string& name, int n, std::int32_t v) {
        int st = -1;
        swbegin(st);
        ASSERT_EQ(st, 0) << last_error();
        sid id = 0;
        sname(id, name.data(), static_cast<int>(name.size()), st);
        if (st == 0) sdel(id, st);
        sdef(id, sshape{0, n, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
        ASSERT_EQ(st, 0) << last_error();
        std::vector<std::int32_t> c(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) c[static_cast<std::size_t>(i)] = v + i;
        swrite(id, 0, n, 0, 0, c.data(), 4, st);
        ASSERT_EQ(st, 0) << last_error();
        close_changes();
    }
    // Begins replacing `name` by a spectrum of `n` channels, up to its
    // definition; sdef's status.
    int begin_replacing(const std::string& name, int n, sid& id) {
        int st = -1;
        swbegin(st);
        EXPECT_EQ(st, 0);
        id = lookup(name);
        sdel(id, st);
        EXPECT_EQ(st, 0);
        sdef(id, sshape{0, n, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
        return st;
    }
    // The n counts of `name` from channel 0.
    std::vector<std::int32_t> get(const std::string& name, int n) {
        std::vector<std::int32_t> c(static_cast<std::size_t>(n));
        int st = -1;
        sread(lookup(name), 0, n, 0, 0, c.data(), 4, st);
        EXPECT_EQ(st, 0) << last_error();
        return c;
    }

    // The file's: its folder and path.
    std::filesystem::path dir_;
    std::string path_;
    // The server's: the experiment's URI and database, and others made.
    std::string uri_, name_;
    std::vector<std::string> extra_;
};

// The experiment as a file.
class Store : public Experiment {
protected:
    void SetUp() override { open(backend::file); }
};

// The experiment on the server.
class Server : public Experiment {
protected:
    void SetUp() override { open(backend::server); }
};

// The experiment on each backend: the store's promises that hold for both.
class Backends : public Experiment, public ::testing::WithParamInterface<backend> {
protected:
    void SetUp() override { open(GetParam()); }
};

// Waits for a forked child; its exit status, or 128 + signal.
inline int reap(pid_t pid) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return -1;
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    return 128 + WTERMSIG(ws);
}
