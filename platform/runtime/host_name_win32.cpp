// The computer's name on Windows.

#include "host_name.h"

#include <windows.h>

// GetComputerNameA sets size to the name's length without the terminator, which bounds the result.
std::string HostName(void)
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return std::string();
    return std::string(name, size);
}
