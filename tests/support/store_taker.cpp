// Takes numbers from a unit store as a run does, for the tests of what the
// store guarantees between processes:
//   store_taker STORE PRODUCT COUNT
// begins a run, takes COUNT numbers (one line each on standard output, once
// committed), records each as programmed, ends the run. Exit status 0, or 3
// with the store's words on standard error.

#include "store/store_time.h"
#include "store/unit_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: store_taker STORE PRODUCT COUNT\n");
        return 64;
    }
    StoreRequest request;
    request.place = storePlaceOf(argv[1]);
    request.location = argv[1];
    StoreStatus status;
    auto store = openUnitStore(request, &status);
    RunInfo run;
    run.product = argv[2];
    run.station = "taker";
    if (store)
        status = store->beginRun(run);
    const SerialFormat format = {SerialKind::U32Le, 4};
    for (long k = std::atol(argv[3]); status.ok() && k > 0; --k) {
        uint64_t number = 0;
        status = store->takeNumber(format, &number);
        if (!status.ok())
            break;
        std::printf("%llu\n", static_cast<unsigned long long>(number));
        std::fflush(stdout);
        AttemptRecord attempt;
        attempt.serial = number;
        attempt.startedUtc = attempt.endedUtc = storeTimeNow();
        attempt.done = true;
        attempt.reasonCode = "done";
        status = store->recordAttempt(attempt);
    }
    if (status.ok() && store)
        status = store->endRun();
    if (!status.ok()) {
        std::fprintf(stderr, "store_taker: %s\n", status.message.c_str());
        return 3;
    }
    return 0;
}
