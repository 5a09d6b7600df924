// Builds without SQLite (Windows: Debian has no SQLite for MinGW) keep no
// unit store of their own.

#include "store/store_places.h"

std::unique_ptr<UnitStore> openSqliteStore(const StoreRequest &, StoreStatus *status)
{
    *status = storeFailure(StoreError::NotBuiltIn,
                           "a unit store (--store) is not built in to this korvex-flash: this "
                           "build has no SQLite; use --serial-file, or a Linux station");
    return nullptr;
}
