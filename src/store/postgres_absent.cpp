// PostgreSQL is not in this build.

#include "store/store_places.h"

std::unique_ptr<UnitStore> openPostgresStore(const StoreRequest &, StoreStatus *status)
{
    *status = storeFailure(StoreError::NotBuiltIn,
                           "a PostgreSQL store is not built in to this korvex-flash");
    return nullptr;
}
