// Appending rows to a log file (the production loop's CSV): without blocking,
// whole rows or none, and every failure in words.
//
// A named pipe would block the open until a reader comes (and then hand the
// rows to that reader instead of a file), a directory or a socket cannot take
// rows: each is refused up front with words that say what it is. A
// character device (/dev/null) takes them.
#pragma once

#include <string>

// Opens `path` to append to, creating it when missing; the open never waits.
// Returns a descriptor for AppendToFile and CloseAppendedFile, with *empty
// telling whether it is a regular file with nothing in it yet (a new log: its
// header goes first); or -1 and, when `reason` is not null, words that follow
// the path: "is a directory", "is a named pipe", "is a socket", "is a block
// device", "cannot be created: <the system's reason>", "cannot be opened:
// <the system's reason>".
int OpenFileToAppend(const char *path, bool *empty, std::string *reason) noexcept;

// Appends `bytes` with one write, so that a row lands whole, next to the rows
// of any other writer. A write that took only part of them is cut back off a
// regular file. true, or false and words that follow the path: "cannot be
// written: <the system's reason>", "took only 12 of 57 bytes".
bool AppendToFile(int descriptor, const std::string &bytes, std::string *reason) noexcept;

void CloseAppendedFile(int descriptor) noexcept;
