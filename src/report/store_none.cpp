// A build without a store library (Windows: Debian has no SQLite or libpq
// for MinGW) reads no store.

#include "report/row_source.h"

namespace {

StoreOpening none(std::string *error)
{
    *error = "this build of korvex-flash has no unit store (the Windows build has neither SQLite "
             "nor PostgreSQL); write reports with the Linux build";
    return StoreOpening::NotBuilt;
}

}  // namespace

StoreOpening openSqliteToRead(const std::string &, std::unique_ptr<RowSource> *, std::string *error)
{
    return none(error);
}

StoreOpening openPostgresToRead(const std::string &, std::unique_ptr<RowSource> *,
                                std::string *error)
{
    return none(error);
}
