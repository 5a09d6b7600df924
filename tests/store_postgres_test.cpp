// The unit store on a real PostgreSQL server of the test's own: the same
// guarantees as on SQLite, several takers at once, a server that goes away
// and comes back, and the roles a line gives its stations.

#include "pg_cluster.h"
#include "store/store_journal.h"
#include "store/store_retry.h"
#include "store/unit_store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const SerialFormat U32 = {SerialKind::U32Le, 4};

// One server for the whole program: initdb is the slow part.
korvex_test::PgCluster *server = nullptr;

class PostgresStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!korvex_test::PgCluster::available())
            return;
        server = new korvex_test::PgCluster;
        if (!server->start()) {
            ADD_FAILURE() << server->error();
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (server == nullptr)
            GTEST_SKIP() << "no PostgreSQL server programs on this machine";
        if (!server->running()) {
            ASSERT_TRUE(server->start()) << server->error();
        }
        // Each test its own database and journal folder.
        database_ =
            "t_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (char &c : database_)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(server->psql("DROP DATABASE IF EXISTS " + database_, nullptr, "postgres"))
            << server->error();
        ASSERT_TRUE(server->psql("CREATE DATABASE " + database_, nullptr, "postgres"))
            << server->error();
        state_ = fs::path(testing::TempDir()) / ("pgstate_" + database_);
        fs::remove_all(state_);
        fs::create_directories(state_);
        ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
        ::setenv("KORVEX_STORE_RETRY_SCALE", "0.01", 1);
    }
    void TearDown() override
    {
        if (server != nullptr && !server->running())
            server->start();
        fs::remove_all(state_);
    }

    std::string conninfo() const { return server->conninfo(database_); }

    std::unique_ptr<UnitStore> open(const std::string &location, StoreStatus *status = nullptr,
                                    bool create = false)
    {
        StoreRequest request;
        request.place = storePlaceOf(location);
        request.location = location;
        request.create = create;
        StoreStatus ignored;
        return openUnitStore(request, status != nullptr ? status : &ignored);
    }

    std::unique_ptr<UnitStore> made(const std::string &product, uint64_t start)
    {
        StoreStatus status;
        auto store = open(conninfo(), &status, true);
        EXPECT_TRUE(store) << status.message;
        std::string note;
        if (store) {
            EXPECT_TRUE(store->initProduct(product, start, &note).ok());
        }
        return store;
    }

    std::string sql(const std::string &statement)
    {
        std::string out;
        EXPECT_TRUE(server->psql(statement, &out, database_)) << server->error();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    static RunInfo run(const std::string &product, const std::string &station = "bench-1")
    {
        RunInfo info;
        info.product = product;
        info.station = station;
        info.korvexVersion = "1.0.0";
        return info;
    }

    static AttemptRecord attempt(uint64_t serial, bool done, const std::string &started)
    {
        AttemptRecord a;
        a.serial = serial;
        a.slot = 1;
        a.port = "COM5";
        a.bootloaderVersion = "2.1";
        a.flashCrc32 = "0x1A2B3C4D";
        a.startedUtc = started;
        a.endedUtc = started;
        a.bytes = 4096;
        a.seconds = 3.5;
        a.done = done;
        a.reasonCode = done ? "done" : "upload_timeout";
        a.reasonText = done ? "" : "The device did not answer a record line within 1 s.";
        return a;
    }

    std::string database_;
    fs::path state_;
};

TEST_F(PostgresStoreTest, AUnitsLifeAndWhatARunMayNotDo)
{
    // A run creates nothing: no schema, no product.
    StoreStatus status;
    auto store = open(conninfo(), &status);
    ASSERT_TRUE(store) << status.message;
    EXPECT_EQ(store->beginRun(run("widget")).error, StoreError::Missing);
    std::string note;
    ASSERT_TRUE(store->initProduct("widget", 1000, &note).ok());
    EXPECT_EQ(store->beginRun(run("gadget")).error, StoreError::Missing);
    // A second init keeps the sequence.
    ASSERT_TRUE(store->initProduct("widget", 5, &note).ok());
    EXPECT_NE(note.find("stays 1000"), std::string::npos) << note;

    ASSERT_TRUE(store->beginRun(run("widget")).ok());
    uint64_t first = 0, second = 0, third = 0;
    ASSERT_TRUE(store->takeNumber(U32, &first).ok());
    ASSERT_TRUE(store->takeNumber(U32, &second).ok());
    ASSERT_TRUE(store->takeNumber(U32, &third).ok());
    EXPECT_EQ(first, 1000u);
    EXPECT_EQ(third, 1002u);
    ASSERT_TRUE(store->recordAttempt(attempt(first, true, "2026-12-18T10:00:00.000Z")).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(second, false, "2026-12-18T10:01:00.000Z")).ok());
    // Rework of a failed unit adds an attempt; a never-given number is refused.
    EXPECT_TRUE(store->reuseNumber(second, U32).ok());
    EXPECT_EQ(store->reuseNumber(4711, U32).error, StoreError::Refused);
    ASSERT_TRUE(store->recordAttempt(attempt(second, true, "2026-12-18T10:02:00.000Z")).ok());
    ASSERT_TRUE(store->endRun().ok());

    EXPECT_EQ(sql("SELECT serial || ':' || state FROM units ORDER BY serial"),
              "1000:done\n1001:done\n1002:void");
    EXPECT_EQ(sql("SELECT count(*) FROM attempts WHERE serial = 1001"), "2");
    EXPECT_EQ(sql("SELECT reason_code FROM units WHERE serial = 1001"), "upload_timeout");

    // The database refuses a number twice, whatever our code believes.
    EXPECT_EQ(sql("SELECT next_serial FROM products"), "1003");
    sql("UPDATE products SET next_serial = 1001");
    ASSERT_TRUE(store->beginRun(run("widget")).ok());
    uint64_t again = 0;
    EXPECT_EQ(store->takeNumber(U32, &again).error, StoreError::Refused);
    EXPECT_EQ(sql("SELECT next_serial FROM products"), "1001");
    ASSERT_TRUE(store->endRun().ok());

    // A store of a newer korvex is refused.
    sql("UPDATE schema_version SET version = 99");
    EXPECT_EQ(store->beginRun(run("widget")).error, StoreError::Newer);
}

TEST_F(PostgresStoreTest, EightProcessesTakeSixteenHundredNumbersNoneTwiceNoneMissing)
{
    ASSERT_TRUE(made("widget", 1));
    constexpr int TAKERS = 8;
    constexpr int EACH = 200;
    std::vector<pid_t> children;
    for (int t = 0; t < TAKERS; ++t) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StoreStatus status;
            auto store = open(conninfo(), &status);
            if (!store || !store->beginRun(run("widget", "taker-" + std::to_string(t))).ok())
                ::_exit(2);
            for (int k = 0; k < EACH; ++k) {
                uint64_t number = 0;
                if (!store->takeNumber(U32, &number).ok())
                    ::_exit(3);
                if (!store->recordAttempt(attempt(number, true, "2026-12-18T10:00:00.000Z")).ok())
                    ::_exit(4);
            }
            ::_exit(store->endRun().ok() ? 0 : 5);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT serial), min(serial), max(serial) FROM units "
                  "WHERE state = 'done'"),
              "1600|1600|1|1600");
    EXPECT_EQ(sql("SELECT count(DISTINCT station) FROM attempts"), "8");
}

// The server stops in the middle of a run and comes back: no number is
// given while it is away, a unit's record waits in the journal and reaches
// the store once, and a stop ends the wait.
TEST_F(PostgresStoreTest, AServerThatGoesAwayLosesNoRecordAndGivesNoNumberTwice)
{
    auto store = made("widget", 1);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->beginRun(run("widget")).ok());
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(store->takeNumber(U32, &first).ok());
    ASSERT_TRUE(store->takeNumber(U32, &second).ok());

    ASSERT_TRUE(server->stop("immediate")) << server->error();
    uint64_t none = 0;
    const StoreStatus away = store->takeNumber(U32, &none);
    EXPECT_EQ(away.error, StoreError::Unreachable);
    EXPECT_EQ(away.message.rfind("store unreachable: ", 0), 0u) << away.message;

    // Records made while the server is away are durable in the journal.
    ASSERT_TRUE(store->recordAttempt(attempt(first, true, "2026-12-18T10:00:00.000Z")).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(second, false, "2026-12-18T10:01:00.000Z")).ok());
    StoreJournal journal(store->describe().substr(std::string("PostgreSQL store ").size()));
    std::string why;
    EXPECT_EQ(journal.count(&why), 2) << why;

    // A taker waits, says why, and goes on once the server is back.
    std::atomic<int> waits{0};
    std::thread restart([&] {
        while (waits.load() < 2)
            std::this_thread::yield();
        EXPECT_TRUE(server->start()) << server->error();
    });
    StoreRetry retry;
    retry.waiting = [&](const std::string &words) {
        EXPECT_EQ(words.rfind("store unreachable: ", 0), 0u) << words;
        ++waits;
    };
    uint64_t third = 0;
    const StoreStatus taken = takeNumberWaiting(*store, U32, &third, retry);
    restart.join();
    ASSERT_TRUE(taken.ok()) << taken.message;
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(journal.count(&why), 0) << why;
    EXPECT_EQ(sql("SELECT serial || ':' || state FROM units ORDER BY serial"),
              "1:done\n2:failed\n3:taken");
    EXPECT_EQ(sql("SELECT count(*) FROM attempts"), "2");

    // A record whose commit reached the store although its answer was lost
    // is replayed without counting twice.
    const AttemptRecord done = attempt(third, true, "2026-12-18T10:02:00.000Z");
    ASSERT_TRUE(store->recordAttempt(done).ok());
    JournalRecord copy;
    copy.product = "widget";
    copy.runId = sql("SELECT run_id FROM units WHERE serial = 3");
    copy.run = run("widget");
    copy.attempt = done;
    copy.key = copy.runId + "/3/1/" + done.startedUtc;
    ASSERT_TRUE(journal.append(copy, &why)) << why;
    CheckReport report;
    ASSERT_TRUE(store->check("widget", &report).ok());
    EXPECT_EQ(journal.count(&why), 0) << why;
    EXPECT_EQ(sql("SELECT count(*) FROM attempts WHERE serial = 3"), "1");

    // A stop ends a wait for a server that stays away.
    ASSERT_TRUE(server->stop("immediate"));
    retry = StoreRetry();
    retry.stopped = [] { return true; };
    EXPECT_EQ(takeNumberWaiting(*store, U32, &none, retry).error, StoreError::Unreachable);
    ASSERT_TRUE(server->start()) << server->error();
    ASSERT_TRUE(store->endRun().ok());
}

// A line's stations log in with a role that may read, add and change rows,
// nothing more; passwords never travel in the connection string.
TEST_F(PostgresStoreTest, AStationRoleRunsAndAPasswordInTheStringIsRefused)
{
    ASSERT_TRUE(made("widget", 7));
    sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'korvex_station') THEN "
        "CREATE ROLE korvex_station LOGIN; END IF; END $$");
    sql("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO korvex_station");
    sql("GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO korvex_station");
    std::string station = conninfo();
    station.replace(station.find("user=postgres"), std::string("user=postgres").size(),
                    "user=korvex_station");
    StoreStatus status;
    auto store = open(station, &status);
    ASSERT_TRUE(store) << status.message;
    EXPECT_NE(store->describe().find("as korvex_station"), std::string::npos) << store->describe();
    ASSERT_TRUE(store->beginRun(run("widget")).ok());
    uint64_t number = 0;
    ASSERT_TRUE(store->takeNumber(U32, &number).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(number, true, "2026-12-18T10:00:00.000Z")).ok());
    ASSERT_TRUE(store->endRun().ok());
    EXPECT_EQ(sql("SELECT serial || ':' || state FROM units"), "7:done");

    for (const std::string &secret :
         {station + " password=hunter2",
          "postgresql://korvex_station:hunter2@localhost/" + database_}) {
        EXPECT_FALSE(open(secret, &status));
        EXPECT_EQ(status.error, StoreError::BadRequest);
        EXPECT_EQ(status.message.find("hunter2"), std::string::npos) << status.message;
        EXPECT_NE(status.message.find(".pgpass"), std::string::npos) << status.message;
    }
}

}  // namespace
