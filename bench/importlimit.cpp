// The limit of textload-batch's job: read each text file (one count per
// line), and store its counts under its name, each spectrum in its own
// committed transaction, with the experiment's durability (write-ahead log,
// synchronous=NORMAL). Nothing else: no checks of the text beyond the number
// itself, no shapes, titles or identifiers. Linked as the programs are.
//
//   importlimit DB FOLDER PREFIX FILE NAME [FILE NAME]...
#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool readfile(const std::string& path, std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool parse(const std::string& text, std::vector<std::int32_t>& counts) {
    counts.clear();
    const char* p = text.c_str();
    for (;;) {
        char* end;
        errno = 0;
        const long long v = std::strtoll(p, &end, 10);
        if (end == p) break;
        if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        counts.push_back(static_cast<std::int32_t>(v));
        p = end;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || (argc - 4) % 2 != 0) {
        std::fputs("usage: importlimit DB FOLDER PREFIX FILE NAME [FILE NAME]...\n", stderr);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 60000);
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS spectrum(name BLOB PRIMARY KEY, data BLOB NOT NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_stmt* put = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO spectrum VALUES(?, ?)", -1, &put, nullptr) != SQLITE_OK) return 1;
    const std::string folder = std::string(argv[2]).append("/");
    const std::string prefix = std::string(argv[3]).append("/");
    std::string text;
    std::vector<std::int32_t> counts;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (!readfile(folder + argv[i], text) || !parse(text, counts)) {
            std::fprintf(stderr, "importlimit: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::string name = prefix + argv[i + 1];
        int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(put, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, counts.data(), static_cast<int>(counts.size() * sizeof(std::int32_t)), SQLITE_STATIC);
        if (rc == SQLITE_OK && sqlite3_step(put) != SQLITE_DONE) rc = SQLITE_ERROR;
        sqlite3_reset(put);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            std::fprintf(stderr, "importlimit: %s\n", sqlite3_errmsg(db));
            return 1;
        }
    }
    sqlite3_finalize(put);
    // The programs close at exit too, folding the log into the file.
    return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
