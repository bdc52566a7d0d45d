// Makes the inputs of the end-to-end benchmark.
//
//   benchdata text DIR PREFIX COUNT CHANNELS [SEED]
//       COUNT text spectrum files DIR/PREFIXnnnnn.txt (layout y, one count
//       per line), nnnnn = 00000.. ; spectrum k uses seed SEED + k.
//   benchdata spe FILE CHANNELS [SEED]
//       one spe record file of CHANNELS real-valued counts.
//   benchdata fill PREFIX COUNT CHANNELS
//       COUNT spectra PREFIXnnnnnn of CHANNELS counts each, added to the
//       experiment (ZELK_EXPERIMENT) through the store, committed every
//       1,000 spectra: the filler that makes an experiment large.
//   benchdata checkpoint
//       moves everything the experiment's write-ahead log holds into the
//       database file and empties the log, so that every measurement starts
//       from the same state (what the next program finds in the log, it must
//       read when it connects).
//   benchdata cachepin
//       checks, in a new experiment (ZELK_EXPERIMENT, which must not exist),
//       the reading cache the store gives a run, which the figures of the
//       benchmark depend on: a batch (sbatch) gives its first spectrum room
//       for 16 pages and the others room for as many as the first one read,
//       one more, at most 500; a run that is no batch keeps 4. Exit status
//       1, with what differs, when it is otherwise.
//   benchdata walpages
//       prints how many pages the write-ahead log file has room for: after a
//       checkpoint emptied it, the pages written since (a log that was
//       emptied by an automatic checkpoint keeps its size and is overwritten
//       from its start).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "synth.h"
#include "zelk.h"
#include "zelktest.h"

namespace {

int fail(const std::string& m) {
    std::fprintf(stderr, "benchdata: %s\n", m.c_str());
    return 1;
}

std::string storeerror() {
    char text[256];
    int len = sizeof text;
    serror(text, len);
    return std::string(text, static_cast<std::size_t>(len));
}

int text(const std::string& dir, const std::string& prefix, long count, int channels, long seed) {
    std::vector<std::int32_t> c(static_cast<std::size_t>(channels));
    std::string buf;
    for (long k = 0; k < count; ++k) {
        synth::spectrum(c.data(), channels, static_cast<std::uint64_t>(seed + k));
        buf.clear();
        char line[16];
        for (int v : c) {
            int n = std::snprintf(line, sizeof line, "%d\n", v);
            buf.append(line, static_cast<std::size_t>(n));
        }
        char name[40];
        std::snprintf(name, sizeof name, "%05ld.txt", k);
        std::string path = dir + "/" + prefix + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(buf.data(), 1, buf.size(), f) != buf.size() || std::fclose(f) != 0)
            return fail("cannot write " + path);
    }
    return 0;
}

void put32(std::string& b, std::int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
}

int spe(const std::string& path, int channels, long seed) {
    std::vector<std::int32_t> c(static_cast<std::size_t>(channels));
    synth::spectrum(c.data(), channels, static_cast<std::uint64_t>(seed));
    std::string b;
    put32(b, 24);
    b += "BENCHSPE";
    put32(b, channels);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 24);
    put32(b, 4 * channels);
    for (int v : c) {
        float f = static_cast<float>(v) + 0.25f;  // real-valued counts, as such files hold
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        put32(b, static_cast<std::int32_t>(u));
    }
    put32(b, 4 * channels);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0)
        return fail("cannot write " + path);
    return 0;
}

int fill(const std::string& prefix, long count, int channels) {
    int st = 0;
    sexpt(st);
    if (st != 0) return fail(storeerror());
    std::vector<std::int32_t> c(static_cast<std::size_t>(channels));
    for (long k = 0; k < count; ++k) {
        // A few different spectra are enough: the contents do not matter here.
        if (k < 16) synth::spectrum(c.data(), channels, static_cast<std::uint64_t>(1000 + k));
        else if (k % 16 == 0) c[static_cast<std::size_t>(k / 16) % c.size()] += 1;
        char num[24];
        std::snprintf(num, sizeof num, "%06ld", k);
        std::string name = prefix + num;
        sid id = 0;
        sshape shape{0, channels, 0, 0, 4};
        sdef(id, shape, name.data(), static_cast<int>(name.size()), st);
        if (st == 0) swrite(id, 0, channels, 0, 0, c.data(), 4, st);
        if (st == 0) swtit(id, "filler", 6, st);
        if (st != 0) return fail(storeerror());
        if (k % 1000 == 999 || k + 1 == count) {
            sid none = 0;
            sname(none, name.data(), 0, st);
            if (st != 0) return fail(storeerror());
        }
    }
    return 0;
}

std::string expfile() {
    const char* e = std::getenv("ZELK_EXPERIMENT");
    return e && *e ? e : "experiment.db";
}

int checkpoint() {
    sqlite3* db = nullptr;
    const std::string path = expfile();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return fail("cannot open " + path);
    }
    sqlite3_busy_timeout(db, 60000);
    // A first read opens the log; before it there is nothing to checkpoint.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    int log = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    if (rc != SQLITE_OK) return fail("checkpoint of " + path + ": " + why);
    return 0;
}

int walpages() {
    struct stat st {};
    const std::string wal = expfile() + "-wal";
    long long bytes = stat(wal.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // A log of N pages of 4096 bytes: a 32-byte header, then 24 + 4096 bytes per page.
    std::printf("%lld\n", bytes > 32 ? (bytes - 32) / (24 + 4096) : 0);
    return 0;
}

// Whether the connection's cache, in pages, satisfies the SQL condition
// `cond` (the query fails where it does not).
bool cacheis(const std::string& cond) {
    int st = -1;
    sexec_for_tests(("SELECT CASE WHEN (SELECT cache_size FROM pragma_cache_size) " + cond +
                     " THEN 1 ELSE abs(-9223372036854775808) END")
                        .c_str(),
                    st);
    return st == 0;
}

int cachepin() {
    struct stat sb {};
    if (stat(expfile().c_str(), &sb) == 0) return fail("cachepin: " + expfile() + " exists; it takes a new experiment");
    int st = 0;
    sexpt(st);
    if (st != 0) return fail(storeerror());
    const auto make = [&](const char* name, int count) {
        sid id = 0;
        sdef(id, sshape{0, count, 0, 0, 4}, name, static_cast<int>(std::strlen(name)), st);
        return st == 0;
    };
    // About 100 pages of counts in "some", 980 in "many".
    if (!make("few", 10) || !make("some", 100000) || !make("many", 1000000) || !make("next", 10))
        return fail(storeerror());
    const auto closing = [&] {
        sid none = 0;
        sname(none, "", 0, st);
        return st == 0;
    };
    if (!closing()) return fail(storeerror());
    struct batchcase {
        const char* first;
        int spectra;
        const char* during;  // while the first spectrum is read
        const char* after;   // for the next
    };
    int wrong = 0;
    for (const batchcase& c : {batchcase{"few", 1, "= 4", "= 4"}, batchcase{"few", 3, "= 16", "BETWEEN 4 AND 15"},
                               batchcase{"some", 3, "= 16", "BETWEEN 100 AND 120"},
                               batchcase{"many", 3, "= 16", "= 500"}}) {
        sdisconnect();
        sexpt(st);
        if (st != 0) return fail(storeerror());
        sbatch(c.spectra);
        sid id = 0;
        sname(id, c.first, static_cast<int>(std::strlen(c.first)), st);
        if (st != 0) return fail(storeerror());
        sshape sh;
        sinq(id, sh, st);
        std::vector<std::int32_t> v(static_cast<std::size_t>(sh.count1));
        if (st == 0) sread(id, 0, sh.count1, 0, 0, v.data(), 4, st);
        if (st != 0) return fail(storeerror());
        const bool during = cacheis(c.during);
        if (!closing()) return fail(storeerror());
        sid next = 0;
        sname(next, "next", 4, st);
        if (st != 0) return fail(storeerror());
        const bool after = cacheis(c.after);
        if (!closing()) return fail(storeerror());
        for (auto [ok, when, cond] : {std::tuple{during, "while it reads its first spectrum", c.during},
                                      std::tuple{after, "for the next", c.after}}) {
            if (ok) continue;
            std::fprintf(stderr, "benchdata cachepin: %s, a batch of %d: the cache is not %s pages %s\n", c.first,
                         c.spectra, cond, when);
            ++wrong;
        }
    }
    return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "text" && (argc == 6 || argc == 7))
        return text(argv[2], argv[3], std::atol(argv[4]), std::atoi(argv[5]), argc == 7 ? std::atol(argv[6]) : 1);
    if (cmd == "spe" && (argc == 4 || argc == 5))
        return spe(argv[2], std::atoi(argv[3]), argc == 5 ? std::atol(argv[4]) : 7);
    if (cmd == "checkpoint" && argc == 2) return checkpoint();
    if (cmd == "walpages" && argc == 2) return walpages();
    if (cmd == "cachepin" && argc == 2) return cachepin();
    if (cmd == "fill" && argc == 5) return fill(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: benchdata text DIR PREFIX COUNT CHANNELS [SEED] | spe FILE CHANNELS [SEED] |"
                 " fill PREFIX COUNT CHANNELS | checkpoint | walpages | cachepin\n");
    return 2;
}
