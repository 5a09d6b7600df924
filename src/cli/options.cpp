// The command line of korvex-flash.

#include "options.h"

#include "gui.h"
#include "modify_controls.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BAUD_TABLE_RATES = 18;
constexpr long PORT_NUMBER_MAX = 99999;

const char USAGE[] =
    "Usage: korvex-flash [options]\n"
    "Connects to the korvex bootloader, programs the flash and the EEPROM from\n"
    "Intel HEX files, then starts the application or disconnects.\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT          COMn, n, or a device path (a path that is not among\n"
    "                           the listed ports is used as COM1)\n"
    "  -b, --baud RATE          one of the rates 2400 4800 9600 14400 16000 19200\n"
    "                           28800 32000 38400 57600 62500 64000 76800 115200\n"
    "                           125000 230400 250000 500000\n"
    "      --rs485              half-duplex RS-485 synchronisation\n"
    "      --prestring TEXT     send TEXT before synchronising (\\r \\n \\t \\\\ \\xHH escapes)\n"
    "      --prestring-hex HEX  send these bytes, given as hex digit pairs\n"
    "      --wait MS            wait after the pre-string (default 500, at most 60000)\n"
    "  -f, --flash FILE         program the flash from FILE\n"
    "  -e, --eeprom FILE        program the EEPROM from FILE\n"
    "  -s, --start              start the application at the end (this closes the connection)\n"
    "      --settings FILE      defaults from this settings file (default: korvex_gui.ini\n"
    "                           beside the program, when present); the file is never written;\n"
    "                           /dev/null: none, only the built-in defaults\n"
    "      --list               list the serial ports (name, device, description) and exit\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Order of work: connect, flash, EEPROM, then start the application or disconnect.\n"
    "The communication log goes to standard output; each status change goes to\n"
    "standard error as \"status: <label>\", and so do messages; a progress bar is\n"
    "drawn on standard error when it is a terminal. Ctrl-C stops a connection\n"
    "attempt (a second one gives up at once) and ends a programming run.\n"
    "\n"
    "Exit status:\n"
    "    0  everything asked for was done\n"
    "    1  the connection failed (no port, timeout, stopped, wrong bootloader)\n"
    "    2  programming failed (XOFF, mode, XON or upload error)\n"
    "    3  the HEX file could not be used (cannot be opened, corrupt, does not fit)\n"
    "   64  usage error (unknown option, unknown rate, no port given or stored)\n"
    "  130  interrupted by Ctrl-C after the connection was made\n";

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
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

bool isBaudTableRate(long rate)
{
    for (int k = 0; k < BAUD_TABLE_RATES; ++k)
        if (availableBaudrates[k] == rate)
            return true;
    return false;
}

// "COMn" (any case) or "n": true and the number; otherwise false.
bool parsePortNumber(const std::string &text, int *number)
{
    std::string digits = text;
    if (digits.size() > 3 && (digits[0] == 'C' || digits[0] == 'c') &&
        (digits[1] == 'O' || digits[1] == 'o') && (digits[2] == 'M' || digits[2] == 'm'))
        digits = digits.substr(3);
    long value = 0;
    if (!parseNumber(digits, 1, PORT_NUMBER_MAX, &value))
        return false;
    *number = static_cast<int>(value);
    return true;
}

bool looksLikePath(const std::string &text)
{
    return text.find('/') != std::string::npos || text.find('\\') != std::string::npos;
}

struct Parser {
    int argc;
    char **argv;
    int index = 0;
    std::string *message;

    // The value of an option: after '=', attached to a short option, or the
    // next argument.
    bool value(const std::string &name, const char *attached, std::string *out)
    {
        if (attached) {
            *out = attached;
            return true;
        }
        if (index + 1 >= argc) {
            *message = "option " + name + " needs a value";
            return false;
        }
        *out = argv[++index];
        return true;
    }
};

}  // namespace

bool decodePreStringText(const std::string &text, size_t maxBytes, std::string *bytes,
                         std::string *message)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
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
                const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    *message = "--prestring: \\x needs two hex digits";
                    return false;
                }
                i += 2;
                c = static_cast<char>(high * 16 + low);
            } else {
                *message = std::string("--prestring: unknown escape \\") + e +
                           " (known: \\r \\n \\t \\\\ \\xHH)";
                return false;
            }
        }
        if (c == '\0') {
            *message = "--prestring: a NUL byte cannot be sent (the pre-string ends at it)";
            return false;
        }
        out += c;
    }
    if (out.size() > maxBytes) {
        *message = "--prestring: longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    *bytes = out;
    return true;
}

bool decodePreStringHex(const std::string &hex, size_t maxBytes, std::string *bytes,
                        std::string *message)
{
    std::string out;
    size_t i = 0;
    for (;;) {
        while (i < hex.size() && std::isspace(static_cast<unsigned char>(hex[i])))
            ++i;
        if (i >= hex.size())
            break;
        const int high = hexDigit(hex[i]);
        const int low = i + 1 < hex.size() ? hexDigit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            *message = "--prestring-hex: '" + hex + "' is not pairs of hex digits";
            return false;
        }
        i += 2;
        const int byte = high * 16 + low;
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

int parseFlashOptions(int argc, char *argv[], FlashOptions *options, std::string *message)
{
    FlashOptions o;
    Parser p{argc, argv, 0, message};
    const size_t textMax = TEXT_FIELD_SIZE - 1;
    bool preStringText = false;
    bool preStringHex = false;

    for (p.index = 1; p.index < argc; ++p.index) {
        const std::string arg = argv[p.index];
        std::string name;
        const char *attached = nullptr;
        std::string attachedStorage;
        if (arg.compare(0, 2, "--") == 0 && arg.size() > 2) {
            const size_t equals = arg.find('=');
            name = arg.substr(0, equals);
            if (equals != std::string::npos) {
                attachedStorage = arg.substr(equals + 1);
                attached = attachedStorage.c_str();
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            name = arg.substr(0, 2);
            if (arg.size() > 2) {
                attachedStorage = arg.substr(2);
                attached = attachedStorage.c_str();
            }
        } else {
            *message = "unexpected argument '" + arg + "'";
            return EXIT_USAGE;
        }

        auto noValue = [&]() {
            if (attached) {
                *message = "option " + name + " takes no value";
                return false;
            }
            return true;
        };
        std::string value;

        if (name == "-h" || name == "--help") {
            if (!noValue())
                return EXIT_USAGE;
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
        } else if (name == "-s" || name == "--start") {
            if (!noValue())
                return EXIT_USAGE;
            o.start = true;
        } else if (name == "-p" || name == "--port") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            o.portGiven = true;
            o.portNumber = 0;
            o.portDevice.clear();
            if (looksLikePath(value)) {
                o.portDevice = value;
            } else if (!parsePortNumber(value, &o.portNumber)) {
                *message = "'" + value + "' is not a port (COMn, n from 1, or a device path)";
                return EXIT_USAGE;
            }
        } else if (name == "-b" || name == "--baud") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            long rate = 0;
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
            o.waitGiven = true;
            o.waitMs = static_cast<int>(ms);
        } else if (name == "-f" || name == "--flash" || name == "-e" || name == "--eeprom") {
            if (!p.value(name, attached, &value))
                return EXIT_USAGE;
            if (value.empty() || value.size() > textMax) {
                *message = name + ": the path must have 1 to " + std::to_string(textMax) +
                           " characters";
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
        } else {
            *message = "unknown option '" + arg + "'";
            return EXIT_USAGE;
        }
    }
    if (preStringText && preStringHex) {
        *message = "use only one of --prestring and --prestring-hex";
        return EXIT_USAGE;
    }
    *options = o;
    return 0;
}

const char *flashUsageText(void)
{
    return USAGE;
}
