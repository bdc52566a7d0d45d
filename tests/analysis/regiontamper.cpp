// Test helper: puts a spectrum into states that the store tool never makes,
// so that the programs' handling of store failures can be run for real.
//   regiontamper cal NAME TEXT   stores TEXT as the calibration, unchecked
//   regiontamper damage NAME     cuts the stored counts short
// The experiment is the one the store opens (ZELK_EXPERIMENT).
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zelk.h"
#include "zelkadmin.h"

namespace {
int fail(const char* what) {
    std::fprintf(stderr, "regiontamper: %s\n", what);
    return 1;
}

int setcal(const char* name, const char* text) {
    int st = 0;
    sexpt(st);
    if (st != 0) return fail("no experiment");
    sid id = 0;
    sname(id, name, static_cast<int>(std::strlen(name)), st);
    if (st != 0) return fail("no such spectrum");
    swcal(id, text, static_cast<int>(std::strlen(text)), st);
    if (st != 0) return fail("swcal failed");
    sname(id, name, 0, st);
    return 0;
}

int damage(const char* name) {
    const std::string path = sexptpath();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail("cannot open the experiment");
    sqlite3_stmt* q = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "UPDATE counts SET data = x'00' WHERE id = (SELECT id FROM spectrum WHERE name = ?)", -1,
        &q, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob(q, 1, name, static_cast<int>(std::strlen(name)), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_step(q);
    const bool done = rc == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_finalize(q);
    sqlite3_close(db);
    return done ? 0 : fail("cannot damage the counts");
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "cal") == 0) return setcal(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "damage") == 0) return damage(argv[2]);
    return fail("usage: regiontamper cal NAME TEXT | damage NAME");
}
