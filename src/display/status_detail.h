// What the window tells beside the status LED: the reason of a failure, the
// attempt's clock, the bootloader's version. Any thread.
#pragma once

// The line under the LED: `text`, then a word on each memory that a failed
// run left incomplete.
void statusDetail(const char *text);
// Whether the last programming run of a memory (MemoryKind) failed after it
// touched the device; it stays so until a run succeeds or the program ends.
void setMemoryIncomplete(int memory, bool incomplete);
bool memoryIncomplete(int memory);
// "The flash is incomplete: the last programming failed." (or the EEPROM).
const char *memoryIncompleteText(int memory);
// A connect attempt begins: no version, no reason.
void showAttemptStarted(void);
// Once per whole second of the synchronisation: elapsed and remaining time.
void showAttemptClock(double elapsedS, double limitS);
// The attempt ended without a connection, and why.
void showAttemptFailed(const char *reason);
void showBootloaderConnected(const char *version);
void showBootloaderDisconnected(void);
