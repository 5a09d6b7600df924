// The program's folder and the user's configuration folder on Windows.

#include "paths.h"
#include "platform_result.h"
#include "utility.h"

#include <string>
#include <windows.h>

// Finds the program's folder from the module's file name and the user's folder from APPDATA, and
// makes missing folders one level at a time. GetProjectDir is the fixed-buffer form of
// ProgramDirectory and fails rather than cut a path short. Both slashes count as separators when
// paths are taken apart.
std::string ProgramDirectory(void)
{
    // Long paths (\\?\ prefixed, up to 32,767 characters): grow until it fits.
    std::string exe(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
        if (n == 0)
            return "";
        // A name that is cut short returns the buffer size itself, so only a smaller count means
        // that it fitted.
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        // Doubling from 260 reaches 66,560 as the last size tried.
        if (exe.size() >= 65536)
            return "";
        exe.resize(exe.size() * 2);
    }
    const size_t slash = exe.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

int GetProjectDir(char *directory, size_t size)
{
    if (!directory || size == 0)
        return -1;
    const std::string dir = ProgramDirectory();
    if (dir.empty() || dir.size() >= size) {
        directory[0] = '\0';
        return -1;
    }
    CopyText(directory, size, dir.c_str());
    return 0;
}

std::string UserSettingsDirectory(void)
{
    char appData[32768];
    const DWORD n = GetEnvironmentVariableA("APPDATA", appData, sizeof appData);
    // Zero means unset or empty; a value too long for the buffer returns the size it needs, and
    // the buffer cannot be used then.
    if (n == 0 || n >= sizeof appData)
        return "";
    return std::string(appData, n) + "\\korvex";
}

int MakeFolderFor(const std::string &filePath, std::string *reason)
{
    const size_t slash = filePath.find_last_of("\\/");
    if (slash == std::string::npos || slash == 0)
        return 0;
    const std::string folder = filePath.substr(0, slash);
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '\\' && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        // For C:\a\f the steps are "C:" and "C:\a"; the first cannot be created as a folder.
        if (part.size() == 2 && part[1] == ':')
            continue;  // a drive
        if (CreateDirectoryA(part.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
            continue;
        // Kept before GetFileAttributesA can replace the thread's error number.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(part.c_str());
        // A folder that is already there is good enough, even when creating it was refused for
        // another reason.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        PlatformFail(kPlatformOsFailure,
                     "cannot make the folder " + part + " (error " + std::to_string(error) + ")",
                     PlatformOsCause(static_cast<long>(error)), static_cast<long>(error));
        if (reason)
            *reason = PlatformLastErrorMessage();
        return -1;
    }
    return 0;
}

bool fileIsPathSeparator(char c)
{
    return c == '/' || c == '\\' || c == ':';
}

const char *NullDevicePath(void)
{
    return "NUL";
}
