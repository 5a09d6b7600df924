// The unit store: where serial numbers come from and where each unit's life
// is recorded. One interface, several places behind it:
//   the counter file   (a number per unit, nothing recorded: as before)
//   SQLite             (a station's own database file)
//   PostgreSQL         (a line of stations; not in every build)
// The database places keep the guarantees in the database itself: a number
// comes from a counter row updated in the transaction that inserts its unit
// (UNIQUE(product, serial) refuses any second one), it is committed before the
// unit is touched, and every number ends done, failed or void.
#pragma once

#include "jobs/serial_number.h"

#include "file_lock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class StorePlace {
    CounterFile,
    Sqlite,
    Postgres,
};

// What --store names: postgresql://..., postgres://... or a "key=value"
// connection string is PostgreSQL; anything else an SQLite file.
StorePlace storePlaceOf(const std::string &value);

enum class StoreError {
    None,
    NotBuiltIn,   // this build has no such place (the message says which)
    Missing,      // no store there, or no such product: nothing is created by a run
    Newer,        // the store was made by a newer korvex (its schema version)
    Refused,      // the request cannot be met (a number that does not fit, a state)
    Failed,       // the store could not be read or written (the database's words)
    Unreachable,  // the database cannot be reached now: a taker may wait and try again
    BadRequest,   // what --store says cannot be used as it stands (a password in it)
};

struct StoreStatus {
    StoreError error = StoreError::None;
    std::string message;  // a sentence about what is wrong, "" when ok
    bool ok() const { return error == StoreError::None; }
};

// Who runs: one row in `runs` for each run of a station or single port.
struct RunInfo {
    std::string product;
    std::string station;       // the host name or --station NAME
    std::string operatorName;  // --operator NAME, "" when none
    std::string jobSha256;     // "" without a job file
    std::string korvexVersion;
};

// One programming of a unit.
struct AttemptRecord {
    uint64_t serial = 0;
    int slot = 0;  // 1-based slot of a station, 0 for a single port
    std::string port;
    std::string bootloaderVersion;
    std::string flashCrc32;  // "0x1A2B3C4D", "" when no flash image
    std::string eepromCrc32;
    std::string startedUtc;  // storeTimeText
    std::string endedUtc;
    long long bytes = 0;
    double seconds = 0;
    bool done = false;
    std::string reasonCode;  // reasonCode(): "done" when done
    std::string reasonText;
};

// A unit as the queries show it: its row and its last attempt.
struct UnitView {
    std::string product;
    uint64_t serial = 0;
    std::string state;  // taken, done, failed, void
    std::string runId;
    std::string takenUtc;
    std::string firstProgrammedUtc;
    std::string lastProgrammedUtc;
    std::string reasonCode;
    std::string reasonText;
    int attempts = 0;
    // Of the last attempt, when there is one.
    std::string station;
    int slot = 0;
    std::string port;
    std::string operatorName;
    std::string bootloaderVersion;
    std::string jobSha256;
    std::string flashCrc32;
    std::string eepromCrc32;
    long long bytes = 0;
    double seconds = 0;
    std::string korvexVersion;
};

// --units filters; empty / false: any.
struct UnitQuery {
    std::string product;
    bool serialGiven = false;
    uint64_t serial = 0;
    std::string sinceUtc;  // taken at or after (storeTimeText form)
    std::string untilUtc;  // taken before
    std::string result;    // done, failed or void
};

// A unit of a CSV log written before the store, carried into it.
struct ImportedUnit {
    uint64_t serial = 0;
    std::string timeUtc;  // storeTimeText
    std::string port;
    std::string bootloaderVersion;
    long long bytes = 0;
    double seconds = 0;
    bool done = false;
    std::string reasonText;
    std::string crc32;  // of the image sent
    int slot = 0;
};

// --check: the numbers without a final state.
struct CheckReport {
    std::vector<UnitView> voided;  // taken by runs whose lease is gone: void now
    std::vector<UnitView> live;    // taken by runs that still hold their lease
    // Unit records of this machine's journal still waiting for the store
    // (PostgreSQL: kept while the database was away), and that journal.
    long journaled = 0;
    std::string journal;
};

class UnitStore {
public:
    virtual ~UnitStore() = default;

    // "SQLite store /srv/line.db", "counter file next.txt": for messages.
    virtual std::string describe() const = 0;

    // Makes the store's schema where it is missing (an older one upgraded)
    // and the product's sequence beginning at `start`. A product that exists
    // keeps its sequence: *note says so.
    virtual StoreStatus initProduct(const std::string &product, uint64_t start,
                                    std::string *note) = 0;

    // --import-counter: the product's sequence at `next` (a counter file's
    // number) and the units of an older log, in one commit; the store made
    // where it is missing. A product that exists already is refused.
    virtual StoreStatus importProduct(const std::string &product, uint64_t next,
                                      const std::vector<ImportedUnit> &units,
                                      std::string *note) = 0;

    // A run begins: its row with a lease, which the store renews until
    // endRun. Numbers that ended runs left taken are void from now. The
    // product must exist (Missing otherwise).
    virtual StoreStatus beginRun(const RunInfo &run) = 0;

    // The next number the run would take, without taking it: false when none
    // fits `format`.
    virtual StoreStatus peekNumber(const SerialFormat &format, uint64_t *next) = 0;

    // How the next takeNumber waits for a lock that a place takes around
    // the taking (the counter file's): when it tells, and what ends it.
    virtual void setWait(const LockWait &) {}

    // Takes the next number for a unit: committed (durably) before it
    // returns, never given again, whatever happens next.
    virtual StoreStatus takeNumber(const SerialFormat &format, uint64_t *number) = 0;

    // --serial-reuse: `number` programmed again; it must be a done or failed
    // unit of the product.
    virtual StoreStatus reuseNumber(uint64_t number, const SerialFormat &format) = 0;

    // The attempt's record, and its unit's state from it, in one commit.
    virtual StoreStatus recordAttempt(const AttemptRecord &attempt) = 0;

    // The run ends: what it took and never programmed is void.
    virtual StoreStatus endRun() = 0;

    // Whether the store keeps unit records (the counter file does not).
    virtual bool keepsUnits() const = 0;

    virtual StoreStatus units(const UnitQuery &query, std::vector<UnitView> *found) = 0;
    // Voids what ended runs left taken, and tells what has no final state.
    virtual StoreStatus check(const std::string &product, CheckReport *report) = 0;
    // A copy of the whole store at `path`, taken while others may write.
    virtual StoreStatus backup(const std::string &path) = 0;
};

// What to open.
struct StoreRequest {
    StorePlace place = StorePlace::Sqlite;
    std::string location;  // the file, or the connection string
    bool create = false;   // --init-store: the store may be made
};

// The store, or null with the reason in *status.
std::unique_ptr<UnitStore> openUnitStore(const StoreRequest &request, StoreStatus *status);

// How long a run's lease lasts; renewed every third of it. The environment
// variable KORVEX_STORE_LEASE_MS shortens it (tests).
long long storeLeaseMs();

// The station's name in the records: `given` (--station NAME), else the
// host name, else "unknown".
std::string stationNameOr(const std::string &given);

// A fresh run id: 128 random bits in hex.
std::string newRunId();
