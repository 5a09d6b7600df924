// What the report reads a unit store through: SQL with bound parameters, each
// row handed over as it comes, so that nothing holds a whole table. The SQL
// is kept to what SQLite and PostgreSQL both read ('?' for each parameter).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A bound parameter: text or a whole number.
struct SqlValue {
    bool isText = true;
    std::string text;
    long long integer = 0;

    static SqlValue ofText(const std::string &value) { return SqlValue{true, value, 0}; }
    static SqlValue ofInteger(long long value) { return SqlValue{false, std::string(), value}; }
};

// One row of a result, valid while the callback that gets it runs.
class SqlRow {
public:
    virtual ~SqlRow() = default;
    virtual bool isNull(int column) const = 0;
    virtual long long integer(int column) const = 0;
    // The column's text ("" for NULL).
    virtual std::string_view text(int column) const = 0;
};

class RowSource {
public:
    virtual ~RowSource() = default;
    // Runs `sql` with `parameters` bound in order and calls `row` for each
    // row until it returns false. false with the reason in *error when the
    // query cannot run. Every query of one source reads the same state of
    // the store (one read transaction), however the stations write meanwhile.
    virtual bool query(const std::string &sql, const std::vector<SqlValue> &parameters,
                       const std::function<bool(const SqlRow &)> &row, std::string *error) = 0;
};

enum class StoreOpening {
    Opened,
    NotBuilt,  // this build reads no store of that kind (*error: a sentence saying so)
    Refused,   // what names the store cannot be used as it stands (*error: a sentence)
    Unusable,  // it cannot be opened or is no unit store (*error: why, after the store's name)
};

// A store named as `--units` names it: a PostgreSQL connection (a URL that
// begins postgresql:// or postgres://, or key=value pairs) or an SQLite file,
// opened to read only. Nothing is created.
StoreOpening openStoreToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                             std::string *error);

// The places, one source file each (store_sqlite.cpp, store_postgres.cpp;
// store_none.cpp in a build without them).
StoreOpening openSqliteToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                              std::string *error);
StoreOpening openPostgresToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                                std::string *error);

// Whether `place` names a PostgreSQL store rather than an SQLite file.
bool isPostgresPlace(const std::string &place);
