// A PostgreSQL store (a line's), read through libpq: rows one by one (libpq's
// single-row mode), every query in one read-only snapshot.

#include "report/row_source.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

namespace {

// Wraps a result that query() owns and clears after the callback, so views from text() must not be
// kept. The row number is 0 throughout because single-row mode delivers one row per result.
class PostgresRow final : public SqlRow {
public:
    explicit PostgresRow(PGresult *result) : result_(result) {}
    bool isNull(int column) const override { return PQgetisnull(result_, 0, column) != 0; }
    long long integer(int column) const override
    {
        // Values arrive as text. libpq gives an empty string for NULL, which becomes 0 here;
        // isNull() tells the two apart.
        return std::atoll(PQgetvalue(result_, 0, column));
    }
    std::string_view text(int column) const override
    {
        return std::string_view(PQgetvalue(result_, 0, column),
                                static_cast<size_t>(PQgetlength(result_, 0, column)));
    }

private:
    PGresult *result_;
};

std::string firstLine(const char *words)
{
    // libpq messages end in a newline and may run over several lines; a null pointer becomes an
    // empty text.
    std::string text = words != nullptr ? words : "";
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The report's SQL marks parameters with '?' (as SQLite reads it); libpq
// numbers them. The report's SQL holds no '?' inside a quoted text.
std::string numbered(const std::string &sql)
{
    std::string out;
    int number = 0;
    // Each '?' gets its own number from 1 in order of appearance: "a = ? AND b = ?" becomes "a =
    // $1 AND b = $2", matching the order of the parameters.
    for (const char c : sql)
        out += c == '?' ? "$" + std::to_string(++number) : std::string(1, c);
    return out;
}

// Owns the connection, on which openPostgresToRead() has already begun the transaction. Copying is
// ruled out because two owners would finish the same connection twice.
class PostgresSource final : public RowSource {
public:
    explicit PostgresSource(PGconn *connection) : connection_(connection) {}
    ~PostgresSource() override
    {
        // Ends the read transaction before the connection closes; the result is of no interest but
        // must still be cleared.
        PQclear(PQexec(connection_, "COMMIT"));
        PQfinish(connection_);
    }
    PostgresSource(const PostgresSource &) = delete;
    PostgresSource &operator=(const PostgresSource &) = delete;

    bool query(const std::string &sql, const std::vector<SqlValue> &parameters,
               const std::function<bool(const SqlRow &)> &row, std::string *error) override
    {
        std::vector<std::string> texts;
        for (const SqlValue &value : parameters)
            texts.push_back(value.isText ? value.text : std::to_string(value.integer));
        // Pointers are taken only once texts is complete, since a growing vector could move its
        // strings and leave them dangling.
        std::vector<const char *> values;
        for (const std::string &text : texts)
            values.push_back(text.c_str());
        // No parameter types are given, so the server infers them and integers can travel as text.
        // The final 0 asks for text results, which PostgresRow reads. Single-row mode must be set
        // right after sending, before the first PQgetResult().
        if (!PQsendQueryParams(connection_, numbered(sql).c_str(), static_cast<int>(values.size()),
                               nullptr, values.empty() ? nullptr : values.data(), nullptr, nullptr,
                               0) ||
            !PQsetSingleRowMode(connection_)) {
            *error = firstLine(PQerrorMessage(connection_));
            return false;
        }
        bool wanted = true;
        bool ok = true;
        // The connection takes no new query until PQgetResult() has returned null, so the loop
        // runs to the end even after an error or when the callback wants no more.
        while (PGresult *result = PQgetResult(connection_)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_SINGLE_TUPLE) {
                // Rows after the callback had enough are read and dropped.
                if (wanted)
                    wanted = row(PostgresRow(result));
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                *error = firstLine(PQresultErrorMessage(result));
                // An error can come after rows were handed over, so false does not mean that the
                // callback never ran.
                ok = false;
            }
            PQclear(result);
        }
        return ok;
    }

private:
    PGconn *connection_;
};

}  // namespace

StoreOpening openPostgresToRead(const std::string &place, std::unique_ptr<RowSource> *source,
                                std::string *error)
{
    // A password given here would stand in the report and in process lists.
    char *parseError = nullptr;
    // This only parses, without connecting, and understands both the URL and the key=value form.
    PQconninfoOption *options = PQconninfoParse(place.c_str(), &parseError);
    if (options == nullptr) {
        *error = "--units: not a connection string: " +
                 firstLine(parseError != nullptr ? parseError : "out of memory");
        PQfreemem(parseError);
        return StoreOpening::Refused;
    }
    bool password = false;
    // The array ends at a null keyword, and options that place leaves out may have a null val. An
    // empty password does not count as one.
    for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o)
        password = password || (std::string(o->keyword) == "password" && o->val != nullptr &&
                                o->val[0] != '\0');
    PQconninfoFree(options);
    if (password) {
        *error = "--units: the connection string holds a password; keep it in ~/.pgpass (or "
                 "the file PGPASSFILE names) instead";
        return StoreOpening::Refused;
    }
    const char *const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    const char *const values[] = {"10", "korvex-flash", place.c_str(), nullptr};
    // The 1 lets libpq expand dbname as a whole connection string. Later entries override earlier
    // ones, so a connect_timeout in place wins over the 10 seconds.
    PGconn *connection = PQconnectdbParams(keywords, values, 1);
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        *error = "cannot be opened: " +
                 firstLine(connection != nullptr ? PQerrorMessage(connection) : "out of memory");
        // Even a failed connection must be finished; its message is copied first, as it goes with
        // the connection.
        PQfinish(connection);
        return StoreOpening::Unusable;
    }
    // Repeatable read gives all queries of this transaction the same snapshot; the default level
    // would take a new one for each statement.
    PGresult *begun = PQexec(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    const bool ok = PQresultStatus(begun) == PGRES_COMMAND_OK;
    PQclear(begun);
    if (!ok) {
        *error = "cannot be read: " + firstLine(PQerrorMessage(connection));
        PQfinish(connection);
        return StoreOpening::Unusable;
    }
    // From here the source owns the connection; on the failure paths *source stays untouched.
    source->reset(new PostgresSource(connection));
    return StoreOpening::Opened;
}
