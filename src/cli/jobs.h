// The jobs of korvex-flash, run on the main thread one after the other, each
// over a session made from config for the one link of the run, and what the
// quit signal handler knows of them.
#pragma once

#include "jobs/bootloader_image.h"
#include "jobs/connection.h"
#include "state/session.h"

#include <atomic>
#include <cstdio>
#include <string>

extern const char PROGRAM_NAME[];

// What the main thread is doing. PHASE_WAITING: between the runs of a
// repeating mode, nothing open.
enum Phase {
    PHASE_IDLE,
    PHASE_CONNECTING,
    PHASE_WORKING,
    PHASE_WAITING
};
extern std::atomic<int> phase;
extern std::atomic<int> quitSignals;   // Ctrl-C and the like, counted
extern std::atomic<bool> interrupted;  // one came while connected
extern std::atomic<int> openPort;
// The link's state between the jobs; a stop asked of a connection attempt
// is its request.
extern LinkState flashLink;

// Where the JSON events go (--progress=json), null when nowhere; and the
// image bytes programmed so far, for the result events.
extern FILE *jsonOut;
extern long long bytesProgrammed;

// Connects, or disconnects when connected, as the window's button does.
ConnectOutcome connectJob(void);

// Programs the flash (memory 1) or the EEPROM (2) from the file whose summary
// is given; the exit status that its outcome means. A device that went away
// has ended the connection (config.flagConnected is 0 then).
int programJob(int memory, const std::string &path, const HexImageSummary &summary);

// Sends the start command and closes the link: EXIT_DONE, or
// EXIT_CONNECTION_FAILED when the port failed (why, on standard error).
int startJob(void);

// Once for the last job that failed: its reason and what to do, on stderr
// (also when quiet), unless it was told already.
void tellFailure(void);

// "done", "connection failed", ... for an exit status.
const char *outcomeName(int status);
