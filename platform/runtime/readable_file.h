// Opening a file that the program reads (HEX files, the settings file, the
// resource file): without blocking, and only when it is a regular file.
//
// A named pipe would block the open (or the first read) until a writer comes,
// a device such as /dev/zero never ends, a directory reads as an error: each
// is refused up front with words that say what it is.
#pragma once

#include <cstdio>
#include <string>

// Settings and resource files are a few KiB; anything near this is not one.
constexpr long long kSmallFileMaxBytes = 1024 * 1024;

// Opens `path` for reading with the fopen mode `mode` ("r" or "rb"). The open
// never waits, and only a regular file of at most `maxBytes` bytes (0: any
// size) is accepted. Returns the open file (the caller closes it), or null
// and, when `reason` is not null, what the path is, in words that follow
// "The file ...": "is a directory", "is a named pipe", "is a device",
// "is a socket", "is too large (N bytes, at most M)", "does not exist",
// "cannot be opened: <the system's reason>".
std::FILE *OpenFileToRead(const char *path, const char *mode, long long maxBytes,
                          std::string *reason) noexcept;
