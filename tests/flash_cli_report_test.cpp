// korvex-flash --units STORE --report FILE as a user runs it: what it
// refuses and why, what it writes for a narrowed period, and that a failed
// run leaves an earlier report and the store's place as they were.

#include "flash_process.h"
#include "unit_store_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::TempDir;

// Each test gets its own directory with a readable store, a store of a newer version, a plain text
// file and an earlier report. The constructor makes them all, so they exist before the test body
// starts korvex-flash.
class FlashReportTest : public ::testing::Test {
protected:
    FlashReportTest()
    {
        korvex_test::UnitStore store(tmp_.file("units.db"));
        store.run("r1", "line-1");
        store.run("r2", "line-2");
        // The two units differ in product, station, result and hour, so a filter can tell them
        // apart. P ends at 08:00:31 and Q begins at 09:00:00; the empty period asked for below
        // lies in that gap.
        store.unit("P", 1, "done", "r1", "2026-12-18T08:00:00.000Z");
        store.attempt({"P", 1, "r1", "line-1", 1, "2026-12-18T08:00:01.000Z",
                       "2026-12-18T08:00:31.000Z", "done"});
        store.unit("Q", 1, "failed", "r2", "2026-12-18T09:00:00.000Z", "timeout");
        store.attempt({"Q", 1, "r2", "line-2", 0, "2026-12-18T09:00:01.000Z",
                       "2026-12-18T09:00:11.000Z", "failed", "timeout"});
        // This store holds nothing but its version. The 2 must stay above what korvex-flash itself
        // accepts, or the case expecting "newer korvex-flash" no longer holds.
        korvex_test::UnitStore newer(tmp_.file("newer.db"), false);
        newer.sql("CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
                  "VALUES (2);");
        std::ofstream(tmp_.file("text.db")) << "a text file, not a store of units at all\n";
        std::ofstream(tmp_.file("old.html")) << "the report of yesterday\n";
    }

    TempDir tmp_;
};

TEST_F(FlashReportTest, WhatCannotBeDoneIsRefusedWithItsReason)
{
    const std::string db = tmp_.file("units.db");
    // The reports are aimed at a file that already has content, so a run that emptied or replaced
    // it before failing would show.
    const std::string html = tmp_.file("old.html");
    struct Case {
        std::vector<std::string> args;
        int status;
        // A part of the message to be found anywhere in the error output, not the whole text.
        const char *says;
    };
    // Status 64 goes with arguments that are wrong in themselves, 3 with a store or report file
    // that fails when it is used.
    const Case cases[] = {
        {{"--report", html}, 64, "--report needs --units"},
        {{"--units", db, "--check", "--report", html}, 64, "use only one of"},
        {{"--units", db, "--report", html, "-p", "COM1"}, 64, "does not go with --units"},
        {{"--units", db, "--report", html, "--result", "done"}, 64, "not with --result"},
        {{"--units", db, "--report", html, "--since", "last week"}, 64, "is not a time"},
        {{"--units", db, "--report", html, "--since", "2026-12-18", "--until", "2026-12-17"},
         64,
         "--until must come after --since"},
        {{"--units", "postgresql://line:secret@db/line", "--report", html}, 64, "holds a password"},
        {{"--units", tmp_.file("missing.db"), "--report", html},
         3,
         "cannot be opened: No such file or directory"},
        {{"--units", tmp_.file("text.db"), "--report", html}, 3, "is not a unit store"},
        {{"--units", tmp_.file("newer.db"), "--report", html}, 3, "newer korvex-flash"},
        {{"--units", db, "--report", tmp_.file("no/such/folder/r.html")}, 3, "cannot be written"},
    };
    // The checks are EXPECTs, so one failing case does not hide those after it; the joined
    // arguments tell which it was.
    for (const Case &c : cases) {
        const korvex_test::FlashResult r = runFlash(c.args, "");
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
        EXPECT_EQ(readFile(html), "the report of yesterday\n") << line;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("missing.db"))) << "a report creates no store";
}

TEST_F(FlashReportTest, FiltersNarrowTheReport)
{
    const std::string db = tmp_.file("units.db");
    const std::string html = tmp_.file("r.html");
    // Both filters fit Q alone: of the two units one is counted, and that one failed.
    korvex_test::FlashResult r =
        runFlash({"--units", db, "--report", html, "--product", "Q", "--station", "line-2"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = readFile(html);
    EXPECT_NE(page.find("id=\"units-all\" data-value=\"1\""), std::string::npos);
    EXPECT_NE(page.find("id=\"units-failed\" data-value=\"1\""), std::string::npos);
    EXPECT_NE(page.find("units taken at station <b>line-2</b>"), std::string::npos);

    // The same file is written again, so the page must be read anew. From 08:30 to 08:45 no unit
    // ran, which still gives a report and status 0, not an error.
    r = runFlash({"-q", "--units", db, "--report", html, "--since", "2026-12-18T08:30:00Z",
                  "--until", "2026-12-18T08:45:00Z"},
                 "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "-q: nothing but errors";
    page = readFile(html);
    EXPECT_NE(page.find("No units in this period."), std::string::npos);
}

}  // namespace
