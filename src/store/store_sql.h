// The statements every database place runs, written once: standard SQL that
// SQLite and PostgreSQL both take, parameters as $1, $2, ... (SQLite binds
// them by those names, libpq by their numbers). Only the schema's own
// statements differ per place.
#pragma once

namespace store_sql {

// The tables and indexes, made where they are missing; only how an attempt's
// own number is made differs per place (SQLite: the rowid; PostgreSQL: an
// identity column).
#define KORVEX_STORE_SCHEMA(ATTEMPT_ID)                                                            \
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"                        \
    "CREATE TABLE IF NOT EXISTS products ("                                                        \
    "  name TEXT PRIMARY KEY,"                                                                     \
    "  next_serial BIGINT NOT NULL,"                                                               \
    "  created_utc TEXT NOT NULL);"                                                                \
    "CREATE TABLE IF NOT EXISTS runs ("                                                            \
    "  run_id TEXT PRIMARY KEY,"                                                                   \
    "  station TEXT NOT NULL,"                                                                     \
    "  operator TEXT,"                                                                             \
    "  job_sha256 TEXT,"                                                                           \
    "  korvex_version TEXT NOT NULL,"                                                              \
    "  started_utc TEXT NOT NULL,"                                                                 \
    "  lease_until_utc TEXT NOT NULL,"                                                             \
    "  ended_utc TEXT);"                                                                           \
    "CREATE TABLE IF NOT EXISTS units ("                                                           \
    "  product TEXT NOT NULL REFERENCES products(name),"                                           \
    "  serial BIGINT NOT NULL,"                                                                    \
    "  state TEXT NOT NULL CHECK (state IN ('taken','done','failed','void')),"                     \
    "  run_id TEXT NOT NULL,"                                                                      \
    "  taken_utc TEXT NOT NULL,"                                                                   \
    "  first_programmed_utc TEXT,"                                                                 \
    "  last_programmed_utc TEXT,"                                                                  \
    "  reason_code TEXT,"                                                                          \
    "  reason_text TEXT,"                                                                          \
    "  UNIQUE (product, serial));"                                                                 \
    "CREATE TABLE IF NOT EXISTS attempts ("                                                        \
    "  id " ATTEMPT_ID ","                                                                         \
    "  product TEXT NOT NULL,"                                                                     \
    "  serial BIGINT NOT NULL,"                                                                    \
    "  run_id TEXT NOT NULL,"                                                                      \
    "  station TEXT NOT NULL,"                                                                     \
    "  slot INTEGER,"                                                                              \
    "  port TEXT,"                                                                                 \
    "  operator TEXT,"                                                                             \
    "  bootloader_version TEXT,"                                                                   \
    "  job_sha256 TEXT,"                                                                           \
    "  flash_crc32 TEXT,"                                                                          \
    "  eeprom_crc32 TEXT,"                                                                         \
    "  started_utc TEXT NOT NULL,"                                                                 \
    "  ended_utc TEXT NOT NULL,"                                                                   \
    "  bytes BIGINT,"                                                                              \
    "  seconds DOUBLE PRECISION,"                                                                  \
    "  result TEXT NOT NULL CHECK (result IN ('done','failed')),"                                  \
    "  reason_code TEXT,"                                                                          \
    "  reason_text TEXT,"                                                                          \
    "  korvex_version TEXT NOT NULL,"                                                              \
    "  idempotency_key TEXT UNIQUE,"                                                               \
    "  FOREIGN KEY (product, serial) REFERENCES units(product, serial));"                          \
    "CREATE INDEX IF NOT EXISTS attempts_started ON attempts(started_utc);"                        \
    "CREATE INDEX IF NOT EXISTS attempts_unit ON attempts(product, serial);"                       \
    "CREATE INDEX IF NOT EXISTS units_run ON units(run_id, state);"

// The macro pastes this text after "id" as an adjacent string literal. SQLite then numbers a row
// inserted without an id one above the largest in use, and UNITS_SELECT relies on that growth: it
// takes the highest id as a unit's last attempt. The whole is several statements in one string, so
// it needs a call that runs them all, such as sqlite3_exec.
constexpr const char *SQLITE_TABLES = KORVEX_STORE_SCHEMA("INTEGER PRIMARY KEY");
// BY DEFAULT fills in the id when an insert omits it, as ATTEMPT_INSERT does, but also accepts a
// given one. A given id does not move the identity's sequence, so rows copied in with their ids
// need the sequence set past them. With libpq, several statements in one string need PQexec, not
// PQexecParams.
constexpr const char *POSTGRES_TABLES =
    KORVEX_STORE_SCHEMA("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
#undef KORVEX_STORE_SCHEMA

// The schema this program writes; a store with a larger one is refused.
constexpr int SCHEMA_VERSION = 1;

// Creating the table puts no row in it, so a fresh database answers with no row here, which is
// different from a version of 0.
constexpr const char *READ_VERSION = "SELECT version FROM schema_version";
// An update without a WHERE: it sets whatever row is there and changes nothing in an empty table,
// so the row must exist first.
constexpr const char *WRITE_VERSION = "UPDATE schema_version SET version = $1";

// Only looks at the counter. Another station may take that number right after, so a serial to be
// programmed has to come from PRODUCT_TAKE. No row means the product is not known yet.
constexpr const char *PRODUCT_NEXT = "SELECT next_serial FROM products WHERE name = $1";
// $2 is the first serial given out: with 100 here, the first PRODUCT_TAKE stores 101 and returns
// 100. The primary key makes a second insert of the same name fail, so an existing counter is not
// set back.
constexpr const char *PRODUCT_INSERT =
    "INSERT INTO products (name, next_serial, created_utc) VALUES ($1, $2, $3)";
// The counter row moves on and gives the number it held, in one statement.
constexpr const char *PRODUCT_TAKE =
    "UPDATE products SET next_serial = next_serial + 1 WHERE name = $1 "
    "RETURNING next_serial - 1";
// The product's row must exist first, for the foreign key, and UNIQUE (product, serial) refuses a
// number that is already recorded. The run_id has no such key: a unit whose run has no row in runs
// is missed by the expired and live statements below, which go through that table.
constexpr const char *UNIT_INSERT = "INSERT INTO units (product, serial, state, run_id, taken_utc) "
                                    "VALUES ($1, $2, 'taken', $3, $4)";
// Gives one row at most, as product and serial are unique together; no row means the serial was
// not recorded as taken.
constexpr const char *UNIT_STATE = "SELECT state FROM units WHERE product = $1 AND serial = $2";

// ended_utc is left null, which is what RUN_RENEW takes as a run still going. The lease end is
// text and is compared as text later, so times must share one format of fixed width and one zone:
// "09:00" sorts before "10:00", but "9:00" would sort after it.
constexpr const char *RUN_INSERT =
    "INSERT INTO runs (run_id, station, operator, job_sha256, korvex_version, started_utc, "
    "lease_until_utc) VALUES ($1, $2, $3, $4, $5, $6, $7)";
// An ended run matches no row, so a late renewal cannot bring it back. A lease that ran out
// without an end can still be renewed, but units voided in the meantime stay void.
constexpr const char *RUN_RENEW =
    "UPDATE runs SET lease_until_utc = $2 WHERE run_id = $1 AND ended_utc IS NULL";
// Moving the lease to the end time lets units still taken fall to VOID_EXPIRED, should VOID_OWN
// not have run: ended at 10:00, they match from the first later cutoff on. A second call
// overwrites the first end time.
constexpr const char *RUN_END =
    "UPDATE runs SET ended_utc = $2, lease_until_utc = $2 WHERE run_id = $1";

// What a run took and never programmed.
constexpr const char *VOID_OWN =
    "UPDATE units SET state = 'void', reason_code = 'run_ended', reason_text = $2 "
    "WHERE run_id = $1 AND state = 'taken'";
// What runs whose lease ran out (before $1) left taken, of product $2 ("" any).
constexpr const char *EXPIRED_SELECT =
    "SELECT u.product, u.serial, u.run_id, u.taken_utc FROM units u JOIN runs r "
    "ON r.run_id = u.run_id WHERE u.state = 'taken' AND r.lease_until_utc < $1 "
    "AND ($2 = '' OR u.product = $2) ORDER BY u.product, u.serial";
// Picks the same units as EXPIRED_SELECT when given the same $1 and $2, apart from changes made
// between the two; one transaction keeps a listing and its voiding in step. The test on the state
// leaves done and failed units of an expired run alone. A voided serial is not handed out again,
// because the product's counter only moves up.
constexpr const char *VOID_EXPIRED =
    "UPDATE units SET state = 'void', reason_code = 'lease_expired', reason_text = $3 "
    "WHERE state = 'taken' AND ($2 = '' OR product = $2) AND run_id IN "
    "(SELECT run_id FROM runs WHERE lease_until_utc < $1)";
// The counterpart of EXPIRED_SELECT: with the same cutoff, a taken unit that has a run row is in
// exactly one of the two. At a cutoff of 10:00, a lease until 10:00 is live and one until 09:59
// has expired.
constexpr const char *LIVE_SELECT =
    "SELECT u.product, u.serial, u.run_id, u.taken_utc FROM units u JOIN runs r "
    "ON r.run_id = u.run_id WHERE u.state = 'taken' AND r.lease_until_utc >= $1 "
    "AND ($2 = '' OR u.product = $2) ORDER BY u.product, u.serial";

// The unit's row must exist before its attempt, for the foreign key, and $16 must be 'done' or
// 'failed' or the CHECK refuses the row. Values are bound by place, so a new column needs its
// number in both lists. Station, operator, job and program version are kept with the attempt as
// well as the run, so UNITS_SELECT can show them without joining runs. UNIT_AFTER_ATTEMPT belongs
// in the same transaction; otherwise a failure between the two leaves the unit's state behind its
// last attempt.
constexpr const char *ATTEMPT_INSERT =
    "INSERT INTO attempts (product, serial, run_id, station, slot, port, operator, "
    "bootloader_version, job_sha256, flash_crc32, eeprom_crc32, started_utc, ended_utc, bytes, "
    "seconds, result, reason_code, reason_text, korvex_version) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)";
// A unit's state follows its last attempt; the reason stays that of its last
// failure.
constexpr const char *UNIT_AFTER_ATTEMPT =
    "UPDATE units SET state = $3, first_programmed_utc = COALESCE(first_programmed_utc, $4), "
    "last_programmed_utc = $5, "
    "reason_code = CASE WHEN $3 = 'failed' THEN $6 ELSE reason_code END, "
    "reason_text = CASE WHEN $3 = 'failed' THEN $7 ELSE reason_text END "
    "WHERE product = $1 AND serial = $2";

// Units with their last attempt; filters: product $1, serial $3 when $2 is
// 1, taken at or after $4, before $5, state $6 ("" / 0: any).
constexpr const char *UNITS_SELECT =
    "SELECT u.product, u.serial, u.state, u.run_id, u.taken_utc, u.first_programmed_utc, "
    "u.last_programmed_utc, u.reason_code, u.reason_text, "
    "(SELECT COUNT(*) FROM attempts c WHERE c.product = u.product AND c.serial = u.serial), "
    "a.station, a.slot, a.port, a.operator, a.bootloader_version, a.job_sha256, a.flash_crc32, "
    "a.eeprom_crc32, a.bytes, a.seconds, a.korvex_version "
    "FROM units u LEFT JOIN attempts a ON a.id = (SELECT MAX(b.id) FROM attempts b "
    "WHERE b.product = u.product AND b.serial = u.serial) "
    "WHERE ($1 = '' OR u.product = $1) AND ($2 = 0 OR u.serial = $3) "
    "AND ($4 = '' OR u.taken_utc >= $4) AND ($5 = '' OR u.taken_utc < $5) "
    "AND ($6 = '' OR u.state = $6) ORDER BY u.product, u.serial";

}  // namespace store_sql
