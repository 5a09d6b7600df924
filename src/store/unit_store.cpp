// Choosing a store's place, and what every place shares.

#include "store/store_places.h"

#include "host_name.h"

#include <cstdio>
#include <cstdlib>
#include <random>

StorePlace storePlaceOf(const std::string &value)
{
    if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0)
        return StorePlace::Postgres;
    // A libpq connection string: "host=... dbname=...", a key and '=' first.
    const size_t equals = value.find('=');
    // A slash before the '=' means a path, as in "runs/x=1.db". Without any slash find_first_of
    // gives npos, which is greater than every position, so the key test still runs. A bare file
    // name such as "a=b.db" therefore reads as a connection string; "./a=b.db" is a file.
    if (equals != std::string::npos && equals > 0 && value.find_first_of("/\\") > equals) {
        bool key = true;
        for (size_t k = 0; k < equals; ++k) {
            const char c = value[k];
            key = key && ((c >= 'a' && c <= 'z') || c == '_' || (c >= 'A' && c <= 'Z'));
        }
        if (key)
            return StorePlace::Postgres;
    }
    return StorePlace::Sqlite;
}

std::unique_ptr<UnitStore> openUnitStore(const StoreRequest &request, StoreStatus *status)
{
    *status = StoreStatus();
    switch (request.place) {
    case StorePlace::CounterFile:
        return openCounterFileStore(request, status);
    case StorePlace::Sqlite:
        return openSqliteStore(request, status);
    case StorePlace::Postgres:
        return openPostgresStore(request, status);
    }
    *status = storeFailure(StoreError::Failed, "no such place for a store");
    return nullptr;
}

long long storeLeaseMs()
{
    constexpr long long LEASE_MS = 60000;
    const char *given = std::getenv("KORVEX_STORE_LEASE_MS");
    if (given != nullptr) {
        char *end = nullptr;
        const long long ms = std::strtoll(given, &end, 10);
        // The whole text must be a number of at least 100. "60s", "" and "50" are passed over
        // without a message, and the lease stays 60000 ms.
        if (end != given && *end == '\0' && ms >= 100)
            return ms;
    }
    return LEASE_MS;
}

std::string stationNameOr(const std::string &given)
{
    if (!given.empty())
        return given;
    const std::string host = HostName();
    return host.empty() ? std::string("unknown") : host;
}

std::string newRunId()
{
    std::random_device random;
    std::string id;
    for (int k = 0; k < 4; ++k) {
        char part[9];
        // Zero padding keeps each part at eight digits, so the id has 32 characters even when a
        // random value is small; the ninth char holds the terminator.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        id += part;
    }
    return id;
}
