// The settings file, read once before the windows exist and written once
// after the event loop has ended. The settings object read is the one
// written back, so what a person added to the file survives. The wait after
// the pre-string is kept within what its field can show, so the wait used is
// the one shown. A file that cannot be read or written leaves *reason (if
// not null) saying why: "is a named pipe", "the folder ... is not writable
// (...)", ...
#pragma once

#include <string>

#define SETTINGS_FILE_NAME "korvex_gui.ini"
#define SETTINGS_SECTION "basic_configuration"

int readSettingsFile(const char *path, std::string *reason = nullptr);   // < 0: not read
int writeSettingsFile(const char *path, std::string *reason = nullptr);  // < 0: the old file stays
// Whether a reason of readSettingsFile means only that there is no file yet.
bool settingsFileMissing(const std::string &reason);
void discardSettingsFile(void);
