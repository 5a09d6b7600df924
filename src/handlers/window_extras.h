// What the window offers beyond its first controls: a summary of each HEX
// file, programming again when the flash file changes, a question before
// leaving a programming run, and the log saved to a file.
#pragma once

#include <string>

// Binds the handlers of these controls (with registerGuiCallbacks).
void registerExtraGuiCallbacks(void);

// ---- HEX file summaries (file_summary.cpp); UI thread -----------------------------
// "0x00000-0x0FFFF, 65536 data bytes, 4098 lines, CRC-32 1A2B3C4D, about 41 s at
// 115200 baud", then a note where two records disagree on a byte; or why the
// file cannot be used; "" for an empty path.
std::string hexFileSummaryLine(const char *path, int baud);
// Brings both summary lines up to date when a path, a file or the rate changed.
void refreshFileSummaries(void);
// Logs what the coming run will send and about how long it takes.
void logUploadEstimate(int memory);

// ---- Programming again when the flash file changes (file_watch.cpp) --------------
// Whether a HEX file looks completely written: it ends with its end record.
bool hexFileComplete(const char *path);
// One look at the flash file (the watch timer): programs when it changed and
// has been stable, complete, for a moment.
void watchFlashFile(void);

// ---- Exit (exit_question.cpp) ------------------------------------------------------
// Asks the operator before leaving a programming run; true: go on and exit.
bool exitConfirmed(void);
// Asks before starting an application over a memory that the last run left
// incomplete (No is the default); true: start.
bool startConfirmed(void);

// ---- Folders (log_save.cpp) ---------------------------------------------------------
// The folder of a path ("" when it names none), where Browse opens.
std::string folderOfPath(const char *path);
