// The report's figures from stores filled by SQL: the edge cases of empty
// stores and periods, one unit, retries, many gaps, the bins' boundaries and
// local time zones, and the page's escaping.

#include "report/report_html.h"
#include "report/report_model.h"
#include "report/report_time.h"
#include "report/row_source.h"
#include "state/outcome.h"

#include "flash_process.h"
#include "unit_store_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

using korvex_test::StoreAttempt;
using korvex_test::TempDir;
using korvex_test::UnitStore;

// The machine's time zone for one test (POSIX TZ rules, no zone files needed).
class Zone {
public:
    // The old value is copied into old_ before setenv runs, because the pointer that getenv
    // returns may no longer be valid once the environment changes.
    explicit Zone(const char *rule)
    {
        const char *old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", rule, 1);
        // The C library takes up a changed TZ for certain only on tzset, so without this call a
        // conversion could still use the previous zone.
        tzset();
    }
    // Puts the process back as it was, so that a zone does not leak into the tests that run after
    // this one in the same process.
    ~Zone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to the empty string. The two can mean different zones, so the
    // destructor has to unset the variable in the first case and cannot go by old_ being empty.
    bool hadOld_ = false;
    std::string old_;
};

// Turns a time in the store's text form into milliseconds. A text that does not parse is recorded
// as a failure and the test goes on, since gtest's ASSERT macros cannot be used in a function that
// returns a value.
long long at(const char *utc)
{
    long long ms = 0;
    EXPECT_TRUE(parseStoreTime(utc, &ms)) << utc;
    return ms;
}

// gtest makes a new fixture for each test, so every test starts with its own directory and a store
// that holds the two runs and no units. Tests write rows through store_ and read them back through
// build(), which opens the same path on its own.
class ReportModelTest : public ::testing::Test {
protected:
    // unit() relies on this pairing of runs and stations: r1 belongs to bench-1 and r2 to bench-2.
    // A station filter goes by the run that took a unit, so changing a pair here shifts the counts
    // in the filter test.
    ReportModelTest() : store_(tmp_.file("units.db"))
    {
        store_.run("r1", "bench-1");
        store_.run("r2", "bench-2");
    }

    // Opens the store afresh on every call, so a test can add rows between two builds and see them
    // in the second. The fixed default for `now` keeps the results independent of the day the
    // tests run. It expects success: a store that should be refused has to be tested without this
    // helper.
    ReportModel build(const ReportFilter &filter = ReportFilter(),
                      long long now = at("2027-01-01T00:00:00.000Z"))
    {
        std::unique_ptr<RowSource> source;
        std::string error;
        EXPECT_EQ(openStoreToRead(tmp_.file("units.db"), &source, &error), StoreOpening::Opened)
            << error;
        ReportModel model;
        // EXPECT does not stop the function, so a failed opening arrives here with no source to
        // dereference. The caller then gets a default model.
        if (source) {
            EXPECT_EQ(buildReport(*source, filter, now, &model, &error), ReportBuild::Built)
                << error;
        }
        return model;
    }

    // A unit taken at `taken` with one attempt per result, a minute apart,
    // each lasting `seconds`.
    void unit(long long serial, const std::string &state, const std::string &taken,
              const std::vector<std::string> &results, const std::string &reason = "",
              const std::string &product = "P", const std::string &run = "r1", int slot = 1,
              double seconds = 30)
    {
        // The unit carries the reason only when its final state is failed. A unit that failed once
        // and then succeeded has the reason on its attempt alone, which is why it adds to
        // failedAttempts but not to failedUnits.
        store_.unit(product, serial, state, run, taken,
                    state == "failed" ? reason.c_str() : nullptr);
        // The first attempt begins one second after the unit was taken. For a unit taken at
        // 08:05:00 with two results, the attempts begin at 08:05:01 and 08:06:01.
        long long start = at(taken.c_str()) + 1000;
        for (const std::string &result : results) {
            StoreAttempt a{product,
                           serial,
                           run,
                           run == "r1" ? "bench-1" : "bench-2",
                           slot,
                           storeTimeText(start),
                           storeTimeText(start + static_cast<long long>(seconds * 1000)),
                           result,
                           result == "done" ? "" : reason};
            store_.attempt(a);
            // Starts are a minute apart whatever `seconds` is, so attempts of one unit overlap if
            // a test passes more than 60.
            start += 60000;
        }
    }

    // Must stay declared before store_: members are built in this order and destroyed in reverse,
    // so the directory is there before the store's file is made and outlives the store.
    TempDir tmp_;
    UnitStore store_;
};

TEST_F(ReportModelTest, AnEmptyStoreAndAnEmptyPeriodSaySo)
{
    // Bin edges and labels follow local time, so the zone is fixed before the model is built.
    // Without it the expected labels would depend on the machine.
    Zone zone("UTC0");
    ReportModel empty = build();
    EXPECT_TRUE(empty.storeEmpty);
    EXPECT_EQ(empty.units.all, 0);
    EXPECT_TRUE(empty.bins.empty());
    ReportPage page{"units.db", "korvex-flash 1.0.0"};
    EXPECT_NE(reportHtml(empty, page).find("The store holds no units yet."), std::string::npos);

    // The same store now holds a unit, but one taken the day before the period begins. That
    // separates the two kinds of nothing: storeEmpty turns false while the unit count stays 0, and
    // the page words them differently.
    unit(1, "done", "2026-12-18T08:00:00.000Z", {"done"});
    ReportFilter later;
    later.sinceGiven = true;
    later.sinceMs = at("2026-12-19T00:00:00.000Z");
    const ReportModel none = build(later);
    EXPECT_FALSE(none.storeEmpty);
    EXPECT_EQ(none.units.all, 0);
    EXPECT_EQ(none.attempts, 0);
    const std::string html = reportHtml(none, page);
    EXPECT_NE(html.find("No units in this period."), std::string::npos);
    EXPECT_NE(html.find("not in a store"), std::string::npos) << "units without serial numbers";
}

TEST_F(ReportModelTest, OneUnit)
{
    Zone zone("UTC0");
    // Slot 0 stands for a single port. With one attempt of 41.5 seconds, the median and the 90th
    // percentile must both be that very value.
    unit(7, "done", "2026-12-18T08:10:00.000Z", {"done"}, "", "P", "r1", 0, 41.5);
    const ReportModel m = build();
    EXPECT_EQ(m.units.all, 1);
    EXPECT_EQ(m.units.done, 1);
    EXPECT_EQ(m.unitsProgrammed, 1);
    EXPECT_EQ(m.firstPassDone, 1);
    EXPECT_DOUBLE_EQ(m.firstPassYield(), 1.0);
    // ASSERT rather than EXPECT, because the lines below index the vector: a wrong size has to end
    // the test before an element that is not there is read.
    ASSERT_EQ(m.bins.size(), 1u);
    EXPECT_TRUE(m.hourly);
    EXPECT_EQ(m.bins[0].label, "2026-12-18 08:00");
    EXPECT_EQ(m.bins[0].units.done, 1);
    ASSERT_EQ(m.cycles.size(), 1u);
    EXPECT_EQ(m.cycles[0].slot, 0) << "a single port has no slot";
    EXPECT_DOUBLE_EQ(m.cycles[0].medianSeconds, 41.5);
    EXPECT_DOUBLE_EQ(m.cycles[0].p90Seconds, 41.5);
    EXPECT_EQ(m.missingNumbers, 0);
    ASSERT_EQ(m.images.size(), 1u);
    // unit() passes no CRC, so this value comes from the fixture's own attempt rows and has to
    // change together with them.
    EXPECT_EQ(m.images[0].crc32, "0x1A2B3C4D");
    EXPECT_EQ(m.images[0].attempts, 1);
}

TEST_F(ReportModelTest, ARetryIsNoFirstPassAndTheFirstAttemptIsTheEarliest)
{
    Zone zone("UTC0");
    unit(1, "done", "2026-12-18T08:00:00.000Z", {"done"});
    unit(2, "done", "2026-12-18T08:05:00.000Z", {"failed", "done"}, "upload_timeout");
    unit(3, "failed", "2026-12-18T08:10:00.000Z", {"failed", "failed"}, "timeout");
    unit(4, "void", "2026-12-18T08:15:00.000Z", {});
    // Recorded late (a journal replayed): a later id, but the earliest start.
    store_.unit("P", 5, "done", "r2", "2026-12-18T08:20:00.000Z");
    // Inserted before the attempt that began a minute earlier. Taking the first attempt by id
    // would see "done" here and wrongly count unit 5 as a first pass; going by start time finds
    // the failed one.
    store_.attempt({"P", 5, "r2", "bench-2", 2, "2026-12-18T08:22:00.000Z",
                    "2026-12-18T08:22:30.000Z", "done"});
    store_.attempt({"P", 5, "r2", "bench-2", 2, "2026-12-18T08:21:00.000Z",
                    "2026-12-18T08:21:30.000Z", "failed", "mode_refused"});
    // Two attempts that began in the same millisecond: the smaller id is first.
    store_.unit("P", 6, "done", "r2", "2026-12-18T08:30:00.000Z");
    store_.attempt({"P", 6, "r2", "bench-2", 2, "2026-12-18T08:31:00.000Z",
                    "2026-12-18T08:31:30.000Z", "done"});
    store_.attempt({"P", 6, "r2", "bench-2", 2, "2026-12-18T08:31:00.000Z",
                    "2026-12-18T08:31:20.000Z", "failed", "xon_timeout"});

    const ReportModel m = build();
    EXPECT_EQ(m.units.all, 6);
    EXPECT_EQ(m.units.done, 4);
    EXPECT_EQ(m.units.failed, 1);
    EXPECT_EQ(m.units.voided, 1);
    EXPECT_EQ(m.unitsProgrammed, 5) << "a void unit was never programmed";
    // Units 1 and 6 began with a done attempt, while 2, 3 and 5 began with a failed one. The yield
    // would be 2 of 5, as the void unit has no attempt and stays out of the divisor.
    EXPECT_EQ(m.firstPassDone, 2) << "units 1 and 6";
    EXPECT_EQ(m.unitsRetried, 4);
    // One attempt for unit 1 and two each for units 2, 3, 5 and 6 make 9. The failed ones are one
    // each for units 2, 5 and 6 and two for unit 3, which makes 5.
    EXPECT_EQ(m.attempts, 9);
    EXPECT_EQ(m.failedAttempts, 5);
    ASSERT_EQ(m.reasons.size(), 4u);
    EXPECT_EQ(m.reasons[0].code, "timeout");
    EXPECT_EQ(m.reasons[0].failedAttempts, 2);
    EXPECT_EQ(m.reasons[0].failedUnits, 1);
    Outcome timeout;
    timeout.reason = Reason::Timeout;
    // Compared with the program's own text for this reason rather than a copy of it, so rewording
    // the remedy does not break the test.
    EXPECT_EQ(m.reasons[0].remedy, remedyText(timeout));
    // The other three reasons tie at one failed attempt each, so the loop checks their counts
    // without fixing an order among them.
    for (size_t k = 1; k < m.reasons.size(); ++k) {
        EXPECT_EQ(m.reasons[k].failedAttempts, 1) << m.reasons[k].code;
        EXPECT_EQ(m.reasons[k].failedUnits, 0) << m.reasons[k].code;
    }
    ASSERT_EQ(m.cycles.size(), 2u);
    EXPECT_EQ(m.cycles[0].station, "bench-1");
    EXPECT_EQ(m.cycles[0].attempts, 5);
    EXPECT_EQ(m.cycles[1].station, "bench-2");
    EXPECT_EQ(m.cycles[1].slot, 2);
    // The four attempts at bench-2 last 20, 30, 30 and 30 seconds, so the two middle values
    // average 30 and the shortest is 20.
    EXPECT_DOUBLE_EQ(m.cycles[1].medianSeconds, 30);
    EXPECT_DOUBLE_EQ(m.cycles[1].minSeconds, 20);
}

TEST_F(ReportModelTest, MoreThanAThousandGapsAreCountedBeyondTheListed)
{
    Zone zone("UTC0");
    // Every other number of G from 1 to 2005: 1,002 one-number gaps.
    store_.unit("G", 1, "done", "r1", "2026-12-18T08:00:00.000Z");
    // k runs from 1 to 1002 and gives the serials 3, 5, up to 2005. Together with serial 1 that is
    // 1,003 units, and the numbers missing between them are 2, 4, up to 2004.
    store_.sql("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1002) "
               "INSERT INTO units (product, serial, state, run_id, taken_utc) "
               "SELECT 'G', 1 + 2 * k, 'done', 'r1', '2026-12-18T08:30:00.000Z' FROM n");
    // Another product's gap, and a number beyond the period that closes none.
    unit(10, "done", "2026-12-18T09:00:00.000Z", {"done"});
    unit(15, "done", "2026-12-18T09:01:00.000Z", {"done"});
    unit(40, "done", "2026-12-20T09:01:00.000Z", {"done"});

    ReportFilter filter;
    filter.untilGiven = true;
    filter.untilMs = at("2026-12-19T00:00:00.000Z");
    const ReportModel m = build(filter);
    EXPECT_EQ(m.units.all, 1005);
    // The 1,002 single numbers of G plus 11 to 14 of P. Unit 40 was taken after the period, so 16
    // to 39 do not count here.
    EXPECT_EQ(m.missingNumbers, 1002 + 4);
    EXPECT_EQ(m.gaps.size(), GAP_RANGES_LISTED);
    // There are 1,003 ranges in all, 1,002 of G and one of P, and 1,000 of them are listed. The
    // missing numbers above are still counted over all ranges. The last one listed is the
    // thousandth of G, number 2000.
    EXPECT_EQ(m.gapRangesNotListed, 3);
    // Listed product by product, in order.
    EXPECT_EQ(m.gaps.front().product, "G");
    EXPECT_EQ(m.gaps.front().from, 2);
    EXPECT_EQ(m.gaps.front().to, 2);
    EXPECT_EQ(m.gaps.back().from, 2000);

    ReportFilter onlyP;
    onlyP.productGiven = true;
    onlyP.product = "P";
    // With no end to the period unit 40 counts again, so a second range opens between 15 and 40.
    const ReportModel p = build(onlyP);
    ASSERT_EQ(p.gaps.size(), 2u);
    EXPECT_EQ(p.gaps[0].from, 11);
    EXPECT_EQ(p.gaps[0].to, 14);
    EXPECT_EQ(p.gaps[1].from, 16);
    EXPECT_EQ(p.gaps[1].to, 39);
    EXPECT_EQ(p.gapRangesNotListed, 0);
    const std::string html = reportHtml(p, ReportPage{"s", "k"});
    EXPECT_NE(html.find("data-from=\"16\" data-to=\"39\">16–39<"), std::string::npos);
}

TEST_F(ReportModelTest, BinsEndAtTheirBoundaryAndEmptyOnesAreZero)
{
    Zone zone("UTC0");
    // These units have no attempts: bins count units by the time they were taken. The first lies
    // one millisecond before the hour and belongs to the 08:00 bin, the second lies exactly on it
    // and opens the next.
    unit(1, "done", "2026-12-18T08:59:59.999Z", {});
    unit(2, "done", "2026-12-18T09:00:00.000Z", {});
    unit(3, "failed", "2026-12-18T12:00:00.000Z", {}, "timeout");
    ReportModel m = build();
    // With no period given the axis runs from the first unit's hour to the last one's, here 08:00
    // to 12:00, and the two hours without units keep their place as zeros.
    ASSERT_EQ(m.bins.size(), 5u);
    const long long expected[] = {1, 1, 0, 0, 1};
    for (size_t k = 0; k < 5; ++k)
        EXPECT_EQ(m.bins[k].units.all, expected[k]) << m.bins[k].label;
    EXPECT_EQ(m.bins[4].units.failed, 1);
    EXPECT_EQ(m.bins[2].label, "2026-12-18 10:00");

    // The period's bounds widen the axis: hours without units are there as 0.
    ReportFilter day;
    day.sinceGiven = day.untilGiven = true;
    day.sinceMs = at("2026-12-18T00:00:00.000Z");
    day.untilMs = at("2026-12-19T00:00:00.000Z");
    m = build(day);
    // The end of the period is exclusive, so midnight of the 19th adds no 25th bin. Index and hour
    // agree on this axis: bin 8 is 08:00.
    ASSERT_EQ(m.bins.size(), 24u);
    EXPECT_EQ(m.bins[8].units.all, 1);
    EXPECT_EQ(m.bins[23].units.all, 0);

    // Seven days are still hours; beyond, days.
    unit(4, "done", "2026-12-25T08:59:59.999Z", {});
    m = build();
    EXPECT_TRUE(m.hourly);
    // Unit 4 was taken exactly seven days after unit 1, which is still within HOURLY_SPAN_MS. The
    // axis runs from 08:00 on the 18th through 08:00 on the 25th, 168 hours and the last unit's
    // own bin.
    EXPECT_EQ(m.bins.size(), 7u * 24 + 1);
    // One millisecond more than seven days after unit 1, which tips the axis over to days: the
    // 18th to the 25th, both included, give 8 bins.
    unit(5, "done", "2026-12-25T09:00:00.000Z", {});
    m = build();
    EXPECT_FALSE(m.hourly);
    ASSERT_EQ(m.bins.size(), 8u);
    EXPECT_EQ(m.bins[0].label, "2026-12-18");
    EXPECT_EQ(m.bins[0].units.all, 3);
    EXPECT_EQ(m.bins[3].units.all, 0);
    EXPECT_EQ(m.bins[7].units.all, 2);
}

TEST_F(ReportModelTest, LocalTimeWithItsOffset)
{
    {
        // UTC+05:30: a day ends at 18:30 UTC, hours begin at half past.
        Zone zone("IST-5:30");
        unit(1, "done", "2026-12-18T18:29:59.999Z", {});
        unit(2, "done", "2026-12-18T18:30:00.000Z", {});
        // Over seven days after the first unit, so that the axis is made of days and the local day
        // boundary between units 1 and 2 can be seen.
        unit(3, "done", "2026-12-27T00:00:00.000Z", {});
        const ReportModel m = build();
        EXPECT_EQ(m.offsetStartSeconds, 5 * 3600 + 1800);
        ASSERT_FALSE(m.hourly);
        EXPECT_EQ(m.bins[0].label, "2026-12-18");
        EXPECT_EQ(m.bins[0].units.all, 1);
        EXPECT_EQ(m.bins[1].label, "2026-12-19");
        EXPECT_EQ(m.bins[1].units.all, 1);
        EXPECT_EQ(offsetText(m.offsetStartSeconds), "+05:30");
        EXPECT_EQ(localTimeText(at("2026-12-18T18:30:00.000Z"), true), "2026-12-19 00:00:00");
        const std::string html = reportHtml(m, ReportPage{"s", "k"});
        EXPECT_NE(html.find("(UTC+05:30)"), std::string::npos);

        long long ms = 0;
        std::string why;
        // A bare date means midnight in local time, hence 18:30 UTC on the day before. A Z or an
        // offset in the text overrides the zone: 01:00 at -03:30 is 04:30 UTC.
        ASSERT_TRUE(parseTimeArgument("2026-12-19", &ms, &why)) << why;
        EXPECT_EQ(storeTimeText(ms), "2026-12-18T18:30:00.000Z");
        ASSERT_TRUE(parseTimeArgument("2026-12-19T01:02:03Z", &ms, &why)) << why;
        EXPECT_EQ(storeTimeText(ms), "2026-12-19T01:02:03.000Z");
        ASSERT_TRUE(parseTimeArgument("2026-12-19 01:00-03:30", &ms, &why)) << why;
        EXPECT_EQ(storeTimeText(ms), "2026-12-19T04:30:00.000Z");
        // Among these, 29 February fails because 2026 is no leap year, "+5" because it is no full
        // offset, and the last one because of the character after a valid date.
        for (const char *bad : {"", "yesterday", "2026-13-01", "2026-02-29", "2026-12-19T25:00",
                                "2026-12-19 10:00+5", "2026-12-19x"})
            EXPECT_FALSE(parseTimeArgument(bad, &ms, &why)) << bad;
    }
    {
        // A clock change within the period: both offsets said, and the day
        // of the change has 25 hours.
        Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        // Both blocks use the one store of this test and the same serials, so the rows of the
        // first have to go before new ones are added.
        store_.sql("DELETE FROM units");
        store_.sql("DELETE FROM attempts");
        unit(1, "done", "2026-10-24T12:00:00.000Z", {});
        unit(2, "done", "2026-10-25T22:59:59.999Z", {});
        unit(3, "done", "2026-11-02T12:00:00.000Z", {});
        const ReportModel m = build();
        EXPECT_EQ(m.offsetStartSeconds, 7200);
        EXPECT_EQ(m.offsetEndSeconds, 3600);
        ASSERT_FALSE(m.hourly);
        EXPECT_EQ(m.bins[1].label, "2026-10-25");
        EXPECT_EQ(m.bins[1].units.all, 1) << "23:59:59 local is still the 25th";
        // Local midnight of the 25th is 22:00 UTC at +02:00, and that of the 26th is 23:00 UTC at
        // +01:00. Day bins must therefore follow the calendar: adding 24 hours to each start would
        // drift off midnight here.
        EXPECT_EQ(m.bins[2].startMs - m.bins[1].startMs, 25 * MS_PER_HOUR);
        const std::string html = reportHtml(m, ReportPage{"s", "k"});
        EXPECT_NE(html.find("UTC+02:00 at the start, UTC+01:00 at the end"), std::string::npos);
    }
}

TEST_F(ReportModelTest, FiltersNarrowUnitsAndTheirAttempts)
{
    Zone zone("UTC0");
    unit(1, "done", "2026-12-18T08:00:00.000Z", {"done"}, "", "P", "r1");
    unit(2, "failed", "2026-12-18T09:00:00.000Z", {"failed"}, "port_gone", "P", "r2");
    unit(3, "done", "2026-12-18T10:00:00.000Z", {"done"}, "", "Q", "r2");
    // Unit 1 reworked at the other station the next day.
    store_.attempt({"P", 1, "r2", "bench-2", 1, "2026-12-19T08:00:00.000Z",
                    "2026-12-19T08:00:10.000Z", "done"});

    ReportFilter station;
    station.stationGiven = true;
    station.station = "bench-2";
    ReportModel m = build(station);
    EXPECT_EQ(m.units.all, 2) << "units 2 and 3 were taken at bench-2";
    // The rework of unit 1 ran at bench-2 but is not counted, because the unit itself was taken at
    // bench-1. Attempts count only for units that the report covers.
    EXPECT_EQ(m.attempts, 2);
    ASSERT_EQ(m.cycles.size(), 1u);
    EXPECT_EQ(m.cycles[0].station, "bench-2");

    ReportFilter product;
    product.productGiven = true;
    product.product = "P";
    product.untilGiven = true;
    product.untilMs = at("2026-12-19T00:00:00.000Z");
    m = build(product);
    EXPECT_EQ(m.units.all, 2);
    EXPECT_EQ(m.attempts, 2) << "the rework lies after the period";
    // Retries are judged over all of a unit's attempts, also those outside the period, so this
    // figure can exceed what the 2 attempts counted above would suggest.
    EXPECT_EQ(m.unitsRetried, 1) << "yet unit 1 was programmed twice";
    ASSERT_EQ(m.products.size(), 1u);
    EXPECT_EQ(m.products[0].name, "P");

    ReportFilter nothing;
    nothing.productGiven = true;
    nothing.product = "no such product";
    // A product the store does not know is an empty report and no error, as build() itself expects
    // Built.
    EXPECT_EQ(build(nothing).units.all, 0);
}

TEST_F(ReportModelTest, RowsThatCannotBeReadAreCountedAndLeftOut)
{
    Zone zone("UTC0");
    unit(1, "done", "2026-12-18T08:00:00.000Z", {"done"});
    store_.unit("P", 2, "done", "r1", "18.12.2026 08:00");
    store_.attempt({"P", 2, "r1", "bench-1", 1, "2026-12-18T08:00:00.000Z", "garbage", "done"});
    store_.attempt({"P", 2, "r1", "bench-1", 1, "2026-12-18T09:00:00.000Z",
                    "2026-12-18T08:00:00.000Z", "done"});  // ends before it began
    const ReportModel m = build();
    // Unit 2 still counts among the units although its time cannot be read. It has no place on the
    // time axis, so the bins below hold unit 1 alone.
    EXPECT_EQ(m.units.all, 2);
    // One unit row and two attempt rows: an attempt whose end does not parse, and one whose end
    // lies an hour before its start, which would give a negative cycle time.
    EXPECT_EQ(m.unreadableRows, 3);
    EXPECT_EQ(m.attempts, 1);
    ASSERT_EQ(m.bins.size(), 1u);
    EXPECT_EQ(m.bins[0].units.all, 1);
}

TEST(ReportStore, WhatIsNoStoreIsRefused)
{
    TempDir tmp;
    std::unique_ptr<RowSource> source;
    std::string error;
    // Opening to read must not create the file. A missing path has to be reported as such, not
    // show up as a new and empty store.
    EXPECT_EQ(openStoreToRead(tmp.file("missing.db"), &source, &error), StoreOpening::Unusable);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // Both ways of writing a PostgreSQL connection, the URL and the key=value form, are told from
    // a file path and refused, which is a different answer from a file that cannot be used.
    EXPECT_EQ(openStoreToRead("postgresql://line:secret@db/units", &source, &error),
              StoreOpening::Refused);
    EXPECT_EQ(openStoreToRead("host=db dbname=units password=x", &source, &error),
              StoreOpening::Refused);
    EXPECT_FALSE(isPostgresPlace("/srv/line/units.db"));

    struct Case {
        const char *name;
        const char *sql;  // made by SQL, or nullptr: a text file
        ReportBuild expected;
    };
    // The cases get one step further each: no database, no version table, a version table without
    // a row, version 2 where STORE_SCHEMA_VERSION is 1, and lastly an accepted version whose unit
    // tables do not exist, so that the first query on them fails.
    const Case cases[] = {
        {"text", nullptr, ReportBuild::NotAStore},
        {"other", "CREATE TABLE t (x);", ReportBuild::NotAStore},
        {"versionless", "CREATE TABLE schema_version (version INTEGER);", ReportBuild::NotAStore},
        {"newer",
         "CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
         "VALUES (2);",
         ReportBuild::NewerStore},
        {"tableless",
         "CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
         "VALUES (1);",
         ReportBuild::QueryFailed},
    };
    for (const Case &c : cases) {
        const std::string path = tmp.file(std::string(c.name) + ".db");
        if (c.sql == nullptr) {
            FILE *f = std::fopen(path.c_str(), "w");
            std::fputs("not a database, just some text that is long enough to be read\n", f);
            std::fclose(f);
        } else {
            // The writing side goes out of scope at the end of this branch, before the path is
            // opened for reading.
            UnitStore store(path, false);
            store.sql(c.sql);
        }
        ReportModel model;
        StoreOpening opened = openStoreToRead(path, &source, &error);
        // A file may be turned down on opening or only when its schema is looked at. Starting from
        // NotAStore lets both count as the same answer, so the text file passes either way.
        ReportBuild built = ReportBuild::NotAStore;
        if (opened == StoreOpening::Opened)
            built = buildReport(*source, ReportFilter(), 0, &model, &error);
        EXPECT_EQ(built, c.expected) << c.name << ": " << error;
        EXPECT_FALSE(error.empty()) << c.name;
        source.reset();
    }
}

TEST(ReportFigures, PercentilesAndEscaping)
{
    struct Case {
        std::vector<float> sorted;
        double median;
        double p90;
    };
    // Nearest rank takes the value at position p times n, rounded up: 0.9 of 4 is 3.6, so the 4th;
    // of 10 it is exactly the 9th; of 11 it is 9.9, so the 10th. The median averages two values
    // for even counts, as in 2.5 for four.
    const Case cases[] = {
        {{5}, 5, 5},
        {{1, 2}, 1.5, 2},
        {{1, 2, 3, 4}, 2.5, 4},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 9},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, 10},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(medianOfSorted(c.sorted), c.median) << c.sorted.size();
        EXPECT_DOUBLE_EQ(percentileOfSorted(c.sorted, 0.9), c.p90) << c.sorted.size();
    }
    // Valid UTF-8 passes unchanged, while a control character or a malformed byte becomes U+FFFD,
    // the bytes EF BF BD. Replacement goes byte by byte: an encoded surrogate (ED A0 80) gives
    // three and a sequence cut short after two bytes gives two. The "(" after the stray C3 is
    // kept, since it is no part of the broken sequence.
    const std::pair<std::string, std::string> texts[] = {
        {"<b>&\"'", "&lt;b&gt;&amp;&quot;&#39;"},
        {"Prüfplatz 1", "Prüfplatz 1"},
        {"a\x01z", "a\xEF\xBF\xBDz"},
        {"bad \xC3( utf-8 \xED\xA0\x80",
         "bad \xEF\xBF\xBD( utf-8 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &t : texts)
        EXPECT_EQ(htmlEscaped(t.first), t.second) << t.first;
}

}  // namespace
