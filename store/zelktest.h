// For the store's own tests only: the programs never use this.
#pragma once

// Ends the connection (an open write transaction is undone), so that the
// next sexpt() opens the experiment that ZELK_EXPERIMENT then names.
void sdisconnect();

// Runs SQL on the store's own connection, to stage what is hard to provoke
// otherwise (a full disk, a transaction the database gave up).
void sexec_for_tests(const char* sql, int& status);

// What this process has handed the database as counts since it started:
// counts opened for writing (once per spectrum written whole in pieces) and
// the bytes sent to them (a server's replacement of a whole bytea counts
// whole), so that a test sees a write that grows with the square of a size.
struct scountwrites {
    long long opened = 0;
    long long bytes = 0;
};
scountwrites scountstats();
