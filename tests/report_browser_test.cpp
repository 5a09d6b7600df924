// The report over a store with a known history, as a real browser shows it:
// Debian's Chromium, headless. Its DOM holds the store's figures in the
// marks' values, the page prints on A4, it parses as HTML without an error,
// and names holding markup characters stay text. The screenshots at scale 1
// and 2 go to the build folder's screenshots/ for a person to look at.

#include "flash_process.h"
#include "unit_store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace {

using korvex_test::StoreAttempt;
using korvex_test::TempDir;

// Started through the shell with the html5lib module, which must be installed for this
// interpreter; without it the parse exits nonzero and the test fails.
const char PYTHON[] = "/usr/bin/python3";
// A time zone with summer time, in December at +01:00.
const char ZONE[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each of these four names holds &, <, >, a double and a single quote, so one missed escape in
// text or in an attribute shows up. The end of the test looks for their escaped forms spelled out
// by hand, so a change here has to be made there too.
const std::string WIDGET = "Widget & <Co> \"Pro\" 'x'";
const std::string ODD_STATION = "St<2> & \"B\" 'x'";
const std::string ODD_OPERATOR = "O'Brien <ops> & \"co\"";
const std::string ODD_REASON = "weird <b>&\"'";

// Quotes text as one word for the shell. Inside single quotes only the single quote itself is
// special, so it closes the string, adds an escaped quote and opens it again: O'Brien becomes
// 'O'\''Brien'.
std::string q(const std::string &text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// One element of the DOM: its tag and its attributes, references resolved.
struct Element {
    std::string tag;
    std::map<std::string, std::string> attributes;

    // Tells an attribute that is absent from one that is empty; at() gives an empty string for
    // both.
    bool has(const std::string &name) const { return attributes.count(name) > 0; }
    const std::string &at(const std::string &name) const
    {
        // Static, because at() returns a reference and a local string would be gone by the time
        // the caller reads it.
        static const std::string none;
        const auto found = attributes.find(name);
        return found == attributes.end() ? none : found->second;
    }
    bool hasClass(const std::string &name) const
    {
        // Spaces around both the list and the name make the match a whole word, so "cycle" is not
        // found in "cycle-row" and "median" not in "median-value".
        const std::string classes = " " + at("class") + " ";
        return classes.find(" " + name + " ") != std::string::npos;
    }
};

// Resolves just the references listed here. &amp; has to come last: "&amp;lt;" stands for the text
// "&lt;", and resolving & first would turn it into "<". After each replacement the search goes on
// behind the new text, so "&amp;amp;" gives "&amp;" and is not resolved twice.
std::string unescaped(const std::string &text)
{
    static const std::pair<const char *, const char *> references[] = {
        {"&quot;", "\""}, {"&#39;", "'"},         {"&lt;", "<"},
        {"&gt;", ">"},    {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
    std::string out = text;
    for (const auto &r : references)
        for (size_t at = out.find(r.first); at != std::string::npos;
             at = out.find(r.first, at + std::strlen(r.second)))
            out.replace(at, std::strlen(r.first), r.second);
    return out;
}

// Reads start tags in document order with a pattern instead of a parser. That is enough for the
// browser's own serialized DOM, where attribute values stand in double quotes and a quote within
// one is escaped; it would not do for HTML written by hand. End tags and the doctype do not match,
// as a letter must follow the "<".
std::vector<Element> elements(const std::string &dom)
{
    static const std::regex tag(
        R"re(<([a-zA-Z][a-zA-Z0-9]*)((?:\s+[^\s=>/]+(?:="[^"]*")?)*)\s*/?>)re");
    static const std::regex attribute(R"re(([^\s=>/]+)(?:="([^"]*)")?)re");
    std::vector<Element> found;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator();
         ++it) {
        Element e;
        e.tag = (*it)[1];
        // A named copy, because the iterators below keep pointing into the string while they run.
        const std::string attributes = (*it)[2];
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator(); ++a)
            e.attributes[(*a)[1]] = unescaped((*a)[2]);
        found.push_back(e);
    }
    return found;
}

// Rows of a query on the store, each column as text.
std::vector<std::vector<std::string>> rows(sqlite3 *db, const std::string &sql)
{
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt *s = nullptr;
    // A failed prepare is recorded without stopping, since gtest's ASSERT macros cannot be used in
    // a function that returns a value. The statement then stays null, the loop is skipped and the
    // result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int k = 0; k < sqlite3_column_count(s); ++k) {
            // SQLite's text is valid only until the next step or finalize, so it is copied into
            // the row. NULL becomes an empty string.
            const unsigned char *text = sqlite3_column_text(s, k);
            row.push_back(text ? reinterpret_cast<const char *>(text) : "");
        }
        out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
}

// The first column of the first row as a number. No row gives -1, which no count can equal, so a
// broken query does not pass as a count of 0.
long long one(sqlite3 *db, const std::string &sql)
{
    const auto r = rows(db, sql);
    return r.empty() || r[0].empty() ? -1 : std::atoll(r[0][0].c_str());
}

// "2026-12-18T07:50:00.000Z" plus `minutes`.
std::string utc(int minutes, int seconds = 0)
{
    // The base is 06:50 UTC, which is 07:50 in ZONE. The minutes may run far past 59, as timegm
    // carries them over: utc(190) has 240 minutes after 06:00 and gives 10:00 UTC.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 18;
    t.tm_hour = 6;
    t.tm_min = 50 + minutes;
    t.tm_sec = seconds;
    const std::time_t when = timegm(&t);
    std::tm norm{};
    gmtime_r(&when, &norm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &norm);
    return text;
}

class ReportBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable is for child processes that inherit the environment, tzset for this
        // process, where the queries on the store convert with 'localtime'. Both sides have to use
        // the same zone or the hours drawn and the hours expected differ.
        setenv("TZ", ZONE, 1);
        tzset();
    }
    void TearDown() override
    {
        // The C library keeps the zone it last read, so tzset is needed here as well.
        unsetenv("TZ");
        tzset();
    }

    // Chromium on the report; its exit status, standard output in *out.
    int chromium(const std::string &arguments, std::string *out)
    {
        // A home and a profile of its own keep the run apart from the user's browser. The report
        // must already be written to report.html in the same folder. Arguments go into the command
        // as they are, so callers quote their paths; errors go to a file to keep them out of the
        // DOM on standard output.
        const std::string profile = tmp_.file("chromium-profile");
        return korvex_test::commandOutput(
            "HOME=" + q(tmp_.path()) +
                " timeout 300 chromium --headless --no-sandbox --disable-gpu " +
                "--no-first-run --user-data-dir=" + q(profile) + " " + arguments + " " +
                q("file://" + tmp_.file("report.html")) + " 2>" + q(tmp_.file("chromium.err")),
            out);
    }

    // Holds the store, the report, the PDF, the browser's profile and its error output. The
    // screenshots go elsewhere because they are to be kept.
    TempDir tmp_;
};

// The history: two stations (one of two slots, one single port), two
// products, failures of three reasons and one the program does not know, a
// retry, a unit never programmed, numbers left out, and a new flash image
// from 10:00 on.
void fill(korvex_test::UnitStore &store)
{
    store.run("r1", "line-1", "Anna");
    store.run("r2", ODD_STATION, ODD_OPERATOR.c_str());
    const char *reasons[] = {"timeout", "upload_timeout", "mode_refused"};
    int failures = 0;
    // Serial numbers run 100 to 104, 106 to 120 and 124 to 127. Two units in three go to line-1,
    // alternating by k between slots 1 and 2; every third goes to the single port, slot 0.
    for (int k = 0; k < 24; ++k) {
        const long long serial =
            100 + k + (k >= 5 ? 1 : 0) + (k >= 20 ? 3 : 0);  // 105, 121-123 left out
        const bool first = k % 3 != 2;
        const std::string run = first ? "r1" : "r2";
        const std::string station = first ? "line-1" : ODD_STATION;
        const int slot = first ? 1 + k % 2 : 0;
        const std::string op = first ? "Anna" : ODD_OPERATOR;
        // Unit 11 is at minute 121, 09:51 local, and unit 12 at minute 222, 11:32 local, which
        // leaves the local hour of 10:00 empty for the chart test.
        const int minute = k * 11 + (k >= 12 ? 90 : 0);  // no unit from 09:56 to 11:33 local
        // The limit of 190 falls in the pause, so units 0 to 11 have the first image and units 12
        // to 23 the second.
        const std::string crc = minute >= 190 ? "0x22222222" : "0x11111111";
        // True for k = 3, 8, 13, 18 and 23. The retried unit 4 and the void unit 7 are not among
        // them, so the three cases do not overlap.
        const bool fails = k % 5 == 3;
        const bool retried = k == 4;
        const bool never = k == 7;
        const std::string state = never ? "void" : fails ? "failed" : "done";
        // The counter moves on only at a failure, so the five failures take the reasons in turn:
        // two timeout, two upload_timeout, one mode_refused.
        const std::string reason = fails ? reasons[failures++ % 3] : "";
        store.unit(WIDGET, serial, state, run, utc(minute), fails ? reason.c_str() : nullptr);
        // The void unit has a row among the units but no attempt, so it must not count in the
        // first-pass yield.
        if (never)
            continue;
        // Spreads the cycle times over 20 to 34 seconds, so that the median and the 90th
        // percentile have different values to pick from.
        const int seconds = 20 + (k * 7) % 15;
        if (retried) {
            store.attempt({WIDGET, serial, run, station, slot, utc(minute, 2),
                           utc(minute, 2 + seconds), "failed", "upload_timeout", crc, "", op});
            // The second attempt starts a minute after the failed one, so ordering by start time
            // finds the failure first: the unit ends as done but is not a first pass.
            store.attempt({WIDGET, serial, run, station, slot, utc(minute + 1, 2),
                           utc(minute + 1, 2 + seconds), "done", "", crc, "", op});
            continue;
        }
        store.attempt({WIDGET, serial, run, station, slot, utc(minute, 2), utc(minute, 2 + seconds),
                       fails ? "failed" : "done", reason, crc, "", op});
    }
    for (int k = 0; k < 4; ++k) {
        const long long serial = k < 2 ? 1 + k : 3 + k;  // 3 and 4 left out
        store.unit("Gadget", serial, k == 3 ? "failed" : "done", "r2", utc(30 + k * 20),
                   k == 3 ? ODD_REASON.c_str() : nullptr);
        // Each of these takes 45 seconds, longer than any attempt above. They share the single
        // port, so they make up the top of that station's cycle times.
        store.attempt({"Gadget", serial, "r2", ODD_STATION, 0, utc(30 + k * 20, 5),
                       utc(30 + k * 20, 50), k == 3 ? "failed" : "done", k == 3 ? ODD_REASON : "",
                       "0x0BADF00D", "0x00C0FFEE", ODD_OPERATOR});
    }
}

TEST_F(ReportBrowserTest, TheBrowserShowsTheStoresFigures)
{
    const std::string db = tmp_.file("units.db");
    korvex_test::UnitStore store(db);
    fill(store);
    sqlite3 *s = store.db();

    const std::string report = tmp_.file("report.html");
    // The store has to be filled before this run. It stays open afterwards, because the expected
    // figures are queried from it and compared with what the browser shows.
    const korvex_test::FlashResult run =
        korvex_test::runFlash({"--units", db, "--report", report}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    // 24 units of the first product and 4 of the second.
    EXPECT_NE(run.err.find("report: " + report + ": 28 units"), std::string::npos) << run.err;
    const std::string html = korvex_test::readFile(report);

    // Nothing from outside: no script, style sheet, font or image to fetch.
    for (const char *outside : {"<script", "<link", "<img", "<iframe", "url(", "@import",
                                "src=", "href=", "http:", "https:"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;

    // Valid HTML, by a parser that stops at the first error.
    std::string parsed;
    // In strict mode html5lib raises an exception at a parse error, which ends Python with a
    // nonzero status; 2>&1 puts the traceback into the failure message.
    EXPECT_EQ(
        korvex_test::commandOutput(std::string(PYTHON) +
                                       " -c 'import sys, html5lib; html5lib.HTMLParser(strict=True)"
                                       ".parse(open(sys.argv[1], \"rb\"))' " +
                                       q(report) + " 2>&1",
                                   &parsed),
        0)
        << parsed;

    // One browser run gives the DOM, the screenshot at scale 1 and the
    // printed pages; a second one the screenshot at scale 2. The screenshots
    // are kept for a person to look at.
    const std::string shots = std::string(KORVEX_BIN_DIR) + "/../screenshots";
    std::filesystem::create_directories(shots);
    auto screenshot = [&](int scale) {
        const std::string png = shots + "/report-" + std::to_string(scale * 100) + ".png";
        // The folder outlives the test, so an image from an earlier run is removed first;
        // otherwise it could pass the size check when the browser wrote none.
        std::filesystem::remove(png);
        return "--hide-scrollbars --window-size=900,2400 --force-device-scale-factor=" +
               std::to_string(scale) + " --screenshot=" + q(png);
    };
    const std::string pdf = tmp_.file("report.pdf");
    std::string dom;
    ASSERT_EQ(
        chromium("--dump-dom " + screenshot(1) + " --no-pdf-header-footer --print-to-pdf=" + q(pdf),
                 &dom),
        0)
        << korvex_test::readFile(tmp_.file("chromium.err"));
    std::string ignored;
    ASSERT_EQ(chromium(screenshot(2), &ignored), 0)
        << korvex_test::readFile(tmp_.file("chromium.err"));
    const std::vector<Element> all = elements(dom);
    // A missing id is recorded as a failure and gives an empty element, whose values read as 0, so
    // the test goes on and reports the remaining figures too.
    auto byId = [&](const std::string &id) {
        for (const Element &e : all)
            if (e.at("id") == id)
                return e;
        ADD_FAILURE() << "no element " << id;
        return Element();
    };

    // The counts.
    const std::pair<const char *, const char *> counts[] = {
        {"units-all", "SELECT count(*) FROM units"},
        {"units-done", "SELECT count(*) FROM units WHERE state = 'done'"},
        {"units-failed", "SELECT count(*) FROM units WHERE state = 'failed'"},
        {"units-void", "SELECT count(*) FROM units WHERE state = 'void'"},
        {"attempts", "SELECT count(*) FROM attempts"},
        {"attempts-failed", "SELECT count(*) FROM attempts WHERE result = 'failed'"},
        {"units-retried", "SELECT count(*) FROM (SELECT 1 FROM attempts GROUP BY product, serial "
                          "HAVING count(*) > 1) AS r"},
    };
    // With the history above these are 28 units: 21 done, 6 failed and 1 void; and 28 attempts, 7
    // of them failed, with one unit retried.
    for (const auto &c : counts)
        EXPECT_EQ(std::atoll(byId(c.first).at("data-value").c_str()), one(s, c.second)) << c.first;
    // Units whose earliest attempt succeeded, over units with at least one attempt. For the void
    // unit the inner query gives NULL and it is missing from the divisor as well: 20 / 27, about
    // 0.741.
    const double firstPass =
        static_cast<double>(one(s, "SELECT count(*) FROM units u WHERE (SELECT a.result FROM "
                                   "attempts a WHERE a.product = u.product AND a.serial = "
                                   "u.serial ORDER BY a.started_utc, a.id LIMIT 1) = 'done'")) /
        one(s, "SELECT count(DISTINCT product || '/' || serial) FROM attempts");
    EXPECT_NEAR(std::atof(byId("first-pass-yield").at("data-value").c_str()), firstPass, 1e-5);
    EXPECT_NEAR(std::atof(byId("yield-bar").at("data-value").c_str()), firstPass, 1e-5);

    // Every mark carries its value.
    size_t marks = 0;
    for (const Element &e : all)
        if (e.hasClass("mark")) {
            ++marks;
            EXPECT_TRUE(e.has("data-value")) << e.tag << " " << e.at("class");
        }
    // Without a single mark the loop above would pass having checked nothing.
    EXPECT_GT(marks, 0u);

    // Units per local hour, with the hours between drawn as 0.
    std::map<std::pair<std::string, std::string>, long long> perHour;
    for (const auto &r :
         rows(s, "SELECT strftime('%Y-%m-%d %H:00', taken_utc, 'localtime'), state, count(*) "
                 "FROM units GROUP BY 1, 2"))
        perHour[{r[0], r[1]}] = std::atoll(r[2].c_str());
    std::set<std::string> bins;
    // Comparing mark by mark cannot notice a bar that was never drawn. The sum does: it falls
    // short of the number of units when one is missing and exceeds it when one is drawn twice.
    long long drawn = 0;
    for (const Element &e : all)
        if (e.hasClass("mark") && e.has("data-state")) {
            bins.insert(e.at("data-bin"));
            const auto expected = perHour.find({e.at("data-bin"), e.at("data-state")});
            EXPECT_EQ(std::atoll(e.at("data-value").c_str()),
                      expected == perHour.end() ? 0 : expected->second)
                << e.at("data-bin") << " " << e.at("data-state");
            drawn += std::atoll(e.at("data-value").c_str());
        }
    EXPECT_EQ(drawn, one(s, "SELECT count(*) FROM units"));
    // The first hour in local time, and the number of hours from first to last by whole hours
    // since the epoch. Counting in UTC works because ZONE is a whole number of hours off. Here it
    // is 07:00 to 13:00 local, 7 bins.
    const auto span = rows(s, "SELECT strftime('%Y-%m-%d %H:00', min(taken_utc), 'localtime'), "
                              "(strftime('%s', max(taken_utc)) / 3600) - (strftime('%s', "
                              "min(taken_utc)) / 3600) + 1 FROM units");
    EXPECT_EQ(static_cast<long long>(bins.size()), std::atoll(span[0][1].c_str()));
    EXPECT_EQ(*bins.begin(), span[0][0]);
    EXPECT_TRUE(bins.count("2026-12-18 10:00")) << "an hour without units is drawn as 0";

    // Failures by reason, the unknown one among them.
    std::map<std::string, long long> reasons;
    for (const auto &r : rows(s, "SELECT reason_code, count(*) FROM attempts WHERE result = "
                                 "'failed' GROUP BY reason_code"))
        reasons[r[0]] = std::atoll(r[1].c_str());
    EXPECT_EQ(reasons.size(), 4u);
    std::map<std::string, long long> reasonMarks;
    for (const Element &e : all)
        if (e.tag == "rect" && e.hasClass("mark") && e.has("data-reason"))
            reasonMarks[e.at("data-reason")] = std::atoll(e.at("data-value").c_str());
    // Comparing whole maps catches a reason missing from the chart as well as one too many.
    EXPECT_EQ(reasonMarks, reasons);
    EXPECT_NE(dom.find("Reconnect and program again"), std::string::npos)
        << "the remedy of upload_timeout";

    // The images and how often each was programmed.
    std::map<std::pair<std::string, std::string>, long long> images;
    // Counts attempts, not units, so the retried unit counts twice for its image. The flash images
    // come to 12, 12 and 4.
    for (const auto &r : rows(s, "SELECT 'flash', flash_crc32, count(*) FROM attempts GROUP BY 2 "
                                 "UNION ALL SELECT 'EEPROM', eeprom_crc32, count(*) FROM attempts "
                                 "WHERE eeprom_crc32 IS NOT NULL GROUP BY 2"))
        images[{r[0], r[1]}] = std::atoll(r[2].c_str());
    std::map<std::pair<std::string, std::string>, long long> imageMarks;
    for (const Element &e : all)
        if (e.tag == "rect" && e.has("data-crc"))
            imageMarks[{e.at("data-memory"), e.at("data-crc")}] =
                std::atoll(e.at("data-value").c_str());
    EXPECT_EQ(imageMarks, images);

    // Cycle times per station and slot: the median and the 90th percentile
    // of the attempts' start to end.
    std::map<std::pair<std::string, std::string>, std::vector<double>> cycles;
    // The slot is part of the key as text, and a missing one reads as "0", so the page has to give
    // "0" in data-slot for a single port.
    for (const auto &r : rows(s, "SELECT station, coalesce(slot, 0), (julianday(ended_utc) - "
                                 "julianday(started_utc)) * 86400.0 FROM attempts"))
        cycles[{r[0], r[1]}].push_back(std::atof(r[2].c_str()));
    std::map<std::pair<std::string, std::string>, std::pair<double, double>> expected;
    for (auto &entry : cycles) {
        std::vector<double> &values = entry.second;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        // The mean of the two middle values for an even count. The single port has 12 attempts,
        // with 31 and 34 seconds in the middle, which gives 32.5.
        const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        // The nearest rank, without interpolation: for 12 values ceil(10.8) is 11, so the 11th
        // smallest, 45 seconds. An entry exists only with a value in it, so the index never falls
        // below 0.
        const double p90 = values[static_cast<size_t>(std::ceil(0.9 * n)) - 1];
        expected[entry.first] = {median, p90};
    }
    // A row's cells and its chart's median and 90th-percentile marks follow
    // it in document order.
    std::set<std::pair<std::string, std::string>> shown;
    std::pair<std::string, std::string> row;
    for (const Element &e : all) {
        if ((e.tag == "tr" && e.hasClass("cycle")) || (e.tag == "g" && e.hasClass("cycle-row"))) {
            // Remembered until the next row starts, as the value elements do not name their
            // station themselves. An unknown pair stops the test here, before the lookup below
            // could add it to the map.
            row = {e.at("data-station"), e.at("data-slot")};
            ASSERT_TRUE(expected.count(row)) << row.first << " " << row.second;
            shown.insert(row);
        }
        const bool median =
            e.hasClass("median-value") || (e.hasClass("mark") && e.hasClass("median"));
        const bool p90 = e.hasClass("p90-value") || (e.hasClass("mark") && e.hasClass("p90"));
        if (median || p90) {
            // The tolerance covers the rounding of Julian days, which are large floating-point
            // numbers from which a few seconds are taken.
            EXPECT_NEAR(std::atof(e.at("data-value").c_str()),
                        median ? expected[row].first : expected[row].second, 1e-3)
                << row.first << " " << row.second << " " << e.tag;
        }
    }
    // The checks above cover only rows that are on the page; this one finds a station or slot that
    // is missing.
    EXPECT_EQ(shown.size(), expected.size());

    // The numbers left out.
    std::vector<std::pair<long long, long long>> gaps;
    for (const Element &e : all)
        if (e.hasClass("gap"))
            gaps.push_back(
                {std::atoll(e.at("data-from").c_str()), std::atoll(e.at("data-to").c_str())});
    // Compared as a list, so order counts: the gap of Gadget comes before those of the other
    // product. Number 108 belongs to the void unit and is no gap, nor are the numbers below a
    // product's first.
    const std::vector<std::pair<long long, long long>> expectedGaps = {
        {3, 4}, {105, 105}, {121, 123}};
    EXPECT_EQ(gaps, expectedGaps);

    // Names with markup characters are text: no element made of them, the
    // text as it was in the store.
    for (const Element &e : all)
        EXPECT_TRUE(e.tag != "co" && e.tag != "ops") << "an element <" << e.tag << "> from a name";
    // Searched in the serialized DOM, where text has &, < and > escaped but quotes left as they
    // are.
    EXPECT_NE(dom.find("Widget &amp; &lt;Co&gt; \"Pro\" 'x'"), std::string::npos);
    EXPECT_NE(dom.find("O'Brien &lt;ops&gt; &amp; \"co\""), std::string::npos);
    EXPECT_NE(dom.find("St&lt;2&gt; &amp; \"B\" 'x'"), std::string::npos);
    EXPECT_NE(dom.find("weird &lt;b&gt;&amp;\"'"), std::string::npos);
    EXPECT_NE(dom.find("(UTC+01:00)"), std::string::npos) << "times with their offset";

    // The screenshots are the window's size at each scale.
    for (const int scale : {1, 2}) {
        const std::string png = shots + "/report-" + std::to_string(scale * 100) + ".png";
        // The PNG's own size: its header's width and height.
        const std::string bytes = korvex_test::readFile(png);
        // Makes sure that both fields can be read, as the height ends at byte 23.
        ASSERT_GT(bytes.size(), 24u) << png;
        auto be32 = [&](size_t at) {
            return (static_cast<unsigned char>(bytes[at]) << 24) |
                   (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                   (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                   static_cast<unsigned char>(bytes[at + 3]);
        };
        EXPECT_EQ(bytes.compare(1, 3, "PNG"), 0);
        // Width and height follow the signature and the header chunk's length and type, at bytes
        // 16 and 20, highest byte first. Scale 2 has to give 1800 by 4800 pixels.
        EXPECT_EQ(be32(16), 900u * scale) << png;
        EXPECT_EQ(be32(20), 2400u * scale) << png;
    }

    // Printed: A4 pages.
    std::string info;
    // Needs the pdfinfo tool, which adds the name of a paper size it recognizes behind the
    // measurements.
    ASSERT_EQ(korvex_test::commandOutput("pdfinfo " + q(pdf), &info), 0) << info;
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
    std::smatch pages;
    ASSERT_TRUE(std::regex_search(info, pages, std::regex("Pages:\\s+([0-9]+)"))) << info;
    EXPECT_GE(std::atoi(pages[1].str().c_str()), 1);
}

}  // namespace
