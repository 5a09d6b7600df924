// What the jobs and the handlers show: the communication log, the status
// LED, the connect button's label and the progress bar. Any thread.
#pragma once

void logAppendText(const char *text);
void logAppendLine(const char *text);
void logClear(void);
void statusSet(int onColour, const char *label);  // on-colour, label, LED on
void statusLabel(const char *label);
void statusLed(int on);
void connectButtonLabel(const char *label);
void progressSetup(void);
void progressSet(double percentage);
// The bar's counts: `done` of `total` `unit`s.
void progressSetCounts(long long done, long long total, const char *unit);
void progressReset(void);  // 0 % and no counts of an earlier upload
