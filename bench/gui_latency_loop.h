// The window thread's clocks for gui_latency_bench, over the event loop of
// the view it is built with (Qt, or the native Win32 view).
#pragma once

#include <functional>
#include <string>

// Installs the view; before InitCVIRTEEx.
void useLatencyView();
// After InitCVIRTEEx: `tick` about every millisecond on the window thread
// (a tick that is due while one waits to run is not queued again), `step`
// every 50 ms, both until stopLatencyClocks.
void startLatencyClocks(const std::function<void()> &tick, const std::function<void()> &step);
void stopLatencyClocks();
// A monotonic clock in milliseconds.
double latencyClockMs();
// The view and its platform, for the report.
std::string latencyViewName();
