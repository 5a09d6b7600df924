// korvex-flash and the unit store.

#include "unit_store_run.h"

#include "jobs.h"

#include "jobs/unit_log.h"
#include "store/sha256.h"
#include "store/store_time.h"

#include "console_output.h"
#include "local_time.h"
#include "readable_file.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

// Connects the command line's options to a unit store, in two ways. For a programming run,
// openRunStore opens the store, begins the run in it and leaves it in runStore, through which
// recordRunAttempt writes the attempts that follow; while runStore is null, recording does nothing
// and counts as success. For the store's own commands, runStoreCommand picks one action from the
// options, works on a store opened just for that command and leaves runStore alone. Failures come
// back as a StoreStatus, which storeExitStatus turns into the exit status. Totals, notes and
// errors go to standard error, so standard output carries only the results.
std::shared_ptr<UnitStore> runStore;

namespace {

// A job file is a few KiB.
constexpr long long JOB_FILE_MAX_BYTES = 1024 * 1024;

// Gives the whole file as raw bytes, since the caller hashes it. A file that cannot be opened
// gives an empty string, and the reason is dropped here.
std::string fileBytes(const std::string &path)
{
    std::string reason;
    std::FILE *file = OpenFileToRead(path.c_str(), "rb", JOB_FILE_MAX_BYTES, &reason);
    if (file == nullptr)
        return std::string();
    std::string bytes;
    char buffer[4096];
    // Appends got bytes, not the buffer's size, because the last piece is usually shorter: a file
    // of 5000 bytes arrives as 4096 and then 904.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, got);
    std::fclose(file);
    return bytes;
}

// The kind of place is derived from the store's text, and the same text is passed on whole as the
// location. The commands that may start a store pass create as true (--init-store and the counter
// import); a run and the queries pass false.
StoreRequest requestOf(const std::string &store, bool create)
{
    StoreRequest request;
    request.place = storePlaceOf(store);
    request.location = store;
    request.create = create;
    return request;
}

// Always two decimals, so 7.5 becomes "7.50". The JSON line uses the text unquoted, as a number.
std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// The CSV log's columns, then the store's own.
const char CSV_HEADER[] =
    "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,slot,product,state,"
    "run_id,station,operator,taken_utc,first_programmed_utc,last_programmed_utc,attempts,"
    "flash_crc32,eeprom_crc32,job_sha256,korvex_version,reason_code\n";

// The 25 fields must stand in the order of CSV_HEADER, so a column added to one has to be added to
// the other at the same place. The state fills two columns, result and state. A unit that was
// never programmed shows the time its number was taken, and the single crc32 column prefers the
// flash over the EEPROM. With no attempts, bytes and seconds stay empty instead of showing a
// misleading 0.
std::string csvRow(size_t number, const UnitView &u)
{
    const std::vector<std::string> fields = {
        std::to_string(number),
        u.lastProgrammedUtc.empty() ? u.takenUtc : u.lastProgrammedUtc,
        u.port,
        u.bootloaderVersion,
        u.attempts > 0 ? std::to_string(u.bytes) : "",
        u.attempts > 0 ? secondsText(u.seconds) : "",
        u.state,
        std::to_string(u.serial),
        u.flashCrc32.empty() ? u.eepromCrc32 : u.flashCrc32,
        u.reasonText,
        u.slot > 0 ? std::to_string(u.slot) : "",
        u.product,
        u.state,
        u.runId,
        u.station,
        u.operatorName,
        u.takenUtc,
        u.firstProgrammedUtc,
        u.lastProgrammedUtc,
        std::to_string(u.attempts),
        u.flashCrc32,
        u.eepromCrc32,
        u.jobSha256,
        u.korvexVersion,
        u.reasonCode,
    };
    std::string row;
    for (size_t k = 0; k < fields.size(); ++k)
        row += (k == 0 ? "" : ",") + csvField(fields[k]);
    return row + "\n";
}

// Makes one complete JSON object per line, so a reader can take the units one by one. An empty
// text becomes null, except for product and state, which are quoted as they are.
std::string jsonLine(const UnitView &u)
{
    using korvex::JsonQuoted;
    auto text = [](const std::string &value) {
        return value.empty() ? std::string("null") : JsonQuoted(value);
    };
    std::string line =
        "{\"product\":" + JsonQuoted(u.product) + ",\"serial\":" + std::to_string(u.serial) +
        ",\"state\":" + JsonQuoted(u.state) + ",\"run_id\":" + text(u.runId) +
        ",\"taken_utc\":" + text(u.takenUtc) +
        ",\"first_programmed_utc\":" + text(u.firstProgrammedUtc) +
        ",\"last_programmed_utc\":" + text(u.lastProgrammedUtc) +
        ",\"reason_code\":" + text(u.reasonCode) + ",\"reason_text\":" + text(u.reasonText) +
        ",\"attempts\":" + std::to_string(u.attempts);
    // A unit without an attempt lacks these keys altogether, while an attempted one may have null
    // in them; a reader must cope with both.
    if (u.attempts > 0)
        line += ",\"station\":" + text(u.station) +
                ",\"slot\":" + (u.slot > 0 ? std::to_string(u.slot) : "null") +
                ",\"port\":" + text(u.port) + ",\"operator\":" + text(u.operatorName) +
                ",\"bootloader\":" + text(u.bootloaderVersion) +
                ",\"job_sha256\":" + text(u.jobSha256) + ",\"flash_crc32\":" + text(u.flashCrc32) +
                ",\"eeprom_crc32\":" + text(u.eepromCrc32) +
                ",\"bytes\":" + std::to_string(u.bytes) + ",\"seconds\":" + secondsText(u.seconds) +
                ",\"korvex_version\":" + text(u.korvexVersion);
    return line + "}\n";
}

// Works in two passes: the first finds each column's width, the second pads the cells to it.
std::string table(const std::vector<UnitView> &units)
{
    std::vector<std::vector<std::string>> rows = {{"PRODUCT", "SERIAL", "STATE", "ATTEMPTS",
                                                   "LAST PROGRAMMED (UTC)", "STATION", "SLOT",
                                                   "PORT", "BOOTLOADER", "REASON"}};
    for (const UnitView &u : units)
        rows.push_back({u.product, std::to_string(u.serial), u.state, std::to_string(u.attempts),
                        u.lastProgrammedUtc, u.station, u.slot > 0 ? std::to_string(u.slot) : "",
                        u.port, u.bootloaderVersion, u.reasonText});
    // The heading is a row like the others here, so a column of empty cells is still as wide as
    // its title.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k)
            widths[k] = std::max(widths[k], row[k].size());
    std::string text;
    for (const auto &row : rows) {
        std::string line;
        // Two spaces part the columns: in a column 6 wide, "done" is followed by 6 - 4 + 2 = 4
        // spaces. The subtraction cannot go below zero, because the width is the largest size
        // found in that column. The last column gets no padding.
        for (size_t k = 0; k < row.size(); ++k)
            line += row[k] + (k + 1 < row.size() ? std::string(widths[k] - row[k].size() + 2, ' ')
                                                 : std::string());
        // A unit without a reason would otherwise end in the padding of the columns before it.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + "\n";
    }
    return text;
}

// Prints the store's message and returns the matching exit status, so that a command can end with
// a single return.
int fail(const StoreStatus &status)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, status.message.c_str());
    return storeExitStatus(status);
}

// Opens the store with create set, then has initProduct enter the product and its starting number.
// The store's note is printed only when both steps succeeded.
int initStore(const FlashOptions &options)
{
    StoreStatus status;
    auto store = openUnitStore(requestOf(options.store, true), &status);
    if (!store)
        return fail(status);
    std::string note;
    status = store->initProduct(options.product, options.serialStart, &note);
    if (!status.ok())
        return fail(status);
    std::fprintf(stderr, "%s\n", note.c_str());
    return EXIT_DONE;
}

// Lists the numbers on standard output and the totals on standard error. One voided number is
// enough for EXIT_PROGRAMMING_FAILED, so a script can notice it; live runs or waiting journal
// records alone still end in EXIT_DONE.
int checkStore(UnitStore &store, const FlashOptions &options)
{
    CheckReport report;
    const StoreStatus status = store.check(options.product, &report);
    if (!status.ok())
        return fail(status);
    for (const UnitView &u : report.voided)
        std::printf("void now: %s serial %llu (taken %s by run %s, which ended before "
                    "programming it)\n",
                    u.product.c_str(), static_cast<unsigned long long>(u.serial),
                    u.takenUtc.c_str(), u.runId.c_str());
    for (const UnitView &u : report.live)
        std::printf("live run: %s serial %llu (taken %s by run %s, still running)\n",
                    u.product.c_str(), static_cast<unsigned long long>(u.serial),
                    u.takenUtc.c_str(), u.runId.c_str());
    std::fprintf(stderr,
                 "check: %zu numbers without a final state (void from now), %zu taken by "
                 "runs still running\n",
                 report.voided.size(), report.live.size());
    if (report.journaled > 0)
        std::fprintf(stderr,
                     "check: %ld unit records wait in this station's journal %s for the store\n",
                     report.journaled, report.journal.c_str());
    return report.voided.empty() ? EXIT_DONE : EXIT_PROGRAMMING_FAILED;
}

// The store does the filtering; this only lays out what comes back. The whole text is built before
// the export file is opened, so a failed query leaves an existing file as it was.
int listUnits(UnitStore &store, const FlashOptions &options)
{
    UnitQuery query;
    query.product = options.product;
    query.serialGiven = options.unitSerialGiven;
    query.serial = options.unitSerial;
    query.sinceUtc = options.since;
    query.untilUtc = options.until;
    query.result = options.result;
    std::vector<UnitView> units;
    const StoreStatus status = store.units(query, &units);
    if (!status.ok())
        return fail(status);
    std::string text;
    // An export is CSV whatever --format says.
    const std::string format = options.unitsExport.empty() ? options.format : "csv";
    if (format == "csv") {
        text = CSV_HEADER;
        for (size_t k = 0; k < units.size(); ++k)
            text += csvRow(k + 1, units[k]);
    } else if (format == "json") {
        for (const UnitView &unit : units)
            text += jsonLine(unit);
    } else {
        // Any format other than "csv" and "json" ends up here.
        text = table(units);
    }
    if (options.unitsExport.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        // Binary mode keeps the line ends as single line feeds on Windows too.
        std::ofstream out(options.unitsExport, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing writes out what is still buffered, so the test below also catches a disk that
        // filled up at the last moment. Testing before the close could miss that.
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: --export: %s cannot be written\n", PROGRAM_NAME,
                         options.unitsExport.c_str());
            return EXIT_FILE_UNUSABLE;
        }
    }
    std::fprintf(stderr, "units: %zu\n", units.size());
    return EXIT_DONE;
}

// The fields of one CSV row, quotes undone.
std::vector<std::string> csvFields(const std::string &row)
{
    // There is one field from the start, so an empty row gives one empty field, and each comma
    // outside quotes opens another.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t k = 0; k < row.size(); ++k) {
        const char c = row[k];
        // A doubled quote inside quotes stands for one quote. This has to be tested before the
        // single quote, which would end the quoting. The row "a ""b"", c",5 gives the two fields a
        // "b", c and 5.
        if (quoted && c == '"' && k + 1 < row.size() && row[k + 1] == '"') {
            fields.back() += '"';
            ++k;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else if (c != '\r' || quoted) {
            // A carriage return outside quotes does not get here: it is what getline leaves of a
            // CR LF line end.
            fields.back() += c;
        }
    }
    return fields;
}

// "2026-12-18T11:23:29" of this machine's clock in the store's UTC form.
bool localLogTime(const std::string &text, std::string *utc)
{
    std::tm local{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char t = 0;
    // All seven conversions must succeed, the separator included. Since %c takes any character,
    // the separator is then checked to be a T or a space.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &t, &h, &mi, &sec) !=
            7 ||
        (t != 'T' && t != ' '))
        return false;
    // std::tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
    local.tm_year = y - 1900;
    local.tm_mon = mo - 1;
    local.tm_mday = d;
    local.tm_hour = h;
    local.tm_min = mi;
    local.tm_sec = sec;
    std::time_t when = 0;
    if (!LocalTimeToMoment(local, &when))
        return false;
    *utc = storeTimeText(std::chrono::system_clock::from_time_t(when));
    return true;
}

// Reads the counter file and the complete CSV log, if one is given, before it opens the store. A
// bad row therefore ends the import with the store untouched, never half filled.
int importCounter(const FlashOptions &options)
{
    uint64_t next = 0;
    std::string why;
    if (!readSerialCounter(options.importCounter, &next, &why)) {
        std::fprintf(stderr, "%s: --import-counter: %s\n", PROGRAM_NAME, why.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    std::vector<ImportedUnit> units;
    size_t skipped = 0;
    if (!options.importCsv.empty()) {
        std::ifstream in(options.importCsv, std::ios::binary);
        std::string line;
        if (!in || !std::getline(in, line)) {
            std::fprintf(stderr, "%s: --import-csv: %s cannot be read\n", PROGRAM_NAME,
                         options.importCsv.c_str());
            return EXIT_FILE_UNUSABLE;
        }
        // Columns are found by the names in the header, so their order is free and unknown ones
        // are ignored. If a name occurs twice, the later column wins.
        std::map<std::string, size_t> column;
        const std::vector<std::string> header = csvFields(line);
        for (size_t k = 0; k < header.size(); ++k)
            column[header[k]] = k;
        // Only these three columns are required; the others read as empty when they are missing.
        for (const char *needed : {"time", "result", "serial"})
            if (!column.count(needed)) {
                std::fprintf(stderr,
                             "%s: --import-csv: %s has no column '%s' (not a --log-csv log with "
                             "serial numbers)\n",
                             PROGRAM_NAME, options.importCsv.c_str(), needed);
                return EXIT_FILE_UNUSABLE;
            }
        int number = 1;
        while (std::getline(in, line)) {
            ++number;
            if (line.empty() || line == "\r")
                continue;
            const std::vector<std::string> fields = csvFields(line);
            // A missing column or a row that is too short gives an empty string, so the uses below
            // need no test of their own.
            auto field = [&](const char *name) {
                const auto found = column.find(name);
                return found != column.end() && found->second < fields.size()
                           ? fields[found->second]
                           : std::string();
            };
            const std::string serial = field("serial");
            if (serial.empty()) {
                ++skipped;  // a unit that took no number
                continue;
            }
            ImportedUnit unit;
            char *end = nullptr;
            unit.serial = std::strtoull(serial.c_str(), &end, 10);
            // strtoull alone would accept "-5" or "12x"; allowing nothing but digits refuses both.
            if (serial.find_first_not_of("0123456789") != std::string::npos ||
                !localLogTime(field("time"), &unit.timeUtc)) {
                std::fprintf(stderr, "%s: --import-csv: %s: line %d is not a row of the log\n",
                             PROGRAM_NAME, options.importCsv.c_str(), number);
                return EXIT_FILE_UNUSABLE;
            }
            unit.port = field("port");
            unit.bootloaderVersion = field("bootloader");
            // An empty field converts to 0 here, as it does for the seconds and the slot.
            unit.bytes = std::atoll(field("bytes").c_str());
            unit.seconds = std::atof(field("seconds").c_str());
            unit.done = field("result") == "done";
            unit.reasonText = unit.done ? std::string() : field("reason");
            // A unit that is not done always gets some reason: with result "failed" and an empty
            // reason column, the text becomes "failed".
            if (!unit.done && unit.reasonText.empty())
                unit.reasonText = field("result");
            unit.crc32 = field("crc32");
            unit.slot = std::atoi(field("slot").c_str());
            units.push_back(unit);
        }
    }
    StoreStatus status;
    auto store = openUnitStore(requestOf(options.store, true), &status);
    if (!store)
        return fail(status);
    std::string note;
    status = store->importProduct(options.product, next, units, &note);
    if (!status.ok())
        return fail(status);
    // No line end yet, because the two remarks below may continue the same line; the last print
    // closes it.
    std::fprintf(stderr, "%s", note.c_str());
    if (skipped > 0)
        std::fprintf(stderr, " (%zu rows without a serial number left out)", skipped);
    if (!options.importCsv.empty())
        std::fprintf(stderr, "; the log's times were read as this machine's local time");
    std::fprintf(stderr, "\n");
    return EXIT_DONE;
}

}  // namespace

// Meant for a status already known to have failed, as it does not test ok() itself. A bad request
// shares the usage status with a place not built in.
int storeExitStatus(const StoreStatus &status)
{
    return status.error == StoreError::NotBuiltIn || status.error == StoreError::BadRequest
               ? EXIT_USAGE
               : EXIT_FILE_UNUSABLE;
}

RunInfo runInfoOf(const FlashOptions &options, const std::string &korvexVersion)
{
    RunInfo run;
    run.product = options.product;
    run.station = stationNameOr(options.stationName);
    run.operatorName = options.operatorName;
    // The job is identified by its contents, not its path: a renamed job file keeps its hash, an
    // edited one gets another.
    if (!options.jobFile.empty())
        run.jobSha256 = sha256Hex(fileBytes(options.jobFile));
    run.korvexVersion = korvexVersion;
    return run;
}

// Opening, beginning the run and checking the reused number follow in this order, each only if the
// step before succeeded. runStore is set at the very end, so after a failure it is null and
// *message holds the reason.
int openRunStore(const FlashOptions &options, const std::string &korvexVersion,
                 std::string *message)
{
    runStore.reset();
    // A slot gets its serial numbers from the station, so it opens no store itself.
    if (!options.serial.wanted || options.stationWorker)
        return EXIT_DONE;
    StoreRequest request;
    if (options.store.empty()) {
        request.place = StorePlace::CounterFile;
        request.location = options.serialFile;
    } else {
        request = requestOf(options.store, false);
    }
    StoreStatus status;
    std::unique_ptr<UnitStore> store = openUnitStore(request, &status);
    // When opening failed, status already holds the reason; both following steps are passed over
    // and the one error exit below serves all three.
    if (store)
        status = store->beginRun(runInfoOf(options, korvexVersion));
    if (status.ok() && options.serialReuseGiven)
        status = store->reuseNumber(options.serialReuse, options.serial.format);
    if (!status.ok()) {
        *message = status.message;
        return storeExitStatus(status);
    }
    runStore = std::move(store);
    return EXIT_DONE;
}

std::string recordRunAttempt(const AttemptRecord &attempt)
{
    if (!runStore)
        return std::string();
    const StoreStatus status = runStore->recordAttempt(attempt);
    return status.ok() ? std::string() : status.message;
}

// The exit status decides first, so a done or interrupted unit is recorded as such whatever why
// holds.
std::string attemptReasonCode(int status, const Outcome &why)
{
    if (status == EXIT_DONE)
        return reasonCode(Reason::Done);
    if (status == EXIT_INTERRUPTED)
        return "interrupted";
    // A failed status can come with a why that says done. Using its code would record a success
    // for a unit that failed, so the plain word "failed" is used.
    return why.done() ? "failed" : reasonCode(why.reason);
}

// The order of the tests is the precedence when several options are given: init, import, check,
// backup, and listing if none of them applies. The first two open the store themselves with create
// set; the rest share the one opened below.
int runStoreCommand(const FlashOptions &options)
{
    if (options.initStore)
        return initStore(options);
    if (!options.importCounter.empty())
        return importCounter(options);
    StoreStatus status;
    auto store = openUnitStore(requestOf(options.unitsStore, false), &status);
    if (!store)
        return fail(status);
    // Check, backup and listing all work on unit records, so a counter file is turned away once,
    // before any of them.
    if (!store->keepsUnits())
        return fail(StoreStatus{StoreError::Refused, "a counter file keeps no unit records"});
    if (options.check)
        return checkStore(*store, options);
    if (!options.backupFile.empty()) {
        status = store->backup(options.backupFile);
        if (!status.ok())
            return fail(status);
        std::fprintf(stderr, "backup: %s written\n", options.backupFile.c_str());
        return EXIT_DONE;
    }
    return listUnits(*store, options);
}
