// What the window tells beyond the status LED and the log: the reason of a
// failure and the bootloader's version beside the LED, the attempt's clock,
// a summary of each HEX file, programming again when the flash file changes,
// a question before leaving a programming run, and the log saved to a file.
#pragma once

#include <cstdint>
#include <string>

// Controls of the settings page and of the log panel beyond the specified ones.
enum {
    TABPAGE_STATUS_DETAIL = 40,       // label under the LED: reason, clock, outcome
    TABPAGE_BOOTLOADER_VERSION = 41,  // label beside the LED while connected
    TABPAGE_FLASH_SUMMARY = 42,       // label under the flash path
    TABPAGE_EEPROM_SUMMARY = 43,      // label under the EEPROM path
    TABPAGE_PROGRAM_ON_CHANGE = 44,   // switch: program again when the file changes
    TABPAGE_FILE_WATCH_TIMER = 45,    // timer: looks at both HEX files
    LOG_SAVE = 5,                     // log panel: save the log to a file
};

// Binds the handlers of these controls (with registerGuiCallbacks).
void registerExtraGuiCallbacks(void);

// ---- Beside the status LED (gui_status_detail.cpp); any thread -------------------
void statusDetail(const char *text);
// A connect attempt begins: no version, no reason.
void showAttemptStarted(void);
// Once per whole second of the synchronisation: elapsed and remaining time.
void showAttemptClock(double elapsedS, double limitS);
// The attempt ended without a connection, and why.
void showAttemptFailed(const char *reason);
void showBootloaderConnected(const char *version);
void showBootloaderDisconnected(void);
// Every message of the log passes here; a failure of a programming run
// shows the message that explains it.
void noteLogMessage(const char *text);
// Every status that a job sets passes here.
void noteStatus(const char *label);

// ---- HEX file summaries (gui_file_summary.cpp); UI thread -------------------------
// "0x00000-0x0FFFF, 65536 data bytes, 4098 lines, CRC-32 1A2B3C4D, about 41 s at
// 115200 baud", or why the file cannot be used; "" for an empty path.
std::string hexFileSummaryLine(const char *path, int baud);
// Brings both summary lines up to date when a path, a file or the rate changed.
void refreshFileSummaries(void);
// Logs what the coming run will send and about how long it takes.
void logUploadEstimate(int memory);

// ---- Programming again when the flash file changes (gui_watch.cpp) ---------------
// Whether a HEX file looks completely written: it ends with its end record.
bool hexFileComplete(const char *path);
// One look at the flash file (the watch timer): programs when it changed and
// has been stable, complete, for a moment.
void watchFlashFile(void);

// ---- Exit (gui_exit.cpp) ----------------------------------------------------------
// True while bootloaderProgram runs.
bool programmingRunActive(void);
// Marks a programming run for its lifetime.
struct ProgrammingRunMark {
    ProgrammingRunMark();
    ~ProgrammingRunMark();
    ProgrammingRunMark(const ProgrammingRunMark &) = delete;
    ProgrammingRunMark &operator=(const ProgrammingRunMark &) = delete;
};
// Asks the operator before leaving a programming run; true: go on and exit.
bool exitConfirmed(void);

// ---- Folders (gui_log_save.cpp) -----------------------------------------------------
// The folder of a path ("" when it names none), where Browse opens.
std::string folderOfPath(const char *path);
