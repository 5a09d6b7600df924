// The operator's settings, the copy of them that a job works with, and the
// values that the handlers and the jobs share.
#pragma once

#include "state/session.h"

#include <atomic>
#include <mutex>
#include <string>

enum {
    TEXT_FIELD_SIZE = 1024
};  // paths and the pre-string: 1023 bytes + NUL
enum {
    PRESTRING_WAIT_MAX_MS = 60000
};  // the range of the wait field: 0 to this

// The operator's settings and the connection flag. Fields that both threads
// touch without a lock are atomic. The settings that the jobs use (port, baud
// rate, RS-485, pre-string, its wait, the paths) are written by the handlers
// under configMutex, and the jobs copy them under it when they start
// (copyJobSettings), since the RS-485 switch and the path fields stay usable
// while a job runs.
struct Config {
    int selectedComPort;
    std::atomic<int> flagRS485;
    int selectedBaudrate;
    int flagNonStandardBaudrates;
    char pathToFlashHexfile[TEXT_FIELD_SIZE];
    char pathToEepromHexfile[TEXT_FIELD_SIZE];
    std::atomic<int> flagConnected;
    int flagSendPreString;
    int flagPreStringIsAscii;
    int flagPreStringIsHex;
    char preString[TEXT_FIELD_SIZE];
    int milliseconds;
};

extern Config config;

// The window's settings beyond those above, kept in a section of the
// settings file of their own, written only when one of them is set. Each is
// the text the operator gave (or the file holds), "" when not set: what it
// means is worked out where it is used, so that a text that cannot be used
// is named there and ignored, and still written back unchanged.
struct DeviceOptions {
    std::string reset;           // as korvex-flash --reset takes it: dtr, rts, dtr-rts, steps
    std::string flashCrc32At;    // where the flash image's CRC-32 goes
    std::string eepromCrc32At;   // where the EEPROM image's CRC-32 goes
    std::string crc32Overwrite;  // "1": a CRC-32 may replace the file's own bytes
    std::string flashBinaryAt;   // where a raw binary flash file goes
    std::string eepromBinaryAt;  // where a raw binary EEPROM file goes
    std::string rs485Rts;        // "1": RTS switches an RS-485 adapter's driver

    bool anySet() const
    {
        return !reset.empty() || !flashCrc32At.empty() || !eepromCrc32At.empty() ||
               !crc32Overwrite.empty() || !flashBinaryAt.empty() || !eepromBinaryAt.empty() ||
               !rs485Rts.empty();
    }
};

// Guarded by configMutex, as config's settings are.
extern DeviceOptions deviceOptions;

// Guards the settings fields of config between the handlers (UI thread), the
// jobs (worker) and the availability rules (either thread). Never held while
// calling a rule or a run-time service.
extern std::mutex configMutex;

// config's values before the settings are read.
void setConfigDefaults(void);

// What a job uses of config, as one consistent copy.
struct JobSettings {
    int selectedComPort;
    int selectedBaudrate;
    int flagRS485;
    int flagSendPreString;
    int milliseconds;
    char preString[TEXT_FIELD_SIZE];
    char pathToFlashHexfile[TEXT_FIELD_SIZE];
    char pathToEepromHexfile[TEXT_FIELD_SIZE];
    DeviceOptions options;
};
void copyJobSettings(JobSettings *settings);
// The link that these settings describe.
LinkSettings linkSettingsOf(const JobSettings &settings);

// The memory chosen by the last program button (MemoryKind).
extern std::atomic<int> flashOrEeprom;

// The connect button's request to the connection job (ConnectButtonState).
extern std::atomic<int> flagConnectBootloaderButtonPressed;
