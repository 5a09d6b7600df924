// Taking a number from a store that may be unreachable for a while (a line's
// database restarted, the network down): the taker waits and tries again,
// and says why it waits; a stop ends the wait at once.
#pragma once

#include "store/unit_store.h"

#include <functional>

struct StoreRetry {
    // Whether the taker was told to stop; asked often while waiting.
    std::function<bool()> stopped;
    // Told on each failed try with the store's words ("store unreachable: ...").
    std::function<void(const std::string &)> waiting;
    // Told once the store answers again after a wait.
    std::function<void()> back;
};

// The pause before the try after `failures` failed ones: 1 s, 2 s, 4 s ...
// at most 30 s. KORVEX_STORE_RETRY_SCALE (a factor, 0.001 to 1) shortens it
// for tests.
long long storeRetryPauseMs(int failures);

// takeNumber, tried again while the store is unreachable. Any other result,
// or Unreachable once `retry.stopped` says so.
StoreStatus takeNumberWaiting(UnitStore &store, const SerialFormat &format, uint64_t *number,
                              const StoreRetry &retry);
