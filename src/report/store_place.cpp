// How a store is named.

#include "report/row_source.h"

#include <cctype>

bool isPostgresPlace(const std::string &place)
{
    // rfind() from position 0 can match at the very beginning only.
    if (place.rfind("postgresql://", 0) == 0 || place.rfind("postgres://", 0) == 0)
        return true;
    // A connection string: "host=db dbname=line", keywords of letters and '_'.
    size_t k = 0;
    while (k < place.size() && std::isspace(static_cast<unsigned char>(place[k])))
        ++k;
    const size_t begin = k;
    while (k < place.size() &&
           (std::isalpha(static_cast<unsigned char>(place[k])) || place[k] == '_'))
        ++k;
    if (k == begin)
        return false;
    while (k < place.size() && place[k] == ' ')
        ++k;
    // A leading word followed by '=' makes it a connection string. "units.db" stops at the '.',
    // and "/data/units" has no leading word, so both are files.
    return k < place.size() && place[k] == '=';
}

// The spelling of place alone decides; the file system is not consulted.
StoreOpening openStoreToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                             std::string *error)
{
    return isPostgresPlace(place) ? openPostgresToRead(place, source, error)
                                  : openSqliteToRead(place, source, error);
}
