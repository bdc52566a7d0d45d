// The least any program of the suite can cost: a program linked with SQLite
// statically, as the programs are, that opens the experiment, looks one
// spectrum up by name and ends. No schema check, no settings, no option
// parsing: what is left above this in a real program is the suite's own.
//
//   floor [NAME]      (the experiment: ZELK_EXPERIMENT, else experiment.db)
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* path = std::getenv("ZELK_EXPERIMENT");
    const char* name = argc > 1 ? argv[1] : "ana/s0";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path && *path ? path : "experiment.db", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT id FROM spectrum WHERE name = ?", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_blob(st, 1, name, static_cast<int>(std::strlen(name)), SQLITE_STATIC);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rc == SQLITE_ROW ? 0 : 1;
}
