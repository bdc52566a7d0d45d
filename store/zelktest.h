// For the store's own tests only: the programs never use this.
#pragma once

// Ends the connection (an open write transaction is undone), so that the
// next sexpt() opens the experiment that ZELK_EXPERIMENT then names.
void sdisconnect();
