// The unit store through its interface, on real SQLite files (and the
// counter file): what a run may and may not do, and what the database keeps.

#include "store/sha256.h"
#include "store/store_time.h"
#include "store/unit_store.h"

#include "syscalls.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

const SerialFormat U32 = {SerialKind::U32Le, 4};

// Gives each test a directory of its own, named after the test, with path_ as the store's file in
// it. The helpers read path_ when they are called, so a test turns to another file by assigning
// path_; stores already open keep theirs.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(testing::TempDir()) /
               ("store_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left its files here; an old line.db would bring its
        // products and counters into this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "line.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens as a run does unless `create` is set. A test that expects a refusal passes `status` to
    // look at the reason; otherwise it is dropped.
    std::unique_ptr<UnitStore> open(bool create = false, StoreStatus *status = nullptr)
    {
        StoreRequest request;
        request.place = StorePlace::Sqlite;
        request.location = path_;
        request.create = create;
        StoreStatus ignored;
        return openUnitStore(request, status != nullptr ? status : &ignored);
    }

    // The usual start of a test: a new store with one product whose first number will be `start`.
    // The store comes back open with no run begun, so beginRun must come before takeNumber.
    std::unique_ptr<UnitStore> made(const std::string &product, uint64_t start)
    {
        StoreStatus status;
        auto store = open(true, &status);
        EXPECT_TRUE(store) << status.message;
        std::string note;
        EXPECT_TRUE(store->initProduct(product, start, &note).ok());
        return store;
    }

    static RunInfo run(const std::string &product)
    {
        RunInfo info;
        info.product = product;
        info.station = "bench-1";
        info.korvexVersion = "1.0.0";
        return info;
    }

    // A statement run on the file beside the store's own connection.
    void sql(const std::string &statement)
    {
        // The connection is opened and closed for each statement, so it holds no lock on the file
        // when the store makes its next call.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    fs::path dir_;
    std::string path_;
};

// A plausible record for a number already taken. Only `done` and `code` decide the outcome, so a
// failure must pass its own code; the default would leave "done" on a failed unit.
AttemptRecord attempt(uint64_t serial, bool done, const char *code = "done")
{
    AttemptRecord a;
    a.serial = serial;
    a.port = "COM5";
    a.bootloaderVersion = "1.1";
    a.flashCrc32 = "0x1A2B3C4D";
    a.startedUtc = storeTimeNow();
    a.endedUtc = storeTimeNow();
    a.bytes = 4096;
    a.seconds = 3.1;
    a.done = done;
    a.reasonCode = code;
    a.reasonText = done ? "" : "No answer to a record line.";
    return a;
}

TEST_F(StoreTest, AUnitsLifeFromItsNumberToItsFinalState)
{
    auto store = made("sensor", 100);
    ASSERT_TRUE(store->beginRun(run("sensor")).ok());
    uint64_t a = 0, b = 0, c = 0, next = 0;
    ASSERT_TRUE(store->takeNumber(U32, &a).ok());
    ASSERT_TRUE(store->takeNumber(U32, &b).ok());
    ASSERT_TRUE(store->takeNumber(U32, &c).ok());
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 101u);
    EXPECT_EQ(c, 102u);
    // Peeking must tell 103 without using it up; the same value is expected again after the rework
    // below.
    ASSERT_TRUE(store->peekNumber(U32, &next).ok());
    EXPECT_EQ(next, 103u);
    ASSERT_TRUE(store->recordAttempt(attempt(a, true)).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(b, false, "upload_timeout")).ok());
    // c is never programmed: the run's end makes it void.
    ASSERT_TRUE(store->endRun().ok());

    std::vector<UnitView> units;
    ASSERT_TRUE(store->units(UnitQuery(), &units).ok());
    // The checks below go by index, so they also need the units in the order of their numbers: 100
    // done, 101 failed, 102 void.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].state, "done");
    EXPECT_EQ(units[0].attempts, 1);
    EXPECT_EQ(units[0].station, "bench-1");
    EXPECT_EQ(units[0].flashCrc32, "0x1A2B3C4D");
    EXPECT_FALSE(units[0].firstProgrammedUtc.empty());
    EXPECT_EQ(units[1].state, "failed");
    EXPECT_EQ(units[1].reasonCode, "upload_timeout");
    EXPECT_EQ(units[2].state, "void");
    EXPECT_EQ(units[2].reasonCode, "run_ended");
    // A number that was taken but never programmed still has its row, with no attempt behind it.
    EXPECT_EQ(units[2].attempts, 0);

    // A rework adds an attempt to the unit; the number is not taken again.
    ASSERT_TRUE(store->beginRun(run("sensor")).ok());
    ASSERT_TRUE(store->reuseNumber(b, U32).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(b, true)).ok());
    UnitQuery one;
    // The flag turns the filter on; the number alone cannot, because its default 0 would look like
    // a request for serial 0.
    one.serialGiven = true;
    one.serial = b;
    ASSERT_TRUE(store->units(one, &units).ok());
    // The vector still held three units from the query before, so a size of 1 also shows that
    // units() replaces what it is given and does not append.
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].state, "done");
    EXPECT_EQ(units[0].attempts, 2);
    EXPECT_EQ(units[0].reasonCode, "upload_timeout") << "the last failure stays told";
    // Only a unit that was programmed can be programmed again.
    for (uint64_t refused : {c, uint64_t{500}}) {
        // The two refusals differ: 102 has a row, but it is void, and 500 was never taken at all.
        const StoreStatus status = store->reuseNumber(refused, U32);
        EXPECT_EQ(status.error, StoreError::Refused) << refused;
        EXPECT_NE(status.message.find(std::to_string(refused)), std::string::npos);
    }
    ASSERT_TRUE(store->peekNumber(U32, &next).ok());
    EXPECT_EQ(next, 103u);
    CheckReport report;
    // The second run is still open here, yet nothing is live: its only unit was a rework that
    // already ended as done.
    ASSERT_TRUE(store->check("", &report).ok());
    EXPECT_TRUE(report.voided.empty());
    EXPECT_TRUE(report.live.empty());
}

TEST_F(StoreTest, ARunCreatesNothingAndIsToldWhatIsMissing)
{
    StoreStatus status;
    EXPECT_FALSE(open(false, &status));
    EXPECT_EQ(status.error, StoreError::Missing);
    EXPECT_NE(status.message.find("--init-store"), std::string::npos) << status.message;
    EXPECT_FALSE(fs::exists(path_)) << "a run made the store";

    auto store = made("sensor", 1);
    status = store->beginRun(run("actuator"));
    EXPECT_EQ(status.error, StoreError::Missing);
    EXPECT_NE(status.message.find("no product actuator"), std::string::npos) << status.message;

    // An empty SQLite file is no store; a file of another kind is refused.
    std::ofstream(dir_ / "empty.db").close();
    path_ = (dir_ / "empty.db").string();
    store = open(false, &status);
    // SQLite takes a file of zero bytes for an empty database, so opening works and the lack of a
    // store shows only when a run begins.
    ASSERT_TRUE(store) << status.message;
    EXPECT_EQ(store->beginRun(run("sensor")).error, StoreError::Missing);
    std::ofstream(dir_ / "text.db") << "counter 17\n" << std::string(4000, 'x');
    path_ = (dir_ / "text.db").string();
    // Unlike the empty file, this one is refused on opening. The stream that wrote it was a
    // temporary, closed at the end of its statement, so the text is on disk by now.
    store = open(false, &status);
    EXPECT_FALSE(store);
    EXPECT_EQ(status.error, StoreError::Failed);
    EXPECT_NE(status.message.find("not an SQLite database"), std::string::npos) << status.message;
}

TEST_F(StoreTest, ANewerStoreIsRefusedAndAnOlderOneUpgradedOnlyByInit)
{
    // The pointer is dropped at once to close the store; only the file is wanted, with its version
    // changed before the next open.
    made("sensor", 1).reset();
    sql("UPDATE schema_version SET version = 2");
    auto store = open();
    // Opening a newer store works; the refusal comes from beginRun, and from initProduct as well,
    // so --init-store cannot take a newer schema back to an older one.
    ASSERT_TRUE(store);
    StoreStatus status = store->beginRun(run("sensor"));
    EXPECT_EQ(status.error, StoreError::Newer);
    EXPECT_NE(status.message.find("newer"), std::string::npos);
    std::string note;
    EXPECT_EQ(store->initProduct("sensor", 1, &note).error, StoreError::Newer);

    // The store stays open across this change, so the next beginRun must read the version from the
    // file again and not rely on what it saw before.
    sql("UPDATE schema_version SET version = 0");
    status = store->beginRun(run("sensor"));
    EXPECT_EQ(status.error, StoreError::Refused);
    EXPECT_NE(status.message.find("--init-store"), std::string::npos) << status.message;
    // Upgrades the schema but leaves the product alone: it exists with its sequence at 1, so the
    // 999 is not used and the note says so.
    ASSERT_TRUE(store->initProduct("sensor", 999, &note).ok());
    EXPECT_NE(note.find("stays 1"), std::string::npos) << note;
    EXPECT_TRUE(store->beginRun(run("sensor")).ok());
}

TEST_F(StoreTest, TheDatabaseRefusesANumberTwiceAndTheCounterStays)
{
    auto store = made("sensor", 7);
    ASSERT_TRUE(store->beginRun(run("sensor")).ok());
    // A unit the sequence has not reached yet (a counter set back by hand).
    sql("INSERT INTO units (product, serial, state, run_id, taken_utc) "
        "VALUES ('sensor', 7, 'done', 'x', '2026-01-01T00:00:00.000Z')");
    // The counter stands at 7 and a unit 7 is already there, so the insert breaks the UNIQUE rule.
    // The counter's update belongs to the same transaction and must be undone with it, which the
    // peek below shows.
    uint64_t number = 0;
    const StoreStatus status = store->takeNumber(U32, &number);
    EXPECT_EQ(status.error, StoreError::Refused);
    EXPECT_NE(status.message.find("serial 7"), std::string::npos) << status.message;
    uint64_t next = 0;
    ASSERT_TRUE(store->peekNumber(U32, &next).ok());
    EXPECT_EQ(next, 7u) << "a refused take moved the counter";

    // A number that does not fit the format is not taken either.
    sql("UPDATE products SET next_serial = 65535");
    // 65535 is the last number that fits 16 bits. Taking it leaves the counter at 65536, which
    // this format refuses for both take and peek while U32 still reads it: the limit belongs to
    // the format of each call, not to the product.
    const SerialFormat u16 = {SerialKind::U16Le, 2};
    ASSERT_TRUE(store->takeNumber(u16, &number).ok());
    EXPECT_EQ(number, 65535u);
    EXPECT_EQ(store->takeNumber(u16, &number).error, StoreError::Refused);
    EXPECT_EQ(store->peekNumber(u16, &next).error, StoreError::Refused);
    ASSERT_TRUE(store->peekNumber(U32, &next).ok());
    EXPECT_EQ(next, 65536u);
}

TEST_F(StoreTest, NumbersOfARunWhoseLeaseRanOutBecomeVoidLiveOnesStay)
{
    auto first = made("sensor", 1);
    ASSERT_TRUE(first->beginRun(run("sensor")).ok());
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(first->takeNumber(U32, &a).ok());
    // A second connection to the same file with a run of its own, as when two stations share a
    // store. Both runs draw on one sequence, so a is 1 and b is 2.
    auto second = open();
    ASSERT_TRUE(second->beginRun(run("sensor")).ok());
    ASSERT_TRUE(second->takeNumber(U32, &b).ok());

    CheckReport report;
    ASSERT_TRUE(second->check("sensor", &report).ok());
    EXPECT_TRUE(report.voided.empty());
    // Both numbers are still taken and both leases hold, so check lists the other connection's
    // number too and voids neither.
    ASSERT_EQ(report.live.size(), 2u);

    // The first run is gone without a word: its lease is in the past.
    sql("UPDATE runs SET lease_until_utc = '2000-01-01T00:00:00.000Z' WHERE run_id = "
        "(SELECT run_id FROM units WHERE serial = " +
        std::to_string(a) + ")");
    // A fresh report, so that nothing from the check before can pass for a result of this one.
    report = CheckReport();
    ASSERT_TRUE(second->check("sensor", &report).ok());
    // The first run never called endRun; the lease time in its row is enough for another
    // connection to void its number.
    ASSERT_EQ(report.voided.size(), 1u);
    EXPECT_EQ(report.voided[0].serial, a);
    ASSERT_EQ(report.live.size(), 1u);
    EXPECT_EQ(report.live[0].serial, b);
    report = CheckReport();
    ASSERT_TRUE(second->check("sensor", &report).ok());
    EXPECT_TRUE(report.voided.empty()) << "voided twice";
}

// Takes the place of the call that tells a path's kind of file system. It ignores the path, so
// while it is set every place looks like the one the refusal names as nfs.
long long onNfs(const char *)
{
    return 0x6969;
}

TEST_F(StoreTest, AStoreOnANetworkFileSystemIsRefused)
{
    // The store must exist before the open below, or the answer could be Missing and say nothing
    // about the file system.
    made("sensor", 1).reset();
    SystemCalls().fileSystemKind = onNfs;
    StoreStatus status;
    auto store = open(false, &status);
    // The replaced call is shared by the whole process, so it is put back before any check; the
    // last open of this test and the tests after it need the real one.
    ResetSystemCalls();
    EXPECT_FALSE(store);
    EXPECT_EQ(status.error, StoreError::Refused);
    EXPECT_NE(status.message.find("network file system (nfs)"), std::string::npos)
        << status.message;
    EXPECT_NE(status.message.find("PostgreSQL"), std::string::npos) << status.message;
    EXPECT_TRUE(open(false, &status)) << "the local disk refused: " << status.message;
}

TEST_F(StoreTest, ABackupTakenWhileARunWritesIsAWholeStore)
{
    auto store = made("sensor", 1);
    ASSERT_TRUE(store->beginRun(run("sensor")).ok());
    uint64_t number = 0;
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(store->takeNumber(U32, &number).ok());
        ASSERT_TRUE(store->recordAttempt(attempt(number, true)).ok());
    }
    // The run has not ended, so the copy is made from a store in use, through the very connection
    // that writes to it.
    const std::string copy = (dir_ / "copy.db").string();
    ASSERT_TRUE(store->backup(copy).ok());
    // From here open() reads the copy, while `store` stays on the original, which the last check
    // uses again.
    path_ = copy;
    auto restored = open();
    ASSERT_TRUE(restored);
    std::vector<UnitView> units;
    ASSERT_TRUE(restored->units(UnitQuery(), &units).ok());
    EXPECT_EQ(units.size(), 20u);
    // The directories in this path do not exist: backup reports that as a failure and does not
    // make them.
    EXPECT_EQ(store->backup((dir_ / "no" / "such" / "x.db").string()).error, StoreError::Failed);
}

TEST_F(StoreTest, QueriesFilterByProductSerialTimeAndResult)
{
    auto store = made("sensor", 1);
    std::string note;
    // One store holds two products with separate sequences: the sensor's from 1 and the actuator's
    // from 50. The numbers do not overlap, so a serial alone tells which product a unit is of.
    ASSERT_TRUE(store->initProduct("actuator", 50, &note).ok());
    ASSERT_TRUE(store->beginRun(run("sensor")).ok());
    uint64_t n = 0;
    ASSERT_TRUE(store->takeNumber(U32, &n).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(n, true)).ok());
    ASSERT_TRUE(store->takeNumber(U32, &n).ok());
    ASSERT_TRUE(store->recordAttempt(attempt(n, false, "xon_timeout")).ok());
    ASSERT_TRUE(store->endRun().ok());
    // The same store object begins a second run, for another product, once the first has ended.
    // Its number 50 gets no attempt, so endRun makes it the void unit of the cases below.
    ASSERT_TRUE(store->beginRun(run("actuator")).ok());
    ASSERT_TRUE(store->takeNumber(U32, &n).ok());
    ASSERT_TRUE(store->endRun().ok());
    // Unit 2 is moved to the day before the limit used below. Units 1 and 50 keep the clock's time
    // of this run, so the "since" case needs a clock that is past 3 January 2026.
    sql("UPDATE units SET taken_utc = '2026-01-02T10:00:00.000Z' WHERE serial = 2");

    struct Case {
        const char *what;
        UnitQuery query;
        std::set<uint64_t> serials;
    };
    // Each query sets one filter and leaves the others at their defaults, so a wrong result points
    // to that filter.
    UnitQuery sensor, done, voided, since, until, serial;
    sensor.product = "sensor";
    done.result = "done";
    voided.result = "void";
    ASSERT_TRUE(fs::exists(path_));
    std::string why;
    // A bare date becomes midnight, "2026-01-03T00:00:00.000Z". Both limits use the same text, so
    // they split the units in two: 2 before it, 1 and 50 after.
    ASSERT_TRUE(parseStoreTime("2026-01-03", &since.sinceUtc, &why));
    ASSERT_TRUE(parseStoreTime("2026-01-03", &until.untilUtc, &why));
    serial.serialGiven = true;
    serial.serial = 50;
    const Case cases[] = {
        {"product", sensor, {1, 2}}, {"done", done, {1}},   {"void", voided, {50}},
        {"since", since, {1, 50}},   {"until", until, {2}}, {"serial", serial, {50}},
    };
    for (const Case &c : cases) {
        std::vector<UnitView> units;
        ASSERT_TRUE(store->units(c.query, &units).ok()) << c.what;
        // Collected in a set because the cases are about which units are found, not their order.
        std::set<uint64_t> got;
        for (const UnitView &unit : units)
            got.insert(unit.serial);
        EXPECT_EQ(got, c.serials) << c.what;
    }
}

TEST(StoreTime, TextsSortAsTimesAndBadTimesAreRefused)
{
    using std::chrono::milliseconds;
    const std::chrono::system_clock::time_point epoch{};
    EXPECT_EQ(storeTimeText(epoch), "1970-01-01T00:00:00.000Z");
    // 1797592409123 ms is 20805 whole days and 40409123 ms, which is 11 h, 13 min, 29 s and 123
    // ms.
    EXPECT_EQ(storeTimeText(epoch + milliseconds(1797592409123LL)), "2026-12-18T11:13:29.123Z");
    // Day 11016 is the last day of a 400-year era (doe 146096), where the year formula needs its
    // last correction; without it the leap day would come out wrong.
    EXPECT_EQ(storeTimeText(epoch + milliseconds(951782400000LL)), "2000-02-29T00:00:00.000Z");
    // The refusals come from both checks of parseStoreTime: "yesterday" and the "+01:00" offset do
    // not match the form, while 30 February, month 13 and hour 24 match it and fail as calendar
    // values.
    const struct {
        const char *given;
        const char *stored;  // nullptr: refused
    } cases[] = {
        {"2026-12-18", "2026-12-18T00:00:00.000Z"},
        {"2026-12-18T11:23", "2026-12-18T11:23:00.000Z"},
        {"2026-12-18 11:23:29Z", "2026-12-18T11:23:29.000Z"},
        {"2026-12-18T11:23:29.5", "2026-12-18T11:23:29.500Z"},
        {"2026-02-30", nullptr},
        {"2026-13-01", nullptr},
        {"2026-12-18T24:00", nullptr},
        {"yesterday", nullptr},
        {"2026-12-18T11:23:29+01:00", nullptr},
    };
    for (const auto &c : cases) {
        std::string stored, why;
        EXPECT_EQ(parseStoreTime(c.given, &stored, &why), c.stored != nullptr) << c.given;
        if (c.stored != nullptr)
            EXPECT_EQ(stored, c.stored);
        else
            EXPECT_NE(why.find(c.given), std::string::npos) << why;
    }
}

TEST(StorePlaceOf, ConnectionStringsArePostgresPathsAreSqlite)
{
    // The last two paths hold an '=' but have a slash before it, which keeps them files; "line.db"
    // has no '=' at all.
    const struct {
        const char *value;
        StorePlace place;
    } cases[] = {
        {"postgresql://line@db/korvex", StorePlace::Postgres},
        {"postgres://db/korvex", StorePlace::Postgres},
        {"host=db dbname=korvex", StorePlace::Postgres},
        {"dbname=korvex", StorePlace::Postgres},
        {"/srv/line.db", StorePlace::Sqlite},
        {"line.db", StorePlace::Sqlite},
        {"./a=b.db", StorePlace::Sqlite},
        {"runs/x=1.db", StorePlace::Sqlite},
    };
    for (const auto &c : cases)
        EXPECT_EQ(storePlaceOf(c.value), c.place) << c.value;
    // A server that is not there is unreachable, not missing; a password in
    // the string is refused before anything is tried.
    StoreRequest request;
    // libpq takes a host that begins with a slash as the directory of a Unix socket, so this fails
    // at once on the local machine, with no name lookup and no network.
    request.place = StorePlace::Postgres;
    request.location = "host=/nonexistent-korvex-socket dbname=korvex";
    StoreStatus status;
    EXPECT_FALSE(openUnitStore(request, &status));
    EXPECT_EQ(status.error, StoreError::Unreachable);
    EXPECT_EQ(status.message.rfind("store unreachable: ", 0), 0u) << status.message;
    request.location = "postgresql://station:secret@db/korvex";
    EXPECT_FALSE(openUnitStore(request, &status));
    // openUnitStore clears the status first, so this error belongs to the second request and is
    // not left from the one before.
    EXPECT_EQ(status.error, StoreError::BadRequest);
    // The message may end up on a screen or in a log, so it must not repeat the password it
    // complains about.
    EXPECT_EQ(status.message.find("secret"), std::string::npos) << status.message;
}

TEST(CounterFileStore, TakesFromTheFileAndKeepsNoUnits)
{
    const fs::path file = fs::path(testing::TempDir()) / "counter_store_next.txt";
    std::ofstream(file) << "40\n";
    StoreRequest request;
    request.place = StorePlace::CounterFile;
    request.location = file.string();
    StoreStatus status;
    auto store = openUnitStore(request, &status);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->keepsUnits());
    // An empty RunInfo is enough here: a counter file knows no products, so there is none to be
    // missing.
    ASSERT_TRUE(store->beginRun(RunInfo()).ok());
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(store->takeNumber(U32, &a).ok());
    ASSERT_TRUE(store->takeNumber(U32, &b).ok());
    EXPECT_EQ(a, 40u);
    EXPECT_EQ(b, 41u);
    // Read while the store is open and its run has not ended: the file must already hold the next
    // number, 42, since each take writes it before returning.
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "42");
    // Recording succeeds although nothing is kept, so a caller can go through the same steps with
    // every kind of store; only questions about past units are refused.
    EXPECT_TRUE(store->recordAttempt(attempt(a, true)).ok());
    std::vector<UnitView> units;
    EXPECT_EQ(store->units(UnitQuery(), &units).error, StoreError::Refused);
    EXPECT_EQ(store->reuseNumber(a, U32).error, StoreError::Refused);
    fs::remove(file);
    // The lock file lies beside the counter. fs::remove just returns false if it is not there.
    fs::remove(file.string() + ".lock");
}

TEST(Sha256, KnownDigestsAcrossBlockEdges)
{
    // No data at all: the one block hashed is pure padding.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes fit one 64-byte block, but the padding byte and the 8-byte length bring them
    // to 65, so a second block is needed.
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own after
    // many full ones.
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
