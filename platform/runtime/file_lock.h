// A lock that programs take in turn: held while one of them reads a small
// file, changes it and writes it back, so that two never do that at once.
#pragma once

#include <string>

// Waits for the exclusive lock of the lock file `path` (created when
// missing; its content is never read or written) and holds it until
// UnlockFile, or until the process ends, however it ends. A descriptor, or a
// negative PlatformResult whose words (also in `reason` when it is not null)
// follow the path: "cannot be opened: <the system's reason>", "cannot be
// locked: <the system's reason>".
int LockFile(const char *path, std::string *reason) noexcept;

void UnlockFile(int descriptor) noexcept;
