// How long taking a serial number from a unit store takes, with 1, 8 and 32
// takers at once on one store (each with its own connection, as stations
// are): the median and the 99th percentile of the takings, each a committed
// (synced) transaction. Each taken unit is also recorded as programmed, as a
// run does, outside the measured time.
//
//   store_bench [--takes N] [--dir FOLDER]      an SQLite store
//   store_bench [--takes N] --store CONNINFO    a PostgreSQL database
//
// The SQLite store is made in FOLDER (default: the current folder) and
// removed. In a PostgreSQL database each round makes a product of its own
// (bench-<takers>-<process id>) and leaves its rows.

#include "store/store_time.h"
#include "store/unit_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

const SerialFormat U32 = {SerialKind::U32Le, 4};

std::unique_ptr<UnitStore> openStore(const std::string &path, bool create)
{
    StoreRequest request;
    request.place = storePlaceOf(path);
    request.location = path;
    request.create = create;
    StoreStatus status;
    auto store = openUnitStore(request, &status);
    if (!store)
        std::fprintf(stderr, "store_bench: %s\n", status.message.c_str());
    return store;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[at];
}

}  // namespace

int main(int argc, char *argv[])
{
    int takes = 200;
    std::string dir = ".";
    std::string conninfo;
    for (int k = 1; k + 1 < argc; k += 2) {
        if (std::strcmp(argv[k], "--takes") == 0)
            takes = std::max(1, std::atoi(argv[k + 1]));
        else if (std::strcmp(argv[k], "--dir") == 0)
            dir = argv[k + 1];
        else if (std::strcmp(argv[k], "--store") == 0)
            conninfo = argv[k + 1];
    }
    const bool sqlite = conninfo.empty();
    std::printf("takers  takes  median ms  p99 ms  max ms\n");
    for (const int takers : {1, 8, 32}) {
        const std::string path = sqlite ? dir + "/store_bench.db" : conninfo;
        const std::string product =
            sqlite ? std::string("bench")
                   : "bench-" + std::to_string(takers) + "-" + std::to_string(::getpid());
        if (sqlite)
            for (const char *suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(path + suffix);
        {
            auto made = openStore(path, true);
            std::string note;
            if (!made || !made->initProduct(product, 1, &note).ok())
                return 1;
        }
        std::mutex mutex;
        std::vector<double> timesMs;
        bool failed = false;
        std::vector<std::thread> threads;
        const int each = std::max(1, takes / takers);
        for (int t = 0; t < takers; ++t)
            threads.emplace_back([&] {
                auto store = openStore(path, false);
                RunInfo run;
                run.product = product;
                run.station = "bench";
                if (!store || !store->beginRun(run).ok()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failed = true;
                    return;
                }
                std::vector<double> mine;
                for (int k = 0; k < each; ++k) {
                    uint64_t number = 0;
                    const auto start = std::chrono::steady_clock::now();
                    const StoreStatus taken = store->takeNumber(U32, &number);
                    mine.push_back(std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
                    AttemptRecord attempt;
                    attempt.serial = number;
                    attempt.startedUtc = attempt.endedUtc = storeTimeNow();
                    attempt.done = true;
                    attempt.reasonCode = "done";
                    if (!taken.ok() || !store->recordAttempt(attempt).ok()) {
                        std::lock_guard<std::mutex> lock(mutex);
                        failed = true;
                        return;
                    }
                }
                store->endRun();
                std::lock_guard<std::mutex> lock(mutex);
                timesMs.insert(timesMs.end(), mine.begin(), mine.end());
            });
        for (std::thread &thread : threads)
            thread.join();
        if (failed) {
            std::fprintf(stderr, "store_bench: a taker failed with %d takers\n", takers);
            return 1;
        }
        std::printf("%6d  %5zu  %9.2f  %6.2f  %6.2f\n", takers, timesMs.size(),
                    percentile(timesMs, 0.5), percentile(timesMs, 0.99), percentile(timesMs, 1.0));
        if (sqlite)
            for (const char *suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(path + suffix);
    }
    return 0;
}
