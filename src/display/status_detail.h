// What the window tells beside the status LED: the reason of a failure, the
// attempt's clock, the bootloader's version. Any thread.
#pragma once

void statusDetail(const char *text);
// A connect attempt begins: no version, no reason.
void showAttemptStarted(void);
// Once per whole second of the synchronisation: elapsed and remaining time.
void showAttemptClock(double elapsedS, double limitS);
// The attempt ended without a connection, and why.
void showAttemptFailed(const char *reason);
void showBootloaderConnected(const char *version);
void showBootloaderDisconnected(void);
