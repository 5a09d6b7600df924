// The command line of korvex-flash.
#pragma once

#include "units_report.h"

#include "jobs/serial_number.h"
#include "station/port_match.h"

#include "state/line_reset.h"
#include <cstdint>

#include <string>
#include <utility>
#include <vector>

// Exit statuses.
enum {
    EXIT_DONE = 0,
    EXIT_CONNECTION_FAILED = 1,
    EXIT_PROGRAMMING_FAILED = 2,
    EXIT_FILE_UNUSABLE = 3,
    EXIT_USAGE = 64,
    EXIT_INTERRUPTED = 130,
};

enum {
    WAIT_MAX_MS = 60000
};  // as the window's field allows

// What tells --loop that the next unit is there.
enum class NextUnit {
    Unset,   // no --next: chosen from the pre-string and standard input
    Port,    // the port goes away and comes back (a unit with its own adapter)
    Enter,   // the operator presses Enter
    Answer,  // a bootloader answers (without a pre-string)
};

struct FlashOptions {
    bool nothingGiven = false;  // no argument at all
    bool help = false;
    bool version = false;
    bool list = false;

    bool portGiven = false;
    PortRequest port;                // the last -p
    std::vector<PortRequest> ports;  // every -p, in order: with --loop, a slot each

    bool baudGiven = false;
    int baud = 0;

    bool rs485 = false;
    bool noRs485 = false;      // --no-rs485: off, whatever the settings say
    bool noPreString = false;  // --no-prestring: none, whatever the settings say

    bool preStringGiven = false;
    std::string preString;  // the bytes, escapes resolved, no NUL

    bool waitGiven = false;
    int waitMs = 0;

    LineReset reset;        // --reset: through DTR/RTS before each attempt; empty: none
    bool rs485Rts = false;  // --rs485-rts: RTS asserted while sending

    std::string flashFile;  // empty: no flash programming
    std::string eepromFile;
    bool start = false;

    bool settingsGiven = false;
    std::string settingsPath;
    bool noSettings = false;  // --no-settings: the defaults alone

    std::string infoFile;  // --info: describe this firmware file and exit
    // --crc32-at / --eeprom-crc32-at: the image's CRC-32 stored there.
    bool flashCrcGiven = false;
    uint32_t flashCrcAddress = 0;
    bool eepromCrcGiven = false;
    uint32_t eepromCrcAddress = 0;
    bool crcOverwrite = false;  // --crc32-overwrite: it may replace the file's own bytes
    std::string exportFile;     // --export: the record lines a run sends, no device
    std::string exportBinFile;  // --export-bin: the raw image, no device

    bool loop = false;                // --loop: one unit after another
    bool watch = false;               // --watch: again whenever the files change
    std::string logCsvFile;           // --log-csv: a row per unit appended here
    NextUnit next = NextUnit::Unset;  // --next

    bool quiet = false;  // -q: errors only
    int verbose = 0;     // -v: the wire as well; -vv: every record line too

    // --serial: each unit's number patched into its image, taken from the
    // counter file (--serial-file; --serial-start when it is not there yet).
    SerialPlacement serial;
    std::string serialFile;
    bool serialStartGiven = false;
    uint64_t serialStart = 0;
    int retries = 0;  // --retries: a unit programmed again after a failure

    // The unit store: the numbers come from --store (instead of the counter
    // file), each unit's life is recorded there, under the product's name.
    std::string store;              // --store: an SQLite file or a connection string
    std::string product;            // --product
    bool initStore = false;         // --init-store: make the store and the product's sequence
    std::string stationName;        // --station: this station's name in the records (host name)
    std::string operatorName;       // --operator
    bool serialReuseGiven = false;  // --serial-reuse N: program unit N again
    uint64_t serialReuse = 0;
    // --units STORE: the store's units, no device; with the filters below,
    // or --check, or --backup.
    std::string unitsStore;
    bool check = false;
    bool unitSerialGiven = false;  // --serial N
    uint64_t unitSerial = 0;
    std::string since, until;  // as given
    std::string result;        // done, failed, void
    std::string format;        // "" (a table), csv, json
    std::string unitsExport;   // --export FILE.csv with --units
    std::string backupFile;    // --backup
    // --import-counter FILE (with --store and --product): the product's
    // sequence from a counter file, and the rows of --import-csv LOG.
    std::string importCounter;
    std::string importCsv;

    // Each option as given: its long name without the dashes and its value
    // (empty for a switch), in order; --job and --save-job left out.
    std::vector<std::pair<std::string, std::string>> given;
    std::string saveJobFile;  // --save-job: write the run's options there and exit
    std::string jobFile;      // --job: the options come from there

    // --station-worker: one slot of a station, which starts it (internal).
    bool stationWorker = false;
    // --station-flash-crc32 / --station-eeprom-crc32: the CRC-32 of each image
    // as its station checked it (fileCrc32); -1 when not given (internal).
    long long stationFlashCrc = -1;
    long long stationEepromCrc = -1;
    // --describe-station-job: with --job, the station job it makes, as JSON
    // on standard output, for the window program's station (internal).
    bool describeStationJob = false;

    // --units STORE --report FILE, narrowed by --since, --until, --product
    // and --station: the report over a unit store, and nothing else.
    ReportRequest report;

    bool progressJson = false;  // --progress=json
    int progressFd = -1;        // --progress-fd: where the JSON lines go (-1: stdout)
};

// Parses the arguments after the program name. 0, or EXIT_USAGE with the
// reason in *message.
int parseFlashOptions(int argc, char *argv[], FlashOptions *options, std::string *message);

// "--prestring" text: \r \n \t \\ and \xHH escapes. false with a reason on
// an unknown escape, a NUL byte, or more than maxBytes bytes.
bool decodePreStringText(const std::string &text, size_t maxBytes, std::string *bytes,
                         std::string *message);
// "--prestring-hex" digits: pairs of hex digits, white space allowed between
// pairs. false with a reason on anything else or a 00 byte.
bool decodePreStringHex(const std::string &hex, size_t maxBytes, std::string *bytes,
                        std::string *message);

const char *flashUsageText(void);
// The few lines that say how to begin (korvex-flash without arguments).
const char *flashShortUsageText(void);
