// For the store's own tests only: the programs never use this.
#pragma once

// Ends the connection (an open write transaction is undone), so that the
// next sexpt() opens the experiment that ZELK_EXPERIMENT then names.
void sdisconnect();

// Runs SQL on the store's own connection, to stage what is hard to provoke
// otherwise (a full disk, a transaction the database gave up).
void sexec_for_tests(const char* sql, int& status);
