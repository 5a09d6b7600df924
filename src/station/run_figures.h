// What a station's window shows of its run as it goes, taken from the run's
// own unit ends (not from a store): units per hour, the first-pass yield,
// and each slot's recent cycle times with a mark on a slot that is slow.
// Times are seconds on one monotonic clock the caller reads, so the figures
// are the same whatever the clock is.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

namespace korvex {

// A slot is judged on this many of its last cycle times.
constexpr size_t SLOW_SLOT_CYCLES = 10;
// Slow: the slot's median above this many times the median of all slots.
constexpr double SLOW_SLOT_FACTOR = 1.5;
// The window over which units per hour are counted, at most.
constexpr double UNITS_PER_HOUR_WINDOW_S = 3600.0;

struct UnitEnd {
    int slot = 0;        // 1-based
    double at = 0;       // when it ended, seconds on the caller's clock
    double seconds = 0;  // its cycle time: connected to done or failed
    bool done = false;   // programmed and started
    int attempts = 1;    // programming attempts; more than 1: it was retried
};

struct SlotFigures {
    std::vector<double> recent;  // the last cycle times, oldest first
    double median = 0;           // of the last SLOW_SLOT_CYCLES; 0 with none
    size_t judged = 0;           // how many times the median is of
    bool slow = false;
};

struct RunFiguresNow {
    double unitsPerHour = 0;
    double windowS = 0;      // what unitsPerHour was counted over
    bool sinceStart = true;  // the run is shorter than the window
    int units = 0;           // every unit of the run
    int firstPass = 0;       // of them: done at the first attempt
    double allSlotsMedian = 0;
    std::map<int, SlotFigures> slots;
};

class RunFigures {
public:
    // `keep`: how many cycle times of each slot are kept for its chart
    // (at least SLOW_SLOT_CYCLES).
    explicit RunFigures(size_t keep = 20);

    void start(double at);  // forgets an earlier run
    void add(const UnitEnd &unit);
    RunFiguresNow now(double at) const;

private:
    size_t keep_;
    double start_ = 0;
    int units_ = 0, firstPass_ = 0;
    std::vector<double> ends_;  // ends within the last window, oldest first
    std::map<int, std::vector<double>> cycles_;
};

// The median of `values`; 0 for none.
double MedianOf(std::vector<double> values);

}  // namespace korvex
