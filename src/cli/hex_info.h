// HEX files seen from the console: checked before the port is touched, and
// summed up by --info.
#pragma once

#include "jobs/bootloader_image.h"

#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether the file can be programmed: PATH or PATH@ADDRESS (a raw binary)
// that a reader reads whole into the image, with the CRC-32 stored in it
// when crc asks. On true the summary carries the image to send (prepared);
// on false, *message names the file and the fault (with its line).
bool checkHexFile(const std::string &path, HexImageSummary *summary, std::string *message,
                  const CrcPlacement *crc = nullptr, bool *notOpened = nullptr);

// The notices for standard error that the reader gave ("korvex-flash: PATH:
// lines 12 and 40 both set ...", segments left out, ...).
std::vector<std::string> firmwareNotices(const std::string &path, const HexImageSummary &summary);

// Prints what a run would do with the file at `baud`. EXIT_DONE, or
// EXIT_FILE_UNUSABLE with the reason on standard error.
int printHexInfo(const std::string &path, int baud, const CrcPlacement *crc = nullptr);

// Both files of a run checked as checkHexFile does, each with its CRC-32
// placement from the options.
// *notOpened (when not null) tells whether a file could not be opened at all.
bool checkFirmwareFiles(const FlashOptions &options, HexImageSummary *flash,
                        HexImageSummary *eeprom, std::string *message, bool *notOpened = nullptr);

// --export / --export-bin: the image of the summary written as the record
// lines a run sends and as raw bytes. EXIT_DONE, or EXIT_FILE_UNUSABLE with
// the reason on standard error.
int exportImage(const FlashOptions &options, const HexImageSummary &summary);
