// The places a unit store can be, one source file each; openUnitStore
// chooses. A place this build lacks has a file of its own that says so.
#pragma once

#include "store/unit_store.h"

// counter_file_store.cpp
std::unique_ptr<UnitStore> openCounterFileStore(const StoreRequest &request, StoreStatus *status);
// sqlite_store.cpp, or sqlite_absent.cpp where SQLite is not built in
std::unique_ptr<UnitStore> openSqliteStore(const StoreRequest &request, StoreStatus *status);
// postgres_absent.cpp
std::unique_ptr<UnitStore> openPostgresStore(const StoreRequest &request, StoreStatus *status);

inline StoreStatus storeFailure(StoreError error, std::string message)
{
    StoreStatus status;
    status.error = error;
    status.message = std::move(message);
    return status;
}
