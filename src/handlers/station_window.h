// The production station's window: the job, Start and Stop, the counters,
// and a tile per slot with its port, unit, serial number, progress and the
// last unit's PASS or FAIL. It runs on a Station (worker processes): the
// station's listener only marks a slot for drawing, and the window's timer
// draws the snapshots, so a slot that hangs never holds the window up.
#pragma once

#include "station/station.h"

#include <cstddef>
#include <functional>
#include <string>

// The station window's panel; 0 until it is first shown.
extern int panelStationHandle;

// Control numbers of the station window.
enum {
    STATION_JOB_FILE = 2,      // string: the job file; empty: the main window's settings
    STATION_SELECT_JOB = 3,    // button: Browse for a job file
    STATION_PORTS = 4,         // string: the slots' ports with the main window's settings
    STATION_NEXT_SIGN = 14,    // list: the sign of the next unit with the main window's settings
    STATION_START = 5,         // button
    STATION_STOP = 6,          // button
    STATION_JOB_NAME = 7,      // label: the job's name
    STATION_FLASH_FILE = 8,    // label: the job's flash file and its image's CRC-32
    STATION_EEPROM_FILE = 13,  // label: the same of its EEPROM file
    STATION_COUNTERS = 9,      // label: done, failed, total
    STATION_MESSAGE = 10,      // label: why it cannot start, how it ended
    STATION_TIMER = 11,        // timer: draws what the slots reported
    STATION_CLOSE = 12,        // button: hide the window
    STATION_RATE = 15,         // label: units per hour over the last hour or since Start
    STATION_YIELD = 16,        // label: first-pass yield of the run
    STATION_TILE_FIRST = 20,   // the first slot's tile; each next one STATION_TILE_STEP on
    STATION_TILE_STEP = 10,
    STATION_TILES = 8,
};
// The controls of one tile, from its first number.
enum {
    TILE_UNIT = 0,      // label: slot, port, unit, serial number
    TILE_RESULT = 1,    // LED: PASS, FAIL, or what the slot does
    TILE_PROGRESS = 2,  // progress bar
    TILE_DETAIL = 3,    // label: the phase; after a failure its reason and remedy
    TILE_NEXT = 4,      // button: the operator's next unit
    TILE_CYCLE = 5,     // label: the median of the last cycle times; whether the slot is slow
    TILE_CHART = 6,     // chart: the recent cycle times
};
// The number of a tile's control; slot 1-based.
int stationTileControl(int slot, int part);

// Binds the station window's handlers (with registerGuiCallbacks).
void registerStationCallbacks(void);

// Whether a station was started and not all of its workers have ended.
bool stationRunning(void);
// Asks every slot to end; any thread, returns at once (a quit calls it).
void stopStation(void);
// At the end of the program: stops the station and waits for its workers.
void endStation(void);

// Shows the tiles of the first `slots` slots (their Next unit buttons when
// units are announced by the operator) and hides the others.
void showStationTiles(size_t slots, bool nextEnter);
// What a tile and the counters show of a snapshot; the window's thread.
void showSlotStatus(const korvex::SlotStatus &status);
void showStationTotals(const korvex::StationTotals &totals);

// How a slot knows that its next unit is there (korvex-flash --next).
enum StationNextSign {
    NEXT_ANSWER = 0,  // a bootloader answers
    NEXT_PORT = 1,    // the port goes away and comes back
    NEXT_ENTER = 2,   // the operator presses Next unit
};
// The job of the main window's settings and files for the ports named in
// `ports` (spaces or commas between them; empty: the port chosen in the main
// window), each next unit announced by `next`. False with the reason in
// *message when there is nothing to run.
bool stationJobFromSettings(const std::string &ports, int next, korvex::StationJob *job,
                            std::string *message);

// ---- The run as it goes (station_figures.cpp) -------------------------------------------------
// Every JSON event of the station's workers, as the station tells it; any
// thread. The ends of units count.
void stationRunEvent(const std::string &line);
// A run begins (no unit yet) or has ended (its figures stay as they were).
void startRunFigures(void);
void endRunFigures(void);
// Draws units per hour, the first-pass yield and each tile's cycle times; the
// window's thread. whenDue: only when a unit ended or a second has passed.
void showRunFigures(bool whenDue);
// The figures' clock, in seconds (tests bring their own; empty: the steady clock).
void setStationClock(std::function<double()> clock);
