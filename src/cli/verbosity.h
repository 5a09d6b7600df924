// How much korvex-flash says besides the log: -q only errors, -v the wire too.
#pragma once

#include "console_reporter.h"

#include <string>

enum Verbosity {
    VERBOSITY_QUIET = -1,  // errors only
    VERBOSITY_NORMAL = 0,
    VERBOSITY_WIRE = 1,     // the port's settings, commands and answers
    VERBOSITY_RECORDS = 2,  // every record line and its answer too
};

// Sets the level for the whole run; from VERBOSITY_WIRE on, the serial
// ports' traffic is shown on standard error.
void setVerbosity(int level);
int verbosity(void);

// A line of information on standard error (above a progress bar), not shown
// when quiet.
void notice(const std::string &line);

// When quiet: the status and log lines of the step that failed on standard
// error, so that a quiet run that fails still says why.
void reportQuietFailure(const StepFailure &failure);
