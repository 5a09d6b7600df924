// What the station window shows of the run as it goes: units per hour, the
// first-pass yield, and each slot's recent cycle times with a mark on a
// slot that is slow. The figures come from the units' ends that the
// station's workers tell (on the station's threads); the window's timer
// draws them.

#include "handlers/station_window.h"

#include "station/run_figures.h"

#include "userint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

using korvex::RunFigures;
using korvex::RunFiguresNow;
using korvex::SlotFigures;

namespace {

// The bars of a slot that is slow, and of one that is not.
constexpr int SLOW_COLOUR = VAL_RED;
constexpr int CYCLE_COLOUR = 0x3399CC;
// Units per hour change as time passes with no unit: drawn again this often.
constexpr double REDRAW_EVERY_S = 1.0;

std::mutex figuresMutex;  // guards everything below
RunFigures figures;
std::function<double()> clockOf;
double endedAt = -1;  // the run's end; -1 while it runs
bool running = false;
std::atomic<bool> changed{false};
double drawnAt = -1e9;

double clockNow()
{
    if (clockOf)
        return clockOf();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The value with `decimals` digits after the point.
std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "12 min", "45 s", "2 h 05 min"
std::string duration(double seconds)
{
    const long s = std::lround(std::max(seconds, 0.0));
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min";
    char text[32];
    std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
    return text;
}

std::string rateText(const RunFiguresNow &f)
{
    if (f.units == 0)
        return "Units per hour: none yet";
    const std::string rate = fixed(f.unitsPerHour, 0);
    if (!f.sinceStart)
        return "Units per hour: " + rate + " over the last hour";
    return "Units per hour: " + rate + " since the start (" + duration(f.windowS) + ")";
}

std::string yieldText(const RunFiguresNow &f)
{
    if (f.units == 0)
        return "First-pass yield: none yet";
    return "First-pass yield: " + fixed(100.0 * f.firstPass / f.units, 1) + " % (" +
           std::to_string(f.firstPass) + " of " + std::to_string(f.units) + ")";
}

std::string cycleText(const SlotFigures &s, double allSlots)
{
    if (s.judged == 0)
        return "";
    const std::string of = s.judged == korvex::SLOW_SLOT_CYCLES
                               ? "the last " + std::to_string(s.judged)
                               : std::to_string(s.judged) + (s.judged == 1 ? " unit" : " units");
    if (s.slow)
        return "SLOW: cycle " + fixed(s.median, 2) + " s, all slots " + fixed(allSlots, 2) + " s";
    return "Cycle " + fixed(s.median, 2) + " s (median of " + of + ")";
}

void setText(int control, const std::string &text)
{
    char shown[1024] = "";
    GetCtrlVal(panelStationHandle, control, shown, sizeof shown);
    if (text != shown)
        SetCtrlVal(panelStationHandle, control, text.c_str());
}

}  // namespace

void stationRunEvent(const std::string &line)
{
    if (line.find("\"unit\"") == std::string::npos)
        return;
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("event", "") != "unit")
        return;
    const auto slot = event.find("slot");
    const auto seconds = event.find("seconds");
    const auto result = event.find("result");
    if (slot == event.end() || !slot->is_number_integer() || seconds == event.end() ||
        !seconds->is_number() || result == event.end() || !result->is_string())
        return;
    korvex::UnitEnd unit;
    unit.slot = slot->get<int>();
    unit.seconds = seconds->get<double>();
    const std::string outcome = result->get<std::string>();
    // Stopped in the middle: no unit of the line's, only the operator's stop.
    if (outcome == "interrupted" || unit.slot < 1 || !std::isfinite(unit.seconds) ||
        unit.seconds < 0)
        return;
    unit.done = outcome == "done";
    const auto attempts = event.find("attempts");
    if (attempts != event.end() && attempts->is_number_integer())
        unit.attempts = std::max(attempts->get<int>(), 1);
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        if (!running)
            return;
        unit.at = clockNow();
        figures.add(unit);
    }
    changed = true;
}

void startRunFigures(void)
{
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        figures.start(clockNow());
        running = true;
        endedAt = -1;
    }
    changed = true;
}

void endRunFigures(void)
{
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        if (running && endedAt < 0)
            endedAt = clockNow();
    }
    changed = true;
}

void setStationClock(std::function<double()> clock)
{
    std::lock_guard<std::mutex> lock(figuresMutex);
    clockOf = std::move(clock);
}

void showRunFigures(bool whenDue)
{
    if (panelStationHandle <= 0)
        return;
    RunFiguresNow f;
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        const double now = clockNow();
        const bool fresh = changed.exchange(false);
        if (whenDue && !fresh && (endedAt >= 0 || now - drawnAt < REDRAW_EVERY_S))
            return;
        drawnAt = now;
        // An ended run keeps the figures of its end.
        f = figures.now(endedAt >= 0 ? endedAt : now);
    }
    setText(STATION_RATE, rateText(f));
    setText(STATION_YIELD, yieldText(f));
    // One scale for every slot: a slow slot's bars stand out.
    double top = 0;
    for (const auto &[slot, s] : f.slots)
        for (double v : s.recent)
            top = std::max(top, v);
    for (int slot = 1; slot <= STATION_TILES; ++slot) {
        const auto found = f.slots.find(slot);
        const SlotFigures none;
        const SlotFigures &s = found == f.slots.end() ? none : found->second;
        setText(stationTileControl(slot, TILE_CYCLE), cycleText(s, f.allSlotsMedian));
        const int chart = stationTileControl(slot, TILE_CHART);
        SetCtrlAttribute(panelStationHandle, chart, ATTR_ON_COLOR,
                         s.slow ? SLOW_COLOUR : CYCLE_COLOUR);
        SetChartValues(panelStationHandle, chart, s.recent, top);
    }
}
