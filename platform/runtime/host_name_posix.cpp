// The host name on POSIX systems.

#include "host_name.h"

#include <unistd.h>

std::string HostName(void)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}
