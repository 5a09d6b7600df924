// The SQLite store, read through SQLite's own library.

#include "report/row_source.h"

#include <sqlite3.h>

#include <cstring>

namespace {

// Stations keep writing while a report reads: a writer's lock is waited for
// this long before a query gives up.
constexpr int BUSY_TIMEOUT_MS = 10000;

// A view of the statement's current row, not a copy: each getter asks SQLite for the column,
// counted from 0. It owns nothing, and a text view holds only until query() steps or finalizes the
// statement, so a callback must copy the text it wants to keep.
class SqliteRow final : public SqlRow {
public:
    explicit SqliteRow(sqlite3_stmt *statement) : statement_(statement) {}
    bool isNull(int column) const override
    {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }
    long long integer(int column) const override
    {
        return sqlite3_column_int64(statement_, column);
    }
    std::string_view text(int column) const override
    {
        // The text is fetched before its length: sqlite3_column_text may convert the value, and
        // sqlite3_column_bytes then counts the converted form. A NULL comes back as a null pointer
        // and becomes an empty view, so isNull() has to tell it from an empty text.
        const unsigned char *text = sqlite3_column_text(statement_, column);
        if (text == nullptr)
            return std::string_view();
        return std::string_view(reinterpret_cast<const char *>(text),
                                static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt *statement_;
};

// Owns the connection and the read transaction that openSqliteToRead began on it. Two copies would
// both commit and close the same handle, so copying is deleted.
class SqliteSource final : public RowSource {
public:
    explicit SqliteSource(sqlite3 *db) : db_(db) {}
    ~SqliteSource() override
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
    SqliteSource(const SqliteSource &) = delete;
    SqliteSource &operator=(const SqliteSource &) = delete;

    bool query(const std::string &sql, const std::vector<SqlValue> &parameters,
               const std::function<bool(const SqlRow &)> &row, std::string *error) override
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement,
                               nullptr) != SQLITE_OK) {
            *error = sqlite3_errmsg(db_);
            return false;
        }
        // SQLite numbers parameters from 1, so parameters[0] goes to index 1. SQLITE_TRANSIENT
        // makes SQLite take its own copy of a text.
        for (size_t k = 0; k < parameters.size(); ++k) {
            const SqlValue &value = parameters[k];
            const int index = static_cast<int>(k) + 1;
            const int bound = value.isText ? sqlite3_bind_text(statement, index, value.text.data(),
                                                               static_cast<int>(value.text.size()),
                                                               SQLITE_TRANSIENT)
                                           : sqlite3_bind_int64(statement, index, value.integer);
            if (bound != SQLITE_OK) {
                *error = sqlite3_errmsg(db_);
                sqlite3_finalize(statement);
                return false;
            }
        }
        const SqliteRow current(statement);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW)
            if (!row(current)) {
                // A callback that returns false has what it wants: the step is set to SQLITE_DONE,
                // so query() returns true and leaves the error alone.
                step = SQLITE_DONE;
                break;
            }
        const bool done = step == SQLITE_DONE;
        // A lock that outlasts the busy timeout ends here too; rows already handed to the callback
        // are not taken back. The message is read before sqlite3_finalize, as a later call may
        // replace it.
        if (!done)
            *error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return done;
    }

private:
    sqlite3 *db_;
};

}  // namespace

StoreOpening openSqliteToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                              std::string *error)
{
    sqlite3 *db = nullptr;
    // One thread reads: SQLite's own locks on each call would only cost time.
    const int opened =
        sqlite3_open_v2(place.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        // A failed open can still leave a handle, which has to be closed; the handle is null when
        // SQLite had no memory for it.
        const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
        *error = "cannot be opened: " + std::string(systemError != 0 ? std::strerror(systemError)
                                                                     : sqlite3_errstr(opened));
        sqlite3_close_v2(db);
        return StoreOpening::Unusable;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // One snapshot for every query of the report.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = "cannot be read: " + std::string(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return StoreOpening::Unusable;
    }
    // From here the source owns the handle and its transaction. A plain BEGIN takes no lock yet:
    // the first query that reads fixes the snapshot.
    source->reset(new SqliteSource(db));
    return StoreOpening::Opened;
}
