// Where the program's files are: its own folder, its data files, its settings file.
//
// Portable use (build tree, an unpacked folder): the resource file or the
// settings file stands beside the program, and the settings are kept there.
// Installed use (<prefix>/bin with the data in <prefix>/share/korvex): the
// settings are kept in the user's configuration folder, never beside the
// program.
#pragma once

#include <cstddef>
#include <string>

// The folder of the running executable, of any length, without a trailing
// separator; "" when the system does not tell.
std::string ProgramDirectory(void);

// The installed data folder of a program in `programDirectory`:
// <programDirectory>/../share/korvex.
std::string InstalledDataDirectory(const std::string &programDirectory);

// A data file of the program (the resource file): beside the program first,
// then in the installed data folder. "" when neither holds it.
std::string FindDataFile(const char *fileName);

// The user's configuration folder for this program: $XDG_CONFIG_HOME/korvex
// (~/.config/korvex when unset or not absolute) on Linux, %APPDATA%\korvex
// on Windows; "" when the environment names no home.
std::string UserSettingsDirectory(void);

// The settings file `settingsName` of a program in `programDirectory`:
// beside the program when `resourceName` or `settingsName` is there,
// otherwise in the user's configuration folder. "" with the reason in
// `*reason` when there is no such place.
std::string SettingsFilePathFor(const std::string &programDirectory, const char *settingsName,
                                const char *resourceName, std::string *reason);
// The same for the running program.
std::string SettingsFilePath(const char *settingsName, const char *resourceName,
                             std::string *reason);

// Makes the folder that holds `filePath` when it is missing (private to the
// user, as configuration folders are). 0, or -1 with the reason in `*reason`,
// left for the thread as well (platform_result.h).
int MakeFolderFor(const std::string &filePath, std::string *reason);

// Whether the character ends the directory part of a path on this OS.
bool fileIsPathSeparator(char c);

// Paths in fixed buffers.
enum {
    MAX_PATHNAME_LEN = 260
};
// The directory of the running executable, without a trailing separator; -1 (and
// "") when it does not fit in `size` (ProgramDirectory has no limit).
int GetProjectDir(char *directory, size_t size = MAX_PATHNAME_LEN);
// directory + separator + file name; < 0 when it does not fit.
int MakePathname(const char *directory, const char *fileName, char *path,
                 size_t size = MAX_PATHNAME_LEN);

// The device that takes any output and keeps none ("/dev/null", "NUL").
const char *NullDevicePath(void);
