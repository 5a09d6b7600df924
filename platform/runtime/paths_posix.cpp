// The program's folder and the user's configuration folder on POSIX systems.

#include "paths.h"
#include "platform_result.h"
#include "utility.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Finds the program's folder through the /proc/self/exe link and the user's folder through the
// environment, and makes missing folders one level at a time. GetProjectDir is the fixed-buffer
// form of ProgramDirectory and fails rather than cut a path short. MakeFolderFor leaves its
// failure in the thread's record before copying the text to the caller.
std::string ProgramDirectory(void)
{
    // A path may be longer than PATH_MAX; grow until the link fits.
    std::string exe(1024, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", &exe[0], exe.size());
        if (n <= 0)
            return "";
        // readlink cuts a long target silently, so a completely filled buffer counts as too small.
        if (static_cast<size_t>(n) < exe.size()) {
            exe.resize(static_cast<size_t>(n));
            break;
        }
        if (exe.size() >= (1u << 20))
            return "";
        exe.resize(exe.size() * 2);
    }
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return "";
    // A program directly in the root, such as /prog, gives "/" instead of an empty string.
    return slash == 0 ? "/" : exe.substr(0, slash);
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
    // A relative $XDG_CONFIG_HOME is invalid and ignored.
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/korvex";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config/korvex";
    return "";
}

int MakeFolderFor(const std::string &filePath, std::string *reason)
{
    const size_t slash = filePath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    const std::string folder = filePath.substr(0, slash);
    // For /a/b/f the folder is /a/b and the steps are /a, then /a/b; starting at 1 skips the root.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        // Saved first, because the stat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;  // there, though not ours to make (EACCES on a parent)
        PlatformFailOs(error, "cannot make the folder " + part + ": " + PlatformOsText(error));
        if (reason)
            *reason = PlatformLastErrorMessage();
        return -1;
    }
    return 0;
}

bool fileIsPathSeparator(char c)
{
    return c == '/';
}

const char *NullDevicePath(void)
{
    return "/dev/null";
}
