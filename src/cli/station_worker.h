// korvex-flash as one slot of a production station (--station-worker): the
// single-port loop with its JSON events on standard output, its serial
// numbers and the operator's "next unit" from the station on standard input.
// The end of standard input (the station gone, or its stop) ends it as
// Ctrl-C does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Set once, before the loop, when korvex-flash runs as a worker.
extern bool stationWorker;

// Set when the station ends by itself: the unit under way is finished, no
// other is begun.
extern std::atomic<bool> stationEnding;

// Starts reading the station's lines on a thread of its own; onEnd runs
// there once, when the input ends or the station says stop; onFinish once,
// when the station says end (after stationEnding is set).
void startStationInput(void (*onEnd)(void), void (*onFinish)(void));

// One JSON event for the station (a line, flushed at once).
void tellStation(const std::string &json);

// The unit's phase ("waiting", "connecting", "programming flash", ...), told
// to the station when it changed.
void tellStationPhase(const char *now, int unit);

// Asks the station for unit's serial number and waits for the answer. false
// with the station's reason in *message (no number: the unit stays as it
// is), or when the station went away.
bool askStationForSerial(int unit, uint64_t *number, std::string *message);

// Waits up to timeoutS for the station's word that the operator put the next
// unit in. 1: it came; 0: not yet; -1: the station went away or ends.
int waitForStationNext(double timeoutS);
