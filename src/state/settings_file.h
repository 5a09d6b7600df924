// The settings file, read once before the windows exist and written once
// after the event loop has ended. The settings object read is the one
// written back, so what a person added to the file survives. The wait after
// the pre-string is kept within what its field can show, so the wait used is
// the one shown. A file that cannot be read or written leaves *reason (if
// not null) saying why: "is a named pipe", "the folder ... is not writable
// (...)", ...
//
// A file that is there but cannot be read (too large, not readable) or is
// no text file (it holds NUL bytes) would be lost to the write at the end:
// it is kept beside itself as "<name>.unreadable" first.
#pragma once

#include <string>

#define SETTINGS_FILE_NAME "korvex_gui.ini"
#define SETTINGS_SECTION "basic_configuration"
// The window's own settings beyond the specified keys (DeviceOptions).
#define OPTIONS_SECTION "korvex_options"
#define UNREADABLE_SETTINGS_SUFFIX ".unreadable"

int readSettingsFile(const char *path, std::string *reason = nullptr);   // < 0: not read
int writeSettingsFile(const char *path, std::string *reason = nullptr);  // < 0: the old file stays
// Whether a reason of readSettingsFile means only that there is no file yet.
bool settingsFileMissing(const std::string &reason);
// Whether the file at `path` is no text file: it holds NUL bytes, which the
// program never writes. readSettingsFile reads it by the line rules (a NUL
// ends a line), so only parts of it may be understood; *reason (if not null)
// says what it is.
bool settingsFileNotText(const char *path, std::string *reason = nullptr);
// Whether a file that readSettingsFile refused (readResult < 0, its reason)
// is one that the end write would replace: a regular file, to be kept first.
bool settingsFileRefused(const char *path, int readResult, const std::string &reason);
// Keeps the file at `path` as path + UNREADABLE_SETTINGS_SUFFIX, replacing an
// older copy in one step. 0 when kept, or when no file is there any more
// (nothing to lose); < 0 when it could not be kept, and *reason says why.
int keepUnreadableSettingsFile(const char *path, std::string *reason);
void discardSettingsFile(void);
