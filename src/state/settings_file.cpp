// The settings file: read once at start-up, written back once at the end.
// The object read is the one written, so sections, keys and comments that a
// person added survive a run.

#include "state/settings_file.h"

#include "state/config.h"

#include "inifile.h"
#include "readable_file.h"
#include "utility.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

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

// The keys of OPTIONS_SECTION and where each lives in DeviceOptions.
const struct {
    const char *key;
    std::string DeviceOptions::*text;
} kOptionKeys[] = {
    {"reset", &DeviceOptions::reset},
    {"flashCrc32At", &DeviceOptions::flashCrc32At},
    {"eepromCrc32At", &DeviceOptions::eepromCrc32At},
    {"crc32Overwrite", &DeviceOptions::crc32Overwrite},
    {"flashBinaryAddress", &DeviceOptions::flashBinaryAt},
    {"eepromBinaryAddress", &DeviceOptions::eepromBinaryAt},
    {"rs485Rts", &DeviceOptions::rs485Rts},
};

void readOptions(void)
{
    DeviceOptions options;
    for (const auto &entry : kOptionKeys) {
        std::unique_ptr<char[]> text;
        if (Ini_GetStringCopy(settingsObject, OPTIONS_SECTION, entry.key, &text) > 0)
            options.*entry.text = text.get();
    }
    std::lock_guard<std::mutex> lock(configMutex);
    deviceOptions = options;
}

// Only what is set is written: a file without options gets no section.
void putOptions(void)
{
    DeviceOptions options;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        options = deviceOptions;
    }
    for (const auto &entry : kOptionKeys) {
        const std::string &text = options.*entry.text;
        // A value as it stands stays as written, with its comment lines.
        std::unique_ptr<char[]> stored;
        if (!text.empty() &&
            Ini_GetStringCopy(settingsObject, OPTIONS_SECTION, entry.key, &stored) > 0 &&
            text == stored.get())
            continue;
        if (text.empty())
            Ini_RemoveItem(settingsObject, OPTIONS_SECTION, entry.key);
        else if (text == "1")  // the switch, as the other flags are written
            Ini_PutInt(settingsObject, OPTIONS_SECTION, entry.key, 1);
        else
            Ini_PutString(settingsObject, OPTIONS_SECTION, entry.key, text.c_str());
    }
}

// The program never writes a NUL: a file with one is something else (a file
// saved as UTF-16, a binary put in its place, one a crash filled with zeros).
bool holdsNul(const char *path)
{
    std::FILE *file = OpenFileToRead(path, "rb", kSmallFileMaxBytes, nullptr);
    if (file == nullptr)
        return false;
    char buffer[4096];
    bool found = false;
    std::size_t got;
    while (!found && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        found = std::memchr(buffer, '\0', got) != nullptr;
    std::fclose(file);
    return found;
}

bool isRegularFile(const char *path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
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
    readOptions();
    return 0;
}

bool settingsFileNotText(const char *path, std::string *reason)
{
    if (!holdsNul(path))
        return false;
    if (reason)
        *reason = "is not a text file (it holds NUL bytes)";
    return true;
}

bool settingsFileRefused(const char *path, int readResult, const std::string &reason)
{
    return readResult < 0 && !settingsFileMissing(reason) && isRegularFile(path);
}

int keepUnreadableSettingsFile(const char *path, std::string *reason)
{
    if (!isRegularFile(path))
        return 0;  // gone, or something the end write does not replace either
    const std::string copy = std::string(path) + UNREADABLE_SETTINGS_SUFFIX;
    std::string why;
    if (Ini_CopyFile(path, copy.c_str(), &why) < 0) {
        if (reason)
            *reason =
                "the settings file that could not be read was not kept as " + copy + ": " + why;
        return -1;
    }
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
    putOptions();
    return Ini_WriteToFile(settingsObject, path, reason) < 0 ? -1 : 0;
}

void discardSettingsFile(void)
{
    Ini_Dispose(settingsObject);
}
