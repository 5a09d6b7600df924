// korvex-flash's repeating modes, each until Ctrl-C; the files are checked
// and the windows loaded before.
#pragma once

#include "jobs/bootloader_image.h"
#include "options.h"

#include <string>

// Before the first unit of --loop, with the settings and the options applied:
// the sign of the next unit (--next, else chosen from the pre-string and
// whether standard input is a terminal) in *next, and the CSV log tried
// (created when missing). false with the reason in *message: a usage error.
bool prepareLoop(const FlashOptions &options, NextUnit *next, std::string *message);

// --loop: one unit after another; each is connected (attempts repeat until a
// bootloader answers), programmed, and started; then the loop waits for the
// sign of the next unit.
int runLoop(const FlashOptions &options, NextUnit next, const HexImageSummary &flash,
            const HexImageSummary &eeprom);

// --watch: programs now, then again each time the files change.
int runWatch(const FlashOptions &options, HexImageSummary flash, HexImageSummary eeprom);
