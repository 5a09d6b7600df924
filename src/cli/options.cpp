// The command line of korvex-flash.

#include "options.h"

#include "jobs/binary_reader.h"
#include "report/report_time.h"
#include "rules/availability.h"
#include "state/config.h"
#include "store/store_time.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Bound of the loop in isBaudTableRate, so availableBaudrates must hold at least this many entries
// or the loop reads past its end. It equals the number of rates listed under --baud in the help
// text.
constexpr int BAUD_TABLE_RATES = 18;
// Highest count --retries accepts, itself included. It is a long because parseNumber takes its
// limits as long, and the error text prints it, so changing it here changes the check and the
// message together.
constexpr long RETRIES_MAX = 100;

// One string: the compiler joins the adjacent literals, so each line needs its own \n, and a
// backslash the user is to see is written twice. The rates, the wait limit and the exit codes are
// typed by hand here; nothing derives them from availableBaudrates, WAIT_MAX_MS or EXIT_USAGE, so
// a change there has to be repeated in this text.
const char USAGE[] =
    "Usage: korvex-flash [options]\n"
    "Connects to the korvex bootloader, programs the flash and the EEPROM from\n"
    "firmware files, then starts the application or disconnects.\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT          COMn, n, a path to the device (links followed),\n"
    "                           usb:VID:PID[:SERIAL], or a USB serial number; a port\n"
    "                           that is not exactly one listed port is a usage error;\n"
    "                           with --loop, -p again for each further port: a station\n"
    "                           with one slot per port (usb:VID:PID: every match)\n"
    "  -b, --baud RATE          one of the rates 2400 4800 9600 14400 16000 19200\n"
    "                           28800 32000 38400 57600 62500 64000 76800 115200\n"
    "                           125000 230400 250000 500000\n"
    "      --rs485              half-duplex RS-485 synchronisation\n"
    "      --no-rs485           plain RS-232, even when the settings file says RS-485\n"
    "      --rs485-rts          an RS-485 adapter switched by RTS: RTS asserted while\n"
    "                           sending, released once the last byte has left the wire\n"
    "                           (the driver's RS-485 mode where it has one, otherwise\n"
    "                           RTS switched around each write)\n"
    "      --prestring TEXT     send TEXT before synchronising (\\r \\n \\t \\\\ \\xHH escapes)\n"
    "      --prestring-hex HEX  send these bytes, given as hex digit pairs\n"
    "      --no-prestring       send no pre-string, even when the settings file has one\n"
    "      --wait MS            wait after the pre-string (default 500, at most 60000)\n"
    "      --reset HOW          reset the device through the modem lines before the\n"
    "                           pre-string of each attempt: dtr (DTR asserted 100 ms,\n"
    "                           released, 50 ms wait), rts (the same with RTS), dtr-rts\n"
    "                           (RTS asserted with DTR released 100 ms, then DTR with\n"
    "                           RTS released 50 ms, then both released), or steps like\n"
    "                           D1R0,W100,D0,W50 (1 asserted, 0 released, W wait in ms)\n"
    "  -f, --flash FILE         program the flash from FILE: Intel HEX, Motorola\n"
    "                           S-record or ELF, told by its content; FILE@ADDR: a\n"
    "                           raw binary placed at ADDR (0x4000, 16384)\n"
    "  -e, --eeprom FILE        program the EEPROM from FILE (as -f)\n"
    "      --crc32-at ADDR      store the CRC-32 (zlib's) of the flash image's bytes\n"
    "                           below ADDR at ADDR, little-endian, in the image sent\n"
    "      --eeprom-crc32-at ADDR  the same for the EEPROM image\n"
    "      --crc32-overwrite    allow ADDR inside the file's own data\n"
    "      --serial ADDR:FORMAT give each unit its own number, written into the flash\n"
    "                           image at ADDR (decimal or 0x hex) before it is sent:\n"
    "                           u32le, u32be, u16le, ascii:N (N decimal digits, zero-\n"
    "                           padded) or hex:N (N upper-case hex digits, zero-\n"
    "                           padded); needs --serial-file or --store\n"
    "      --serial-eeprom      write the number into the EEPROM image instead\n"
    "      --serial-file FILE   the next number to give: one decimal number and a line\n"
    "                           end; rewritten in one step before each unit is\n"
    "                           programmed, so no number is ever given twice (FILE.lock\n"
    "                           beside it: runs sharing FILE take numbers in turn)\n"
    "      --serial-start N     start a new sequence on purpose: FILE is created holding\n"
    "                           N when it does not exist (said on standard error); only\n"
    "                           a command-line run and --save-job create FILE, and a job\n"
    "                           never keeps N\n"
    "      --serial-overwrite   allow the number's bytes inside the file's own data\n"
    "      --store STORE        take the numbers from the unit store STORE (an SQLite\n"
    "                           file) instead of --serial-file, and record each unit\n"
    "                           there (see below)\n"
    "      --product NAME       with --store: the product whose numbers the run takes\n"
    "      --init-store         with --store, --product and --serial-start N: make\n"
    "                           the store and the product's sequence, and exit\n"
    "      --import-counter FILE  with --store and --product: begin the product's\n"
    "                           sequence at the counter file's number, and exit\n"
    "      --import-csv LOG     with --import-counter: carry the rows of a --log-csv\n"
    "                           log over (its times read as this machine's local time)\n"
    "      --station NAME       this station's name in the store (default: host name)\n"
    "      --operator NAME      the operator's name in the store\n"
    "      --serial-reuse N     a single run: program unit N (done or failed) again\n"
    "                           with its own number\n"
    "      --units STORE        show the store's units and exit: --product, --serial N,\n"
    "                           --since TIME, --until TIME (taken at or after, before;\n"
    "                           YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DDTHH:MM:SS,\n"
    "                           local time unless Z or +HH:MM follows), --result\n"
    "                           done|failed|void, --format table|csv|json, --export\n"
    "                           FILE.csv; or --check (the numbers without a final\n"
    "                           state), or --backup FILE\n"
    "      --retries N          after a programming failure, connect and program the\n"
    "                           unit again from the mode command, up to N times (with\n"
    "                           the same serial number)\n"
    "      --export FILE        write the record lines a run would send (Intel HEX)\n"
    "                           to FILE and exit; no device, no port\n"
    "      --export-bin FILE    write the image a run would program (raw bytes from\n"
    "                           0) to FILE and exit; no device, no port\n"
    "  -s, --start              start the application at the end (this closes the connection)\n"
    "      --settings FILE      defaults from this settings file (default: the settings\n"
    "                           file of korvex_gui, when present, named on standard\n"
    "                           error); the file is never written; /dev/null: none\n"
    "      --no-settings        read no settings file: the built-in defaults and the options\n"
    "      --loop               production: program one unit after another (see below)\n"
    "      --next SIGN          with --loop: the sign that the next unit is there:\n"
    "                           port (the port goes away and comes back), enter (Enter\n"
    "                           pressed on the terminal), answer (a bootloader answers;\n"
    "                           not with a pre-string). Default: answer without a\n"
    "                           pre-string; with one, enter when standard input is a\n"
    "                           terminal (otherwise --next must be given)\n"
    "      --log-csv FILE       with --loop: append a row per unit to FILE (opened\n"
    "                           before the first unit; a directory, named pipe or\n"
    "                           socket is a usage error); each row under the lock\n"
    "                           FILE.lock beside it, so runs sharing FILE lose no row\n"
    "      --watch              program now and again whenever the files change (once\n"
    "                           written completely: a HEX file with its end record)\n"
    "      --info FILE          describe the firmware file (format, address ranges, data\n"
    "                           bytes, records that set an address to different values,\n"
    "                           record lines, CRC-32 of the image, upload time at the\n"
    "                           rate) and exit; with --crc32-at, of the image with it\n"
    "      --save-job FILE      write the options of this run to the job FILE (INI) with\n"
    "                           the CRC-32 of each firmware file's image, and exit; no\n"
    "                           device. Kept: the port, rate, RS-485, pre-string, wait,\n"
    "                           reset, files, CRC-32 and serial-number options, --retries,\n"
    "                           --start, --loop, --next and --log-csv (paths made absolute);\n"
    "                           a station's ports as port, port2, ...\n"
    "      --job FILE           run the job FILE: its options, no settings file; a\n"
    "                           firmware file whose image CRC-32 changed is refused\n"
    "                           (exit 3), and so is a missing counter file (a job\n"
    "                           never starts a serial sequence; an old serial-start\n"
    "                           key is ignored); beside it only -q, -v,\n"
    "                           --progress=json and --progress-fd\n"
    "      --progress=json      one JSON object per line for each status, log line,\n"
    "                           progress step and the result (see README), on standard\n"
    "                           output instead of the plain log\n"
    "      --progress-fd N      write the JSON lines to file descriptor N instead; the\n"
    "                           plain log stays on standard output\n"
    "      --units STORE --report FILE\n"
    "                           write a report over the unit store STORE (an SQLite\n"
    "                           file or a PostgreSQL database, read only) to the HTML\n"
    "                           file FILE and exit: units, first-pass yield, units per\n"
    "                           hour, failures by reason, cycle times per station and\n"
    "                           slot, images and gaps in the numbers; one file with its\n"
    "                           charts inside, that prints on A4; narrowed by --since,\n"
    "                           --until, --product and --station NAME (units taken by\n"
    "                           that station's runs)\n"
    "  -q, --quiet              print only errors: no log, no status lines, no progress;\n"
    "                           a failed step's log lines go to standard error\n"
    "  -v, --verbose            also the wire: the port's settings, each command sent\n"
    "                           and each answer read (record lines counted); -vv shows\n"
    "                           every record line and its answer as well\n"
    "      --list               list the serial ports (name, device, USB identity and\n"
    "                           product, or description) and exit; with -v also each\n"
    "                           USB adapter's latency timer where it can be read\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Order of work: check the files, connect, flash, EEPROM, then start the\n"
    "application or disconnect. A file that cannot be used ends the run before\n"
    "the port is opened. Settings taken from the settings file are named on\n"
    "standard error as \"settings: ...\".\n"
    "\n"
    "With --loop the run repeats for each unit: wait for the port, try to connect\n"
    "(with the pre-string) until a bootloader answers, program, start the\n"
    "application, and print a line \"unit N: PORT, bootloader V, B bytes, S s,\n"
    "RESULT\" on standard error; then wait for the sign of the next unit (--next).\n"
    "A row that cannot be written to the --log-csv file is told on standard error\n"
    "and in the JSON event (\"csv_error\"). Ctrl-C ends the loop (and any of its\n"
    "waits) with \"units: D done, F failed\"; the exit status is 0 when none failed\n"
    "and every row was written, 2 otherwise, 130 when Ctrl-C came in the middle of\n"
    "a unit. --watch works the same way for one device, a run each time the files\n"
    "change: \"run N: ...\" per run, \"runs: D done, F failed\" at the end, exit\n"
    "status 0 (130 when Ctrl-C came in the middle of a run); a file that is\n"
    "deleted or cut short is named once, and waited for.\n"
    "\n"
    "With --loop and several ports (-p for each; usb:VID:PID takes every adapter\n"
    "of that kind) korvex-flash is a station: each port is a slot whose units are\n"
    "programmed by a korvex-flash of its own, all at the same time; a slot that\n"
    "fails or hangs does not stop the others. A COM number that no port has, or a\n"
    "path that is there but no serial device, is refused before any slot starts\n"
    "(exit status 64, each named); a path not there yet or a USB identity is\n"
    "waited for. Each firmware file is copied once, checked, into a private\n"
    "read-only folder that every slot programs from (a copy that changed ends\n"
    "the slot \"ended: firmware changed\" and the station, exit status 3). A slot\n"
    "whose korvex-flash ends between units is started again after 1, 2, 4 ... at\n"
    "most 30 s, its last words on standard error telling why; after 5 such ends\n"
    "in a row without a finished unit the slot gives up (\"PORT: ended: WHY\",\n"
    "exit status 2 at least). On a terminal standard error shows\n"
    "a line per slot (port, unit, phase, percent, time left, last result), redrawn\n"
    "in place; otherwise a line per unit, after its port (\"COM5: unit 3: ...\").\n"
    "With --next enter, Enter announces the next unit to every slot waiting for\n"
    "one. The station alone takes the serial numbers and writes the --log-csv\n"
    "rows, which gain the column slot (1, 2, ...; a single port's loop writes 1\n"
    "in a log that has it); --progress=json events gain \"slot\". Ctrl-C ends\n"
    "every slot (a slot still busy after 2 s is killed) with \"PORT: units: D\n"
    "done, F failed\" per slot and \"units: D done, F failed\" in total; exit status\n"
    "130 when a slot was interrupted in the middle of a unit, else 3 when a serial\n"
    "number could not be given or a firmware copy changed (units under way are\n"
    "finished first), else 2 when any unit failed or a slot gave up, else 0.\n"
    "\n"
    "With --serial each unit (and a single run) takes the number in the counter\n"
    "file once its bootloader answered, writes the next one there, and only then\n"
    "programs the unit: a unit that fails keeps its number (\"serial N\" on its\n"
    "line), the next unit gets the next one. A number that does not fit its\n"
    "format ends the run before the unit is touched. The --log-csv rows and the\n"
    "JSON unit events carry the serial number and the CRC-32 of the image sent.\n"
    "A missing counter file is never taken for a new sequence (exit 3, naming\n"
    "it): only --serial-start creates one. While another program holds FILE.lock\n"
    "the unit waits: after 10 s its line says \"waiting for the serial-number lock\n"
    "FILE.lock\", after 60 s no number is taken (exit 3, the unit untouched);\n"
    "Ctrl-C ends the wait at once.\n"
    "\n"
    "With --store the numbers come from the product's counter row in the store,\n"
    "moved on in the transaction that inserts the unit; the store refuses a number\n"
    "twice, and the taking is on disk before the unit is touched. Every number\n"
    "ends done, failed or void (taken by a run that ended before programming it;\n"
    "made so by the next run or --check). A unit shows done only once its record\n"
    "is committed. A run never makes a store or a sequence (exit 3 names what is\n"
    "missing). --store with --serial-file, a PostgreSQL store (not built in) and\n"
    "--store on Windows are usage errors.\n"
    "\n"
    "The communication log goes to standard output; each status change goes to\n"
    "standard error as \"status: <label>\", and so do messages; a progress bar is\n"
    "drawn on standard error when it is a terminal. Ctrl-C stops a connection\n"
    "attempt at once (also during the pre-string and its wait) and ends a\n"
    "programming run. A port whose device goes away (unplugged, hung up) ends the\n"
    "connection and is named on standard error; nothing more is sent to it.\n"
    "\n"
    "Exit status:\n"
    "    0  everything asked for was done\n"
    "    1  the connection failed (no port, timeout, stopped, wrong bootloader), or\n"
    "       the start command could not be sent\n"
    "    2  programming failed (XOFF, mode, XON or upload error); with --loop also a\n"
    "       unit's row that could not be written to the --log-csv file; a unit whose\n"
    "       record could not be committed to the store; --check that found numbers\n"
    "       without a final state\n"
    "    3  a file could not be used (missing, unreadable, corrupt, no end record,\n"
    "       of no format read, does not fit, no room for the CRC-32); a serial\n"
    "       number that does not fit its format or its address; a counter file that\n"
    "       is missing or unusable, or whose lock another program held for 60 s; a\n"
    "       store, product or schema that is missing, newer or unusable, or a report\n"
    "       that cannot be written\n"
    "   64  usage error (unknown option, unknown rate, no port given or stored, a port\n"
    "       that names no listed port or more than one (a station's: also adapters\n"
    "       that report one serial number), a --log-csv file that cannot\n"
    "       take rows, --loop with a pre-string and no sign of the next unit,\n"
    "       --serial without --serial-file or --store, --report without --units or\n"
    "       with other options, a store not built in)\n"
    "  130  interrupted by Ctrl-C after the connection was made (a station: in the\n"
    "       middle of a slot's unit)\n";

// Gives 0 to 15, or -1 for any other character, the terminating NUL included. Callers test for a
// negative result before they combine two digits. For 'b' the result is 'b' - 'a' + 10 = 11.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A whole decimal number within [low, high].
bool parseNumber(const std::string &text, long low, long high, long *value)
{
    // strtol would skip leading spaces and take a sign. Asking for a digit first refuses " 5",
    // "+5" and "-5", and the cast keeps isdigit defined for characters above 127.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // A character left over after the digits refuses the whole text, so "12x" is not read as 12.
    // *value is written only after each test has passed, and a refused text leaves the caller's
    // variable as it was.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// A whole decimal number from 0 that 64 bits hold.
bool parseWholeNumber(const std::string &text, long long *value)
{
    // At most 18 digits: the largest accepted text, 999999999999999999, is below the limit of a
    // 64-bit signed number (about 9.22e18), so strtoll cannot overflow and errno needs no look.
    // Leading zeros count as digits. Signs and spaces fail the character test, so the result is
    // not negative and callers can cast it to uint64_t.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "--port" for -p and the like, without the dashes.
std::string longOptionName(const std::string &name)
{
    // Each short option that parseFlashOptions knows needs a row here. A two-character name
    // without one would fall through to substr(2) and come out empty, and the store checks, which
    // compare long names, would not recognise it.
    static const char *const shortNames[][2] = {
        {"-p", "port"},  {"-b", "baud"},    {"-f", "flash"}, {"-e", "eeprom"},  {"-s", "start"},
        {"-q", "quiet"}, {"-v", "verbose"}, {"-h", "help"},  {"-V", "version"},
    };
    for (const auto &pair : shortNames)
        if (name == pair[0])
            return pair[1];
    return name.substr(2);
}

// Only an exact match counts: 9600 passes, 9601 does not. The comparison is made as long, before
// the caller narrows the rate to int.
bool isBaudTableRate(long rate)
{
    for (int k = 0; k < BAUD_TABLE_RATES; ++k)
        if (availableBaudrates[k] == rate)
            return true;
    return false;
}

// Cursor over the arguments, shared by the loop in parseFlashOptions and by value(). It is filled
// by position with {argc, argv, 0, message}, so the order of the fields matters. The pointers
// belong to the caller.
struct Parser {
    int argc;
    char **argv;
    // The argument being read. value() moves it on when it takes the next argument, and the loop's
    // own increment then steps past that one.
    int index = 0;
    std::string *message;

    // The value of an option: after '=', attached to a short option, or the
    // next argument.
    bool value(const std::string &name, const char *attached, std::string *out)
    {
        // A null pointer means that nothing was attached; an empty string means that something
        // was, as in "--port=". The empty value is passed on as a success, so an option that
        // cannot work with one has to refuse it itself.
        if (attached) {
            *out = attached;
            return true;
        }
        // The next argument is taken as it stands, even when it begins with a dash: "-f --start"
        // makes "--start" the file name. The error arises only when the option is the last
        // argument.
        if (index + 1 >= argc) {
            *message = "option " + name + " needs a value";
            return false;
        }
        *out = argv[++index];
        return true;
    }
};

// Both functions are defined in the second unnamed namespace below. A parameter changed there must
// be changed here as well, otherwise the declaration and the definition become two different
// overloads.
bool checkStoreCommand(FlashOptions *o, bool serialGiven, const std::string &serial,
                       std::string *message);
bool checkStoreRun(const FlashOptions &o, std::string *message);

}  // namespace

// Turns the typed text into the bytes to send, one character at a time, with escapes replaced on
// the way. The result is collected in a local string, so on failure *bytes keeps its old content
// and *message holds the reason. An empty text succeeds and gives no bytes. Bytes that are not
// part of an escape pass through unchanged, including those of a UTF-8 character.
bool decodePreStringText(const std::string &text, size_t maxBytes, std::string *bytes,
                         std::string *message)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // Needed before text[++i] below: a backslash at the very end has no character after it
            // to select an escape.
            if (i + 1 >= text.size()) {
                *message = "--prestring: a backslash ends the text (write \\\\ for one)";
                return false;
            }
            const char e = text[++i];
            if (e == 'r') {
                c = '\r';
            } else if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                c = '\t';
            } else if (e == '\\') {
                c = '\\';
            } else if (e == 'x') {
                // i stands on the 'x', so the digits are at i + 1 and i + 2. A digit beyond the
                // end of the text counts as -1, which lets the one test below cover both a short
                // escape and a wrong character.
                const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    *message = "--prestring: \\x needs two hex digits";
                    return false;
                }
                // Steps over the two digits; the loop's own increment then leaves the second one
                // behind. For \x41 the byte is 4 * 16 + 1 = 65, the letter A. Exactly two digits
                // belong to the escape, so \x412 gives "A2".
                i += 2;
                c = static_cast<char>(high * 16 + low);
            } else {
                *message = std::string("--prestring: unknown escape \\") + e +
                           " (known: \\r \\n \\t \\\\ \\xHH)";
                return false;
            }
        }
        // Tested after the escapes are resolved, so that \x00 is caught here. The pre-string ends
        // at its first NUL, and anything behind one would be lost.
        if (c == '\0') {
            *message = "--prestring: a NUL byte cannot be sent (the pre-string ends at it)";
            return false;
        }
        out += c;
    }
    // The limit applies to the decoded bytes, not to the typed characters: "\r\n" written as two
    // escapes is four characters but counts as 2 bytes. A result of exactly maxBytes is accepted.
    if (out.size() > maxBytes) {
        *message = "--prestring: longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    *bytes = out;
    return true;
}

// The counterpart of decodePreStringText for digit pairs, with the same contract: *bytes is
// written on success only, zero bytes are refused, and the limit counts decoded bytes. Text that
// is empty or only white space succeeds with no bytes.
bool decodePreStringHex(const std::string &hex, size_t maxBytes, std::string *bytes,
                        std::string *message)
{
    std::string out;
    size_t i = 0;
    for (;;) {
        // White space is skipped before a pair but not inside one: "0D 0A" gives the bytes 13 and
        // 10, while "0 D" fails because the space is read as the second digit.
        while (i < hex.size() && std::isspace(static_cast<unsigned char>(hex[i])))
            ++i;
        if (i >= hex.size())
            break;
        const int high = hexDigit(hex[i]);
        // With an odd number of digits the last one has no partner; -1 stands in for it and the
        // test below refuses the text instead of reading past the end.
        const int low = i + 1 < hex.size() ? hexDigit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            *message = "--prestring-hex: '" + hex + "' is not pairs of hex digits";
            return false;
        }
        i += 2;
        const int byte = high * 16 + low;
        // Unlike the text form, a zero can only come from the pair 00 here, so testing the
        // computed value before it is appended is enough.
        if (byte == 0) {
            *message = "--prestring-hex: a 00 byte cannot be sent (the pre-string ends at it)";
            return false;
        }
        out += static_cast<char>(byte);
    }
    if (out.size() > maxBytes) {
        *message = "--prestring-hex: longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    *bytes = out;
    return true;
}

namespace {

// Options of the unit store's own commands (--init-store, --units): no
// device, nothing else that runs one.
bool checkStoreCommand(FlashOptions *o, bool serialGiven, const std::string &serial,
                       std::string *message)
{
    // Long names without dashes, as longOptionName stores them in o->given. A new option that
    // should work with one of these commands has to be added to its list, otherwise the loops
    // below refuse it. Being listed is not the last word: "station" is let through here but needs
    // --report further down.
    static const char *const ALLOWED_UNITS[] = {"units",  "product", "serial", "since",  "until",
                                                "result", "format",  "export", "backup", "check",
                                                "quiet",  "verbose", "report", "station"};
    static const char *const ALLOWED_INIT[] = {"store",      "product", "serial-start",
                                               "init-store", "quiet",   "verbose"};
    static const char *const ALLOWED_IMPORT[] = {"store",      "product", "import-counter",
                                                 "import-csv", "quiet",   "verbose"};
    // The caller comes here with at least one of the three commands asked for, so when neither
    // units nor import is true the command is --init-store. The code after both blocks relies on
    // that.
    const bool units = !o->unitsStore.empty();
    // Either import option selects this command. --import-csv alone therefore gets as far as the
    // check for required options, which tells the user that --import-counter is needed too.
    const bool import = !o->importCounter.empty() || !o->importCsv.empty();
    // Each flag counts as 0 or 1, so a sum above 1 means two commands at once: --units with
    // --init-store gives 1 + 1 + 0 = 2 and is refused. Without this, the order of the blocks below
    // would silently decide which command wins.
    if (int(units) + int(o->initStore) + int(import) > 1) {
        *message = "use only one of --units, --init-store and --import-counter";
        return false;
    }
    if (import) {
        // o->given holds the recorded options in command-line order, so the message names the
        // first one that does not belong here.
        for (const auto &[name, value] : o->given) {
            bool allowed = false;
            for (const char *known : ALLOWED_IMPORT)
                allowed = allowed || name == known;
            if (!allowed) {
                *message = "--" + name + " does not go with --import-counter";
                return false;
            }
        }
        if (o->store.empty() || o->product.empty() || o->importCounter.empty()) {
            *message = "--import-counter FILE needs --store STORE and --product NAME "
                       "(--import-csv LOG carries a log's rows over too)";
            return false;
        }
        return true;
    }
    // One pass serves the two remaining commands: the units flag decides which of the lists can
    // set allowed, and the other loop then has no effect.
    for (const auto &[name, value] : o->given) {
        bool allowed = false;
        for (const char *known : ALLOWED_UNITS)
            allowed = allowed || (units && name == known);
        for (const char *known : ALLOWED_INIT)
            allowed = allowed || (!units && name == known);
        if (!allowed) {
            *message = "--" + name + " does not go with " + (units ? "--units" : "--init-store");
            return false;
        }
    }
    if (units) {
        // With --units, --serial is a plain unit number to look for and not ADDR:FORMAT. That is
        // why parseFlashOptions keeps the text unread until the command is known: "--serial 42" is
        // valid here and would be tried as a placement in a run.
        if (serialGiven) {
            long long number = 0;
            if (!parseWholeNumber(serial, &number)) {
                *message = "--serial: '" + serial + "' is not a unit's number (with --units)";
                return false;
            }
            // A flag of its own is needed because 0 is a valid unit number and cannot stand for
            // "not given".
            o->unitSerialGiven = true;
            o->unitSerial = static_cast<uint64_t>(number);
        }
        // --export has two meanings. While reading, it is stored as the image export of a run;
        // with --units it names the file for the listing. Moving it and clearing exportFile keeps
        // a --units command from also looking like a request to export an image.
        o->unitsExport = o->exportFile;
        o->exportFile.clear();
        const bool report = !o->report.file.empty();
        // Counts the actions that replace the plain listing. None is fine and means the listing
        // itself; --check together with --backup gives 2 and is refused. This must come after the
        // move above, since it reads unitsExport.
        const int actions = (o->check ? 1 : 0) + (o->backupFile.empty() ? 0 : 1) +
                            (o->unitsExport.empty() ? 0 : 1) + (report ? 1 : 0);
        if (actions > 1) {
            *message = "use only one of --check, --backup, --export and --report";
            return false;
        }
        // The time limits were already put into the filter while the options were read. What
        // remains is to refuse the filters a report does not take and to copy the store, product
        // and station, so that o->report describes the whole request.
        if (report) {
            // These three are in the list of options allowed with --units because the listing uses
            // them, so a report has to refuse them separately. --check, --backup and --export were
            // already ruled out by the count of actions.
            for (const char *name : {"serial", "result", "format"})
                for (const auto &given : o->given)
                    if (given.first == name) {
                        *message = std::string("--report goes with --since, --until, --product, "
                                               "--station and -q only, not with --") +
                                   name;
                        return false;
                    }
            ReportFilter &filter = o->report.filter;
            // Equal times are refused as well: since is inclusive and until exclusive according to
            // the help, so a range from 12:00 to 12:00 would hold no unit. Either limit alone is
            // accepted.
            if (filter.sinceGiven && filter.untilGiven && filter.untilMs <= filter.sinceMs) {
                *message = "--until must come after --since";
                return false;
            }
            o->report.store = o->unitsStore;
            // The names cannot be given as empty text, because the option loop refuses that, so a
            // non-empty string is enough to tell that the filter was asked for.
            filter.productGiven = !o->product.empty();
            filter.product = o->product;
            filter.stationGiven = !o->stationName.empty();
            filter.station = o->stationName;
        } else if (!o->stationName.empty()) {
            *message = "--station with --units goes with --report";
            return false;
        }
        // A narrowed backup would be less than the store, so a filter next to it is an error
        // instead of being ignored. The time limits are tested through their text form, which the
        // option loop fills together with the numbers.
        if (!o->backupFile.empty() && (serialGiven || !o->since.empty() || !o->until.empty() ||
                                       !o->result.empty() || !o->product.empty())) {
            *message = "--backup copies the whole store: no filters";
            return false;
        }
        return true;
    }
    // Reached only for --init-store. The start is tested through its flag and not its value, since
    // a sequence may begin at 0.
    if (o->store.empty() || o->product.empty() || !o->serialStartGiven) {
        *message = "--init-store needs --store STORE, --product NAME and --serial-start N";
        return false;
    }
    return true;
}

// A run with --store, or options of the store without one.
bool checkStoreRun(const FlashOptions &o, std::string *message)
{
    // parseFlashOptions returns before calling this when --units is present, so finding one of
    // these names means that the option stands without the command it belongs to. The list in
    // o.given is searched because it shows what was typed, whatever value the option had.
    for (const char *name : {"since", "until", "result", "format", "check", "backup", "report"})
        for (const auto &given : o.given)
            if (given.first == name) {
                *message = std::string("--") + name + " needs --units";
                return false;
            }
    // Without a store these options would have no effect; they are refused so that the user does
    // not believe that units are being recorded under that name.
    if (o.store.empty()) {
        for (const char *name : {"product", "station", "operator", "serial-reuse"})
            for (const auto &given : o.given)
                if (given.first == name) {
                    *message = std::string("--") + name + " needs --store";
                    return false;
                }
        return true;
    }
    // Both are sources of the next serial number, and a run can follow only one sequence.
    if (!o.serialFile.empty()) {
        *message = "use only one of --store and --serial-file";
        return false;
    }
    // A station's worker is handed its numbers by the station and keeps no sequence itself, so the
    // rules about product, start and reuse below do not apply to it. The exclusions above still
    // do.
    if (o.stationWorker)
        return true;
    if (o.product.empty()) {
        *message = "--store needs --product NAME (whose numbers the run takes)";
        return false;
    }
    // With a store, the sequence has to exist before a run; making one is left to --init-store,
    // which goes through checkStoreCommand instead. A start given to a run could otherwise be
    // taken for a request to renumber.
    if (o.serialStartGiven) {
        *message = "a run never starts a sequence: --serial-start goes with --init-store (or "
                   "--serial-file)";
        return false;
    }
    // One given number can belong to one unit, whereas --loop and --watch program repeatedly and
    // would write it again and again.
    if (o.serialReuseGiven && (o.loop || o.watch)) {
        *message = "--serial-reuse programs one unit: not with --loop or --watch";
        return false;
    }
    return true;
}

}  // namespace

// Works in two stages. The loop reads each argument, checks its value on its own and fills the
// local o; rules between options wait until the loop is done, so their order on the command line
// does not matter. A store command then goes to checkStoreCommand and returns, while a run passes
// the pair checks, checkStoreRun and the serial placement. The result is 0 or EXIT_USAGE, and
// *options is written on success only, so a caller never sees half-read options.
int parseFlashOptions(int argc, char *argv[], FlashOptions *options, std::string *message)
{
    FlashOptions o;
    Parser p{argc, argv, 0, message};
    o.nothingGiven = argc <= 1;
    // One below the field size, the byte a C string needs for its terminating NUL. It limits the
    // decoded pre-string and the paths given with -f and -e.
    const size_t textMax = TEXT_FIELD_SIZE - 1;
    // Both pre-string options write to o.preString, so afterwards the text no longer shows which
    // were used. These two flags keep that for the check at the end.
    bool preStringText = false;
    bool preStringHex = false;
    // The serial options are held back in locals because the meaning of --serial depends on
    // --units, and because parseSerialPlacement is given the whole o.serial to fill. They are
    // copied in after it has run.
    bool serialEeprom = false;
    bool serialOverwrite = false;
    bool serialValueGiven = false;
    std::string serialValue;

    // The loop counter is the parser's own index, so that p.value() can consume an argument and
    // the loop carries on behind it.
    for (p.index = 1; p.index < argc; ++p.index) {
        const std::string arg = argv[p.index];
        std::string name;
        const char *attached = nullptr;
        // attached points into this string, so it has to live as long as the iteration. Declared
        // inside one of the branches below, it would leave attached dangling when the option's
        // value is read.
        std::string attachedStorage;
        // Long options split at the first '=': "--port=COM5" gives the name "--port" and the value
        // "COM5", and "--serial-file=a=b" gives "a=b". Without a '=' the find result is npos and
        // substr takes the whole argument.
        if (arg.compare(0, 2, "--") == 0 && arg.size() > 2) {
            const size_t equals = arg.find('=');
            name = arg.substr(0, equals);
            if (equals != std::string::npos) {
                attachedStorage = arg.substr(equals + 1);
                attached = attachedStorage.c_str();
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            // A short option is its first two characters, and the rest is its value: "-b9600"
            // gives "-b" and "9600". The rest is not read as further options, so "-qs" is an error
            // for -q. A '=' is not removed here and would become part of the value. A lone "-" or
            // "--" fits neither form and ends as an unexpected argument.
            name = arg.substr(0, 2);
            if (arg.size() > 2) {
                attachedStorage = arg.substr(2);
                attached = attachedStorage.c_str();
            }
        } else {
            *message = "unexpected argument '" + arg + "'";
            return EXIT_USAGE;
        }

        // For switches: refuses "--loop=1" and also "--loop=", since attached is not null even
        // when the text behind the '=' is empty.
        auto noValue = [&]() {
            if (attached) {
                *message = "option " + name + " takes no value";
                return false;
            }
            return true;
        };
        // Stays empty for a switch. It is recorded beside the option's name at the end of the
        // iteration.
        std::string value;

        if (name == "-h" || name == "--help") {
            if (!noValue())
                return EXIT_USAGE;
            // Only noted. The remaining arguments are still read and the rules after the loop
            // still apply, so a wrong option next to --help is reported as a usage error.
            o.help = true;
        } else if (name == "-V" || name == "--version") {
            if (!noValue())
                return EXIT_USAGE;
            o.version = true;
        } else if (name == "--list") {
            if (!noValue())
                return EXIT_USAGE;
            o.list = true;
        } else if (name == "--rs485") {
            if (!noValue())
                return EXIT_USAGE;
            o.rs485 = true;
        } else if (name == "--no-rs485") {
            if (!noValue())
                return EXIT_USAGE;
            o.noRs485 = true;
        } else if (name == "--rs485-rts") {
            if (!noValue())
                return EXIT_USAGE;
            o.rs485Rts = true;
        } else if (name == "--loop") {
            if (!noValue())
                return EXIT_USAGE;
            o.loop = true;
        } else if (name == "--watch") {
            if (!noValue())
                return EXIT_USAGE;
            o.watch = true;
        } else if (name == "--log-csv") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = "--log-csv needs a file";
                return EXIT_USAGE;
            }
            o.logCsvFile = value;
        } else if (name == "--next") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            // Setting o.next to one of these three moves it away from Unset, which is how the
            // check after the loop knows that --next was given and asks for --loop.
            if (value == "port") {
                o.next = NextUnit::Port;
            } else if (value == "enter") {
                o.next = NextUnit::Enter;
            } else if (value == "answer") {
                o.next = NextUnit::Answer;
            } else {
                *message = "--next: '" + value +
                           "' is not a sign of the next unit (port, enter or answer)";
                return EXIT_USAGE;
            }
        } else if (name == "--no-prestring") {
            if (!noValue())
                return EXIT_USAGE;
            o.noPreString = true;
        } else if (name == "--info") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = "--info needs a file";
                return EXIT_USAGE;
            }
            o.infoFile = value;
        } else if (name == "--crc32-at" || name == "--eeprom-crc32-at") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            uint32_t address = 0;
            std::string why;
            if (!parseImageAddress(value, &address, &why)) {
                *message = name + ": " + why;
                return EXIT_USAGE;
            }
            // The conditional expressions below choose the field that is assigned to, flash or
            // EEPROM. The flag is kept beside the address because 0 can be an address and does not
            // mean "not given".
            const bool flash = name == "--crc32-at";
            (flash ? o.flashCrcGiven : o.eepromCrcGiven) = true;
            (flash ? o.flashCrcAddress : o.eepromCrcAddress) = address;
        } else if (name == "--serial") {
            // A placement for a run, a unit's number with --units: read once
            // every option is known.
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            // Kept as typed; when the option is repeated, the last text counts.
            serialValue = value;
            serialValueGiven = true;
        } else if (name == "--store" || name == "--units" || name == "--product" ||
                   name == "--station" || name == "--operator" || name == "--backup" ||
                   name == "--import-counter" || name == "--import-csv") {
            // Eight options share this branch. The chain of conditions below picks the field to
            // fill, and its last arm, operatorName, takes whatever no other arm has named. An
            // option added to the branch therefore needs an arm of its own, or its value ends up
            // as the operator's name.
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            // The checks after the loop read an empty string as "option not given", so an empty
            // value such as "--store=" must not get that far. Line breaks are refused because
            // these values have to fit on one line.
            if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
                *message = name + " needs a " +
                           (name == "--store" || name == "--units" ? "store"
                            : name == "--product" || name == "--station" || name == "--operator"
                                ? "name"
                                : "file") +
                           " (one line)";
                return EXIT_USAGE;
            }
            (name == "--store"            ? o.store
             : name == "--units"          ? o.unitsStore
             : name == "--product"        ? o.product
             : name == "--station"        ? o.stationName
             : name == "--backup"         ? o.backupFile
             : name == "--import-counter" ? o.importCounter
             : name == "--import-csv"     ? o.importCsv
                                          : o.operatorName) = value;
        } else if (name == "--init-store" || name == "--check") {
            if (!noValue())
                return EXIT_USAGE;
            (name == "--init-store" ? o.initStore : o.check) = true;
        } else if (name == "--serial-reuse") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long long number = 0;
            if (!parseWholeNumber(value, &number)) {
                *message = "--serial-reuse: '" + value + "' is not a number from 0";
                return EXIT_USAGE;
            }
            o.serialReuseGiven = true;
            o.serialReuse = static_cast<uint64_t>(number);
        } else if (name == "--since" || name == "--until") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long long ms = 0;
            std::string why;
            if (!parseTimeArgument(value, &ms, &why)) {
                *message = name + ": " + why;
                return EXIT_USAGE;
            }
            // Each limit is kept in two forms: as milliseconds in the report's filter, where
            // --until can be compared with --since, and as the store's own time text in o.since or
            // o.until.
            ReportFilter &filter = o.report.filter;
            (name == "--since" ? filter.sinceGiven : filter.untilGiven) = true;
            (name == "--since" ? filter.sinceMs : filter.untilMs) = ms;
            (name == "--since" ? o.since : o.until) = storeTimeText(ms);
        } else if (name == "--result" || name == "--format") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            const bool result = name == "--result";
            // Without parentheses this reads as result ? (none of the result words) : (none of the
            // format words). The whole condition is therefore true when the value is wrong for the
            // option that was given.
            if (result ? value != "done" && value != "failed" && value != "void"
                       : value != "csv" && value != "json" && value != "table") {
                *message =
                    name + ": '" + value + "' is not " +
                    (result ? "a result (done, failed or void)" : "a format (table, csv or json)");
                return EXIT_USAGE;
            }
            (result ? o.result : o.format) = value;
        } else if (name == "--serial-eeprom" || name == "--serial-overwrite") {
            if (!noValue())
                return EXIT_USAGE;
            (name == "--serial-eeprom" ? serialEeprom : serialOverwrite) = true;
        } else if (name == "--serial-file") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = "--serial-file needs a file";
                return EXIT_USAGE;
            }
            o.serialFile = value;
        } else if (name == "--serial-start") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long long start = 0;
            if (!parseWholeNumber(value, &start)) {
                *message = "--serial-start: '" + value + "' is not a number from 0";
                return EXIT_USAGE;
            }
            // The flag records that a start was asked for, since 0 is a valid one. The checks for
            // --init-store, for a run with --store and for a missing --serial all go by it.
            o.serialStartGiven = true;
            o.serialStart = static_cast<uint64_t>(start);
        } else if (name == "--retries") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long retries = 0;
            if (!parseNumber(value, 0, RETRIES_MAX, &retries)) {
                *message = "--retries: '" + value + "' is not a number from 0 to " +
                           std::to_string(RETRIES_MAX);
                return EXIT_USAGE;
            }
            o.retries = static_cast<int>(retries);
        } else if (name == "--crc32-overwrite") {
            if (!noValue())
                return EXIT_USAGE;
            o.crcOverwrite = true;
        } else if (name == "--export" || name == "--export-bin") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = name + " needs a file";
                return EXIT_USAGE;
            }
            (name == "--export" ? o.exportFile : o.exportBinFile) = value;
        } else if (name == "--progress") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value != "json") {
                *message = "--progress: '" + value + "' is not a progress format (json)";
                return EXIT_USAGE;
            }
            o.progressJson = true;
        } else if (name == "--progress-fd") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long fd = 0;
            // Descriptor 0, standard input, is refused. The check after the loop takes progressFd
            // >= 0 as a sign that the option was given.
            if (!parseNumber(value, 1, INT_MAX, &fd)) {
                *message = "--progress-fd: '" + value + "' is not a file descriptor from 1";
                return EXIT_USAGE;
            }
            o.progressFd = static_cast<int>(fd);
        } else if (name == "-s" || name == "--start") {
            if (!noValue())
                return EXIT_USAGE;
            o.start = true;
        } else if (name == "-p" || name == "--port") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            PortRequest request;
            // On failure the reason comes from parsePortRequest, which gets the caller's message
            // directly, so nothing is added here.
            if (!parsePortRequest(value, &request, message))
                return EXIT_USAGE;
            o.port = request;  // one run: the last -p
            // The whole list, in command-line order, is kept for a station with a slot per port.
            // For "-p 3 -p 5" ports has two entries and port is the second.
            o.ports.push_back(request);
            o.portGiven = true;
        } else if (name == "-b" || name == "--baud") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long rate = 0;
            // The upper limit is left open because the table decides: 9600 is accepted, 9601 is a
            // number but not in the table. The order matters, as rate is set only when parseNumber
            // succeeds. A rate from the table is then narrowed to int.
            if (!parseNumber(value, 1, LONG_MAX, &rate) || !isBaudTableRate(rate)) {
                *message = "'" + value + "' is not one of the baud rates (see --help)";
                return EXIT_USAGE;
            }
            o.baudGiven = true;
            o.baud = static_cast<int>(rate);
        } else if (name == "--prestring" || name == "--prestring-hex") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            const bool hex = name == "--prestring-hex";
            // The decoders have already put their reason into *message when they fail. A repeated
            // option replaces the earlier pre-string, since both decoders assign the result
            // instead of appending.
            const bool ok = hex ? decodePreStringHex(value, textMax, &o.preString, message)
                                : decodePreStringText(value, textMax, &o.preString, message);
            if (!ok)
                return EXIT_USAGE;
            (hex ? preStringHex : preStringText) = true;
            o.preStringGiven = true;
        } else if (name == "--wait") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long ms = 0;
            if (!parseNumber(value, 0, WAIT_MAX_MS, &ms)) {
                *message = "--wait: '" + value + "' is not a number of milliseconds from 0 to " +
                           std::to_string(WAIT_MAX_MS);
                return EXIT_USAGE;
            }
            // Lets an explicit "--wait 0" be told from no --wait at all.
            o.waitGiven = true;
            o.waitMs = static_cast<int>(ms);
        } else if (name == "--reset") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            std::string why;
            if (!parseLineReset(value, &o.reset, &why)) {
                *message = "--reset: " + why;
                return EXIT_USAGE;
            }
        } else if (name == "-f" || name == "--flash" || name == "-e" || name == "--eeprom") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            // Checked on the value as typed, so an @ADDR behind the file name counts towards the
            // length. An empty path has to be refused because the checks below take an empty
            // flashFile or eepromFile to mean that there is no such image.
            if (value.empty() || value.size() > textMax) {
                *message =
                    name + ": the path must have 1 to " + std::to_string(textMax) + " characters";
                return EXIT_USAGE;
            }
            (name == "-f" || name == "--flash" ? o.flashFile : o.eepromFile) = value;
        } else if (name == "--settings") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = "--settings needs a file";
                return EXIT_USAGE;
            }
            o.settingsGiven = true;
            o.settingsPath = value;
        } else if (name == "-q" || name == "--quiet") {
            if (!noValue())
                return EXIT_USAGE;
            o.quiet = true;
        } else if (name == "-v" || name == "--verbose") {
            // -vv: the letters after the first count as well.
            if (attached && (name != "-v" || std::strspn(attached, "v") != std::strlen(attached))) {
                *message = "option " + name + " takes no value";
                return EXIT_USAGE;
            }
            // Adds up over the command line: "-v" counts 1, "-vv" has "v" attached and counts 1 +
            // 1 = 2, and "-v -vv" gives 3. The test above lets nothing but further letters v
            // through, so the length of the attached text is the number of extra levels.
            o.verbose += 1 + (attached ? static_cast<int>(std::strlen(attached)) : 0);
        } else if (name == "--no-settings") {
            if (!noValue())
                return EXIT_USAGE;
            o.noSettings = true;
        } else if (name == "--describe-station-job") {
            if (!noValue())
                return EXIT_USAGE;
            o.describeStationJob = true;
            // Skips the recording at the end of the loop, so this option does not appear in
            // o.given. The other station options and the two job options below do the same.
            continue;
        } else if (name == "--station-worker") {
            if (!noValue())
                return EXIT_USAGE;
            o.stationWorker = true;
            continue;
        } else if (name == "--station-flash-crc32" || name == "--station-eeprom-crc32") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            char *end = nullptr;
            errno = 0;
            // Read as hexadecimal, with or without 0x: "cbf43926" gives 3421780262. The value must
            // fit 32 bits but is stored in a long long, which leaves negative numbers free to mean
            // "not given"; the check after the loop tests for >= 0.
            const unsigned long long crc = std::strtoull(value.c_str(), &end, 16);
            if (value.empty() || *end != '\0' || errno != 0 || crc > 0xFFFFFFFFull) {
                *message = name + ": '" + value + "' is no CRC-32 in hex digits";
                return EXIT_USAGE;
            }
            (name == "--station-flash-crc32" ? o.stationFlashCrc : o.stationEepromCrc) =
                static_cast<long long>(crc);
            continue;
        } else if (name == "--save-job" || name == "--job") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = name + " needs a file";
                return EXIT_USAGE;
            }
            (name == "--job" ? o.jobFile : o.saveJobFile) = value;
            continue;
        } else if (name == "--report") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty()) {
                *message = "--report needs a file";
                return EXIT_USAGE;
            }
            o.report.file = value;
        } else {
            *message = "unknown option '" + arg + "'";
            return EXIT_USAGE;
        }
        // Records what was typed under its long name, so "-q" and "--quiet" both become "quiet".
        // The store checks search this list to find options that do not fit. Branches that end
        // with continue do not get here.
        o.given.push_back({longOptionName(name), value});
    }
    // The store's own commands touch no device, so they leave here with their own set of rules.
    // The checks further down are written for runs and would misjudge them; --serial, for
    // instance, would be read as a placement.
    if (!o.unitsStore.empty() || o.initStore || !o.importCounter.empty() || !o.importCsv.empty()) {
        if (!checkStoreCommand(&o, serialValueGiven, serialValue, message))
            return EXIT_USAGE;
        *options = o;
        return 0;
    }
    if (o.noSettings && o.settingsGiven) {
        *message = "use only one of --settings and --no-settings";
        return EXIT_USAGE;
    }
    if (o.rs485 && o.noRs485) {
        *message = "use only one of --rs485 and --no-rs485";
        return EXIT_USAGE;
    }
    // preStringGiven is set by the text and the hex form alike, so this covers both.
    if (o.preStringGiven && o.noPreString) {
        *message = "use only one of --prestring and --no-prestring";
        return EXIT_USAGE;
    }
    // A worker serves exactly one slot and reports through JSON lines, hence one port and
    // --progress=json; --loop is what makes it go from unit to unit.
    if (o.stationWorker && (!o.loop || o.ports.size() != 1 || !o.progressJson)) {
        *message = "--station-worker is started by a station, with --loop, one port and "
                   "--progress=json";
        return EXIT_USAGE;
    }
    if ((o.stationFlashCrc >= 0 || o.stationEepromCrc >= 0) && !o.stationWorker) {
        *message = "--station-flash-crc32 and --station-eeprom-crc32 are a station's, for its "
                   "workers";
        return EXIT_USAGE;
    }
    if (o.describeStationJob && o.jobFile.empty()) {
        *message = "--describe-station-job needs --job";
        return EXIT_USAGE;
    }
    if (!o.logCsvFile.empty() && !o.loop) {
        *message = "--log-csv needs --loop";
        return EXIT_USAGE;
    }
    if (o.next != NextUnit::Unset && !o.loop) {
        *message = "--next needs --loop";
        return EXIT_USAGE;
    }
    // One of the two files is enough; a loop may program the flash, the EEPROM or both.
    if (o.loop && o.flashFile.empty() && o.eepromFile.empty()) {
        *message = "--loop needs a file to program (-f or -e)";
        return EXIT_USAGE;
    }
    if (o.watch && o.flashFile.empty() && o.eepromFile.empty()) {
        *message = "--watch needs a file to program (-f or -e)";
        return EXIT_USAGE;
    }
    if (o.watch && o.loop) {
        *message = "use only one of --loop and --watch";
        return EXIT_USAGE;
    }
    // --info is accepted in place of -f because it describes a firmware file with the CRC-32
    // stored in it. The EEPROM form below has no such exception.
    if (o.flashCrcGiven && o.flashFile.empty() && o.infoFile.empty()) {
        *message = "--crc32-at needs a flash file (-f)";
        return EXIT_USAGE;
    }
    if (o.eepromCrcGiven && o.eepromFile.empty()) {
        *message = "--eeprom-crc32-at needs an EEPROM file (-e)";
        return EXIT_USAGE;
    }
    if (o.crcOverwrite && !o.flashCrcGiven && !o.eepromCrcGiven) {
        *message = "--crc32-overwrite needs --crc32-at or --eeprom-crc32-at";
        return EXIT_USAGE;
    }
    if (!o.exportFile.empty() || !o.exportBinFile.empty()) {
        // Comparing the two empty() results is true when both files are missing and also when both
        // are given, so exactly one of -f and -e gets past.
        if (o.flashFile.empty() == o.eepromFile.empty()) {
            *message = "--export and --export-bin write one image: give -f or -e";
            return EXIT_USAGE;
        }
        if (o.loop || o.watch || !o.infoFile.empty()) {
            *message = "--export and --export-bin go with neither --loop, --watch nor --info";
            return EXIT_USAGE;
        }
    }
    // Comes before the serial placement is read, so a store option used wrongly is reported ahead
    // of a mistake in the --serial text.
    if (!checkStoreRun(o, message))
        return EXIT_USAGE;
    if (serialValueGiven) {
        std::string why;
        // Now it is certain that this is a run, so the text kept from the loop can be read as
        // ADDR:FORMAT. The checks below go by o.serial.wanted to see whether units get a number.
        if (!parseSerialPlacement(serialValue, &o.serial, &why)) {
            *message = "--serial: " + why;
            return EXIT_USAGE;
        }
    }
    // Must follow parseSerialPlacement, which may write the whole structure. The two are also set
    // when --serial is absent; the check below then refuses them because no placement is wanted.
    o.serial.eeprom = serialEeprom;
    o.serial.overwrite = serialOverwrite;
    // A run with a store takes a number for each unit, so it has to know where in the image the
    // number goes. A worker is exempt, as it is from the other store rules in checkStoreRun.
    if (!o.store.empty() && !o.serial.wanted && !o.stationWorker) {
        *message = "--store needs --serial ADDR:FORMAT (where each unit's number goes)";
        return EXIT_USAGE;
    }
    if (!o.serial.wanted &&
        (serialEeprom || serialOverwrite || !o.serialFile.empty() || o.serialStartGiven)) {
        *message = "--serial-eeprom, --serial-overwrite, --serial-file and --serial-start need "
                   "--serial";
        return EXIT_USAGE;
    }
    if (o.serial.wanted) {
        // A station's slot asks its station for each number.
        if (o.serialFile.empty() && o.store.empty() && !o.stationWorker) {
            *message = "--serial needs --serial-file FILE or --store STORE (where the next "
                       "number is kept)";
            return EXIT_USAGE;
        }
        // The number is written into one image, chosen by --serial-eeprom, and that image has to
        // come from a file of this run. With --serial-eeprom a flash file alone is therefore not
        // enough.
        if (serialEeprom ? o.eepromFile.empty() : o.flashFile.empty()) {
            *message = serialEeprom ? "--serial-eeprom needs an EEPROM file (-e)"
                                    : "--serial needs a flash file (-f)";
            return EXIT_USAGE;
        }
        if (o.watch || !o.infoFile.empty() || !o.exportFile.empty() || !o.exportBinFile.empty()) {
            *message = "--serial goes with neither --watch, --info, --export nor --export-bin";
            return EXIT_USAGE;
        }
    }
    // Goes by the value and not by the option: "--retries 0" asks for nothing and passes together
    // with --watch.
    if (o.retries > 0 && (o.watch || !o.infoFile.empty())) {
        *message = "--retries goes with neither --watch nor --info";
        return EXIT_USAGE;
    }
    if (o.quiet && o.verbose > 0) {
        *message = "use only one of --quiet and --verbose";
        return EXIT_USAGE;
    }
    if (o.progressFd >= 0 && !o.progressJson) {
        *message = "--progress-fd needs --progress=json";
        return EXIT_USAGE;
    }
    // Uses the local flags because o.preString holds just the later of the two. Repeating the same
    // form is not an error; the last one counts.
    if (preStringText && preStringHex) {
        *message = "use only one of --prestring and --prestring-hex";
        return EXIT_USAGE;
    }
    *options = o;
    return 0;
}

// Returns the constant text itself. It lives as long as the program and must not be freed or
// changed by the caller.
const char *flashUsageText(void)
{
    return USAGE;
}

// A string literal with static storage, so the same rule holds as for flashUsageText. It is a
// separate text, not a part of USAGE, and a renamed option has to be changed in both.
const char *flashShortUsageText(void)
{
    return "Usage: korvex-flash -p PORT [-b RATE] [-f FLASH.hex] [-e EEPROM.hex] [--start]\n"
           "       korvex-flash --list          the serial ports\n"
           "       korvex-flash --info FILE     what a HEX file holds\n"
           "Try 'korvex-flash --help' for all options.\n";
}
