// korvex-flash's repeating modes, each until Ctrl-C; the files are checked
// and the windows loaded before.
#pragma once

#include "jobs/bootloader_image.h"
#include "jobs/unit_log.h"
#include "options.h"
#include "store/unit_store.h"

#include <string>

// Before the first unit of --loop, with the settings and the options applied:
// the sign of the next unit (--next, else chosen from the pre-string and
// whether standard input is a terminal) in *next, and the CSV log tried
// (created when missing). false with the reason in *message: a usage error.
bool prepareLoop(const FlashOptions &options, NextUnit *next, std::string *message);

// --serial with --serial-start, outside a station's slot: the counter file
// created holding the start when it does not exist ("serial numbers start at
// N in the new counter file F" on stderr), or a notice that the start is not
// used. false with the reason when the counter file cannot be read or
// written. Nothing else ever creates a counter file.
bool startSerialSequence(const FlashOptions &options, std::string *message);

// The record of a unit's attempt: `unit` as its line tells it, the images
// it was sent, when it began.
AttemptRecord attemptOf(const FlashOptions &options, const UnitRow &unit,
                        const HexImageSummary &flashSent, const HexImageSummary &eepromSent,
                        const std::string &startedUtc, const std::string &reasonCodeText);

// --serial: whether the counter file's next number can be given (the file
// readable, the number fitting its format), asked before a unit is touched.
// false with the reason in *message.
bool serialReady(const FlashOptions &options, std::string *message);

// --serial: takes the next number for the unit just connected. The counter
// file is advanced first, on disk; then the image that carries the number is
// patched into *flashSent or *eepromSent (copies of flash and eeprom). false
// with the reason when no number could be taken (nothing changed then).
bool takeSerial(const FlashOptions &options, const HexImageSummary &flash,
                const HexImageSummary &eeprom, uint64_t *number, HexImageSummary *flashSent,
                HexImageSummary *eepromSent, std::string *message);

// Programs the connected unit, and again (connected anew) after a
// programming failure, up to options.retries times; then starts the
// application, or disconnects after a failure. `what` names the unit in the
// lines that tell a retry ("unit 3"). *attempts, when given, receives the
// programming attempts made (1 when the first one did it).
int programWithRetries(const FlashOptions &options, const HexImageSummary &flash,
                       const HexImageSummary &eeprom, const std::string &what, bool start,
                       int *attempts = nullptr);

// --loop: one unit after another; each is connected (attempts repeat until a
// bootloader answers), programmed, and started; then the loop waits for the
// sign of the next unit.
int runLoop(const FlashOptions &options, NextUnit next, const HexImageSummary &flash,
            const HexImageSummary &eeprom);

// --watch: programs now, then again each time the files change.
int runWatch(const FlashOptions &options, HexImageSummary flash, HexImageSummary eeprom);
