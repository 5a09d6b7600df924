/*
 * Turns the command line into an Options value and holds the help text. parseOptions walks argv
 * with getopt_long, checks numeric values through parseLong and hands each --fault argument to
 * parseFault, which fills the faults inside options.device. Parsing stops at the first bad option
 * with a message for the caller; values stored before it stay in options, so options is meaningful
 * only on ParseResult::Run. getopt_long keeps its position in global variables, so two parses must
 * not run at the same time.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sim {
namespace {

// Default size of the noise of the garbage fault.
constexpr int kDefaultGarbageBytes = 5;
constexpr int kDefaultShortReplyBytes = 2;
constexpr int kDefaultLongReplyBytes = 25;
// The host reads at most 20 bytes before the reply's end.
constexpr int kMinLongReplyBytes = 21;
constexpr int kMaxLongReplyBytes = 200;
// A larger N is refused with a message that names the range 1 to 100.
constexpr int kMaxGarbageBytes = 100;

// Limits and defaults such as 64, 21..200 and 25 are typed into this text by hand, so a change to
// one of the constants needs a matching change here.
const char kUsage[] =
    "Usage: korvex-sim [options]\n"
    "A simulated korvex bootloader on a pseudo-terminal, published as comN.\n"
    "\n"
    "Options:\n"
    "  --dir DIR            directory for the comN link (default: $KORVEX_COM_DIR,\n"
    "                       else a new temporary directory, removed at the end)\n"
    "  --port N             publish as comN (default: lowest free N from 1)\n"
    "  --version TEXT       version in the identification (default \"1.0\"; at most\n"
    "                       64 characters, no '>'; empty: no separator either)\n"
    "  --nul-prefix N       send N NUL bytes before the identification\n"
    "  --baud RATE          pace the bytes the device sends at RATE (10 bits a\n"
    "                       byte) and answer a received message no earlier than\n"
    "                       its own wire time after its first byte was read\n"
    "                       (default: no pacing); a host whose line is set to\n"
    "                       another rate is heard as noise, and not answered\n"
    "  --transcript FILE    append one line per event to FILE:\n"
    "                         <seconds since start> RX <hex>   one line per read\n"
    "                         <seconds since start> TX <hex>   one line per write\n"
    "                         <seconds since start> EVENT <text>\n"
    "  --flash-out FILE     write the flash (0xB8000 bytes) to FILE at the end of\n"
    "                       each flash programming (before its answer goes out\n"
    "                       and its event is written) and on exit\n"
    "  --eeprom-out FILE    the same for the EEPROM (also 0xB8000 bytes)\n"
    "  --fault NAME[=ARG]   inject a fault (repeatable):\n"
    "       silent             never answer the sync\n"
    "       wrong-id           identify as \"abcde\" instead of \"kvxbl\"\n"
    "       short-reply[=N]    answer N (1 or 2, default 2) bytes of \"kvxbl\", then '>'\n"
    "       long-reply[=N]     answer N (21..200, default 25) bytes, then '>'\n"
    "       no-xoff            answer a mode command without the XOFF\n"
    "       refuse-mode[=TEXT] reply \"pf-\"/\"pe-\" (or TEXT) to a mode command;\n"
    "                          the mode is not entered\n"
    "       mode-timeout       answer a mode command with XOFF only\n"
    "       no-xon             answer a mode command without the final XON\n"
    "                          (the mode is entered)\n"
    "       no-answer-line=K   drop record line K (1-based, counted from the mode\n"
    "                          command) without storing or answering it\n"
    "       vanish-at-line=K   at record line K remove comN, close the terminal and\n"
    "                          end (the host sees a hang-up)\n"
    "       vanish-at-wake=K   the same at the K-th wake (empty line) of a\n"
    "                          connection, before answering it: K=1 without\n"
    "                          programming is the wake of the application start\n"
    "       garbage[=N]        send N (default 5) noise bytes (never XON, XOFF, CR\n"
    "                          or '>') before each answer and before a mode reply's\n"
    "                          XON; the identification stays clean. N >= 10 overruns\n"
    "                          a host that reads at most 10 bytes of a line's answer\n"
    "       bad-checksum-nak   answer a rejected record line with \"NAK\\r\\n\" and XON\n"
    "                          (without it a rejected line gets no answer at all)\n"
    "       echo-corrupt=K     with --echo: flip the lowest bit of the second byte\n"
    "                          of record line K's echo (the device hears it right)\n"
    "       echo-drop=K        with --echo: leave the LF out of record line K's echo\n"
    "  --echo               hand every received byte back at once, before any\n"
    "                       answer, as a half-duplex adapter whose receiver\n"
    "                       stays on does\n"
    "  --once               end after the host first closes the port or starts the\n"
    "                       application (otherwise keep serving)\n"
    "  -q, --quiet          no event lines on stderr\n"
    "  -h, --help           show this help\n"
    "\n"
    "The device: it ignores bytes (the pre-string) until 0x55. Ten 0x55 and a\n"
    "0x20 are an RS-485 burst, answered when the 0x20 arrives; more than ten 0x55\n"
    "in a row are plain sync, and so are 0x55 followed by 100 ms of silence when\n"
    "no other byte came in the 100 ms before them (a pre-string may end in 0x55).\n"
    "The answer is [NULs] \"kvxbl\" 'v' VERSION CR LF '>'. Connected, the device\n"
    "ignores 0x55 and 0x20 before a line and takes lines ended by LF: an empty\n"
    "line (wake) is answered CR LF XON; \"pf\"/\"pe\" erase the flash/EEPROM (0xFF)\n"
    "and are answered XOFF \"pf+\"/\"pe+\" CR LF XON; then each valid record line\n"
    "(types 00, 01, 02; data at segment * 16 + address) is answered XON, a\n"
    "rejected one not at all; the end record ends the mode (CR LF XON). \"g\"\n"
    "starts the application: the device then waits for a new sync, as it does\n"
    "when the host closes the port.\n"
    "\n"
    "On start one line goes to stdout:\n"
    "  korvex-sim: COMn -> /dev/pts/k (KORVEX_COM_DIR=DIR)\n"
    "SIGINT, SIGTERM and SIGHUP end the program; comN is removed. Exit status:\n"
    "0 on a normal end, 1 when the terminal cannot be set up, 64 on bad options.\n";

// Accepts text only when all of it is one decimal number from low to high, both included; value is
// untouched on failure. strtol skips leading white space and takes a sign, so " 7" and "+7" pass.
// "7x" fails, and so does "0x10", where reading stops at the 'x' after a 0.
bool parseLong(const char *text, long low, long high, long &value)
{
    if (text == nullptr || *text == '\0')
        return false;
    // strtol reports overflow through errno but never clears it, so an older error would make a
    // good number fail.
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    // Where long is as narrow as int, an overflowing text comes back as LONG_MAX and would pass a
    // high of INT_MAX; the errno test is what rejects it.
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Splits text at the first '=' and sets the matching field of faults, so "long-reply=30" stores 30
// in longReply. Names must match in full, unlike long options, which getopt_long lets a user
// shorten. Calls add up: different faults combine, and a repeated name replaces its earlier value.
bool parseFault(const std::string &text, Faults &faults, std::string &message)
{
    const std::size_t equals = text.find('=');
    // Without an '=' equals is npos, and substr(0, npos) takes the whole text as the name.
    const std::string name = text.substr(0, equals);
    // Kept apart from an empty arg: "garbage" takes the default, while "garbage=" has an argument
    // that is not a number and fails.
    const bool hasArg = equals != std::string::npos;
    const std::string arg = hasArg ? text.substr(equals + 1) : std::string();

    // Gives the argument as a number, or the fallback when there is none. A negative fallback
    // marks a fault that needs its number, which is unambiguous because the ranges used below
    // start at 1 or higher.
    auto number = [&](long low, long high, long fallback, long &out) {
        if (!hasArg) {
            if (fallback < 0) {
                message = "fault " + name + " needs a number: " + name + "=N";
                return false;
            }
            // The fallback is not checked against low and high, so a default constant must lie
            // within its own range.
            out = fallback;
            return true;
        }
        if (!parseLong(arg.c_str(), low, high, out)) {
            message = "fault " + name + ": '" + arg + "' is not a number from " +
                      std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        return true;
    };
    // A switch refuses even "silent=0", so a fault cannot be turned off again this way.
    auto flag = [&](bool &out) {
        if (hasArg) {
            message = "fault " + name + " takes no argument";
            return false;
        }
        out = true;
        return true;
    };

    // Numeric faults parse into this first and write their field only after number() succeeded, so
    // a refused argument leaves faults unchanged.
    long value = 0;
    if (name == "silent")
        return flag(faults.silent);
    if (name == "wrong-id")
        return flag(faults.wrongId);
    if (name == "no-xoff")
        return flag(faults.noXoff);
    if (name == "mode-timeout")
        return flag(faults.modeTimeout);
    if (name == "no-xon")
        return flag(faults.noXon);
    if (name == "bad-checksum-nak")
        return flag(faults.badChecksumNak);
    // The argument is free text and goes unchecked. Without one refuseText becomes empty, which
    // also drops the text of an earlier refuse-mode.
    if (name == "refuse-mode") {
        faults.refuseMode = true;
        faults.refuseText = arg;
        return true;
    }
    if (name == "short-reply") {
        if (!number(1, 2, kDefaultShortReplyBytes, value))
            return false;
        faults.shortReply = static_cast<int>(value);
        return true;
    }
    if (name == "long-reply") {
        if (!number(kMinLongReplyBytes, kMaxLongReplyBytes, kDefaultLongReplyBytes, value))
            return false;
        faults.longReply = static_cast<int>(value);
        return true;
    }
    if (name == "garbage") {
        if (!number(1, kMaxGarbageBytes, kDefaultGarbageBytes, value))
            return false;
        faults.garbage = static_cast<int>(value);
        return true;
    }
    // This fault and those below count lines or wakes from 1, so no default fits and -1 makes the
    // number mandatory. The INT_MAX limit keeps the cast to unsigned lossless.
    if (name == "no-answer-line") {
        if (!number(1, INT_MAX, -1, value))
            return false;
        faults.noAnswerLine = static_cast<unsigned>(value);
        return true;
    }
    if (name == "vanish-at-line") {
        if (!number(1, INT_MAX, -1, value))
            return false;
        faults.vanishAtLine = static_cast<unsigned>(value);
        return true;
    }
    if (name == "echo-corrupt") {
        if (!number(1, INT_MAX, -1, value))
            return false;
        faults.echoCorruptLine = static_cast<unsigned>(value);
        return true;
    }
    if (name == "echo-drop") {
        if (!number(1, INT_MAX, -1, value))
            return false;
        faults.echoDropLine = static_cast<unsigned>(value);
        return true;
    }
    // Counts wakes rather than record lines, so it has its own field and can be combined with
    // vanish-at-line.
    if (name == "vanish-at-wake") {
        if (!number(1, INT_MAX, -1, value))
            return false;
        faults.vanishAtWake = static_cast<unsigned>(value);
        return true;
    }
    message = "unknown fault '" + name + "' (see --help)";
    return false;
}

// Codes for the long options without a short form. They start at 256, above any character value,
// so they cannot collide with 'q', 'h', ':' or '?' as returned by getopt_long.
enum OptionId {
    kOptDir = 256,
    kOptPort,
    kOptVersion,
    kOptNulPrefix,
    kOptBaud,
    kOptTranscript,
    kOptFlashOut,
    kOptEepromOut,
    kOptFault,
    kOptOnce,
    kOptEcho,
};

}  // namespace

const char *usageText()
{
    return kUsage;
}

// The first decisive argument wins: "--help --port x" gives Help because the bad port is never
// reached, while "--port x --help" gives Error. For a repeated option with a value the last one
// counts, except that --fault collects.
ParseResult parseOptions(int argc, char **argv, Options &options, std::string &message)
{
    // With a null third field getopt_long returns the fourth one. quiet and help return their
    // short letters, so both spellings reach the same case. The zero entry ends the table.
    static const option longOptions[] = {
        {"dir", required_argument, nullptr, kOptDir},
        {"port", required_argument, nullptr, kOptPort},
        {"version", required_argument, nullptr, kOptVersion},
        {"nul-prefix", required_argument, nullptr, kOptNulPrefix},
        {"baud", required_argument, nullptr, kOptBaud},
        {"transcript", required_argument, nullptr, kOptTranscript},
        {"flash-out", required_argument, nullptr, kOptFlashOut},
        {"eeprom-out", required_argument, nullptr, kOptEepromOut},
        {"fault", required_argument, nullptr, kOptFault},
        {"once", no_argument, nullptr, kOptOnce},
        {"echo", no_argument, nullptr, kOptEcho},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Stops getopt_long from printing its own errors; they are reported through message instead.
    opterr = 0;
    // optind is global and keeps its value after a parse, so it is set back to the first argument.
    optind = 1;
    long value = 0;
    for (;;) {
        // getopt_long moves optind past what it consumes, so the index has to be taken before the
        // call.
        const int previous = optind;
        // The leading ':' makes a missing value come back as ':' instead of '?', which gives it a
        // message of its own.
        const int id = getopt_long(argc, argv, ":qh", longOptions, nullptr);
        if (id == -1)
            break;
        const std::string given = previous < argc ? argv[previous] : "";
        switch (id) {
        case kOptDir:
            options.dir = optarg;
            // An empty dir means that the option was not given, so an explicit empty value has to
            // be refused here.
            if (options.dir.empty()) {
                message = "--dir needs a directory";
                return ParseResult::Error;
            }
            break;
        case kOptPort:
            // 0 is refused because it stands for the lowest free number in Options::port. The
            // upper limit equals the highest number that ComLink::publish tries in its search.
            if (!parseLong(optarg, 1, 9999, value)) {
                message = std::string("--port: '") + optarg + "' is not a number from 1 to 9999";
                return ParseResult::Error;
            }
            options.port = static_cast<int>(value);
            break;
        case kOptVersion:
            options.device.version = optarg;
            // The size counts bytes, so a non-ASCII character uses up more than one of the 64. A
            // '>' ends the device's reply, so one inside the version would cut the identification
            // short. An empty version passes.
            if (options.device.version.size() > kMaxVersionBytes ||
                options.device.version.find(static_cast<char>(kReplyEnd)) != std::string::npos) {
                message = "--version: at most 64 characters, and no '>'";
                return ParseResult::Error;
            }
            break;
        case kOptNulPrefix:
            // The limit in the message is written out, as is the one for --baud, so both must
            // follow kMaxNulPrefix and kMaxBaud.
            if (!parseLong(optarg, 0, kMaxNulPrefix, value)) {
                message =
                    std::string("--nul-prefix: '") + optarg + "' is not a number from 0 to 1000";
                return ParseResult::Error;
            }
            options.device.nulPrefix = static_cast<int>(value);
            break;
        case kOptBaud:
            if (!parseLong(optarg, 1, kMaxBaud, value)) {
                message = std::string("--baud: '") + optarg + "' is not a rate from 1 to 4000000";
                return ParseResult::Error;
            }
            // Both the rate and the seconds per byte derived from it are stored: 9600 baud gives
            // 10 / 9600, about 0.00104 s. The casts matter, since integer division would give 0
            // for any rate above 10, and the lower limit of 1 rules out a division by zero.
            options.baud = value;
            options.device.byteTimeS =
                static_cast<double>(kBitsPerByte) / static_cast<double>(value);
            break;
        case kOptTranscript:
            options.transcript = optarg;
            break;
        case kOptFlashOut:
            options.flashOut = optarg;
            break;
        case kOptEepromOut:
            options.eepromOut = optarg;
            break;
        case kOptFault:
            if (!parseFault(optarg, options.device.faults, message))
                return ParseResult::Error;
            break;
        case kOptOnce:
            options.once = true;
            break;
        case kOptEcho:
            options.echo = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            return ParseResult::Help;
        case ':':
            message = "option " + given + " needs a value";
            return ParseResult::Error;
        // Besides unknown names, '?' also stands for an ambiguous abbreviation and for a value
        // given to an option that takes none, such as --once=1.
        default:
            message = "unknown option " + given;
            return ParseResult::Error;
        }
    }
    // getopt_long leaves plain arguments, and whatever follows "--", from optind on. The program
    // takes none, so the first of them is an error.
    if (optind < argc) {
        message = std::string("unexpected argument '") + argv[optind] + "'";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

}  // namespace sim
