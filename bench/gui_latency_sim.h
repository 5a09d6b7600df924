// The simulated device of gui_latency_bench (POSIX only: a pseudo-terminal).
#pragma once

#include <string>

// Starts korvex-sim publishing its port in DIR/com, pacing at `baud` (0: no
// pacing); the port's number, or -1.
int startSimulator(const std::string &binary, const std::string &dir, long baud);
void stopSimulator();
