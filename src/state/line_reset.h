// A reset of the device through the adapter's modem lines (DTR, RTS), done
// before the pre-string and the synchronisation of each attempt.
#pragma once

#include <string>
#include <vector>

// One step: set the lines (each -1 left as it is, 0 released, 1 asserted), or
// wait `waitMs`.
struct LineResetStep {
    int dtr = -1;
    int rts = -1;
    int waitMs = -1;  // >= 0: a wait, the lines untouched

    bool isWait() const { return waitMs >= 0; }
};
using LineReset = std::vector<LineResetStep>;

// The longest wait of one step.
constexpr int LINE_RESET_MAX_WAIT_MS = 60000;

// Parses "dtr" (DTR asserted 100 ms, released, 50 ms wait), "rts" (the same
// with RTS), "dtr-rts" (RTS asserted with DTR released 100 ms, then DTR
// asserted with RTS released 50 ms, then both released), or a sequence of
// steps separated by commas: D or R followed by 1 (asserted) or 0
// (released), both in one step if wanted ("D1R0"), or W and a wait in
// milliseconds ("W100"). False with the reason in *why.
bool parseLineReset(const std::string &text, LineReset *reset, std::string *why);

// The steps as a sequence text ("D1,W100,D0,W50").
std::string lineResetText(const LineReset &reset);
