// Device paths on POSIX systems: devices are told apart by their number.

#include "ports.h"

#include "platform_result.h"
#include "syscalls.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

// The character device behind `path` (links followed); false when it is none.
bool characterDevice(const std::string &path, dev_t *device)
{
    struct stat info {};
    if (SystemCalls().stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    *device = info.st_rdev;
    return true;
}

}  // namespace

bool IsDevicePath(const std::string &path, std::string *why)
{
    struct stat info {};
    if (SystemCalls().stat(path.c_str(), &info) != 0) {
        const int error = errno;
        PlatformFailOs(error, path + ": " + PlatformOsText(error));
        *why = PlatformLastErrorMessage();
        return false;
    }
    if (!S_ISCHR(info.st_mode)) {
        PlatformFail(kPlatformNotSupported, path + " is not a character device");
        *why = PlatformLastErrorMessage();
        return false;
    }
    return true;
}

bool SameDevice(const std::string &pathA, const std::string &pathB)
{
    dev_t a = 0;
    dev_t b = 0;
    return characterDevice(pathA, &a) && characterDevice(pathB, &b) && a == b;
}
