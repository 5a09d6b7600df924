// The kind of a file system on Linux: statfs's magic number.

#include "syscalls_real.h"

#include <sys/vfs.h>

long long RealFileSystemKind(const char *path)
{
    struct statfs info {};
    if (::statfs(path, &info) != 0)
        return -1;
    return static_cast<long long>(static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul);
}
