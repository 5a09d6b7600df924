// A serial number per unit: patched into the image before it is sent, and
// taken from a counter file before the unit is programmed, so that no number
// is given twice, whenever the program ends.
#pragma once

#include "jobs/bootloader_image.h"

#include "file_lock.h"

#include <cstdint>
#include <string>

enum class SerialKind {
    U32Le,
    U32Be,
    U16Le,
    Ascii,  // zero-padded decimal digits
    Hex,    // zero-padded upper-case hex digits
};

struct SerialFormat {
    SerialKind kind = SerialKind::U32Le;
    int width = 4;  // bytes in the image
};

// Where and how: --serial ADDR:FORMAT (--serial-eeprom: in the EEPROM image).
struct SerialPlacement {
    bool wanted = false;
    bool eeprom = false;
    uint32_t address = 0;
    SerialFormat format;
    bool overwrite = false;  // --serial-overwrite: over the file's own bytes
};

// "0x1F00:u32le", "256:ascii:8". false with the reason in *why.
bool parseSerialPlacement(const std::string &text, SerialPlacement *placement, std::string *why);

// "u32le", "ascii:8", ...
std::string serialFormatName(const SerialFormat &format);

// The bytes that stand for `number` in the format; false with the reason
// when it does not fit ("70000 does not fit u16le (at most 65535)").
bool serialBytes(uint64_t number, const SerialFormat &format, std::string *bytes, std::string *why);

// Whether the placement can go into the image the summary describes: within
// the memory, and not over the file's data unless overwrite. false with the
// reason naming the address range.
bool checkSerialPlacement(const SerialPlacement &placement, const HexImageSummary &summary,
                          std::string *why);

// The summary of base's image with `number` patched in (and a CRC-32 that
// base stored computed again over the patched bytes). false with the reason
// when the number does not fit.
bool patchSerial(const HexImageSummary &base, const SerialPlacement &placement, uint64_t number,
                 HexImageSummary *patched, std::string *why);

// The counter file: one decimal number (the next one to give) and a line
// end. *next from the file; false with the reason otherwise. A missing file
// is refused like any other: a sequence is never started over by itself.
bool readSerialCounter(const std::string &path, uint64_t *next, std::string *why);

// Writes `next` to the counter file in one step: any interruption leaves the
// old number or the new one, whole and on disk. false with the reason.
bool writeSerialCounter(const std::string &path, uint64_t next, std::string *why);

// A new sequence begun on purpose (--serial-start): the counter file created
// holding `start` when it does not exist, under its lock. *created says
// whether it was; *next is the number the file holds now (`start`, or what an
// existing file holds). false with the reason when it could not be read or
// written.
bool startSerialCounter(const std::string &path, uint64_t start, const LockWait &wait,
                        bool *created, uint64_t *next, std::string *why);

// Takes the counter file's next number for a unit, under the lock on
// FILE.lock that every taker of the file holds, waited for as `wait` says:
// the number read, checked to fit `format`, and the next one written before
// *number is given. false with the reason when no number could be taken (the
// file unchanged then): a missing file, a lock not taken, ...
bool takeSerialNumber(const std::string &path, const SerialFormat &format, const LockWait &wait,
                      uint64_t *number, std::string *why);

// The lock file beside the counter file: "next-serial.txt.lock".
std::string serialLockPath(const std::string &path);
