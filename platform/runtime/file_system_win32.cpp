// Windows has no statfs numbers; a store is not built there.

#include "syscalls_real.h"

long long RealFileSystemKind(const char *)
{
    return 0;
}
