// The floor under every run on a server experiment: connect with libpq to
// the database ZELK_EXPERIMENT names, and end. Whatever a program costs
// beyond this on the server is the suite's own.
#include <libpq-fe.h>

#include <cstdlib>

int main() {
    const char* uri = std::getenv("ZELK_EXPERIMENT");
    if (uri == nullptr) return 2;
    PGconn* c = PQconnectdb(uri);
    const bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    return ok ? 0 : 1;
}
