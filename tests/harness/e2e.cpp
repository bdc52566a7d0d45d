#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef SUITE_POSTGRES_TESTS
#include <libpq-fe.h>
#endif

extern char** environ;

#ifndef SUITE_BIN_DIR
#error "SUITE_BIN_DIR must name the folder of the built programs"
#endif

// A name with a slash passes unchanged, which lets run_smallfiles start /bin/sh; other names are
// taken from SUITE_BIN_DIR, without a search of PATH.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return std::string(SUITE_BIN_DIR) + "/" + name;
}

std::string repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

void E2E::SetUp() {
    auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int tries = 0;; ++tries) {
        auto p = base / ("suite-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // False also when the folder already exists, so a name in use leads to another try and is
        // never shared.
        if (std::filesystem::create_directory(p, ec)) {
            dir_ = p;
            break;
        }
        if (tries > 100) throw std::runtime_error("cannot make a temporary folder");
    }
    if (!test_server().empty()) server_ = make_database(database_);
}

std::string test_server() {
    const char* e = std::getenv("ZELK_TEST_PG");
    return e ? std::string(e) : std::string();
}

#ifdef SUITE_POSTGRES_TESTS
// Returns the first column of the first row, or an empty string for a command or a query without
// rows. The error texts belong to libpq, so they are copied before PQclear and PQfinish free them,
// and the throw waits until both are done.
std::string server_sql(const std::string& uri, const std::string& sql) {
    PGconn* c = PQconnectdb(uri.c_str());
    std::string why, first;
    if (PQstatus(c) != CONNECTION_OK) {
        why = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        ExecStatusType t = PQresultStatus(r);
        if (t == PGRES_TUPLES_OK && PQntuples(r) > 0) first = PQgetvalue(r, 0, 0);
        else if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK) why = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    if (!why.empty()) throw std::runtime_error(sql + ": " + why);
    return first;
}

namespace {
// Runs one command as the server's administrator (the URI ZELK_TEST_PG).
void admin(const std::string& sql) { server_sql(test_server(), sql); }
}  // namespace

std::string make_database(std::string& name) {
    std::random_device rd;
    // The name is set before the database is created, so TearDown can still drop it if creation
    // reports an error.
    name = "e2e_" + std::to_string(getpid()) + "_" + std::to_string(rd());
    admin("CREATE DATABASE " + name);
    // The server's URI with the database's name in place of the one it names.
    const std::string uri = test_server();
    // The search starts behind "://" so that its slashes are not taken for the path. After that
    // point, h/old?k=v becomes h/NAME?k=v, and h?k=v, which has no path, becomes h/NAME?k=v too. A
    // slash beyond the question mark belongs to the parameters and does not count as a path.
    const std::size_t from = uri.find("://") + 3;
    const std::size_t slash = uri.find('/', from);
    const std::size_t end = std::min(uri.find('?', from), uri.size());
    if (slash == std::string::npos || slash > end) return uri.substr(0, end) + "/" + name + uri.substr(end);
    return uri.substr(0, slash + 1) + name + uri.substr(end);
}

// FORCE ends sessions still connected, which would otherwise make the drop fail.
void drop_database(const std::string& name) { admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }

std::shared_ptr<void> server_lock(const std::string& uri) {
    // The deleter stays with the pointer when it is returned as shared_ptr<void>. Dropping the
    // last handle closes the session, and the server then rolls back its open transaction and
    // releases the lock.
    std::shared_ptr<PGconn> c(PQconnectdb(uri.c_str()), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error("cannot connect to " + uri);
    // Setting the column to itself changes no value but locks the row until the transaction ends.
    // PQexec returns the result of the last command, here the UPDATE.
    PGresult* r = PQexec(c.get(), "BEGIN; UPDATE counter SET next_id = next_id");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error("cannot lock " + uri + ": " + PQerrorMessage(c.get()));
    return c;
}
#else
// With ZELK_TEST_PG set, SetUp fails in such a build instead of quietly testing on files.
std::string make_database(std::string&) { throw std::runtime_error("built without the server backend"); }
std::string server_sql(const std::string&, const std::string&) {
    throw std::runtime_error("built without the server backend");
}
void drop_database(const std::string&) {}
std::shared_ptr<void> server_lock(const std::string&) { throw std::runtime_error("built without the server backend"); }
#endif

void E2E::TearDown() {
    if (!database_.empty()) drop_database(database_);
    std::error_code ec;
    // A test may have taken away rights on the folder; without them its entries could not be
    // deleted. Errors are ignored here and below.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

run_result E2E::run(const std::vector<std::string>& argv, std::string_view input,
                    const std::vector<std::string>& extra_env) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    // The test's experiment, unless extra_env names another; an entry of
    // extra_env replaces the variable of the same name.
    std::vector<std::string> env(extra_env);
    // The comparison includes the '=', so a variable whose name merely begins with another's is
    // not taken for it.
    auto given = [&](std::string_view entry) {
        auto eq = entry.find('=');
        for (const auto& x : extra_env)
            if (x.compare(0, eq + 1, entry.substr(0, eq + 1)) == 0) return true;
        return false;
    };
    if (!given("ZELK_EXPERIMENT=")) env.push_back("ZELK_EXPERIMENT=" + db());
    for (char** e = environ; *e; ++e) {
        // The inherited ZELK_EXPERIMENT is always left out, so the caller's own experiment never
        // reaches the program.
        if (std::strncmp(*e, "ZELK_EXPERIMENT=", 16) != 0 && !given(*e)) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must not change from here until the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = argv;
    std::string path = program_path(args[0]);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the copies made by dup2 below. Otherwise it would hold
    // the write end of its own input and never see end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // A program that exits before reading its input must not take the test
    // down with SIGPIPE; the program itself starts with the default action.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Changes the folder in the child only; the test process stays where it is.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must give up the child's ends: while it held the write ends of the outputs, the
    // loop below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }

    run_result r;
    std::size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of long input could wait for a program that is itself waiting for its
        // full output pipe to be read.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    // Ends when both outputs reach end of file, whether or not all input was taken.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        // Positions in fds for this round; -1 marks a pipe that is not polled.
        int io = -1, ie = -1, ii = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; io = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; ie = n++; }
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; ii = n++; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            // A closed pipe may report POLLHUP without POLLIN; the read must still happen, as its
            // 0 is what ends the stream.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) into.append(buf, static_cast<std::size_t>(k));
            else if (k == 0 || errno != EINTR) open = false;
        };
        drain(io, out[0], r.out, out_open);
        drain(ie, err[0], r.err, err_open);
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], input.data() + written, input.size() - written);
            if (k > 0) written += static_cast<std::size_t>(k);
            // A lasting error, such as EPIPE from a program that stopped reading, counts the rest
            // as sent, so the pipe is closed below.
            if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws)) r.status = 128 + WTERMSIG(ws);
    return r;
}

run_result E2E::run_smallfiles(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
    // The limit counts 512-byte blocks, so 8 gives 4096 bytes. An ignored signal stays ignored
    // across exec, so a write beyond the limit returns an error. The program's path arrives as $0
    // and its arguments as "$@", so the shell does not split them.
    std::vector<std::string> a{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                               program_path(argv[0])};
    a.insert(a.end(), argv.begin() + 1, argv.end());
    return run(a, {}, env);
}

void E2E::expect(const std::vector<std::string>& argv, std::string_view out, int status) {
    auto r = run(argv);
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    // Standard error is not compared, only shown when the status differs.
    EXPECT_EQ(r.out, out) << "command: " << cmd;
    EXPECT_EQ(r.status, status) << "command: " << cmd << "\nstdout: " << r.out << "\nstderr: " << r.err;
}

void E2E::write_file(const std::string& rel, std::string_view content) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A missing file reads as an empty string, just like an empty one.
std::string E2E::read_file(const std::string& rel) {
    std::ifstream f(dir_ / rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static void must(const run_result& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

void E2E::make_spectrum(const std::string& name, std::int32_t first,
                        const std::vector<std::int64_t>& counts) {
    must(run({"zelk", "create", name, std::to_string(first), std::to_string(counts.size())}),
         "zelk create " + name);
    std::string text;
    for (auto c : counts) text += std::to_string(c) + "\n";
    // With no counts the spectrum is created and nothing is put into it.
    if (!counts.empty()) must(run({"zelk", "put", name}, text), "zelk put " + name);
}

void E2E::set_title(const std::string& name, const std::string& title) {
    must(run({"zelk", "title", name, title}), "zelk title " + name);
}

void E2E::calibrate(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zelk", "calibrate", name};
    argv.insert(argv.end(), args.begin(), args.end());
    must(run(argv), "zelk calibrate " + name);
}

std::vector<std::pair<std::int64_t, std::int64_t>> E2E::counts_of(const std::string& name) {
    auto r = run({"zelk", "get", name});
    must(r, "zelk get " + name);
    // Reading stops at the first text that is not a pair of integers, keeping the pairs before it.
    std::vector<std::pair<std::int64_t, std::int64_t>> v;
    std::istringstream in(r.out);
    std::int64_t ch, c;
    while (in >> ch >> c) v.emplace_back(ch, c);
    return v;
}
