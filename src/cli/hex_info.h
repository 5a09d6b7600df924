// HEX files seen from the console: checked before the port is touched, and
// summed up by --info.
#pragma once

#include "jobs/bootloader_image.h"

#include <string>

// Whether the file can be programmed: a readable regular file that loads as
// Intel HEX. On false, *message names the file and the fault (with its line).
bool checkHexFile(const std::string &path, HexImageSummary *summary, std::string *message);

// Prints what a run would do with the file at `baud`. EXIT_DONE, or
// EXIT_FILE_UNUSABLE with the reason on standard error.
int printHexInfo(const std::string &path, int baud);
