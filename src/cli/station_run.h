// korvex-flash --loop with several ports: the production station, a slot per
// port, each a korvex-flash worker of its own.
#pragma once

#include "options.h"

#include "jobs/bootloader_image.h"

#include <string>
#include <vector>

// Runs the station until every slot ended (Ctrl-C, or a serial number that
// cannot be given); the exit status. `ports`: one slot each; `next`: the
// sign of the next unit, as prepareLoop chose it; `jobName`: the job file,
// or "current settings". *reason: why it ended, when not done.
int runStation(const FlashOptions &options, const std::vector<std::string> &ports, NextUnit next,
               const HexImageSummary &flash, const HexImageSummary &eeprom,
               const std::string &jobName, std::string *reason);

// --describe-station-job: the station job that the loaded job file makes,
// one JSON object on standard output ({"refused": REASON} when it cannot be
// run), with the job's notices; the exit status.
int describeStationJob(const FlashOptions &options, const std::vector<std::string> &notices);
