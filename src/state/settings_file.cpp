// The settings file: read once at start-up, written back once at the end.
// The object read is the one written, so sections, keys and comments that a
// person added survive a run.

#include "state/settings_file.h"

#include "state/config.h"

#include "inifile.h"
#include "utility.h"

#include <algorithm>
#include <memory>

namespace {

IniText settingsObject;

void getInt(const char *key, int *field)
{
    Ini_GetInt(settingsObject, SETTINGS_SECTION, key, field);  // untouched unless valid
}

void getText(const char *key, char *field)
{
    std::unique_ptr<char[]> text;
    if (Ini_GetStringCopy(settingsObject, SETTINGS_SECTION, key, &text) > 0)
        CopyText(field, TEXT_FIELD_SIZE, text.get());  // a longer value is cut to fit
}

void putInt(const char *key, int value)
{
    Ini_PutInt(settingsObject, SETTINGS_SECTION, key, value);
}

void putText(const char *key, const char *value)
{
    Ini_PutString(settingsObject, SETTINGS_SECTION, key, value);
}

}  // namespace

bool settingsFileMissing(const std::string &reason)
{
    return reason == "does not exist";
}

int readSettingsFile(const char *path, std::string *reason)
{
    settingsObject = Ini_New(1);
    if (Ini_ReadFromFile(settingsObject, path, reason) < 0)
        return -1;
    getInt("selectedComPort", &config.selectedComPort);
    int flagRS485 = config.flagRS485;
    getInt("flagRS485", &flagRS485);
    config.flagRS485 = flagRS485;
    getInt("selectedBaudrate", &config.selectedBaudrate);
    getInt("flagNonStandardBaudrates", &config.flagNonStandardBaudrates);
    getText("pathToFlashHexfile", config.pathToFlashHexfile);
    getText("pathToEepromHexfile", config.pathToEepromHexfile);
    getText("preString", config.preString);
    getInt("milliseconds", &config.milliseconds);
    getInt("flagPreStringIsAscii", &config.flagPreStringIsAscii);
    getInt("flagPreStringIsHex", &config.flagPreStringIsHex);
    getInt("flagSendPreString", &config.flagSendPreString);
    // The wait field cannot show more or less, and the wait must be the one shown.
    config.milliseconds = std::clamp(config.milliseconds, 0, int(PRESTRING_WAIT_MAX_MS));
    return 0;
}

int writeSettingsFile(const char *path, std::string *reason)
{
    putInt("selectedComPort", config.selectedComPort);
    putInt("flagRS485", config.flagRS485);
    putInt("selectedBaudrate", config.selectedBaudrate);
    putInt("flagNonStandardBaudrates", config.flagNonStandardBaudrates);
    putText("pathToFlashHexfile", config.pathToFlashHexfile);
    putText("pathToEepromHexfile", config.pathToEepromHexfile);
    putText("preString", config.preString);
    putInt("milliseconds", config.milliseconds);
    putInt("flagPreStringIsAscii", config.flagPreStringIsAscii);
    putInt("flagPreStringIsHex", config.flagPreStringIsHex);
    putInt("flagSendPreString", config.flagSendPreString);
    return Ini_WriteToFile(settingsObject, path, reason) < 0 ? -1 : 0;
}

void discardSettingsFile(void)
{
    Ini_Dispose(settingsObject);
}
