// HEX files seen from the console: checked before the port is touched, and
// summed up by --info.
#pragma once

#include "jobs/bootloader_image.h"

#include <string>

// Whether the file can be programmed: a readable regular file that loads as
// Intel HEX, end record included. On false, *message names the file and the
// fault (with its line).
bool checkHexFile(const std::string &path, HexImageSummary *summary, std::string *message,
                  bool *notOpened = nullptr);

// The notice for standard error when two of the file's records disagree on
// a byte ("korvex-flash: PATH: lines 12 and 40 both set ..."); "" otherwise.
std::string hexOverlapNotice(const std::string &path, const HexImageSummary &summary);

// Prints what a run would do with the file at `baud`. EXIT_DONE, or
// EXIT_FILE_UNUSABLE with the reason on standard error.
int printHexInfo(const std::string &path, int baud);
