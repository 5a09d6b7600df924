// korvex-flash's repeating modes, each until Ctrl-C; the files are checked
// and the windows loaded before.
#pragma once

#include "jobs/bootloader_image.h"
#include "options.h"

// --loop: one unit after another; each is connected (attempts repeat until a
// bootloader answers), programmed, and started.
int runLoop(const FlashOptions &options, const HexImageSummary &flash,
            const HexImageSummary &eeprom);

// --watch: programs now, then again each time the files change.
int runWatch(const FlashOptions &options, HexImageSummary flash, HexImageSummary eeprom);
