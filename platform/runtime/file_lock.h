// A lock that programs take in turn: held while one of them reads a small
// file, changes it and writes it back (or appends to it), so that two never
// do that at once.
#pragma once

#include <functional>
#include <string>

// How long LockFile waits for a lock that another holder has.
struct LockWait {
    // `waiting` is called once when the lock is still not taken after this
    // long (and never when it is taken sooner).
    double noticeSeconds = 10.0;
    // Then the wait ends: kPlatformTimeout.
    double giveUpSeconds = 60.0;
    // Looked at between the tries; true ends the wait at once: kPlatformClosed.
    std::function<bool()> stop;
    std::function<void()> waiting;
};

// The factor by which lock waits are scaled: KORVEX_LOCK_TIME_SCALE when it
// holds a number above 0 (tests shorten the waits with it), else 1.
double LockWaitScale() noexcept;

// Takes the exclusive lock of the lock file `path` (created when missing;
// its content is never read or written), trying again in short steps while
// another holder has it, as `wait` says (its times scaled by
// LockWaitScale()). The lock is held until UnlockFile, or until the process
// ends, however it ends. A descriptor, or a negative PlatformResult whose
// words (also in `reason` when it is not null) follow the path: "cannot be
// opened: <the system's reason>", "cannot be locked: <the system's reason>",
// "is held by another program" (kPlatformTimeout), "was not taken: the wait
// was stopped" (kPlatformClosed).
int LockFile(const char *path, const LockWait &wait, std::string *reason) noexcept;

void UnlockFile(int descriptor) noexcept;

// Whether the writers of `path` lock it: a regular file, or nothing there
// yet. A character device (/dev/null), a named pipe and the like are not.
bool LockableFile(const char *path) noexcept;

// ---- Per system (file_lock_posix.cpp, file_lock_win32.cpp) ----

// Opens (creates) the lock file: a descriptor, or a negative PlatformResult
// with the words "cannot be opened: ...".
int OpenLockFile(const char *path, std::string *reason) noexcept;
// Tries once to take the lock of the open lock file: 1 taken, 0 another
// holder has it, or a negative PlatformResult with the words
// "cannot be locked: ..." (the descriptor stays open either way).
int TryLockFile(int descriptor, std::string *reason) noexcept;
