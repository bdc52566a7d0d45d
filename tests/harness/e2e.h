// End-to-end harness: runs the suite's real programs as processes against a
// fresh experiment in a temporary folder and hands back what they printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct run_result {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
    int status = -1;  // exit status; 128 + signal number when killed
};

// Path of a program built by this project (bin/ of the build tree).
std::string program_path(const std::string& name);

class E2E : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs argv[0] (a program of the suite, or any path containing "/")
    // with the working directory dir() and ZELK_EXPERIMENT=db(), feeding
    // `input` on standard input. No shell is involved.
    run_result run(const std::vector<std::string>& argv, std::string_view input = {},
                   const std::vector<std::string>& extra_env = {});
    // Runs a program of the suite with standard output and exit status as usual,
    // but unable to grow any file beyond 4096 bytes (the write then fails
    // instead of killing the process).
    run_result run_smallfiles(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env = {});
    // Runs and checks standard output and exit status exactly.
    void expect(const std::vector<std::string>& argv, std::string_view out, int status);

    // Test data helpers (they go through the zelk store tool).
    void write_file(const std::string& rel, std::string_view content);
    std::string read_file(const std::string& rel);
    // A one-dimensional spectrum NAME with channels first.. holding counts.
    void make_spectrum(const std::string& name, std::int32_t first,
                       const std::vector<std::int64_t>& counts);
    void set_title(const std::string& name, const std::string& title);
    // Arguments after "zelk calibrate NAME", e.g. {"linear","keV","1","0.5"}.
    void calibrate(const std::string& name, const std::vector<std::string>& args);
    // Counts of NAME as read back by "zelk get": channel -> count pairs.
    std::vector<std::pair<std::int64_t, std::int64_t>> counts_of(const std::string& name);

    const std::filesystem::path& dir() const { return dir_; }
    // The test's experiment: a file in dir(), or, when ZELK_TEST_PG names a
    // server, a fresh database of its own there.
    std::string db() const { return server_.empty() ? (dir_ / "experiment.db").string() : server_; }
    // True when the experiment is on the server: tests that look inside the
    // file skip then (GTEST_SKIP in the test, after a check of this).
    bool on_server() const { return !server_.empty(); }

private:
    std::filesystem::path dir_;
    std::string server_;    // URI of the test's database on the server
    std::string database_;  // its name
};

// The server the end-to-end tests use (ZELK_TEST_PG), empty for files.
std::string test_server();
// A new empty database on that server: its URI, `name` gets its name. The
// test drops it with drop_database.
std::string make_database(std::string& name);
void drop_database(const std::string& name);
// Runs SQL on the database `uri` names (commands, or a query whose first
// value is returned); throws when the server refuses.
std::string server_sql(const std::string& uri, const std::string& sql);
// A second session on the server experiment `uri` holding its write lock (its
// open transaction has locked the counter's row) until the handle is dropped.
std::shared_ptr<void> server_lock(const std::string& uri);

// Text helpers for expected outputs.
std::string repeat(std::string_view s, int n);
