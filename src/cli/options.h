// The command line of korvex-flash.
#pragma once

#include <string>

// Exit statuses.
enum {
    EXIT_DONE = 0,
    EXIT_CONNECTION_FAILED = 1,
    EXIT_PROGRAMMING_FAILED = 2,
    EXIT_FILE_UNUSABLE = 3,
    EXIT_USAGE = 64,
    EXIT_INTERRUPTED = 130,
};

enum { WAIT_MAX_MS = 60000 };  // as the window's field allows

struct FlashOptions {
    bool help = false;
    bool version = false;
    bool list = false;

    bool portGiven = false;
    int portNumber = 0;          // COM n, when given as COMn or n
    std::string portDevice;      // when given as a device path

    bool baudGiven = false;
    int baud = 0;

    bool rs485 = false;

    bool preStringGiven = false;
    std::string preString;       // the bytes, escapes resolved, no NUL

    bool waitGiven = false;
    int waitMs = 0;

    std::string flashFile;       // empty: no flash programming
    std::string eepromFile;
    bool start = false;

    bool settingsGiven = false;
    std::string settingsPath;
    bool noSettings = false;     // --no-settings: the defaults alone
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
