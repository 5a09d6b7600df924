// Test support: an SQLite unit store made by SQL, as the stations' store
// writes it, filled with a history a test knows.
//
//   korvex_test::UnitStore store(tmp.file("units.db"));
//   store.run("r1", "bench-1");
//   store.unit("P", 100, "done", "r1", "2026-12-18T08:00:00.000Z");
//   store.attempt({"P", 100, "r1", "bench-1", 1, "2026-12-18T08:00:01.000Z",
//                  "2026-12-18T08:00:31.000Z", "done"});
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace korvex_test {

// The store's schema, version 1.
inline const char *unitStoreSchema()
{
    // CHECK limits the words for state and result, and a serial is unique within its product, not
    // across products. SQLite enforces the REFERENCES clauses only while foreign_keys is on for
    // the connection, which this fixture does not set. idempotency_key is UNIQUE but may be NULL
    // in many rows, which is how attempt() leaves it.
    return R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE products (
  name TEXT PRIMARY KEY,
  next_serial BIGINT NOT NULL,
  created_utc TEXT NOT NULL);
CREATE TABLE runs (
  run_id TEXT PRIMARY KEY,
  station TEXT NOT NULL,
  operator TEXT,
  job_sha256 TEXT,
  korvex_version TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  lease_until_utc TEXT NOT NULL,
  ended_utc TEXT);
CREATE TABLE units (
  product TEXT NOT NULL REFERENCES products(name),
  serial BIGINT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('taken','done','failed','void')),
  run_id TEXT NOT NULL,
  taken_utc TEXT NOT NULL,
  first_programmed_utc TEXT,
  last_programmed_utc TEXT,
  reason_code TEXT,
  reason_text TEXT,
  UNIQUE (product, serial));
CREATE TABLE attempts (
  id INTEGER PRIMARY KEY,
  product TEXT NOT NULL,
  serial BIGINT NOT NULL,
  run_id TEXT NOT NULL,
  station TEXT NOT NULL,
  slot INTEGER,
  port TEXT,
  operator TEXT,
  bootloader_version TEXT,
  job_sha256 TEXT,
  flash_crc32 TEXT,
  eeprom_crc32 TEXT,
  started_utc TEXT NOT NULL,
  ended_utc TEXT NOT NULL,
  bytes BIGINT,
  seconds DOUBLE PRECISION,
  result TEXT NOT NULL CHECK (result IN ('done','failed')),
  reason_code TEXT,
  reason_text TEXT,
  korvex_version TEXT NOT NULL,
  idempotency_key TEXT UNIQUE,
  FOREIGN KEY (product, serial) REFERENCES units(product, serial));
CREATE INDEX attempts_started ON attempts(started_utc);
CREATE INDEX attempts_unit ON attempts(product, serial);
INSERT INTO schema_version VALUES (1);
)sql";
}

// Tests fill this by position in braces, so the order of the fields is part of its interface. The
// first eight have no default; a new field belongs at the end, with one.
struct StoreAttempt {
    std::string product;
    long long serial;
    std::string run;
    std::string station;
    int slot;  // 0: NULL (a single port)
    std::string started;
    std::string ended;
    std::string result;
    std::string reason = std::string();  // the failure's code ("done" when done)
    std::string flashCrc = "0x1A2B3C4D";
    std::string eepromCrc = std::string();  // "": NULL
    std::string operatorName = std::string();
};

// Owns one SQLite connection, hence no copies: two owners would close the same handle. Failures
// are reported with ADD_FAILURE, which marks the test failed but lets it run on.
class UnitStore {
public:
    // A new store at `path`: the schema, no rows.
    explicit UnitStore(const std::string &path, bool withSchema = true)
    {
        // On failure SQLite normally still hands back a handle, which sqlite3_errmsg reads here
        // and the destructor closes.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
        // What a test writes need not survive a power cut.
        sql("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
        // Pass false for a file that already has its tables, as creating them again would be
        // reported as a failure, or for a test that builds its own schema through sql().
        if (withSchema)
            sql(unitStoreSchema());
    }
    // sqlite3_close refuses while a prepared statement is open, so a test that prepares one
    // through db() must finalize it before the store goes.
    ~UnitStore() { sqlite3_close(db_); }
    UnitStore(const UnitStore &) = delete;
    UnitStore &operator=(const UnitStore &) = delete;

    // Runs statements with no parameters.
    void sql(const std::string &statements)
    {
        char *message = nullptr;
        // sqlite3_exec stops at the first statement that fails; those before it keep their effect
        // unless a transaction was open. SQLite allocates the message, so sqlite3_free must
        // release it.
        if (sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << statements << ": " << (message ? message : "");
            sqlite3_free(message);
        }
    }

    // Runs one statement with text parameters (NULL for a null pointer).
    void sql(const std::string &statement, const std::vector<const char *> &values)
    {
        // Only the first statement in the text is compiled; anything after it is ignored. When
        // compiling fails, s stays null and there is nothing to finalize.
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, statement.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db_);
            return;
        }
        // SQLite counts parameters from 1, and one left unbound is NULL. So {"r1", "bench-1",
        // nullptr} binds 1 and 2 and leaves the third NULL.
        for (size_t k = 0; k < values.size(); ++k)
            if (values[k] != nullptr)
                sqlite3_bind_text(s, static_cast<int>(k) + 1, values[k], -1, SQLITE_TRANSIENT);
        // A statement that yields a row, such as a SELECT, returns SQLITE_ROW here and counts as a
        // failure.
        if (sqlite3_step(s) != SQLITE_DONE)
            ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
    }

    // A second product of the same name breaks the primary key and is reported. To choose next,
    // call this before unit(), which would otherwise create the product with 1.
    void product(const std::string &name, long long next = 1)
    {
        // The number is written into the SQL because the helper binds text only; the name stays a
        // parameter, so quotes in it do no harm.
        sql("INSERT INTO products VALUES (?, " + std::to_string(next) +
                ", '2026-01-01T00:00:00.000Z')",
            {name.c_str()});
    }

    // The run has no end time, and its lease ends at the very moment it starts. A null
    // operatorName is stored as NULL.
    void run(const std::string &id, const std::string &station, const char *operatorName = nullptr)
    {
        sql("INSERT INTO runs (run_id, station, operator, korvex_version, started_utc, "
            "lease_until_utc) VALUES (?, ?, ?, '1.0.0', '2026-01-01T00:00:00.000Z', "
            "'2026-01-01T00:00:00.000Z')",
            {id.c_str(), station.c_str(), operatorName});
    }

    // A unit; its product is made when it is not there yet.
    void unit(const std::string &product, long long serial, const std::string &state,
              const std::string &run, const std::string &taken, const char *reason = nullptr)
    {
        // OR IGNORE leaves an existing product as it is: after product("P", 200), unit("P", 100,
        // ...) keeps next_serial at 200. Adding units never advances it.
        sql("INSERT OR IGNORE INTO products VALUES (?, 1, '2026-01-01T00:00:00.000Z')",
            {product.c_str()});
        // Both programmed times stay NULL, even for state "done"; a test that needs them sets them
        // through sql().
        sql("INSERT INTO units (product, serial, state, run_id, taken_utc, reason_code) VALUES "
            "(?, " +
                std::to_string(serial) + ", ?, ?, ?, ?)",
            {product.c_str(), state.c_str(), run.c_str(), taken.c_str(), reason});
    }

    // The unit should be there first, as attempts refer to units by product and serial. Empty
    // optional texts become NULL, except that an empty reason becomes "done" when result is
    // "done"; with "failed" it stays NULL.
    void attempt(const StoreAttempt &a)
    {
        // Slot 3 gives the text 3, while 0 or less gives the bare word NULL, which SQL reads as no
        // value rather than as a string.
        const std::string slot = a.slot > 0 ? std::to_string(a.slot) : "NULL";
        // serial and slot are spliced in, so the ten values below must follow the order of the
        // remaining columns, skipping those two.
        sql("INSERT INTO attempts (product, serial, run_id, station, slot, operator, "
            "flash_crc32, eeprom_crc32, started_utc, ended_utc, result, reason_code, "
            "korvex_version) VALUES (?, " +
                std::to_string(a.serial) + ", ?, ?, " + slot + ", ?, ?, ?, ?, ?, ?, ?, '1.0.0')",
            {a.product.c_str(), a.run.c_str(), a.station.c_str(),
             a.operatorName.empty() ? nullptr : a.operatorName.c_str(),
             a.flashCrc.empty() ? nullptr : a.flashCrc.c_str(),
             a.eepromCrc.empty() ? nullptr : a.eepromCrc.c_str(), a.started.c_str(),
             a.ended.c_str(), a.result.c_str(),
             a.reason.empty() ? (a.result == "done" ? "done" : nullptr) : a.reason.c_str()});
    }

    // The handle still belongs to the store: callers must not close it or use it after the store
    // is gone.
    sqlite3 *db() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

}  // namespace korvex_test
