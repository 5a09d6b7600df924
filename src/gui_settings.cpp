// The settings file: read once at start-up, written back once at the end.
// The object read is the one written, so sections, keys and comments that a
// person added survive a run.

#include "gui.h"

#include "inifile.h"
#include "utility.h"

#include <memory>

namespace {

// Copies values between the global config and one section of an INI file, through this single
// object that the functions below share. readSettingsFile creates it, writeSettingsFile updates it
// from config and writes it out, and discardSettingsFile ends its life, so they must run in that
// order. A key has to be spelled the same in the read and write lists, or its value is lost
// between runs.
IniText settingsObject;

void getInt(const char *key, int *field)
{
    Ini_GetInt(settingsObject, SETTINGS_SECTION, key, field);  // untouched unless valid
}

// The field must hold TEXT_FIELD_SIZE bytes, as only a pointer arrives here; it keeps its earlier
// value unless the lookup returns more than zero.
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

int readSettingsFile(const char *path)
{
    // Created before the read is tried, so a later write has an object to fill even when the file
    // could not be read.
    settingsObject = Ini_New(1);
    if (Ini_ReadFromFile(settingsObject, path) < 0)
        return -1;
    getInt("selectedComPort", &config.selectedComPort);
    // getInt needs a pointer to int, so the flag goes through a local one, seeded with the current
    // value to survive a missing or invalid key.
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
    return 0;
}

void writeSettingsFile(const char *path)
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
    // The calls above change only the object in memory; the file itself changes here.
    Ini_WriteToFile(settingsObject, path);
}

void discardSettingsFile(void)
{
    Ini_Dispose(settingsObject);
}
