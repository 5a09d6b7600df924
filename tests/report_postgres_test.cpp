// The report over a line's PostgreSQL store: the same history read from
// PostgreSQL and from SQLite makes the same page, figure for figure.

#include "flash_process.h"
#include "pg_cluster.h"
#include "unit_store_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::TempDir;

namespace {

// Every row of `table` as SQL literals, to be inserted elsewhere.
std::string insertsOf(sqlite3 *db, const std::string &table)
{
    std::string sql;
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table).c_str(), -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
        sql += "INSERT INTO " + table + " VALUES (";
        for (int k = 0; k < sqlite3_column_count(s); ++k) {
            if (k > 0)
                sql += ", ";
            if (sqlite3_column_type(s, k) == SQLITE_NULL) {
                sql += "NULL";
                continue;
            }
            const std::string text = reinterpret_cast<const char *>(sqlite3_column_text(s, k));
            if (sqlite3_column_type(s, k) != SQLITE_TEXT) {
                sql += text;
                continue;
            }
            sql += "'";
            for (const char c : text)
                sql += c == '\'' ? std::string("''") : std::string(1, c);
            sql += "'";
        }
        sql += ");\n";
    }
    sqlite3_finalize(s);
    return sql;
}

// The page without the store's name.
std::string withoutStore(const std::string &html, const std::string &store)
{
    std::string out = html;
    for (size_t at; (at = out.find(store)) != std::string::npos;)
        out.replace(at, store.size(), "STORE");
    return out;
}

TEST(ReportPostgres, TheSameHistoryMakesTheSamePageFromPostgresAsFromSqlite)
{
    if (!korvex_test::PgCluster::available())
        GTEST_SKIP() << "no PostgreSQL server programs on this machine";
    korvex_test::PgCluster pg;
    ASSERT_TRUE(pg.start()) << pg.error();
    TempDir tmp;
    const std::string db = tmp.file("units.db");
    {
        korvex_test::UnitStore store(db);
        store.run("r1", "line-1 <a&b>", "Anna \"A\"");
        store.run("r2", "line-2");
        store.unit("P", 100, "done", "r1", "2026-12-18T08:00:00.000Z");
        store.unit("P", 101, "done", "r1", "2026-12-18T08:01:00.000Z");
        store.unit("P", 102, "failed", "r2", "2026-12-18T09:10:00.000Z", "upload_timeout");
        store.unit("P", 105, "void", "r2", "2026-12-18T11:00:00.000Z", "run_ended");
        store.attempt({"P", 100, "r1", "line-1 <a&b>", 1, "2026-12-18T08:00:01.000Z",
                       "2026-12-18T08:00:31.000Z", "done", "", "0x1A2B3C4D", "", "Anna \"A\""});
        store.attempt({"P", 101, "r1", "line-1 <a&b>", 2, "2026-12-18T08:01:01.000Z",
                       "2026-12-18T08:01:40.000Z", "failed", "xon_timeout"});
        store.attempt({"P", 101, "r1", "line-1 <a&b>", 2, "2026-12-18T08:02:00.000Z",
                       "2026-12-18T08:02:33.000Z", "done", "", "0x55AA55AA"});
        store.attempt({"P", 102, "r2", "line-2", 0, "2026-12-18T09:10:01.000Z",
                       "2026-12-18T09:10:20.000Z", "failed", "upload_timeout"});
        std::string copy = "DELETE FROM schema_version;\n";
        for (const char *table : {"schema_version", "products", "runs", "units", "attempts"})
            copy += insertsOf(store.db(), table);
        ASSERT_TRUE(pg.psql(korvex_test::unitStoreSchema(), nullptr)) << pg.error();
        ASSERT_TRUE(pg.psql(copy, nullptr)) << pg.error();
    }

    const std::string fromSqlite = tmp.file("sqlite.html");
    const std::string fromPostgres = tmp.file("postgres.html");
    const korvex_test::FlashResult a = runFlash({"--units", db, "--report", fromSqlite}, "");
    ASSERT_EQ(a.status, 0) << a.err;
    const korvex_test::FlashResult b =
        runFlash({"--units", pg.conninfo(), "--report", fromPostgres}, "");
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.err.substr(a.err.find(':') + 1 + fromSqlite.size()),
              b.err.substr(b.err.find(':') + 1 + fromPostgres.size()));
    const std::string pageA = withoutStore(readFile(fromSqlite), db);
    const std::string pageB = withoutStore(readFile(fromPostgres), pg.conninfo());
    ASSERT_NE(pageA.find("data-value"), std::string::npos);
    // The moment of writing differs; everything else is the store's.
    const std::regex written("Written [^(]*\\(");
    EXPECT_TRUE(std::regex_replace(pageA, written, "Written (") ==
                std::regex_replace(pageB, written, "Written ("));

    // The server away: the report says so and writes nothing.
    ASSERT_TRUE(pg.stop("immediate"));
    const std::string none = tmp.file("none.html");
    const korvex_test::FlashResult c = runFlash({"--units", pg.conninfo(), "--report", none}, "");
    EXPECT_EQ(c.status, 3) << c.err;
    EXPECT_NE(c.err.find("cannot be opened"), std::string::npos) << c.err;
    EXPECT_TRUE(readFile(none).empty());
}

}  // namespace
