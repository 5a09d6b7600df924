// Command line of korvex-sim.
#pragma once

#include "device.h"

#include <string>

namespace sim {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

// Bits on the wire per byte: start, eight data bits, stop.
constexpr int kBitsPerByte = 10;
constexpr long kMaxBaud = 4000000;
constexpr int kMaxNulPrefix = 1000;
constexpr std::size_t kMaxVersionBytes = 64;

struct Options {
    std::string dir;  // empty: $KORVEX_COM_DIR, else a new temp dir
    int port = 0;     // 0: lowest free number
    long baud = 0;    // 0: no pacing
    std::string transcript;
    std::string flashOut;
    std::string eepromOut;
    bool echo = false;  // hand back every received byte before answering
    bool once = false;
    bool quiet = false;
    DeviceConfig device;
};

enum class ParseResult {
    Run,
    Help,
    Error
};

// Parses argv into options; on Error, message says what is wrong.
ParseResult parseOptions(int argc, char **argv, Options &options, std::string &message);

const char *usageText();

}  // namespace sim
