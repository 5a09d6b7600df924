// Internal to the INI-file library: the system calls of a safe file write,
// one source file per OS (file_replace_posix.cpp, file_replace_win32.cpp).
//
// The calls go through the table `fileCalls`, which tests may change to make
// any step fail (restore it from `fileCallsSystem` afterwards).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Negative results of the open calls.
enum {
    kFileExists = -1,        // createExclusive: the name is taken
    kFileAccessDenied = -2,  // refused for lack of access
    kFileMissing = -3,       // openReadWrite: no such file
    kFileFailed = -4,        // any other refusal
};

struct FileCalls {
    // Opens an existing file for reading and writing: a descriptor, or
    // kFileMissing / kFileAccessDenied / kFileFailed.
    int (*openReadWrite)(const char *path);
    // Creates a new file for writing, failing if the name exists: a
    // descriptor, or kFileExists / kFileAccessDenied / kFileFailed. While
    // the descriptor is open, removeUnused leaves the file alone.
    int (*createExclusive)(const char *path);
    // Writes all `size` bytes: 0, or -1 when not all could be written.
    int (*write)(int descriptor, const char *data, std::size_t size);
    // Puts what was written on the disk: 0 or -1.
    int (*sync)(int descriptor);
    // 0 or -1; the descriptor is gone either way.
    int (*close)(int descriptor);
    // Puts `from` in the place of `to` in one step (an existing `to` is
    // replaced, never first removed), durably: 0 or -1 (nothing changed).
    int (*replace)(const char *from, const char *to);
    // 0 or -1.
    int (*remove)(const char *path);
    // The file that a write to `path` replaces: symbolic links followed to
    // their end, even when that end does not exist yet.
    std::string (*resolve)(const char *path);
    // 0: a regular file; kFileMissing: nothing there; kFileFailed: something
    // else, and *what says what ("is a directory", "is a named pipe", ...).
    int (*describe)(const char *path, std::string *what);
    // The names in a directory ("" is the current one); empty if unreadable.
    std::vector<std::string> (*list)(const char *directory);
    // Removes a temporary file that no write has open any more: 0, or -1
    // (in use, gone, or not removable).
    int (*removeUnused)(const char *path);
};

extern FileCalls fileCalls;              // the calls in use
extern const FileCalls fileCallsSystem;  // the OS's own

// Whether the character ends the directory part of a path on this OS.
bool fileIsPathSeparator(char c);
