// The program's directory on POSIX systems.

#include "utility.h"

#include <string>
#include <unistd.h>

int GetProjectDir(char *directory, size_t size)
{
    if (!directory || size == 0)
        return -1;
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", &exe[0], exe.size() - 1);
    if (n <= 0) {
        directory[0] = '\0';
        return -1;
    }
    exe.resize(static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    const std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
    if (dir.size() >= size) {
        directory[0] = '\0';
        return -1;
    }
    CopyText(directory, size, dir.c_str());
    return 0;
}
