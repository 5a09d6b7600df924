// The run's figures from its unit ends, at chosen times: units per hour over
// the last hour or since the start, the first-pass yield, and which slot is
// slow.

#include "station/run_figures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvex::RunFigures;
using korvex::RunFiguresNow;
using korvex::UnitEnd;

namespace {

// `count` units of `slot`, each `cycle` seconds, ending every `every`
// seconds from `first` on.
std::vector<UnitEnd> units(int slot, int count, double cycle, double first, double every)
{
    std::vector<UnitEnd> list;
    for (int k = 0; k < count; ++k)
        list.push_back({slot, first + k * every, cycle, true, 1});
    return list;
}

// One moment of a run and its expected figures. The ends, like now, count from the start of the
// run; the loop shifts both to the clock.
struct RateCase {
    const char *what;
    std::vector<UnitEnd> ends;
    double now;  // seconds after the start
    double unitsPerHour;
    double windowS;
    bool sinceStart;
};

TEST(RunFigures, UnitsPerHourCountTheLastHourOrTheTimeSinceTheStart)
{
    std::vector<RateCase> cases;
    cases.push_back({"no unit yet", {}, 120, 0, 120, true});
    // A window of zero length: the rate must be 0, not a division by zero.
    cases.push_back({"at the very start", {}, 0, 0, 0, true});
    // The ends are at 60 to 600, all inside the 900 seconds: 10 * 3600 / 900 = 40.
    cases.push_back(
        {"15 min in, 10 units: since the start", units(1, 10, 60, 60, 60), 900, 40, 900, true});
    // Two slots of 30 units each in the first hour, then the second hour
    // idle but for 6 units of one slot in its last 10 minutes.
    std::vector<UnitEnd> busyThenIdle = units(1, 30, 90, 100, 110);
    for (const UnitEnd &u : units(2, 30, 90, 105, 110))
        busyThenIdle.push_back(u);
    // These end at 6600 to 6900. add drops nothing, since 6900 - 7200 lies before the start, so
    // now must leave out the first sixty itself: from 3600 on it counts 6.
    for (const UnitEnd &u : units(1, 6, 90, 6600, 60))
        busyThenIdle.push_back(u);
    cases.push_back(
        {"over an hour: only the last hour counts", busyThenIdle, 7200, 6, 3600, false});
    // The last end is at 1800 and the window opens at 3660, so the rate is 0 over a full window.
    cases.push_back({"an idle hour", units(1, 30, 60, 60, 60), 2 * 3600 + 60, 0, 3600, false});
    // 4600 - 3600 = 1000, just the end of the unit: the window includes its lower edge.
    cases.push_back({"a unit that ended just an hour ago still counts", units(1, 1, 60, 1000, 0),
                     4600, 1, 3600, false});
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.what);
        RunFigures figures;
        const double start = 5000;  // any clock: only differences count
        figures.start(start);
        for (UnitEnd u : c.ends) {
            u.at += start;
            figures.add(u);
        }
        const RunFiguresNow f = figures.now(start + c.now);
        EXPECT_NEAR(f.unitsPerHour, c.unitsPerHour, 1e-9);
        EXPECT_DOUBLE_EQ(f.windowS, c.windowS);
        EXPECT_EQ(f.sinceStart, c.sinceStart);
    }
}

TEST(RunFigures, FirstPassYieldCountsOnlyUnitsDoneAtTheirFirstAttempt)
{
    RunFigures figures;
    figures.start(0);
    figures.add({1, 10, 3, true, 1});
    figures.add({2, 11, 3, false, 1});  // failed
    figures.add({1, 20, 7, true, 2});   // done, but only when programmed again
    figures.add({2, 21, 3, true, 1});
    figures.add({1, 30, 9, false, 3});  // failed at every attempt
    RunFiguresNow f = figures.now(40);
    // All five count as units, failed ones too; only the first and the fourth pass at once.
    EXPECT_EQ(f.units, 5);
    EXPECT_EQ(f.firstPass, 2);
    // A new run starts from nothing.
    figures.start(100);
    f = figures.now(200);
    EXPECT_EQ(f.units, 0);
    EXPECT_EQ(f.firstPass, 0);
    // now makes a slot entry only from kept cycle times, and start has cleared them.
    EXPECT_TRUE(f.slots.empty());
    EXPECT_EQ(f.unitsPerHour, 0);
}

// The vectors run in slot order, index 0 for slot 1, and need one entry per slot: the test indexes
// slow and medians without a range check.
struct SlowCase {
    const char *what;
    std::vector<std::vector<double>> cycles;  // per slot 1, 2, ...: its times, oldest first
    std::vector<bool> slow;                   // per slot
    std::vector<double> medians;
    double allSlots;
};

std::vector<double> repeat(double value, int count)
{
    return std::vector<double>(static_cast<size_t>(count), value);
}

std::vector<double> join(std::vector<double> a, const std::vector<double> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The median of all slots is taken over the pooled times, not over the slots' medians, so a slow
// slot can raise the limit it is judged by.
TEST(RunFigures, ASlotIsSlowWhenItsLastTenAreAboveOneAndAHalfTimesAllSlots)
{
    // Among four, 30 times of 3 and 10 of 4.6 pool to a median of 3, so the limit is 4.5: 4.6 is
    // above it, 4.5 is not. The slot with nine times of 20 has too few to be judged. For the last
    // case the middle two of the pool give (2 + 6.5) / 2 = 4.25 and a limit of 6.375, which 6.5
    // exceeds.
    const std::vector<SlowCase> cases = {
        {"one slot alone is never slow", {repeat(8, 12)}, {false}, {8}, 8},
        {"a slow slot among four",
         {repeat(3, 10), repeat(3, 10), repeat(3, 10), repeat(4.6, 10)},
         {false, false, false, true},
         {3, 3, 3, 4.6},
         3},
        {"just 1.5 times is not above it",
         {repeat(3, 10), repeat(3, 10), repeat(3, 10), repeat(4.5, 10)},
         {false, false, false, false},
         {3, 3, 3, 4.5},
         3},
        {"fewer than 10 cycle times are not judged, yet count for all slots",
         {repeat(3, 10), repeat(3, 10), repeat(20, 9)},
         {false, false, false},
         {3, 3, 20},
         3},
        {"only the last 10 are judged: a slot that was slow and is no more",
         {repeat(3, 12), join(repeat(30, 8), repeat(3, 10)), repeat(3, 10)},
         {false, false, false},
         {3, 3, 3},
         3},
        {"and one that became slow",
         {repeat(3, 12), join(repeat(3, 8), repeat(9, 10)), repeat(3, 10), repeat(3, 10)},
         {false, true, false, false},
         {3, 9, 3, 3},
         3},
        {"an even count's median is the mean of its middle two",
         {{1, 2, 3, 4}, {5, 6}},
         {false, false},
         {2.5, 5.5},
         3.5},
        {"two slots: slow only beyond three times the other",
         {repeat(2, 10), repeat(6.5, 10)},
         {false, true},
         {2, 6.5},
         4.25},
    };
    for (const SlowCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Uses the default keep of 20, the count the check of recent below expects.
        RunFigures figures;
        figures.start(0);
        double at = 0;
        for (size_t slot = 0; slot < c.cycles.size(); ++slot)
            for (double seconds : c.cycles[slot])
                figures.add({static_cast<int>(slot + 1), at += 1, seconds, true, 1});
        const RunFiguresNow f = figures.now(at);
        EXPECT_DOUBLE_EQ(f.allSlotsMedian, c.allSlots);
        // Ends the test on a mismatch, since at would throw for a missing slot.
        ASSERT_EQ(f.slots.size(), c.cycles.size());
        for (size_t slot = 0; slot < c.cycles.size(); ++slot) {
            SCOPED_TRACE("slot " + std::to_string(slot + 1));
            const korvex::SlotFigures &s = f.slots.at(static_cast<int>(slot + 1));
            EXPECT_EQ(s.slow, c.slow[slot]);
            EXPECT_DOUBLE_EQ(s.median, c.medians[slot]);
            // The chart keeps the last 20, oldest first.
            const size_t kept = std::min<size_t>(c.cycles[slot].size(), 20);
            EXPECT_EQ(s.recent, std::vector<double>(c.cycles[slot].end() - static_cast<long>(kept),
                                                    c.cycles[slot].end()));
        }
    }
}

}  // namespace
