// The program's directory on Windows.

#include "utility.h"

#include <string>
#include <windows.h>

int GetProjectDir(char *directory, size_t size)
{
    if (!directory || size == 0)
        return -1;
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        directory[0] = '\0';
        return -1;
    }
    std::string path(exe, n);
    const size_t slash = path.find_last_of("\\/");
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (dir.size() >= size) {
        directory[0] = '\0';
        return -1;
    }
    CopyText(directory, size, dir.c_str());
    return 0;
}
