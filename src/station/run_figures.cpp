/*
 * Keeps the figures of one run and works them out on demand. start clears the run, add stores each
 * unit's end and cycle time and trims what is too old, and now derives the rate, medians and slow
 * marks from them without changing anything. Call start first, since it discards what was added
 * before. Nothing here locks, so callers on several threads must take turns.
 */
#include "station/run_figures.h"

#include <algorithm>

namespace korvex {

double MedianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

RunFigures::RunFigures(size_t keep) : keep_(std::max(keep, SLOW_SLOT_CYCLES)) {}

void RunFigures::start(double at)
{
    start_ = at;
    units_ = firstPass_ = 0;
    ends_.clear();
    cycles_.clear();
}

void RunFigures::add(const UnitEnd &unit)
{
    ++units_;
    if (unit.done && unit.attempts <= 1)
        ++firstPass_;
    ends_.push_back(unit.at);
    // Ends arrive nearly in order (slots report on threads of their own):
    // the old ones go once they are well out of every window asked for.
    const double oldest = unit.at - 2 * UNITS_PER_HOUR_WINDOW_S;
    // Erases only up to the first end that is young enough: a unit at 9000 drops those before
    // 1800. An older one behind it stays without effect on the rate, as now filters by time.
    ends_.erase(ends_.begin(), std::find_if(ends_.begin(), ends_.end(),
                                            [oldest](double t) { return t >= oldest; }));
    std::vector<double> &times = cycles_[unit.slot];
    times.push_back(unit.seconds);
    if (times.size() > keep_)
        times.erase(times.begin(), times.begin() + static_cast<long>(times.size() - keep_));
}

RunFiguresNow RunFigures::now(double at) const
{
    RunFiguresNow f;
    // A time before the start counts as none, giving an empty window and a rate of 0.
    const double running = std::max(at - start_, 0.0);
    f.sinceStart = running < UNITS_PER_HOUR_WINDOW_S;
    f.windowS = std::min(running, UNITS_PER_HOUR_WINDOW_S);
    const double from = at - f.windowS;
    const auto inWindow = std::count_if(ends_.begin(), ends_.end(),
                                        [from, at](double t) { return t >= from && t <= at; });
    f.unitsPerHour = f.windowS > 0 ? inWindow * 3600.0 / f.windowS : 0;
    f.units = units_;
    f.firstPass = firstPass_;
    std::vector<double> pooled;
    for (const auto &[slot, times] : cycles_) {
        SlotFigures &s = f.slots[slot];
        s.recent = times;
        const size_t judged = std::min(times.size(), SLOW_SLOT_CYCLES);
        // At most the last 10 are judged, though recent may hold more.
        const std::vector<double> last(times.end() - static_cast<long>(judged), times.end());
        s.median = MedianOf(last);
        s.judged = judged;
        pooled.insert(pooled.end(), last.begin(), last.end());
    }
    f.allSlotsMedian = MedianOf(pooled);
    // A slot is judged once it has its full count: a few units tell too little.
    for (auto &[slot, s] : f.slots)
        s.slow = s.judged == SLOW_SLOT_CYCLES && s.median > SLOW_SLOT_FACTOR * f.allSlotsMedian;
    return f;
}

}  // namespace korvex
