// What the window offers beyond its first controls: a summary of each HEX
// file, programming again when the flash file changes, a question before
// leaving a programming run, and the log saved to a file.
#pragma once

#include "state/config.h"
#include "state/line_reset.h"
#include "state/session.h"

#include <string>
#include <vector>

// Binds the handlers of these controls (with registerGuiCallbacks).
void registerExtraGuiCallbacks(void);

// ---- HEX file summaries (file_summary.cpp); UI thread -----------------------------
// "0x00000-0x0FFFF, 65536 data bytes, 4098 lines, CRC-32 1A2B3C4D, about 41 s at
// 115200 baud", then a note where two records disagree on a byte; or why the
// file cannot be used; "" for an empty path.
// A raw binary is read at plan's address; without one the line says that it
// needs one.
std::string hexFileSummaryLine(const char *path, int baud, const ImagePlan &plan = ImagePlan{},
                               int memory = MEMORY_FLASH);
// Brings both summary lines up to date when a path, a file or the rate changed.
void refreshFileSummaries(void);
// Logs what the coming run will send and about how long it takes.
void logUploadEstimate(int memory);

// ---- Programming again when the flash file changes (file_watch.cpp) --------------
// Whether a HEX file looks completely written: it ends with its end record.
// A raw binary (at *binaryAddress) is complete once it reads whole.
bool hexFileComplete(const char *path, const uint32_t *binaryAddress = nullptr);
// One look at the flash file (the watch timer): programs when it changed and
// has been stable, complete, for a moment.
void watchFlashFile(void);

// ---- Exit (exit_question.cpp) ------------------------------------------------------
// Asks the operator before leaving a programming run; true: go on and exit.
bool exitConfirmed(void);
// Asks before starting an application over a memory that the last run left
// incomplete (No is the default); true: start.
bool startConfirmed(void);
// The same before a job that programs first: a memory that it programs is
// not asked about (a failed run ends the job before the start).
bool startConfirmed(bool flashProgrammedFirst, bool eepromProgrammedFirst);

// ---- Folders (log_save.cpp) ---------------------------------------------------------
// The folder of a path ("" when it names none), where Browse opens.
std::string folderOfPath(const char *path);

// ---- The options page (device_options.cpp) -----------------------------------------
// What the options mean for the runs: the reset and each memory's image plan.
// A text that cannot be used counts as not set; *problems (if given) gets a
// sentence for each.
struct OptionUse {
    LineReset reset;
    ImagePlan flash;
    ImagePlan eeprom;
    bool rs485Rts = false;
};
OptionUse optionUse(const DeviceOptions &options, std::vector<std::string> *problems = nullptr);
// The plan of a memory's run (MemoryKind).
ImagePlan imagePlanOf(const DeviceOptions &options, int memory);
// Fills the options page from deviceOptions (its panel handle first); the
// options that cannot be used, as the page names them.
std::vector<std::string> showOptions(void);
void registerOptionCallbacks(void);
