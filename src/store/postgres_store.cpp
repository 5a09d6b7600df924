// The PostgreSQL place: the stations of a line share one database.
//
// Through Debian's libpq. Every statement is the shared store SQL with its
// parameters sent apart from the text; every commit is waited for
// (synchronous_commit=on), so a number taken is never given again.
//
// A line's database may go away (restarted, the network down). Then no
// number is taken (the caller waits and tries again), and a unit's record
// that cannot be committed is kept in the station's journal, synced, and
// replayed with its idempotency key once the database is back: a record
// that reached the database after all is not counted twice.
//
// A run's lease is its row's lease time, renewed while it lives, and an
// advisory lock on its run id, held by its connection: the numbers of a run
// are voided only when both are gone.

#include "store/store_journal.h"
#include "store/store_places.h"
#include "store/store_sql.h"
#include "store/store_time.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long one connection attempt may take before the caller hears of it
// (libpq's least).
const char *const CONNECT_TIMEOUT_S = "2";

// Init runs may meet: one at a time makes the schema.
const char *const INIT_LOCK = "SELECT pg_advisory_xact_lock(7143250681)";

// A run's advisory lock: the first 60 bits of its random id.
const char *const RUN_LOCK = "SELECT pg_advisory_lock(('x' || substr($1, 1, 15))::bit(60)::bigint)";
// Runs whose lease time ran out (before $1) and whose connection is gone.
const char *const RUN_GONE =
    "r.lease_until_utc < $1 AND NOT EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = "
    "'advisory' AND l.granted AND ((l.classid::bigint << 32) | l.objid::bigint) = "
    "('x' || substr(r.run_id, 1, 15))::bit(60)::bigint)";

// The units about to be voided, for the report. RUN_GONE rebuilds the lock key from pg_locks,
// which splits a bigint key into two 32-bit halves: a run id that starts 0123456789abcde locks key
// 0x00123456789abcde, listed as classid 0x00123456 and objid 0x789abcde. $1 is the time now and $2
// the product, where an empty text means all products.
const std::string EXPIRED_SELECT =
    std::string("SELECT u.product, u.serial, u.run_id, u.taken_utc FROM units u JOIN runs r "
                "ON r.run_id = u.run_id WHERE u.state = 'taken' AND ") +
    RUN_GONE + " AND ($2 = '' OR u.product = $2) ORDER BY u.product, u.serial";
// Must choose the same units as EXPIRED_SELECT, so both build on RUN_GONE and number $1 and $2
// alike; $3 is the reason text. A change to one condition belongs in the other too, or the report
// and the voided rows part ways.
const std::string VOID_EXPIRED =
    std::string("UPDATE units SET state = 'void', reason_code = 'lease_expired', "
                "reason_text = $3 WHERE state = 'taken' AND ($2 = '' OR product = $2) AND "
                "run_id IN (SELECT r.run_id FROM runs r WHERE ") +
    RUN_GONE + ")";
// The taken units EXPIRED_SELECT leaves out: the lease time still runs, or the connection still
// holds the run's lock. Either one alone keeps a unit live.
const std::string LIVE_SELECT =
    std::string("SELECT u.product, u.serial, u.run_id, u.taken_utc FROM units u JOIN runs r "
                "ON r.run_id = u.run_id WHERE u.state = 'taken' AND NOT (") +
    RUN_GONE + ") AND ($2 = '' OR u.product = $2) ORDER BY u.product, u.serial";

// A unit, unless the store has it already.
const char *const UNIT_INSERT_ONCE =
    "INSERT INTO units (product, serial, state, run_id, taken_utc) VALUES ($1, $2, 'taken', $3, "
    "$4) ON CONFLICT (product, serial) DO NOTHING";

// The attempt, once per idempotency key.
const char *const ATTEMPT_INSERT_ONCE =
    "INSERT INTO attempts (product, serial, run_id, station, slot, port, operator, "
    "bootloader_version, job_sha256, flash_crc32, eeprom_crc32, started_utc, ended_utc, bytes, "
    "seconds, result, reason_code, reason_text, korvex_version, idempotency_key) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20) "
    "ON CONFLICT (idempotency_key) DO NOTHING";

// Parameters as texts, a missing one as NULL.
class Params {
public:
    // Each call adds the next parameter, so the order of the calls is the order of $1, $2 and so
    // on in the statement. With emptyIsNull an empty text is stored as NULL instead of as an empty
    // string.
    Params &text(const std::string &value, bool emptyIsNull = false)
    {
        values_.push_back(value);
        null_.push_back(emptyIsNull && value.empty());
        return *this;
    }
    // With zeroIsNull a 0 goes out as NULL: slot 0 is stored as no slot, slot 3 as "3".
    Params &integer(long long value, bool zeroIsNull = false)
    {
        values_.push_back(std::to_string(value));
        null_.push_back(zeroIsNull && value == 0);
        return *this;
    }
    Params &real(double value)
    {
        // 17 significant digits bring a double back unchanged when it is read again; 0.1 goes out
        // as 0.10000000000000001.
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        values_.push_back(text);
        null_.push_back(false);
        return *this;
    }
    // The pointers lead into values_, so they hold only while this object lives and nothing more
    // is added: a growing vector may move its strings. exec calls this once all parameters are in,
    // and a Params made in the call lives until the call is over.
    std::vector<const char *> pointers() const
    {
        std::vector<const char *> out;
        for (size_t k = 0; k < values_.size(); ++k)
            out.push_back(null_[k] ? nullptr : values_[k].c_str());
        return out;
    }
    int size() const { return static_cast<int>(values_.size()); }

private:
    std::vector<std::string> values_;
    // Runs parallel to values_, one flag for each value; every adder must push to both.
    std::vector<bool> null_;
};

// A result that is cleared when it goes.
class Result {
public:
    explicit Result(PGresult *result) : result_(result) {}
    ~Result() { PQclear(result_); }
    // Two owners of one PGresult would clear it twice, so copying is ruled out.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    // A null PGresult, which libpq gives when it has no memory or can't send, counts as a fatal
    // error in PQresultStatus and so as not ok.
    bool ok() const
    {
        const ExecStatusType s = PQresultStatus(result_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(result_); }
    bool null(int row, int k) const { return PQgetisnull(result_, row, k) != 0; }
    // libpq gives an empty text for SQL NULL, so a NULL column reads as "" here and as 0 through
    // integer and real.
    std::string text(int row, int k) const { return PQgetvalue(result_, row, k); }
    long long integer(int row, int k) const { return std::atoll(PQgetvalue(result_, row, k)); }
    double real(int row, int k) const { return std::atof(PQgetvalue(result_, row, k)); }
    // Rows a command changed.
    long changed() const { return std::atol(PQcmdTuples(result_)); }
    // The SQLSTATE of this result, or "" when it has none. It stays the same whatever runs
    // afterwards, unlike lastState_, which the next exec overwrites.
    std::string state() const
    {
        const char *code = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
        return code != nullptr ? code : "";
    }

private:
    PGresult *result_;
};

// Where the store is, in words without a password: "korvex on /run/pg:5432 as station".
std::string shownPlace(PGconn *connection)
{
    const char *host = PQhost(connection);
    const char *port = PQport(connection);
    const char *db = PQdb(connection);
    const char *user = PQuser(connection);
    return std::string(db != nullptr ? db : "") + " on " + (host != nullptr ? host : "") + ":" +
           (port != nullptr ? port : "") + " as " + (user != nullptr ? user : "");
}

// A connection string's parts, or false with libpq's words.
bool connectionOptions(const std::string &conninfo, bool *hasPassword, std::string *why)
{
    char *error = nullptr;
    // Parses without connecting. Only what the string itself gives gets a value; a password from
    // the environment or a password file does not show up here.
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    // libpq allocates its error text, so it is copied first and then released with PQfreemem. With
    // no text at all the cause is lack of memory.
    if (options == nullptr) {
        *why = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!why->empty() && (why->back() == '\n' || why->back() == ' '))
            why->pop_back();
        return false;
    }
    *hasPassword = false;
    // The array ends at an entry with a null keyword. An option the string doesn't give has a null
    // val, and an empty password counts as none.
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0')
            *hasPassword = true;
    PQconninfoFree(options);
    return true;
}

// libpq's message cut to its first line, for use inside a one-line message of our own: "no
// route\nIs the server running?\n" becomes "no route". Null becomes an empty text.
std::string trimmed(const char *words)
{
    std::string text = words != nullptr ? words : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const size_t newline = text.find('\n');
    return newline == std::string::npos ? text : text.substr(0, newline);
}

// One connection, shared by the caller's thread and the lease thread under mutex_. The public
// methods that use it take the mutex, and the private helpers expect it held, since std::mutex
// can't be locked twice by one thread. Public calls first pass reachable, which mends a lost
// connection, then run their statements through exec. beginRun sets the run that takeNumber,
// peekNumber, reuseNumber and recordAttempt work for; endRun closes it.
class PostgresStore final : public UnitStore {
public:
    // Takes over the connection, which the destructor finishes. The journal is made from the
    // place's words, so stores with the same database, host, port and user give it the same text.
    PostgresStore(PGconn *connection, std::string conninfo)
        : connection_(connection), conninfo_(std::move(conninfo)), place_(shownPlace(connection)),
          journal_(place_)
    {
        prepareSession();
    }
    ~PostgresStore() override
    {
        // First ends the run, which also joins the lease thread; that thread uses the connection
        // and must be gone before PQfinish frees it. After an earlier successful endRun this does
        // nothing more.
        endRun();
        PQfinish(connection_);
    }

    std::string describe() const override { return "PostgreSQL store " + place_; }
    bool keepsUnits() const override { return true; }

    // Makes the tables if need be and the product's counter in one transaction. Repeating it does
    // no harm: an existing product keeps its next number, and the note says that the start given
    // was not used.
    StoreStatus initProduct(const std::string &product, uint64_t start, std::string *note) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = beginWithSchema();
        if (!status.ok())
            return status;
        // Init runs queue on the lock taken in makeSchema and hold it until they commit, so no
        // other init run can add the product between this look and the insert.
        Result next(exec(store_sql::PRODUCT_NEXT, Params().text(product)));
        if (!next.ok())
            return rolledBack("cannot be read");
        if (next.rows() > 0) {
            *note = "product " + product + " exists already in " + place_ +
                    ": its next number stays " + next.text(0, 0) + " (--serial-start " +
                    std::to_string(start) + " is not used)";
        } else if (!Result(
                        exec(store_sql::PRODUCT_INSERT, Params()
                                                            .text(product)
                                                            .integer(static_cast<long long>(start))
                                                            .text(storeTimeNow())))
                        .ok()) {
            return rolledBack("cannot be written");
        } else {
            *note = "product " + product + " in " + place_ + ": the first number is " +
                    std::to_string(start);
        }
        return commit();
    }

    // All or nothing: the product, an import run and each row of the log go into one transaction,
    // and one refused row undoes everything. Unlike initProduct, a product that exists already is
    // an error here.
    StoreStatus importProduct(const std::string &product, uint64_t next,
                              const std::vector<ImportedUnit> &units, std::string *note) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = beginWithSchema();
        if (!status.ok())
            return status;
        Result exists(exec(store_sql::PRODUCT_NEXT, Params().text(product)));
        if (!exists.ok())
            return rolledBack("cannot be read");
        if (exists.rows() > 0) {
            command("ROLLBACK");
            return storeFailure(StoreError::Refused, "product " + product + " exists already in " +
                                                         place_ + " (next number " +
                                                         exists.text(0, 0) + "): nothing imported");
        }
        // One time serves as the product's, and as the import run's start, lease end and end. The
        // run is closed at once, so it needs neither an advisory lock nor renewals.
        const std::string now = storeTimeNow();
        const std::string runId = newRunId();
        if (!Result(exec(store_sql::PRODUCT_INSERT,
                         Params().text(product).integer(static_cast<long long>(next)).text(now)))
                 .ok() ||
            !Result(exec(store_sql::RUN_INSERT, Params()
                                                    .text(runId)
                                                    .text("import")
                                                    .text("", true)
                                                    .text("", true)
                                                    .text(KORVEX_VERSION)
                                                    .text(now)
                                                    .text(now)))
                 .ok() ||
            !Result(exec(store_sql::RUN_END, Params().text(runId).text(now))).ok())
            return rolledBack("cannot be written");
        for (const ImportedUnit &unit : units) {
            // The counter's next number has not been given yet, so the log may only hold numbers
            // below it. With next 100, serial 99 is taken over and serial 100 refuses the import;
            // otherwise a later take would meet a unit that exists already.
            if (unit.serial >= next) {
                command("ROLLBACK");
                return storeFailure(StoreError::Refused,
                                    "the log has serial " + std::to_string(unit.serial) +
                                        ", at or after the counter's next number " +
                                        std::to_string(next) + ": nothing imported");
            }
            // Say serial 7 was logged as failed and later as done: the first row makes the unit,
            // the second row's unit insert changes nothing, yet each row adds its own attempt. The
            // attempts carry no idempotency key, because a repeated import is already stopped by
            // the product check.
            const char *result = unit.done ? "done" : "failed";
            // A number logged twice (programmed again) is one unit with two
            // attempts.
            if (!Result(exec(UNIT_INSERT_ONCE, Params()
                                                   .text(product)
                                                   .integer(static_cast<long long>(unit.serial))
                                                   .text(runId)
                                                   .text(unit.timeUtc)))
                     .ok() ||
                !Result(exec(store_sql::ATTEMPT_INSERT,
                             Params()
                                 .text(product)
                                 .integer(static_cast<long long>(unit.serial))
                                 .text(runId)
                                 .text("import")
                                 .integer(unit.slot, true)
                                 .text(unit.port, true)
                                 .text("", true)
                                 .text(unit.bootloaderVersion, true)
                                 .text("", true)
                                 .text(unit.crc32, true)
                                 .text("", true)
                                 .text(unit.timeUtc)
                                 .text(unit.timeUtc)
                                 .integer(unit.bytes)
                                 .real(unit.seconds)
                                 .text(result)
                                 .text(unit.done ? "done" : "failed")
                                 .text(unit.reasonText, true)
                                 .text(KORVEX_VERSION)))
                     .ok() ||
                !Result(exec(store_sql::UNIT_AFTER_ATTEMPT,
                             Params()
                                 .text(product)
                                 .integer(static_cast<long long>(unit.serial))
                                 .text(result)
                                 .text(unit.timeUtc)
                                 .text(unit.timeUtc)
                                 .text("failed")
                                 .text(unit.reasonText, true)))
                     .ok())
                return rolledBack("cannot be written");
        }
        status = commit();
        // The note is written only once the commit succeeded. It counts rows of the log, so a
        // number logged twice counts as two.
        if (status.ok())
            *note = "product " + product + " in " + place_ + ": the next number is " +
                    std::to_string(next) + ", " + std::to_string(units.size()) +
                    " rows of the log carried over";
        return status;
    }

    // Checks the schema and the product, takes the run's lock, then writes the run's row and voids
    // what expired runs left taken, both in one transaction. runId_ and run_ are set only after
    // the commit, so a failed start leaves the object without a run that its row doesn't back.
    StoreStatus beginRun(const RunInfo &run) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        // Stricter than units and check: a run writes with this program's statements, so an older
        // schema is refused as well as a newer one.
        status = schemaReady();
        if (!status.ok())
            return status;
        Result next(exec(store_sql::PRODUCT_NEXT, Params().text(run.product)));
        if (!next.ok())
            return failure("cannot be read");
        if (next.rows() == 0)
            return storeFailure(StoreError::Missing,
                                "no product " + run.product + " in " + place_ +
                                    " (korvex-flash --store STORE --init-store --product " +
                                    run.product + " --serial-start N makes its sequence)");
        const std::string runId = newRunId();
        RunInfo info = run;
        if (info.korvexVersion.empty())
            info.korvexVersion = KORVEX_VERSION;
        const auto now = std::chrono::system_clock::now();
        // Taken before the run's row can be seen by others, so no station finds the row without
        // its lock. It is a session lock: it outlives the commit below and goes when it is
        // unlocked or the connection ends.
        if (!Result(exec(RUN_LOCK, Params().text(runId))).ok())
            return failure("cannot be locked");
        if (!command("BEGIN"))
            return failure("cannot be written");
        // The last value is the first lease end, one lease length from now. The void in the same
        // transaction has no report, hence the null, and covers all products, hence the empty one.
        if (!Result(exec(store_sql::RUN_INSERT,
                         Params()
                             .text(runId)
                             .text(info.station)
                             .text(info.operatorName, true)
                             .text(info.jobSha256, true)
                             .text(info.korvexVersion)
                             .text(storeTimeText(now))
                             .text(storeTimeText(now + std::chrono::milliseconds(storeLeaseMs())))))
                 .ok() ||
            !voidExpired(std::string(), nullptr))
            return rolledBack("cannot be written");
        status = commit();
        if (!status.ok())
            return status;
        runId_ = runId;
        run_ = info;
        // Records kept from an earlier outage go in before the run's first number. It needs the
        // transaction above finished, since each record opens its own.
        replayJournal();
        startLease();
        return status;
    }

    // Shows the next number without taking or locking it, so another station may take it before
    // this one does. Only takeNumber gives a number for use.
    StoreStatus peekNumber(const SerialFormat &format, uint64_t *next) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        Result read(exec(store_sql::PRODUCT_NEXT, Params().text(run_.product)));
        if (!read.ok() || read.rows() != 1)
            return failure("cannot be read");
        *next = static_cast<uint64_t>(read.integer(0, 0));
        return fits(*next, format);
    }

    // Advances the counter and inserts the unit as taken in one transaction, so a number never
    // leaves the counter without a unit row to account for it. *number is set only after the
    // commit; on a failure the caller has nothing to program with.
    StoreStatus takeNumber(const SerialFormat &format, uint64_t *number) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (runId_.empty())
            return storeFailure(StoreError::Refused, "no run has begun on " + place_);
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        if (!command("BEGIN"))
            return failure("cannot be written");
        // The counter row is locked until the commit: takers queue here.
        Result take(exec(store_sql::PRODUCT_TAKE, Params().text(run_.product)));
        if (!take.ok() || take.rows() != 1)
            return rolledBack("cannot be written");
        // Read before the commit, while a rollback can still give the number back.
        const long long taken = take.integer(0, 0);
        const StoreStatus fit = fits(static_cast<uint64_t>(taken), format);
        if (!fit.ok()) {
            // Undoes the advance of the counter, so a number that doesn't fit the format is not
            // used up.
            command("ROLLBACK");
            return fit;
        }
        Result unit(
            exec(store_sql::UNIT_INSERT,
                 Params().text(run_.product).integer(taken).text(runId_).text(storeTimeNow())));
        if (!unit.ok()) {
            // 23505 is PostgreSQL's unique violation: the counter gave a number whose unit row
            // exists. The rollback puts the counter back too, so trying again meets the same
            // number and the same refusal.
            if (unit.state() == "23505") {
                command("ROLLBACK");
                return storeFailure(StoreError::Refused,
                                    "serial " + std::to_string(taken) + " of " + run_.product +
                                        " is in " + place_ +
                                        " already: the store refuses to give it twice");
            }
            return rolledBack("cannot be written");
        }
        status = commit();
        if (status.ok())
            *number = static_cast<uint64_t>(taken);
        return status;
    }

    // Only checks that the number may be programmed again; it writes nothing. Units that are done
    // or failed pass. The new attempt reaches the store later through recordAttempt.
    StoreStatus reuseNumber(uint64_t number, const SerialFormat &format) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = fits(number, format);
        if (!status.ok())
            return status;
        status = reachable();
        if (!status.ok())
            return status;
        Result state(exec(store_sql::UNIT_STATE,
                          Params().text(run_.product).integer(static_cast<long long>(number))));
        if (!state.ok())
            return failure("cannot be read");
        if (state.rows() == 0)
            return storeFailure(StoreError::Refused,
                                "--serial-reuse: serial " + std::to_string(number) + " of " +
                                    run_.product + " was never given (" + place_ +
                                    "); a new unit takes the next number");
        const std::string now = state.text(0, 0);
        // Two states are left over, each with its own words: void means the number was taken but
        // not programmed, anything else is shown as taken by a run still under way.
        if (now != "done" && now != "failed")
            return storeFailure(StoreError::Refused,
                                "--serial-reuse: serial " + std::to_string(number) + " of " +
                                    run_.product + " is " + now +
                                    (now == "void" ? " (taken, never programmed): it is not "
                                                     "given again"
                                                   : " by a run under way"));
        return StoreStatus();
    }

    // Success means that the record is either committed or in the journal; only when both fail
    // does the caller hear that it was lost. The journal record carries a copy of the run's
    // details, so that a replay needs nothing from run_.
    StoreStatus recordAttempt(const AttemptRecord &a) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        JournalRecord record;
        record.product = run_.product;
        record.runId = runId_;
        record.run = run_;
        record.attempt = a;
        // Made once, before the first write, so that a replay sends the very same key. For run R,
        // serial 42, slot 3 and start T it is "R/42/3/T"; programming the unit again in the same
        // run has another start and so another key.
        record.key = runId_ + "/" + std::to_string(a.serial) + "/" + std::to_string(a.slot) + "/" +
                     a.startedUtc;
        // If the connection can't be made again, the write is skipped and the record goes straight
        // to the journal.
        if (reachable().ok()) {
            if (writeAttempt(record))
                return StoreStatus();
            if (!lost())
                return failure("cannot be written");
            broken_ = true;
        }
        // Not committed, or its answer lost: kept until the store takes it.
        std::string why;
        if (!journal_.append(record, &why))
            return storeFailure(StoreError::Failed,
                                "the record of serial " + std::to_string(a.serial) +
                                    " reached neither the store " + place_ + " nor " + why);
        return StoreStatus();
    }

    // Voids the numbers this run took but didn't program and marks the run ended, in one
    // transaction. If that fails runId_ stays set, so a later call, the destructor's included,
    // tries again. Without a run it does nothing.
    StoreStatus endRun() override
    {
        // Must come before the lock: the lease thread takes mutex_ to renew, so waiting for it to
        // finish while holding mutex_ could block both forever.
        stopLease();
        std::lock_guard<std::mutex> lock(mutex_);
        if (runId_.empty())
            return StoreStatus();
        StoreStatus status = reachable();
        if (!status.ok())
            return status;  // the lease runs out: --check or the next run voids
        if (!command("BEGIN"))
            return failure("cannot be written");
        const std::string now = storeTimeNow();
        if (!Result(exec(store_sql::VOID_OWN, Params().text(runId_).text(
                                                  "taken by a run that ended before programming")))
                 .ok() ||
            !Result(exec(store_sql::RUN_END, Params().text(runId_).text(now))).ok())
            return rolledBack("cannot be written");
        status = commit();
        if (status.ok()) {
            // Only after the commit, so a run whose end was not stored keeps its lock. Unlocking
            // all also covers a lock taken more than once, since PostgreSQL counts session locks
            // per taking.
            command("SELECT pg_advisory_unlock_all()");
            runId_.clear();
        }
        return status;
    }

    // A plain read, with an older schema accepted. *found is cleared only once the select
    // succeeded, so a failure leaves the caller's list as it was.
    StoreStatus units(const UnitQuery &query, std::vector<UnitView> *found) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        status = schemaKnown();
        if (!status.ok())
            return status;
        // Whether a serial was asked for travels as its own 1 or 0, so a search for serial 0
        // differs from a search for any serial.
        Result select(
            exec(store_sql::UNITS_SELECT, Params()
                                              .text(query.product)
                                              .integer(query.serialGiven ? 1 : 0)
                                              .integer(static_cast<long long>(query.serial))
                                              .text(query.sinceUtc)
                                              .text(query.untilUtc)
                                              .text(query.result)));
        if (!select.ok())
            return failure("cannot be read");
        found->clear();
        // Columns are read by position, so the numbers 0 to 20 must follow the column order of
        // UNITS_SELECT. NULL columns, such as those of a unit without an attempt, come out as
        // empty texts and zeros.
        for (int row = 0; row < select.rows(); ++row) {
            UnitView unit;
            unit.product = select.text(row, 0);
            unit.serial = static_cast<uint64_t>(select.integer(row, 1));
            unit.state = select.text(row, 2);
            unit.runId = select.text(row, 3);
            unit.takenUtc = select.text(row, 4);
            unit.firstProgrammedUtc = select.text(row, 5);
            unit.lastProgrammedUtc = select.text(row, 6);
            unit.reasonCode = select.text(row, 7);
            unit.reasonText = select.text(row, 8);
            unit.attempts = static_cast<int>(select.integer(row, 9));
            unit.station = select.text(row, 10);
            unit.slot = static_cast<int>(select.integer(row, 11));
            unit.port = select.text(row, 12);
            unit.operatorName = select.text(row, 13);
            unit.bootloaderVersion = select.text(row, 14);
            unit.jobSha256 = select.text(row, 15);
            unit.flashCrc32 = select.text(row, 16);
            unit.eepromCrc32 = select.text(row, 17);
            unit.bytes = select.integer(row, 18);
            unit.seconds = select.real(row, 19);
            unit.korvexVersion = select.text(row, 20);
            found->push_back(std::move(unit));
        }
        return StoreStatus();
    }

    // Replays the journal, voids expired units, then lists those still live. The lists in the
    // report are added to and not cleared, and they are filled before the commit, so they count
    // only when the returned status is OK.
    StoreStatus check(const std::string &product, CheckReport *report) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        status = schemaKnown();
        if (!status.ok())
            return status;
        // Before the void, so that a unit whose attempt still waits in the journal gets its result
        // first and isn't voided as never programmed. Outside the transaction, because
        // writeAttempt begins and commits its own.
        replayJournal();
        if (!command("BEGIN") || !voidExpired(product, &report->voided))
            return rolledBack("cannot be written");
        Result live(exec(LIVE_SELECT.c_str(), Params().text(storeTimeNow()).text(product)));
        if (!live.ok())
            return rolledBack("cannot be read");
        for (int row = 0; row < live.rows(); ++row)
            report->live.push_back(shortView(live, row));
        std::string why;
        // A negative count is reported as 0. Counted after the replay, so it shows what is still
        // waiting.
        report->journaled = std::max(0L, journal_.count(&why));
        report->journal = journal_.path();
        return commit();
    }

    StoreStatus backup(const std::string &) override
    {
        return storeFailure(StoreError::Refused,
                            "--backup copies SQLite stores; a PostgreSQL store is backed up with "
                            "pg_dump");
    }

    // Records of this store's journal that wait for the database.
    long journaled(std::string *why) { return journal_.count(why); }

private:
    // The session's settings, after every (re)connection.
    void prepareSession()
    {
        // The server's notices (its shutting down, say) are no operator's business.
        PQsetNoticeProcessor(
            connection_, [](void *, const char *) {}, nullptr);
        // Belongs to the session, not the database, so a new connection starts without it; hence
        // the call after each reset.
        command("SET synchronous_commit = on");
        command("SET client_min_messages = warning");
    }

    // The connection, made again when it was lost; then the run's lock is
    // taken again and the journal replayed.
    StoreStatus reachable()
    {
        // broken_ forces a new connection even when libpq still calls the old one good, because
        // PQstatus may not yet show that the server went away.
        if (PQstatus(connection_) == CONNECTION_OK && !broken_)
            return StoreStatus();
        PQreset(connection_);
        // Cleared even if the reset failed: the bad PQstatus then makes the next call try again.
        broken_ = false;
        if (PQstatus(connection_) != CONNECTION_OK)
            return storeFailure(StoreError::Unreachable,
                                "store unreachable: " + trimmed(PQerrorMessage(connection_)));
        prepareSession();
        // The session lock went with the old connection. Until it is back only the lease time
        // shows that the run lives, so it comes before the replay, which may take longer.
        if (!runId_.empty()) {
            Result(exec(RUN_LOCK, Params().text(runId_)));
            replayJournal();
        }
        return StoreStatus();
    }

    // Whether the last failure was the connection's, not the statement's.
    bool lost() const
    {
        if (PQstatus(connection_) != CONNECTION_OK)
            return true;
        // The server's own refusals carry a state; a failure without one
        // happened on the way. Then connection exceptions, and the server
        // shutting down or starting.
        const std::string &state = lastState_;
        return state.empty() || state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
               state == "57P03";
    }

    // Runs one statement with text parameters and text results; the null type list leaves the
    // parameter types to the server. The caller owns the result, which may be null, and hands it
    // to a Result.
    PGresult *exec(const char *sql, const Params &params)
    {
        const std::vector<const char *> values = params.pointers();
        PGresult *result =
            PQexecParams(connection_, sql, params.size(), nullptr,
                         values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
        const char *code =
            result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        // Overwritten by each call, and "" both after a success and after a failure without a
        // state. Whoever needs the state of a failure must read it before the next statement, even
        // a ROLLBACK.
        lastState_ = code != nullptr ? code : "";
        return result;
    }

    bool command(const char *sql) { return Result(exec(sql, Params())).ok(); }

    // PostgreSQL answers the COMMIT of a transaction with a failed statement by rolling back,
    // without an error. So callers check each statement first and come here only if all of them
    // succeeded.
    StoreStatus commit()
    {
        if (command("COMMIT"))
            return StoreStatus();
        return failure("cannot be written");
    }

    StoreStatus rolledBack(const char *what)
    {
        // The status is made first, because ROLLBACK replaces both the connection's error message
        // and lastState_, which failure reads.
        const StoreStatus status = failure(what);
        command("ROLLBACK");
        return status;
    }

    // Turns the last error into a status: Unreachable, with the connection marked for renewal, or
    // Failed, with the place and what could not be done. Call it before any other statement.
    StoreStatus failure(const char *what)
    {
        const std::string words = trimmed(PQerrorMessage(connection_));
        if (lost()) {
            broken_ = true;  // made again before the next statement
            return storeFailure(StoreError::Unreachable, "store unreachable: " + words);
        }
        return storeFailure(StoreError::Failed, "the store " + place_ + " " + what + ": " + words);
    }

    // A transaction begun on a reachable store whose tables are made.
    StoreStatus beginWithSchema()
    {
        StoreStatus status = reachable();
        if (!status.ok())
            return status;
        if (!command("BEGIN"))
            return failure("cannot be written");
        return makeSchema();
    }

    // Inside a transaction: the tables where they are missing, and this
    // schema's version; rolled back on failure.
    StoreStatus makeSchema()
    {
        // Held until the transaction ends. A second init run waits here and then finds the tables,
        // version and product of the first already committed.
        if (!command(INIT_LOCK))
            return rolledBack("cannot be written");
        // PQexec instead of exec, because PQexecParams accepts only one statement in its text. It
        // leaves lastState_ untouched, so the failure below builds its own status instead of
        // calling failure.
        Result schema(PQexec(connection_, store_sql::POSTGRES_TABLES));
        if (!schema.ok()) {
            const std::string words = trimmed(PQerrorMessage(connection_));
            command("ROLLBACK");
            return storeFailure(StoreError::Failed,
                                "the schema cannot be made in " + place_ + ": " + words);
        }
        Result version(exec(store_sql::READ_VERSION, Params()));
        if (!version.ok())
            return rolledBack("cannot be read");
        if (version.rows() > 0) {
            const long long found = version.integer(0, 0);
            // The table statements ran before the version was read, so the rollback also undoes
            // anything they added to a newer store; PostgreSQL rolls back table changes like rows.
            if (found > store_sql::SCHEMA_VERSION) {
                command("ROLLBACK");
                return storeFailure(StoreError::Newer,
                                    place_ + " is a unit store of a newer korvex (schema version " +
                                        std::to_string(found) + ")");
            }
            // An older version is raised to this program's, an equal one stays, and a store
            // without a version row gets one. If this program knew version 3, a store at 2 would
            // be raised, one at 3 left alone and one at 4 refused above.
            if (found < store_sql::SCHEMA_VERSION &&
                !Result(exec(store_sql::WRITE_VERSION, Params().integer(store_sql::SCHEMA_VERSION)))
                     .ok())
                return rolledBack("cannot be written");
        } else if (!Result(exec("INSERT INTO schema_version (version) VALUES ($1)",
                                Params().integer(store_sql::SCHEMA_VERSION)))
                        .ok()) {
            return rolledBack("cannot be written");
        }
        return StoreStatus();
    }

    // Reads the version and refuses a newer schema, but lets an older one pass and leaves it in
    // schemaVersion_ for schemaReady to judge.
    StoreStatus schemaKnown()
    {
        Result read(exec(store_sql::READ_VERSION, Params()));
        if (!read.ok() || read.rows() == 0) {
            // 42P01 is PostgreSQL's state for a table that doesn't exist. That and an empty
            // version table both mean the store was not made yet; other errors are reported as
            // they are.
            if (lastState_ == "42P01" || (read.ok() && read.rows() == 0))
                return storeFailure(StoreError::Missing,
                                    place_ + " is no unit store yet (korvex-flash --store STORE "
                                             "--init-store --product NAME --serial-start N "
                                             "makes it)");
            return failure("cannot be read");
        }
        const long long version = read.integer(0, 0);
        if (version > store_sql::SCHEMA_VERSION)
            return storeFailure(StoreError::Newer,
                                place_ + " is a unit store of a newer korvex (schema version " +
                                    std::to_string(version) + ", this program knows " +
                                    std::to_string(store_sql::SCHEMA_VERSION) + ")");
        schemaVersion_ = version;
        return StoreStatus();
    }

    StoreStatus schemaReady()
    {
        StoreStatus status = schemaKnown();
        // The status is tested first, since schemaVersion_ is fresh only after schemaKnown
        // succeeded.
        if (status.ok() && schemaVersion_ < store_sql::SCHEMA_VERSION)
            return storeFailure(StoreError::Refused,
                                place_ + " has an older schema: korvex-flash --store STORE "
                                         "--init-store brings it up to date");
        return status;
    }

    StoreStatus fits(uint64_t number, const SerialFormat &format) const
    {
        std::string bytes;
        std::string why;
        // Asks only whether the number can be written in this format; the bytes are not used.
        if (!serialBytes(number, format, &bytes, &why))
            return storeFailure(StoreError::Refused, "serial number " + why + ": product " +
                                                         run_.product + " in " + place_ +
                                                         " has no number left for this format");
        return StoreStatus();
    }

    // The attempt and its unit's state in one commit; a key the store has
    // seen already changes nothing.
    bool writeAttempt(const JournalRecord &r)
    {
        const AttemptRecord &a = r.attempt;
        const char *result = a.done ? "done" : "failed";
        if (!command("BEGIN"))
            return false;
        Result insert(exec(ATTEMPT_INSERT_ONCE, Params()
                                                    .text(r.product)
                                                    .integer(static_cast<long long>(a.serial))
                                                    .text(r.runId)
                                                    .text(r.run.station)
                                                    .integer(a.slot, true)
                                                    .text(a.port, true)
                                                    .text(r.run.operatorName, true)
                                                    .text(a.bootloaderVersion, true)
                                                    .text(r.run.jobSha256, true)
                                                    .text(a.flashCrc32, true)
                                                    .text(a.eepromCrc32, true)
                                                    .text(a.startedUtc)
                                                    .text(a.endedUtc)
                                                    .integer(a.bytes)
                                                    .real(a.seconds)
                                                    .text(result)
                                                    .text(a.reasonCode, true)
                                                    .text(a.reasonText, true)
                                                    .text(r.run.korvexVersion)
                                                    .text(r.key)));
        if (!insert.ok()) {
            command("ROLLBACK");
            return false;
        }
        // One changed row means the key is new, and the unit's state follows. None means an
        // earlier commit got through although its answer was lost: the unit is left alone, the
        // empty transaction commits, and the record counts as taken.
        if (insert.changed() == 1) {
            Result unit(
                exec(store_sql::UNIT_AFTER_ATTEMPT, Params()
                                                        .text(r.product)
                                                        .integer(static_cast<long long>(a.serial))
                                                        .text(result)
                                                        .text(a.startedUtc)
                                                        .text(a.endedUtc)
                                                        .text(a.reasonCode, true)
                                                        .text(a.reasonText, true)));
            // Exactly one unit must change. Otherwise the attempt is rolled back with it, so no
            // attempt stands in the store without its unit's state.
            if (!unit.ok() || unit.changed() != 1) {
                command("ROLLBACK");
                return false;
            }
        }
        return command("COMMIT");
    }

    // What waits in the journal goes to the store, in order, while it takes it.
    void replayJournal()
    {
        std::string why;
        // The callback's answer tells the journal whether the store has the record. It runs with
        // mutex_ already held, so it must not call the public methods.
        journal_.replay([this](const JournalRecord &record) { return writeAttempt(record); }, &why);
    }

    // Reads the four columns that EXPIRED_SELECT and LIVE_SELECT share: product, serial, run and
    // time taken. Both choose only taken units, so the state is written in; in the voided list it
    // is the state before the void.
    static UnitView shortView(const Result &row, int k)
    {
        UnitView unit;
        unit.product = row.text(k, 0);
        unit.serial = static_cast<uint64_t>(row.integer(k, 1));
        unit.state = "taken";
        unit.runId = row.text(k, 2);
        unit.takenUtc = row.text(k, 3);
        return unit;
    }

    // Inside a transaction: what runs that are gone left taken is void.
    bool voidExpired(const std::string &product, std::vector<UnitView> *voided)
    {
        // One time for the select and the update, so that a lease running out between them is not
        // voided without being listed.
        const std::string now = storeTimeNow();
        // Listed before the update, because afterwards these units are void and the select would
        // not find them. A null list skips this step.
        if (voided != nullptr) {
            Result select(exec(EXPIRED_SELECT.c_str(), Params().text(now).text(product)));
            if (!select.ok())
                return false;
            for (int row = 0; row < select.rows(); ++row)
                voided->push_back(shortView(select, row));
        }
        return Result(exec(VOID_EXPIRED.c_str(),
                           Params().text(now).text(product).text(
                               "taken by a run that ended (its lease ran out) before "
                               "programming")))
            .ok();
    }

    // Starts a thread that moves the run's lease end forward until stopLease. runId_ must be set
    // already. The caller holds mutex_, so the first renewal can't go out before the caller is
    // done.
    void startLease()
    {
        stopLease();
        leaseStop_ = false;
        lease_ = std::thread([this] {
            // Three turns to a lease, so one failed renewal doesn't let it run out: with a lease
            // of 9000 ms and turns of 3000 ms, a miss at 3000 is made good at 6000.
            const auto every = std::chrono::milliseconds(storeLeaseMs() / 3);
            std::unique_lock<std::mutex> wait(leaseMutex_);
            while (!leaseStop_) {
                if (leaseWake_.wait_for(wait, every, [this] { return leaseStop_; }))
                    break;
                // The thread lets go of leaseMutex_ before it takes mutex_ and so never holds
                // both. startLease reaches leaseMutex_ with mutex_ held, and holding them here in
                // the other order could lock both threads out.
                wait.unlock();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    const auto until = std::chrono::system_clock::now() +
                                       std::chrono::milliseconds(storeLeaseMs());
                    // A renewal that fails is tried again at the next turn.
                    if (reachable().ok())
                        Result(exec(store_sql::RUN_RENEW,
                                    Params().text(runId_).text(storeTimeText(until))));
                }
                wait.lock();
            }
        });
    }

    // Sets the flag under leaseMutex_, so the thread can't miss it between its check and its wait,
    // then wakes and joins it. A renewal under way is finished first. Without a thread it does
    // nothing, so it may be called twice.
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

    // Owned by this object. PQreset renews the connection behind the same pointer, so it stays
    // valid until PQfinish.
    PGconn *connection_;
    std::string conninfo_;
    // Must stay declared before journal_: members are made in the order of their declaration, and
    // journal_ is made from this text.
    std::string place_;
    StoreJournal journal_;
    std::mutex mutex_;  // one statement at a time on the connection
    // The SQLSTATE of the last exec, by which lost tells a server's refusal from a broken
    // connection.
    std::string lastState_;
    // Set when a failure points to the connection; reachable then resets it and clears the flag.
    bool broken_ = false;
    long long schemaVersion_ = 0;
    // Empty while no run is under way. takeNumber refuses then, endRun has nothing to do, and
    // reachable skips the lock and the replay.
    std::string runId_;
    RunInfo run_;
    std::thread lease_;
    // Guards leaseStop_ alone, so a stop can be signalled while a renewal holds mutex_.
    std::mutex leaseMutex_;
    std::condition_variable leaseWake_;
    bool leaseStop_ = true;
};

}  // namespace

// Checks the string, then connects; a null return comes with the reason in *status. The schema is
// not looked at here, since a store must open before --init-store can make its tables; beginRun,
// units and check look for themselves.
std::unique_ptr<UnitStore> openPostgresStore(const StoreRequest &request, StoreStatus *status)
{
    *status = StoreStatus();
    bool hasPassword = false;
    std::string why;
    if (!connectionOptions(request.location, &hasPassword, &why)) {
        *status = storeFailure(StoreError::BadRequest, "--store: not a connection string: " + why);
        return nullptr;
    }
    if (hasPassword) {
        // A password given here would stand in shell histories, job files and
        // process lists.
        *status = storeFailure(StoreError::BadRequest,
                               "--store: the connection string holds a password; keep it in "
                               "~/.pgpass (or the file PGPASSFILE names) instead");
        return nullptr;
    }
    // Our own time limit first: one the connection string gives wins.
    const char *const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    const char *const values[] = {CONNECT_TIMEOUT_S, "korvex-flash", request.location.c_str(),
                                  nullptr};
    // The final 1 lets libpq expand the dbname value as a whole connection string, whose settings
    // override the keywords listed before it.
    PGconn *connection = PQconnectdbParams(keywords, values, 1);
    if (connection == nullptr) {
        *status = storeFailure(StoreError::Failed, "no memory for a connection to the store");
        return nullptr;
    }
    // A failed attempt still gives a connection object. Its message is copied into the status
    // before PQfinish frees both.
    if (PQstatus(connection) != CONNECTION_OK) {
        *status = storeFailure(StoreError::Unreachable,
                               "store unreachable: " + trimmed(PQerrorMessage(connection)));
        PQfinish(connection);
        return nullptr;
    }
    // From here the store owns the connection and finishes it in its destructor.
    return std::make_unique<PostgresStore>(connection, request.location);
}
