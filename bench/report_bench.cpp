// The report over a large unit store: korvex-flash --units STORE --report
// FILE on a generated SQLite store (by default 1,000,000 units over 60 days,
// 4 stations of 4 slots, 3 products, about 3 % failed attempts, retries,
// void units, gaps and image changes). Reports the wall time and the peak
// resident memory of korvex-flash (its own, from wait4), best and median of
// the runs; the goal is 10 s and 200 MB.
//
//   report_bench [units] [runs] [store]     (default 1000000, 3, a temporary file)
//
// A store given that exists already is reused as it is.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// main holds the median wall time against the first and the highest peak of all runs against the
// second.
constexpr double GOAL_SECONDS = 10.0;
constexpr double GOAL_MB = 200.0;
// 5,184,000,000 ms, more than 32 bits hold, hence the LL on the first factor.
constexpr long long SPAN_MS = 60LL * 24 * 3600 * 1000;
constexpr long long START_MS = 1796083200000LL;  // 2026-12-01T00:00:00Z

// Attempts refer to units by product and serial, yet generate writes a unit's attempts before the
// unit itself. SQLite accepts that order because it doesn't enforce foreign keys unless a
// connection turns them on.
const char SCHEMA[] = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE products (name TEXT PRIMARY KEY, next_serial BIGINT NOT NULL, created_utc TEXT NOT NULL);
CREATE TABLE runs (run_id TEXT PRIMARY KEY, station TEXT NOT NULL, operator TEXT, job_sha256 TEXT,
  korvex_version TEXT NOT NULL, started_utc TEXT NOT NULL, lease_until_utc TEXT NOT NULL, ended_utc TEXT);
CREATE TABLE units (product TEXT NOT NULL REFERENCES products(name), serial BIGINT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('taken','done','failed','void')), run_id TEXT NOT NULL,
  taken_utc TEXT NOT NULL, first_programmed_utc TEXT, last_programmed_utc TEXT, reason_code TEXT,
  reason_text TEXT, UNIQUE (product, serial));
CREATE TABLE attempts (id INTEGER PRIMARY KEY, product TEXT NOT NULL, serial BIGINT NOT NULL,
  run_id TEXT NOT NULL, station TEXT NOT NULL, slot INTEGER, port TEXT, operator TEXT,
  bootloader_version TEXT, job_sha256 TEXT, flash_crc32 TEXT, eeprom_crc32 TEXT,
  started_utc TEXT NOT NULL, ended_utc TEXT NOT NULL, bytes BIGINT, seconds DOUBLE PRECISION,
  result TEXT NOT NULL CHECK (result IN ('done','failed')), reason_code TEXT, reason_text TEXT,
  korvex_version TEXT NOT NULL, idempotency_key TEXT UNIQUE,
  FOREIGN KEY (product, serial) REFERENCES units(product, serial));
CREATE INDEX attempts_started ON attempts(started_utc);
CREATE INDEX attempts_unit ON attempts(product, serial);
INSERT INTO schema_version VALUES (1);
)sql";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixed width and zero-padded, so that comparing the texts compares the times. START_MS + 1234
// gives 2026-12-01T00:00:01.234Z.
std::string utcText(long long ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
    return text;
}

// Runs one or more statements separated by semicolons. Any error ends the program with status 1,
// so generate needs no error paths of its own; prepare and step behave alike.
void exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "report_bench: %s: %s\n", sql, message ? message : "");
        std::exit(1);
    }
}

// The caller owns the statement and has to finalize it before the database is closed.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "report_bench: %s: %s\n", sql, sqlite3_errmsg(db));
        std::exit(1);
    }
    return s;
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because
// most callers pass temporaries that are gone before the statement is stepped.
void text(sqlite3_stmt *s, int k, const std::string &value)
{
    sqlite3_bind_text(s, k, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Runs an insert and resets it for the next row. A reset keeps the bound values, so a column that
// is sometimes empty must be bound to null explicitly or it would repeat the previous row's value.
void step(sqlite3 *db, sqlite3_stmt *s)
{
    if (sqlite3_step(s) != SQLITE_DONE) {
        std::fprintf(stderr, "report_bench: insert: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_reset(s);
}

std::string hex(std::mt19937_64 &random, int digits)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < digits; ++k)
        out += DIGITS[random() % 16];
    return out;
}

// The store: units taken one after the other across the span, each slot of
// each station in turn.
void generate(const std::string &path, long long units)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "report_bench: %s: %s\n", path.c_str(), sqlite3_errmsg(db));
        std::exit(1);
    }
    // Has to precede BEGIN, as the journal mode can't be changed inside a transaction. With
    // synchronous off SQLite doesn't wait for the disk, which suits data that can be generated
    // again.
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;");
    exec(db, SCHEMA);
    // One transaction holds all the rows; a commit for each insert would make generation far
    // slower.
    exec(db, "BEGIN");
    // The fixed seed gives the same store for the same number of units. Adding, dropping or
    // reordering a draw changes everything generated after it.
    std::mt19937_64 random(20261218);
    const char *products[] = {"sensor-board", "motor-ctl", "gateway"};
    const char *stations[] = {"line1-a", "line1-b", "line2-a", "line2-b"};
    const char *reasons[] = {"timeout", "upload_timeout", "mode_refused", "xon_timeout",
                             "port_gone"};
    const std::string job = hex(random, 64);
    std::vector<std::string> runs;
    sqlite3_stmt *run = prepare(db, "INSERT INTO runs VALUES (?, ?, ?, ?, '1.0.0', ?, ?, ?)");
    // One run for each station and day, 240 in all, stored so that day * 4 + station finds its id
    // in `runs`.
    for (int day = 0; day < 60; ++day)
        for (int s = 0; s < 4; ++s) {
            const std::string id = hex(random, 32);
            text(run, 1, id);
            text(run, 2, stations[s]);
            text(run, 3, "operator " + std::to_string((day + s) % 7));
            text(run, 4, job);
            text(run, 5, utcText(START_MS + day * 86400000LL));
            text(run, 6, utcText(START_MS + (day + 1) * 86400000LL));
            text(run, 7, utcText(START_MS + (day + 1) * 86400000LL));
            step(db, run);
            runs.push_back(id);
        }
    sqlite3_finalize(run);
    sqlite3_stmt *product = prepare(db, "INSERT INTO products VALUES (?, ?, ?)");
    long long next[3] = {1000, 50000, 1};
    for (int p = 0; p < 3; ++p) {
        text(product, 1, products[p]);
        sqlite3_bind_int64(product, 2, 0);
        text(product, 3, utcText(START_MS));
        step(db, product);
    }
    sqlite3_finalize(product);
    sqlite3_stmt *unit = prepare(db, "INSERT INTO units VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt *attempt = prepare(
        db, "INSERT INTO attempts (product, serial, run_id, station, slot, port, operator, "
            "bootloader_version, job_sha256, flash_crc32, eeprom_crc32, started_utc, ended_utc, "
            "bytes, seconds, result, reason_code, reason_text, korvex_version, idempotency_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, '2.1', ?, ?, NULL, ?, ?, 65536, ?, ?, ?, ?, '1.0.0', ?)");
    // A million units lie 5184 ms apart. Rounding down keeps the last unit inside the span, so
    // `day` stays at 59 or below and the index into `runs` is valid. `units` must not be 0, which
    // main checks.
    const long long every = SPAN_MS / units;
    long long key = 0;
    for (long long k = 0; k < units; ++k) {
        // Six draws in ten go straight to the first product and the rest are spread over all
        // three, giving shares of about 73, 13 and 13 %.
        const int p = static_cast<int>(random() % 10 < 6 ? 0 : random() % 3);
        // A number now and then skipped (a station's stock written off).
        if (random() % 20000 == 0)
            next[p] += 1 + random() % 30;
        const long long serial = next[p]++;
        const long long taken = START_MS + k * every;
        const int day = static_cast<int>((taken - START_MS) / 86400000LL);
        // The station changes with every unit and the slot after every four: units 0 to 3 use slot
        // 1 of the four stations, units 4 to 7 use slot 2, and the pattern repeats after 16.
        const int s = static_cast<int>(k % 4);
        const int slot = static_cast<int>((k / 4) % 4) + 1;
        const std::string &runId = runs[static_cast<size_t>(day * 4 + s)];
        // The letter moves on every ten days, which makes the image changes: product 1 on day 25
        // gets 0xC00D1E10. A span of 60 days uses exactly the six letters.
        const std::string crc =
            "0x" + std::string(1, "ABCDEF"[day / 10]) + "00D1E" + std::to_string(p) + "0";
        // About 1 unit in 200 is void and has no attempts, whatever `fails` says. About 1 in 33
        // fails on its single attempt, and 1 in 50 of the others fails once and then succeeds.
        const bool never = random() % 200 == 0;
        const bool fails = random() % 33 == 0;
        const bool retried = !fails && random() % 50 == 0;
        const int tries = never ? 0 : retried ? 2 : 1;
        long long at = taken + 200;
        std::string state = never ? "void" : fails ? "failed" : "done";
        std::string reason = fails ? reasons[random() % 5] : "";
        for (int t = 0; t < tries; ++t) {
            // A failing unit fails its attempt; a retried one fails only the first, at t = 0.
            const bool done = !(fails || (retried && t == 0));
            // Between 18 and 27 s plus 0.7 s for each slot number, so slot 1 takes 18.7 to 27.7 s
            // and slot 4 takes 20.8 to 29.8 s. The slots thus differ visibly in a report.
            const long long ms = 18000 + static_cast<long long>(random() % 9000) + slot * 700;
            // A retried unit draws a reason for its failed first attempt here, while the unit's
            // own reason stays empty because it ends up done.
            const std::string why = done ? "done" : fails ? reason : reasons[random() % 5];
            text(attempt, 1, products[p]);
            sqlite3_bind_int64(attempt, 2, serial);
            text(attempt, 3, runId);
            text(attempt, 4, stations[s]);
            sqlite3_bind_int(attempt, 5, slot);
            text(attempt, 6, "COM" + std::to_string(slot + 4));
            text(attempt, 7, "operator " + std::to_string((day + s) % 7));
            text(attempt, 8, job);
            text(attempt, 9, crc);
            text(attempt, 10, utcText(at));
            text(attempt, 11, utcText(at + ms));
            sqlite3_bind_double(attempt, 12, ms / 1000.0);
            text(attempt, 13, done ? "done" : "failed");
            text(attempt, 14, why);
            if (done)
                sqlite3_bind_null(attempt, 15);
            else
                text(attempt, 15, "no answer to line 17 within 1 s");
            // The running number makes each key different, as the UNIQUE column demands.
            text(attempt, 16, std::to_string(++key) + "-" + runId);
            step(db, attempt);
            at += ms + 1500;
        }
        text(unit, 1, products[p]);
        sqlite3_bind_int64(unit, 2, serial);
        text(unit, 3, state);
        text(unit, 4, runId);
        text(unit, 5, utcText(taken));
        // A void unit was never programmed, so both times are null.
        if (never) {
            sqlite3_bind_null(unit, 6);
            sqlite3_bind_null(unit, 7);
        } else {
            text(unit, 6, utcText(taken + 200));
            text(unit, 7, utcText(at));
        }
        if (fails) {
            text(unit, 8, reason);
            text(unit, 9, "no answer to line 17 within 1 s");
        } else {
            sqlite3_bind_null(unit, 8);
            sqlite3_bind_null(unit, 9);
        }
        step(db, unit);
    }
    // Statements still open would make sqlite3_close refuse to close the database.
    sqlite3_finalize(unit);
    sqlite3_finalize(attempt);
    exec(db, "COMMIT");
    // Moves the write-ahead log into the database file and empties it, so that the file size main
    // prints covers all the data. It can only follow the commit.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

struct Run {
    double seconds;
    double cpuSeconds;  // user and system
    double megabytes;
    // The exit code, or 128 plus the signal number if a signal ended the process: signal 9 gives
    // 137.
    int status;
};

// The machine's load average over the last minute: on a shared machine the
// wall time grows with it, the CPU time does not.
std::string loadAverage()
{
    // Only the first field, the one-minute average, is read; "?" stands for a value that can't be
    // had.
    std::FILE *file = std::fopen("/proc/loadavg", "r");
    char text[64] = "?";
    if (file != nullptr) {
        if (std::fscanf(file, "%63s", text) != 1)
            std::strcpy(text, "?");
        std::fclose(file);
    }
    return text;
}

// korvex-flash once: its wall time, peak resident memory and exit status.
Run report(const std::string &flash, const std::string &store, const std::string &html)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(flash.c_str(), flash.c_str(), "-q", "--units", store.c_str(), "--report",
              html.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit leaves the stdio buffers copied from the parent
        // unwritten, so no text is printed twice, and 127 makes main stop.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would report the largest peak of
    // all children so far and hide a later, smaller run.
    wait4(pid, &status, 0, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return {secondsSince(start), cpu, usage.ru_maxrss / 1024.0,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace

int main(int argc, char *argv[])
{
    const long long units = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const bool kept = argc > 3;
    // The process id in the name keeps runs at the same time apart. A store named by the caller
    // isn't created in this folder, so the clean-up at the end spares it unless it was placed
    // there.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("report_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string store = kept ? argv[3] : (folder / "units.db").string();
    // Found beside the running program, whatever the current directory is.
    const std::string flash =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "korvex-flash").string();
    if (units < 1) {
        std::fprintf(stderr, "usage: report_bench [units] [runs] [store]\n");
        return 64;
    }
    // For a store that exists, the number of units asked for has no effect.
    if (!std::filesystem::exists(store)) {
        const Clock::time_point start = Clock::now();
        generate(store, units);
        std::printf("store: %lld units generated in %.1f s, %.0f MB\n", units, secondsSince(start),
                    std::filesystem::file_size(store) / 1e6);
    } else {
        std::printf("store: %s as it is, %.0f MB\n", store.c_str(),
                    std::filesystem::file_size(store) / 1e6);
    }
    std::fflush(stdout);
    const std::string html = (folder / "report.html").string();
    std::vector<Run> results;
    for (int k = 0; k < runs; ++k) {
        const Run r = report(flash, store, html);
        // One failed run ends the benchmark, since its time would say nothing about a finished
        // report.
        if (r.status != 0) {
            std::fprintf(stderr, "report_bench: korvex-flash ended with %d\n", r.status);
            return 1;
        }
        std::printf("run %d: %.2f s (CPU %.2f s, load average %s), peak %.1f MB\n", k + 1,
                    r.seconds, r.cpuSeconds, loadAverage().c_str(), r.megabytes);
        std::fflush(stdout);
        results.push_back(r);
    }
    std::sort(results.begin(), results.end(),
              [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
    const Run &best = results.front();
    // With 3 runs this is the middle one; with an even number it is the slower of the middle two.
    const Run &median = results[results.size() / 2];
    double peak = 0;
    for (const Run &r : results)
        peak = std::max(peak, r.megabytes);
    // The verdict is only printed: the exit status is 0 even when the goal is missed.
    std::printf("report: %.0f kB; best %.2f s, median %.2f s (goal %.0f s); peak memory %.1f MB "
                "(goal %.0f MB): %s\n",
                std::filesystem::file_size(html) / 1e3, best.seconds, median.seconds, GOAL_SECONDS,
                peak, GOAL_MB,
                median.seconds <= GOAL_SECONDS && peak <= GOAL_MB ? "within the goal"
                                                                  : "beyond the goal");
    std::filesystem::remove_all(folder);
    return 0;
}
