// The SQLite place: one database file on the station's own disk.
//
// Write-ahead logging with synchronous=FULL: a commit is on the disk when it
// returns, so a number taken is never given again after a crash or a power
// cut. Every write is one BEGIN IMMEDIATE transaction (the write lock taken
// at once, so two takers never both read the same counter), and a busy
// store is waited for (busy_timeout) rather than failed.

#include "store/store_places.h"
#include "store/store_sql.h"
#include "store/store_time.h"

#include "file_system.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// How long a writer waits for another's transaction before it gives up.
constexpr int BUSY_TIMEOUT_MS = 30000;

// A statement with its parameters bound by their names ($1, $2, ...).
class Statement {
public:
    // A failed prepare leaves statement_ null and its error in rc_. The bind calls then do nothing
    // and step() hands that error back, so a caller can chain the binds and check only the step's
    // result.
    Statement(sqlite3 *db, const char *sql) : db_(db)
    {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
        prepared_ = rc_ == SQLITE_OK;
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    // Copying is deleted below because two owners would finalize the same statement twice.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return prepared_; }
    // An empty text is NULL for the columns that may be.
    Statement &text(int number, const std::string &value, bool emptyIsNull = false)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers bind temporaries
        // such as storeTimeNow(), which can be gone before a later step() reads the parameter.
        const int at = index(number);
        if (at > 0)
            (emptyIsNull && value.empty())
                ? sqlite3_bind_null(statement_, at)
                : sqlite3_bind_text(statement_, at, value.c_str(), static_cast<int>(value.size()),
                                    SQLITE_TRANSIENT);
        return *this;
    }
    // zeroIsNull is for fields where 0 means not given, such as the slot of an attempt.
    // columnInteger() turns such a NULL back into 0, so the value survives the round trip.
    Statement &integer(int number, long long value, bool zeroIsNull = false)
    {
        const int at = index(number);
        if (at > 0)
            (zeroIsNull && value == 0) ? sqlite3_bind_null(statement_, at)
                                       : sqlite3_bind_int64(statement_, at, value);
        return *this;
    }
    Statement &real(int number, double value)
    {
        const int at = index(number);
        if (at > 0)
            sqlite3_bind_double(statement_, at, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step()
    {
        // Without a prepared statement rc_ still holds the prepare error. That is neither
        // SQLITE_ROW nor SQLITE_DONE, so callers take their failure path.
        if (!prepared())
            return rc_;
        rc_ = sqlite3_step(statement_);
        return rc_;
    }
    // A NULL column reads as "", the reverse of emptyIsNull in text(). The bytes are copied here
    // because SQLite's pointer lasts only until the next step or finalize.
    std::string column(int k) const
    {
        const unsigned char *value = sqlite3_column_text(statement_, k);
        return value != nullptr ? reinterpret_cast<const char *>(value) : std::string();
    }
    long long columnInteger(int k) const { return sqlite3_column_int64(statement_, k); }
    double columnReal(int k) const { return sqlite3_column_double(statement_, k); }
    int result() const { return rc_; }

private:
    // SQLite treats "$1" as a name and numbers the parameters by first appearance, so in a
    // statement that uses $2 before $1, $2 has index 1. Looking the name up keeps the caller's
    // numbers right in any order. The result is 0 for a name the statement lacks, and the bind
    // calls skip 0.
    int index(int number) const
    {
        const std::string name = "$" + std::to_string(number);
        return statement_ != nullptr ? sqlite3_bind_parameter_index(statement_, name.c_str()) : 0;
    }

    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
    int rc_ = SQLITE_OK;
    bool prepared_ = false;
};

// Keeps one connection for the object's life, shared by the callers and the lease thread; mutex_
// lets one of them at it at a time. A programming run goes beginRun, then takeNumber and
// recordAttempt for the units, then endRun. Between the two ends the thread keeps moving the run's
// lease forward, so that other stations do not void the numbers it holds. The methods that write
// open a Transaction first, and any early return rolls it back.
class SqliteStore final : public UnitStore {
public:
    SqliteStore(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    ~SqliteStore() override
    {
        // Ends a run that is still open and, even with none, joins the lease thread. This must
        // come before the close, since the thread uses db_, and destroying a std::thread that is
        // still joinable ends the process.
        endRun();
        sqlite3_close_v2(db_);
    }

    std::string describe() const override { return "SQLite store " + path_; }
    bool keepsUnits() const override { return true; }

    // The schema is there and not newer than ours; *version is what it says.
    StoreStatus readVersion(int *version)
    {
        // Takes no lock of its own: beginRun, units and check call it with mutex_ held. The
        // statement is finalized on return, so it leaves no read open.
        Statement read(db_, store_sql::READ_VERSION);
        if (read.step() != SQLITE_ROW) {
            // A database without the schema fails already at prepare with "no such table", and a
            // schema_version table without a row steps straight to SQLITE_DONE. Both count as a
            // store not made yet; other errors are reported as failed reads.
            const std::string words = sqlite3_errmsg(db_);
            if (words.find("no such table") != std::string::npos || read.result() == SQLITE_DONE)
                return storeFailure(StoreError::Missing,
                                    path_ + " is no unit store yet (korvex-flash --store " + path_ +
                                        " --init-store --product NAME --serial-start N makes it)");
            return failure("cannot be read");
        }
        *version = static_cast<int>(read.columnInteger(0));
        if (*version > store_sql::SCHEMA_VERSION)
            return storeFailure(StoreError::Newer,
                                path_ + " is a unit store of a newer korvex (schema version " +
                                    std::to_string(*version) + ", this program knows " +
                                    std::to_string(store_sql::SCHEMA_VERSION) + ")");
        return StoreStatus();
    }

    StoreStatus importProduct(const std::string &product, uint64_t next,
                              const std::vector<ImportedUnit> &units, std::string *note) override
    {
        // The lock is declared before the transaction, here and in the other writers, so it is
        // released last: a rollback in ~Transaction still runs with mutex_ held.
        std::lock_guard<std::mutex> lock(mutex_);
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        // Made in the same transaction as the rows, so an import refused further down also takes
        // back tables it has just created.
        StoreStatus status = makeSchema();
        if (!status.ok())
            return status;
        {
            // An import only starts a new product. Carrying a log into an existing one would have
            // to merge two counters, so it is refused with the existing counter left as it is.
            Statement exists(db_, store_sql::PRODUCT_NEXT);
            exists.text(1, product);
            if (exists.step() == SQLITE_ROW)
                return storeFailure(StoreError::Refused, "product " + product +
                                                             " exists already in " + path_ +
                                                             " (next number " + exists.column(0) +
                                                             "): nothing imported");
        }
        const std::string now = storeTimeNow();
        // A local id, not runId_: the import gets a run row of its own for its units to refer to,
        // and does not become the run that takeNumber works for. It is begun and ended at the same
        // moment and needs no lease.
        const std::string runId = newRunId();
        if (Statement(db_, store_sql::PRODUCT_INSERT)
                    .text(1, product)
                    .integer(2, static_cast<long long>(next))
                    .text(3, now)
                    .step() != SQLITE_DONE ||
            Statement(db_, store_sql::RUN_INSERT)
                    .text(1, runId)
                    .text(2, "import")
                    .text(3, "", true)
                    .text(4, "", true)
                    .text(5, KORVEX_VERSION)
                    .text(6, now)
                    .text(7, now)
                    .step() != SQLITE_DONE ||
            Statement(db_, store_sql::RUN_END).text(1, runId).text(2, now).step() != SQLITE_DONE)
            return failure("cannot be written");
        for (const ImportedUnit &unit : units) {
            // The counter must lie beyond every imported serial, or takeNumber would later come to
            // a number that is already used. With next = 100, serial 99 is accepted and serial 100
            // refuses the whole import, including the units already inserted.
            if (unit.serial >= next)
                return storeFailure(StoreError::Refused,
                                    "the log has serial " + std::to_string(unit.serial) +
                                        ", at or after the counter's next number " +
                                        std::to_string(next) + ": nothing imported");
            const char *result = unit.done ? "done" : "failed";
            // A unique violation undoes only this INSERT, not the transaction around it, so the
            // loop can go on and add the attempt to the unit that is there. Any other error ends
            // the import.
            Statement insert(db_, store_sql::UNIT_INSERT);
            insert.text(1, product)
                .integer(2, static_cast<long long>(unit.serial))
                .text(3, runId)
                .text(4, unit.timeUtc);
            // A number logged twice (programmed again) is one unit with two
            // attempts.
            if (insert.step() != SQLITE_DONE &&
                sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_UNIQUE)
                return failure("cannot be written");
            // Columns the import has no value for (operator, job digest, EEPROM checksum) are
            // bound as NULL. The station is "import", the same as in the run row, and one time
            // from the log serves as both start and end.
            if (Statement(db_, store_sql::ATTEMPT_INSERT)
                        .text(1, product)
                        .integer(2, static_cast<long long>(unit.serial))
                        .text(3, runId)
                        .text(4, "import")
                        .integer(5, unit.slot, true)
                        .text(6, unit.port, true)
                        .text(7, "", true)
                        .text(8, unit.bootloaderVersion, true)
                        .text(9, "", true)
                        .text(10, unit.crc32, true)
                        .text(11, "", true)
                        .text(12, unit.timeUtc)
                        .text(13, unit.timeUtc)
                        .integer(14, unit.bytes)
                        .real(15, unit.seconds)
                        .text(16, result)
                        .text(17, unit.done ? "done" : "failed")
                        .text(18, unit.reasonText, true)
                        .text(19, KORVEX_VERSION)
                        .step() != SQLITE_DONE ||
                Statement(db_, store_sql::UNIT_AFTER_ATTEMPT)
                        .text(1, product)
                        .integer(2, static_cast<long long>(unit.serial))
                        .text(3, result)
                        .text(4, unit.timeUtc)
                        .text(5, unit.timeUtc)
                        .text(6, "failed")
                        .text(7, unit.reasonText, true)
                        .step() != SQLITE_DONE)
                return failure("cannot be written");
        }
        // The note is written only after the commit has succeeded, so it does not announce an
        // import that was rolled back. It counts log rows, not units: three rows with one serial
        // twice are "3 rows" but two units.
        status = transaction.commit();
        if (status.ok())
            *note = "product " + product + " in " + path_ + ": the next number is " +
                    std::to_string(next) + ", " + std::to_string(units.size()) +
                    " rows of the log carried over";
        return status;
    }

    // Inside a transaction: the tables where they are missing.
    StoreStatus makeSchema()
    {
        char *error = nullptr;
        // Callers hold an open transaction, so the tables and the version row appear together or
        // not at all.
        if (sqlite3_exec(db_, store_sql::SQLITE_TABLES, nullptr, nullptr, &error) != SQLITE_OK) {
            // The message belongs to SQLite's allocator: it is copied first, then given back with
            // sqlite3_free, which accepts null.
            const std::string words = error != nullptr ? error : "";
            sqlite3_free(error);
            return storeFailure(StoreError::Failed,
                                "the schema cannot be made in " + path_ + ": " + words);
        }
        Statement version(db_, store_sql::READ_VERSION);
        if (version.step() == SQLITE_ROW) {
            const long long found = version.columnInteger(0);
            // A newer schema is refused before its version row could be lowered. The caller
            // returns this status, and its rollback undoes whatever the table script did.
            if (found > store_sql::SCHEMA_VERSION)
                return storeFailure(StoreError::Newer,
                                    path_ + " is a unit store of a newer korvex (schema version " +
                                        std::to_string(found) + ")");
            // An older schema has been brought up to this one above.
            if (found < store_sql::SCHEMA_VERSION && Statement(db_, store_sql::WRITE_VERSION)
                                                             .integer(1, store_sql::SCHEMA_VERSION)
                                                             .step() != SQLITE_DONE)
                return failure("cannot be written");
        } else if (version.result() != SQLITE_DONE ||
                   Statement(db_, "INSERT INTO schema_version (version) VALUES ($1)")
                           .integer(1, store_sql::SCHEMA_VERSION)
                           .step() != SQLITE_DONE) {
            return failure("cannot be written");
        }
        return StoreStatus();
    }

    // Can be repeated: a product that exists keeps its counter and the start number is ignored, so
    // running it again cannot set the sequence back to numbers already given.
    StoreStatus initProduct(const std::string &product, uint64_t start, std::string *note) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        const StoreStatus made = makeSchema();
        if (!made.ok())
            return made;
        Statement next(db_, store_sql::PRODUCT_NEXT);
        next.text(1, product);
        // This branch still goes on to the commit below, because makeSchema may have brought an
        // older store up to date. That is how --init-store upgrades a store whose product is
        // already there.
        if (next.step() == SQLITE_ROW) {
            *note = "product " + product + " exists already in " + path_ + ": its next number " +
                    "stays " + next.column(0) + " (--serial-start " + std::to_string(start) +
                    " is not used)";
        } else if (Statement(db_, store_sql::PRODUCT_INSERT)
                       .text(1, product)
                       .integer(2, static_cast<long long>(start))
                       .text(3, storeTimeNow())
                       .step() != SQLITE_DONE) {
            return failure("cannot be written");
        } else {
            *note = "product " + product + " in " + path_ + ": the first number is " +
                    std::to_string(start);
        }
        return transaction.commit();
    }

    StoreStatus beginRun(const RunInfo &run) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int version = 0;
        StoreStatus status = readVersion(&version);
        if (!status.ok())
            return status;
        // An older schema is refused rather than upgraded here, so that a programming run does not
        // change the store's layout. initProduct and importProduct do that through makeSchema.
        if (version < store_sql::SCHEMA_VERSION)
            return storeFailure(StoreError::Refused,
                                path_ + " has an older schema: korvex-flash --store " + path_ +
                                    " --init-store brings it up to date");
        {
            // Finished before the write begins: a read left open would keep
            // an old snapshot that the write lock cannot be taken over.
            Statement next(db_, store_sql::PRODUCT_NEXT);
            next.text(1, run.product);
            // SQLITE_DONE means the query ran and found no such product, which the operator can
            // mend with --init-store. Other results are real read errors and get SQLite's message.
            if (next.step() != SQLITE_ROW)
                return next.result() == SQLITE_DONE
                           ? storeFailure(StoreError::Missing,
                                          "no product " + run.product + " in " + path_ +
                                              " (korvex-flash --store " + path_ +
                                              " --init-store --product " + run.product +
                                              " --serial-start N makes its sequence)")
                           : failure("cannot be read");
        }
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        // Set before the insert, which needs it. The lease thread reads it too, but only under
        // mutex_ and only once startLease has run.
        runId_ = newRunId();
        run_ = run;
        if (run_.korvexVersion.empty())
            run_.korvexVersion = KORVEX_VERSION;
        // One clock reading gives both the start and the end of the lease, so they lie exactly
        // storeLeaseMs() apart. The thread begun below moves that end forward while the run lasts.
        const auto now = std::chrono::system_clock::now();
        if (Statement(db_, store_sql::RUN_INSERT)
                .text(1, runId_)
                .text(2, run.station)
                .text(3, run.operatorName, true)
                .text(4, run.jobSha256, true)
                .text(5, run.korvexVersion)
                .text(6, storeTimeText(now))
                .text(7, storeTimeText(now + std::chrono::milliseconds(storeLeaseMs())))
                .step() != SQLITE_DONE)
            return failure("cannot be written");
        // Each new run also clears up after runs that died without endRun. This run's own row,
        // written just above, has a lease that ends in the future. The null pointer means that no
        // list of the voided units is wanted.
        if (!voidExpired(std::string(), nullptr))
            return failure("cannot be written");
        status = transaction.commit();
        // After a failed commit there is no run row for units to refer to. With runId_ empty,
        // takeNumber refuses and endRun has nothing to write.
        if (!status.ok()) {
            runId_.clear();
            return status;
        }
        // Only after the commit, so that a renewal finds the run's row in the database.
        startLease();
        return status;
    }

    // Reserves nothing: it reads the counter without a transaction, and another station may take
    // that number before this one does. Only takeNumber makes a number this run's own. The product
    // comes from run_, so beginRun has to come first.
    StoreStatus peekNumber(const SerialFormat &format, uint64_t *next) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement read(db_, store_sql::PRODUCT_NEXT);
        read.text(1, run_.product);
        if (read.step() != SQLITE_ROW)
            return failure("cannot be read");
        *next = static_cast<uint64_t>(read.columnInteger(0));
        return fits(*next, format);
    }

    // Advances the counter and inserts the unit row in one transaction, so a number is given only
    // together with the record that it was taken. *number is set only after the commit; on any
    // failure it is left alone and the rollback puts the counter back.
    StoreStatus takeNumber(const SerialFormat &format, uint64_t *number) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The unit row carries the run's id, by which endRun later finds the numbers that were not
        // used. A number taken without a run could not be traced that way.
        if (runId_.empty())
            return storeFailure(StoreError::Refused, "no run has begun on " + path_);
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        Statement take(db_, store_sql::PRODUCT_TAKE);
        take.text(1, run_.product);
        if (take.step() != SQLITE_ROW)
            return failure("cannot be written");
        const long long taken = take.columnInteger(0);
        // The taken number comes back as a row, and the statement is still running at that point.
        // SQLite refuses to commit while a writing statement is unfinished, so it is stepped on to
        // SQLITE_DONE.
        if (take.step() != SQLITE_DONE)
            return failure("cannot be written");
        const StoreStatus fit = fits(static_cast<uint64_t>(taken), format);
        if (!fit.ok())
            return fit;  // rolled back: the counter stays
        Statement unit(db_, store_sql::UNIT_INSERT);
        unit.text(1, run_.product).integer(2, taken).text(3, runId_).text(4, storeTimeNow());
        if (unit.step() != SQLITE_DONE) {
            // The counter has come to a serial the store already holds. The unique constraint
            // catches this even where the counter itself is wrong, and the rollback leaves both as
            // they were.
            if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE)
                return storeFailure(StoreError::Refused,
                                    "serial " + std::to_string(taken) + " of " + run_.product +
                                        " is in " + path_ +
                                        " already: the store refuses to give it twice");
            return failure("cannot be written");
        }
        const StoreStatus committed = transaction.commit();
        if (committed.ok())
            *number = static_cast<uint64_t>(taken);
        return committed;
    }

    // Only checks, and writes nothing: the later recordAttempt adds the new attempt to the
    // existing unit. A serial can be used again once it has been programmed, with success or not.
    StoreStatus reuseNumber(uint64_t number, const SerialFormat &format) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus fit = fits(number, format);
        if (!fit.ok())
            return fit;
        Statement state(db_, store_sql::UNIT_STATE);
        state.text(1, run_.product).integer(2, static_cast<long long>(number));
        if (state.step() != SQLITE_ROW)
            return state.result() == SQLITE_DONE
                       ? storeFailure(StoreError::Refused,
                                      "--serial-reuse: serial " + std::to_string(number) + " of " +
                                          run_.product + " was never given (" + path_ +
                                          "); a new unit takes the next number")
                       : failure("cannot be read");
        const std::string now = state.column(0);
        // Here `now` is the unit's state, not a time. "void" means the number was taken but not
        // programmed, and it stays unused for good; other states are reported as belonging to a
        // run still under way.
        if (now != "done" && now != "failed")
            return storeFailure(StoreError::Refused,
                                "--serial-reuse: serial " + std::to_string(number) + " of " +
                                    run_.product + " is " + now +
                                    (now == "void" ? " (taken, never programmed): it is not "
                                                     "given again"
                                                   : " by a run under way"));
        return StoreStatus();
    }

    // Adds one row to the attempts and brings the unit's summary up to date in the same
    // transaction, so a unit's state cannot disagree with its latest attempt after a crash.
    // Station, operator, job digest and program version come from the run, the rest from the
    // record.
    StoreStatus recordAttempt(const AttemptRecord &a) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        const char *result = a.done ? "done" : "failed";
        if (Statement(db_, store_sql::ATTEMPT_INSERT)
                .text(1, run_.product)
                .integer(2, static_cast<long long>(a.serial))
                .text(3, runId_)
                .text(4, run_.station)
                .integer(5, a.slot, true)
                .text(6, a.port, true)
                .text(7, run_.operatorName, true)
                .text(8, a.bootloaderVersion, true)
                .text(9, run_.jobSha256, true)
                .text(10, a.flashCrc32, true)
                .text(11, a.eepromCrc32, true)
                .text(12, a.startedUtc)
                .text(13, a.endedUtc)
                .integer(14, a.bytes)
                .real(15, a.seconds)
                .text(16, result)
                .text(17, a.reasonCode, true)
                .text(18, a.reasonText, true)
                .text(19, run_.korvexVersion)
                .step() != SQLITE_DONE)
            return failure("cannot be written");
        // Exactly one unit row must have changed. An UPDATE that matches nothing still ends in
        // SQLITE_DONE, so without the sqlite3_changes test an attempt for a serial not in the
        // store would pass unnoticed; with it the attempt row is rolled back too.
        if (Statement(db_, store_sql::UNIT_AFTER_ATTEMPT)
                    .text(1, run_.product)
                    .integer(2, static_cast<long long>(a.serial))
                    .text(3, result)
                    .text(4, a.startedUtc)
                    .text(5, a.endedUtc)
                    .text(6, a.reasonCode, true)
                    .text(7, a.reasonText, true)
                    .step() != SQLITE_DONE ||
            sqlite3_changes(db_) != 1)
            return failure("cannot be written");
        return transaction.commit();
    }

    StoreStatus endRun() override
    {
        // Comes before the lock. stopLease waits for a thread that takes mutex_ for each renewal,
        // so joining it with mutex_ held could wait for ever.
        stopLease();
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes a second call harmless, which happens whenever the destructor follows an explicit
        // endRun.
        if (runId_.empty())
            return StoreStatus();
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        const std::string now = storeTimeNow();
        // Numbers this run took and did not program become void, and the run is closed in the same
        // commit. If this cannot be written, the lease is no longer renewed, so a later beginRun
        // or check can void them once it has run out.
        if (Statement(db_, store_sql::VOID_OWN)
                    .text(1, runId_)
                    .text(2, "taken by a run that ended before programming")
                    .step() != SQLITE_DONE ||
            Statement(db_, store_sql::RUN_END).text(1, runId_).text(2, now).step() != SQLITE_DONE)
            return failure("cannot be written");
        const StoreStatus status = transaction.commit();
        // The id is kept when the commit fails, so another endRun, at the latest the one in the
        // destructor, tries again.
        if (status.ok())
            runId_.clear();
        return status;
    }

    StoreStatus units(const UnitQuery &query, std::vector<UnitView> *found) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int version = 0;
        StoreStatus status = readVersion(&version);
        if (!status.ok())
            return status;
        Statement select(db_, store_sql::UNITS_SELECT);
        // Parameter 2 says whether a serial was asked for at all, so that a query for serial 0
        // differs from a query without one.
        select.text(1, query.product)
            .integer(2, query.serialGiven ? 1 : 0)
            .integer(3, static_cast<long long>(query.serial))
            .text(4, query.sinceUtc)
            .text(5, query.untilUtc)
            .text(6, query.result);
        // Cleared only once the store has proved readable: a missing or newer store leaves the
        // caller's list as it was.
        found->clear();
        while (select.step() == SQLITE_ROW) {
            UnitView unit;
            // The column numbers follow the order of the select list in UNITS_SELECT, so a column
            // added or moved there has to be changed here as well. NULLs arrive as "" or 0.
            unit.product = select.column(0);
            unit.serial = static_cast<uint64_t>(select.columnInteger(1));
            unit.state = select.column(2);
            unit.runId = select.column(3);
            unit.takenUtc = select.column(4);
            unit.firstProgrammedUtc = select.column(5);
            unit.lastProgrammedUtc = select.column(6);
            unit.reasonCode = select.column(7);
            unit.reasonText = select.column(8);
            unit.attempts = static_cast<int>(select.columnInteger(9));
            unit.station = select.column(10);
            unit.slot = static_cast<int>(select.columnInteger(11));
            unit.port = select.column(12);
            unit.operatorName = select.column(13);
            unit.bootloaderVersion = select.column(14);
            unit.jobSha256 = select.column(15);
            unit.flashCrc32 = select.column(16);
            unit.eepromCrc32 = select.column(17);
            unit.bytes = select.columnInteger(18);
            unit.seconds = select.columnReal(19);
            unit.korvexVersion = select.column(20);
            found->push_back(std::move(unit));
        }
        // The loop ends on an error as well as at the last row. This test keeps a list cut short
        // from being passed off as complete.
        if (select.result() != SQLITE_DONE)
            return failure("cannot be read");
        return StoreStatus();
    }

    // Although it reports, it also writes: expired runs' numbers are voided first, so those listed
    // as live afterwards belong to runs whose lease still holds. Both lists come from one
    // transaction, with no other writer in between.
    StoreStatus check(const std::string &product, CheckReport *report) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int version = 0;
        StoreStatus status = readVersion(&version);
        if (!status.ok())
            return status;
        Transaction transaction(this);
        if (!transaction.begun())
            return failure("cannot be written");
        if (!voidExpired(product, &report->voided))
            return failure("cannot be written");
        Statement live(db_, store_sql::LIVE_SELECT);
        live.text(1, storeTimeNow()).text(2, product);
        while (live.step() == SQLITE_ROW)
            report->live.push_back(shortView(live));
        if (live.result() != SQLITE_DONE)
            return failure("cannot be read");
        return transaction.commit();
    }

    StoreStatus backup(const std::string &path) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sqlite3 *copy = nullptr;
        // Even a failed open usually returns a handle, which carries the message and has to be
        // closed. It is null only when SQLite had no memory for it, and closing null does nothing.
        if (sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            const std::string words = copy != nullptr ? sqlite3_errmsg(copy) : "out of memory";
            sqlite3_close_v2(copy);
            return storeFailure(StoreError::Failed,
                                "the backup " + path + " cannot be written: " + words);
        }
        sqlite3_busy_timeout(copy, BUSY_TIMEOUT_MS);
        // Page by page; a writer in between restarts the copy, which then
        // holds one consistent state.
        sqlite3_backup *step = sqlite3_backup_init(copy, "main", db_, "main");
        // Starts as an error so that a failed sqlite3_backup_init, which returns null and skips
        // the loop, is reported as a failure below.
        int rc = SQLITE_ERROR;
        if (step != nullptr) {
            do {
                // Copies up to 256 pages a turn, 1 MiB with 4096-byte pages. SQLITE_OK means more
                // pages remain; a busy or locked database is tried again after 20 ms; SQLITE_DONE
                // or any other error ends the loop.
                rc = sqlite3_backup_step(step, 256);
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                    sqlite3_sleep(20);
            } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
            sqlite3_backup_finish(step);
        }
        // Read after the finish, which leaves the copy's error on the destination connection, and
        // before the close, which ends that connection.
        const std::string words = sqlite3_errmsg(copy);
        sqlite3_close_v2(copy);
        if (rc != SQLITE_DONE)
            return storeFailure(StoreError::Failed,
                                "the backup " + path + " cannot be written: " + words);
        return StoreStatus();
    }

private:
    // BEGIN IMMEDIATE, rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(SqliteStore *store) : store_(store)
        {
            // Takes the write lock at once, waiting up to BUSY_TIMEOUT_MS for another writer. If
            // it fails, begun_ stays false and the destructor leaves the connection alone.
            // Statements declared after the transaction are finalized before it ends.
            begun_ = sqlite3_exec(store_->db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
                     SQLITE_OK;
        }
        ~Transaction()
        {
            if (begun_)
                sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        bool begun() const { return begun_; }
        StoreStatus commit()
        {
            // begun_ is cleared only on success, so a failed COMMIT is followed by the
            // destructor's ROLLBACK and the connection is free for the next BEGIN.
            if (sqlite3_exec(store_->db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                return store_->failure("cannot be written");
            begun_ = false;
            return StoreStatus();
        }

    private:
        SqliteStore *store_;
        bool begun_ = false;
    };

    // Call it straight after the failing step, with mutex_ still held: sqlite3_errmsg tells of the
    // connection's latest call. In a return statement the text is built before ~Transaction issues
    // its ROLLBACK, so the message is not lost.
    StoreStatus failure(const char *what) const
    {
        return storeFailure(StoreError::Failed,
                            "the store " + path_ + " " + what + ": " + sqlite3_errmsg(db_));
    }

    // Tries the conversion only for its verdict and throws the bytes away. takeNumber calls it
    // inside its transaction, so a number too large for the format is not used up.
    StoreStatus fits(uint64_t number, const SerialFormat &format) const
    {
        std::string bytes;
        std::string why;
        if (!serialBytes(number, format, &bytes, &why))
            return storeFailure(StoreError::Refused, "serial number " + why + ": product " +
                                                         run_.product + " in " + path_ +
                                                         " has no number left for this format");
        return StoreStatus();
    }

    // For the two selects of taken units, whose rows hold just product, serial, run and time. The
    // state is filled in here because it is not among the columns; the remaining fields keep their
    // defaults.
    static UnitView shortView(const Statement &row)
    {
        UnitView unit;
        unit.product = row.column(0);
        unit.serial = static_cast<uint64_t>(row.columnInteger(1));
        unit.state = "taken";
        unit.runId = row.column(2);
        unit.takenUtc = row.column(3);
        return unit;
    }

    // Inside a transaction: what runs whose lease ran out left taken is void.
    bool voidExpired(const std::string &product, std::vector<UnitView> *voided)
    {
        // One time serves both statements. Read twice, a lease could run out between them, and a
        // unit would be voided without appearing in the list. The select must also come first,
        // since after the update those units are no longer taken.
        const std::string now = storeTimeNow();
        if (voided != nullptr) {
            Statement select(db_, store_sql::EXPIRED_SELECT);
            select.text(1, now).text(2, product);
            while (select.step() == SQLITE_ROW)
                voided->push_back(shortView(select));
            if (select.result() != SQLITE_DONE)
                return false;
        }
        return Statement(db_, store_sql::VOID_EXPIRED)
                   .text(1, now)
                   .text(2, product)
                   .text(3, "taken by a run that ended (its lease ran out) before programming")
                   .step() == SQLITE_DONE;
    }

    void startLease()
    {
        stopLease();
        leaseStop_ = false;
        lease_ = std::thread([this] {
            // Three turns to a lease, so a missed renewal does not yet cost the run its numbers.
            // If storeLeaseMs() were 90000, the thread would wake every 30000 ms, and after one
            // failed turn 60000 ms would remain.
            const auto every = std::chrono::milliseconds(storeLeaseMs() / 3);
            std::unique_lock<std::mutex> wait(leaseMutex_);
            while (!leaseStop_) {
                // Returns true as soon as a stop is asked for, so endRun need not sit out the
                // interval. The predicate also keeps a spurious wake-up from causing an early
                // renewal.
                if (leaseWake_.wait_for(wait, every, [this] { return leaseStop_; }))
                    break;
                // leaseMutex_ is let go while the database is in use, so stopLease can set its
                // flag during a slow renewal. The loop condition sees the flag after relocking,
                // even if the notification came while nobody was waiting.
                wait.unlock();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Taken once mutex_ is held, so the new lease is not shortened by the time
                    // spent waiting for another method to finish.
                    const auto until = std::chrono::system_clock::now() +
                                       std::chrono::milliseconds(storeLeaseMs());
                    // A renewal that fails is tried again at the next turn.
                    Transaction transaction(this);
                    if (transaction.begun() && Statement(db_, store_sql::RUN_RENEW)
                                                       .text(1, runId_)
                                                       .text(2, storeTimeText(until))
                                                       .step() == SQLITE_DONE)
                        transaction.commit();
                }
                wait.lock();
            }
        });
    }

    // Setting the flag under leaseMutex_ keeps it from slipping in between the thread's test and
    // its wait, where the wake-up would be lost. The join then waits for a renewal in progress.
    // With no thread running it does nothing more.
    void stopLease()
    {
        {
            std::lock_guard<std::mutex> wait(leaseMutex_);
            leaseStop_ = true;
        }
        leaseWake_.notify_all();
        if (lease_.joinable())
            lease_.join();
    }

    // Owned: the destructor closes it.
    sqlite3 *db_;
    std::string path_;
    std::mutex mutex_;  // one transaction at a time on the connection
    // Empty while no run is open; takeNumber and endRun go by that.
    std::string runId_;
    RunInfo run_;
    std::thread lease_;
    std::mutex leaseMutex_;
    std::condition_variable leaseWake_;
    bool leaseStop_ = true;
};

}  // namespace

std::unique_ptr<UnitStore> openSqliteStore(const StoreRequest &request, StoreStatus *status)
{
    *status = StoreStatus();
    const std::string &path = request.location;
    if (path.empty()) {
        *status = storeFailure(StoreError::Missing, "--store needs a file");
        return nullptr;
    }
    // SQLite's locks are file locks, which do not hold between computers.
    std::string network;
    // Checked before the open, so that a refused path does not get a new database file.
    if (FileOnNetworkFileSystem(path, &network)) {
        *status = storeFailure(StoreError::Refused,
                               path + " lies on a network file system (" + network +
                                   "), where SQLite's locking does not hold: keep the store on "
                                   "the station's own disk, or share a PostgreSQL store");
        return nullptr;
    }
    sqlite3 *db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (request.create ? SQLITE_OPEN_CREATE : 0);
    // Without the create flag SQLite reports a file that is not there as SQLITE_CANTOPEN, which
    // becomes the advice to run --init-store. Message and code are read before the close, as both
    // live in the handle.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string words = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        const bool missing = !request.create && sqlite3_errcode(db) == SQLITE_CANTOPEN;
        sqlite3_close_v2(db);
        *status = missing
                      ? storeFailure(StoreError::Missing,
                                     "no unit store at " + path + " (korvex-flash --store " + path +
                                         " --init-store --product NAME --serial-start N "
                                         "makes it)")
                      : storeFailure(StoreError::Failed,
                                     "the store " + path + " cannot be opened: " + words);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // Lets results name the exact constraint: a unique violation is 2067, whose low byte 19 is
    // plain SQLITE_CONSTRAINT. takeNumber and importProduct rely on telling it from other
    // failures.
    sqlite3_extended_result_codes(db, 1);
    // Write-ahead logging: readers never wait for the writer, and with
    // synchronous=FULL each commit is synced before it returns.
    sqlite3_stmt *mode = nullptr;
    std::string journal;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW && sqlite3_column_text(mode, 0) != nullptr)
        journal = reinterpret_cast<const char *>(sqlite3_column_text(mode, 0));
    sqlite3_finalize(mode);
    // WAL mode stays with the file, but synchronous and foreign_keys belong to the connection and
    // have to be set at each open.
    if (journal != "wal" || sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON",
                                         nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string words = sqlite3_errmsg(db);
        const bool notDatabase = (sqlite3_errcode(db) & 0xFF) == SQLITE_NOTADB;
        sqlite3_close_v2(db);
        *status = storeFailure(StoreError::Failed,
                               notDatabase ? path + " is not a unit store (not an SQLite database)"
                                           : "the store " + path +
                                                 " cannot be used in write-ahead mode: " + words);
        return nullptr;
    }
    // The store now owns the handle. The schema is not looked at here, so that initProduct and
    // importProduct can work on a new, empty file; beginRun, units and check read the version
    // themselves.
    return std::make_unique<SqliteStore>(db, path);
}
