// korvex-flash --store: serial numbers and unit records in an SQLite store.
// The store itself refuses a number twice; a number is committed before its
// unit is touched; every number ends done, failed or void; a unit shows done
// only once its record is committed. Runs, stations and takers here are real
// processes on one store file, the units real simulated devices.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::FlashResult;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

constexpr uint32_t SERIAL_AT = 0x100;  // just past the 256 bytes of the file

uint32_t u32le(const std::string &bytes, size_t at)
{
    if (bytes.size() < at + 4)
        return 0xFFFFFFFFu;
    uint32_t value = 0;
    for (int k = 3; k >= 0; --k)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
    return value;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// The serial numbers of the unit events in a JSON stream, with their results.
std::vector<std::pair<uint64_t, std::string>> unitEvents(const std::string &json)
{
    static const std::regex serial("\"serial\":([0-9]+)");
    static const std::regex result("\"result\":\"([^\"]*)\"");
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const std::string &line : lines(json)) {
        std::smatch s, r;
        if (line.rfind("{\"event\":\"unit\"", 0) == 0 && std::regex_search(line, s, serial) &&
            std::regex_search(line, r, result))
            found.emplace_back(std::stoull(s[1]), r[1]);
    }
    return found;
}

// One column of a query's rows, read straight from the file.
std::vector<std::string> query(const std::string &path, const std::string &sql)
{
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(statement, 0);
            rows.push_back(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
        }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::string takerBinary()
{
    const char *dir = std::getenv("KORVEX_BIN_DIR");
    return std::string(dir != nullptr ? dir : KORVEX_BIN_DIR) + "/store_taker";
}

class FlashStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = makeHex(tmp_, "app.hex", 256, true);
        ASSERT_FALSE(hex_.empty());
        image_ = readFile(hex_ + ".bin");
        store_ = tmp_.file("line.db");
    }
    void TearDown() override { ::unsetenv("KORVEX_STORE_LEASE_MS"); }

    FlashResult init(const std::string &product, const char *start)
    {
        return runFlash(
            {"--store", store_, "--init-store", "--product", product, "--serial-start", start},
            comDir_);
    }

    // A simulated unit on COM<number>, writing its flash to a file of its own.
    SimProcess &plugIn(int number, const std::vector<std::string> &more = {})
    {
        units_.push_back(std::make_unique<SimProcess>());
        SimProcess &unit = *units_.back();
        std::vector<std::string> args = {"--flash-out", unit.path("flash.bin")};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(unit.start(args)) << unit.error();
        const std::string link = comDir_ + "/com" + std::to_string(number);
        EXPECT_EQ(::symlink(unit.device().c_str(), link.c_str()), 0);
        return unit;
    }

    std::vector<std::string> single(int port, const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args = {"-p",         std::to_string(port),
                                         "-b",         "115200",
                                         "--settings", "/dev/null",
                                         "-f",         hex_,
                                         "--serial",   "0x100:u32le",
                                         "--store",    store_,
                                         "--product",  "sensor"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A station on the ports, going on by itself (each unit's bootloader
    // answers again at once).
    std::vector<std::string> station(const std::vector<int> &ports, const std::string &csv) const
    {
        std::vector<std::string> args;
        for (const int port : ports)
            args.insert(args.end(), {"-p", std::to_string(port)});
        args.insert(args.end(), {"-b", "115200", "--settings", "/dev/null", "-f", hex_, "--serial",
                                 "0x100:u32le", "--store", store_, "--product", "sensor", "--loop",
                                 "--next", "answer", "--progress=json"});
        if (!csv.empty())
            args.insert(args.end(), {"--log-csv", csv});
        return args;
    }

    static bool waitForUnits(const FlashProcess &flash, size_t count, double timeoutS)
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (unitEvents(flash.out()).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    TempDir tmp_;
    std::string comDir_;
    std::string hex_;
    std::string image_;
    std::string store_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

TEST_F(FlashStore, ASingleRunTakesRecordsAndReworksItsUnit)
{
    ASSERT_EQ(init("sensor", "500").status, 0);
    SimProcess &good = plugIn(1);
    plugIn(2, {"--fault", "no-xoff"});

    FlashResult r = runFlash(single(1, {"--station", "bench-3", "--operator", "anna"}), comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u32le(readFile(good.path("flash.bin")), SERIAL_AT), 500u);
    r = runFlash(single(2, {"--progress=json"}), comDir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.out, "\"serial\":501")) << r.out;

    // Each unit as the store keeps it: the attempt's facts with it.
    r = runFlash({"--units", store_, "--format", "json"}, comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const char *part :
         {"\"serial\":500", "\"state\":\"done\"", "\"station\":\"bench-3\"", "\"slot\":null",
          "\"operator\":\"anna\"", "\"port\":\"COM1\"", "\"bootloader\":\"1.0\"", "\"bytes\":272",
          "\"attempts\":1", "\"flash_crc32\":\"0x"})
        EXPECT_TRUE(contains(rows[0], part)) << part << " in " << rows[0];
    for (const char *part : {"\"serial\":501", "\"state\":\"failed\"",
                             "\"reason_code\":\"xoff_timeout\"", "\"reason_text\":\"Timeout"})
        EXPECT_TRUE(contains(rows[1], part)) << part << " in " << rows[1];

    // The failed unit programmed again on a good device: the same number,
    // a second attempt, no new number.
    r = runFlash(single(1, {"--serial-reuse", "501"}), comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u32le(readFile(good.path("flash.bin")), SERIAL_AT), 501u);
    r = runFlash({"--units", store_, "--serial", "501", "--format", "csv"}, comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.out.rfind("unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,"
                          "slot,product,state,",
                          0),
              0u)
        << r.out;
    EXPECT_TRUE(contains(lines(r.out)[1], ",done,501,")) << r.out;
    EXPECT_TRUE(contains(lines(r.out)[1], ",2,0x")) << "two attempts: " << r.out;
    // Only what was programmed can be programmed again.
    for (const char *number : {"502", "77"}) {
        r = runFlash(single(1, {"--serial-reuse", number}), comDir_);
        EXPECT_EQ(r.status, 3) << number << r.err;
        EXPECT_TRUE(contains(r.err, "was never given")) << r.err;
    }
    r = runFlash(single(1), comDir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u32le(readFile(good.path("flash.bin")), SERIAL_AT), 502u);

    // An export is the CSV format in a file; a backup is a whole store.
    const std::string exported = tmp_.file("units.csv");
    ASSERT_EQ(
        runFlash({"--units", store_, "--result", "done", "--export", exported}, comDir_).status, 0);
    EXPECT_EQ(lines(readFile(exported)).size(), 4u) << readFile(exported);
    const std::string copy = tmp_.file("copy.db");
    ASSERT_EQ(runFlash({"--units", store_, "--backup", copy}, comDir_).status, 0);
    EXPECT_EQ(query(copy, "SELECT COUNT(*) FROM attempts"), std::vector<std::string>{"4"});
    r = runFlash({"--units", store_, "--check"}, comDir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(FlashStore, WhatARunCannotUseIsRefusedBeforeAnyPort)
{
    SimProcess &sim = plugIn(1);
    // No store: nothing is made by a run.
    FlashResult r = runFlash(single(1), comDir_);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "--init-store")) << r.err;
    EXPECT_FALSE(std::ifstream(store_).good()) << "a run made the store";
    ASSERT_EQ(init("sensor", "1").status, 0);
    r = runFlash(single(1, {"--product", "actuator"}), comDir_);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "no product actuator")) << r.err;
    // The init of a product that exists keeps its sequence.
    r = init("sensor", "900");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "stays 1")) << r.err;

    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {single(1, {"--serial-file", tmp_.file("next.txt")}), 64,
         "use only one of --store and --serial-file"},
        {{"-p", "1", "-f", hex_, "--serial", "0x100:u32le", "--store",
          "postgresql://line:secret@db/korvex", "--product", "sensor"},
         64,
         "holds a password"},
        {{"-p", "1", "-f", hex_, "--serial", "0x100:u32le", "--store",
          "host=/nonexistent-korvex-socket dbname=korvex", "--product", "sensor"},
         3,
         "store unreachable: "},
        {{"--units", "postgres://line:secret@db/korvex"}, 64, "holds a password"},
        {{"-p", "1", "-f", hex_, "--serial", "0x100:u32le", "--store", store_},
         64,
         "--store needs --product"},
        {{"-p", "1", "-f", hex_, "--store", store_, "--product", "sensor"},
         64,
         "--store needs --serial"},
        {single(1, {"--serial-start", "5"}), 64, "a run never starts a sequence"},
        {single(1, {"--serial-reuse", "1", "--loop"}), 64, "--serial-reuse programs one unit"},
        {{"-p", "1", "-f", hex_, "--since", "2026-01-01"}, 64, "--since needs --units"},
        {{"--units", store_, "--since", "2026-02-30"}, 64, "is not a time"},
        {{"--units", store_, "--result", "passed"}, 64, "not a result"},
        {{"--units", store_, "-f", hex_}, 64, "--flash does not go with --units"},
        {{"--units", store_, "--check", "--backup", tmp_.file("b.db")}, 64, "use only one of"},
        {{"--store", store_, "--init-store", "--product", "x"}, 64, "--serial-start N"},
        {{"-p", "1", "-f", hex_, "--product", "sensor"}, 64, "--product needs --store"},
    };
    for (const auto &c : cases) {
        r = runFlash(c.args, comDir_);
        EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.says << ": " << r.err;
    }
    // A store of a newer korvex is left alone.
    query(store_, "UPDATE schema_version SET version = 9");
    r = runFlash(single(1), comDir_);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "newer korvex")) << r.err;
    int connections = 0;
    for (const korvex_test::TranscriptEntry &entry : sim.transcript())
        connections += entry.kind == "EVENT" && entry.data.rfind("connected", 0) == 0;
    EXPECT_EQ(connections, 0) << "a refused run touched the device";
}

// The loop of one port takes a number per unit and records each before it
// tells the unit done; Ctrl-C between units leaves no number without a
// final state.
TEST_F(FlashStore, TheLoopRecordsEachUnitBeforeItIsDone)
{
    ASSERT_EQ(init("sensor", "20").status, 0);
    SimProcess &unit = plugIn(3);
    TempDir out;
    FlashProcess flash(out);
    std::vector<std::string> args = single(
        3, {"--loop", "--next", "answer", "--progress=json", "--log-csv", tmp_.file("units.csv")});
    ASSERT_TRUE(flash.start(args, comDir_));
    ASSERT_TRUE(waitForUnits(flash, 2, 60.0)) << flash.err();
    flash.signal(SIGINT);
    EXPECT_NE(flash.wait(30.0), -1);
    const auto units = unitEvents(flash.out());
    ASSERT_GE(units.size(), 2u);
    EXPECT_EQ(units[0], std::make_pair(uint64_t{20}, std::string("done")));
    EXPECT_EQ(units[1], std::make_pair(uint64_t{21}, std::string("done")));
    EXPECT_EQ(query(store_, "SELECT state FROM units WHERE serial <= 21"),
              (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(query(store_, "SELECT COUNT(*) FROM units WHERE state = 'taken'"),
              std::vector<std::string>{"0"});
    EXPECT_GE(u32le(readFile(unit.path("flash.bin")), SERIAL_AT), 21u);
    EXPECT_TRUE(contains(readFile(tmp_.file("units.csv")), ",done,20,0x")) << "the log beside";
}

// A job keeps the store and the product; a unit run from it records the
// job file's SHA-256, and the window's station is told the store too.
TEST_F(FlashStore, AJobNamesItsStoreAndItsUnitsNameTheJob)
{
    ASSERT_EQ(init("sensor", "7").status, 0);
    plugIn(1);
    const std::string job = tmp_.file("line.job");
    std::vector<std::string> save = single(1, {"--station", "bench-9"});
    save.erase(save.begin() + 4, save.begin() + 6);  // a job reads no settings file
    save.insert(save.end(), {"--save-job", job});
    FlashResult r = runFlash(save, comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(job);
    EXPECT_TRUE(contains(text, "store = \"" + store_ + "\"")) << text;
    EXPECT_TRUE(contains(text, "product = \"sensor\"")) << text;
    r = runFlash({"--job", job, "--describe-station-job"}, comDir_);
    EXPECT_TRUE(contains(r.out, "\"store\":\"" + store_ + "\",\"product\":\"sensor\"")) << r.out;
    r = runFlash({"--job", job}, comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string sum;
    ASSERT_EQ(korvex_test::commandOutput("sha256sum '" + job + "'", &sum), 0);
    EXPECT_EQ(query(store_, "SELECT job_sha256 || ' ' || station FROM attempts WHERE serial = 7"),
              std::vector<std::string>{sum.substr(0, 64) + " bench-9"});
}

// A counter file and its CSV log carried into a store: the sequence goes on
// from the counter's number, the log's units keep their results.
TEST_F(FlashStore, ACounterFileAndItsLogAreCarriedOver)
{
    const std::string counter = tmp_.file("next.txt");
    const std::string log = tmp_.file("units.csv");
    std::ofstream(counter) << "43\n";
    std::ofstream(log) << "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n"
                          "1,2026-03-01T08:00:00,COM7,1.0,256,1.00,done,,,\n"
                          "2,2026-03-01T08:01:00,COM7,1.0,0,0.50,programming failed,41,"
                          "0x11111111,\"Timeout, no XOFF\"\n"
                          "3,2026-03-01T08:02:00,COM7,1.0,256,1.10,done,42,0x22222222,\n";
    const std::vector<std::string> import = {"--store",          store_,  "--product",    "sensor",
                                             "--import-counter", counter, "--import-csv", log};
    FlashResult r = runFlash(import, comDir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "local time")) << r.err;
    EXPECT_TRUE(contains(r.err, "1 rows without a serial number")) << r.err;
    r = runFlash({"--units", store_, "--format", "json"}, comDir_);
    ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_TRUE(contains(lines(r.out)[0], "\"serial\":41,\"state\":\"failed\"")) << r.out;
    EXPECT_TRUE(contains(lines(r.out)[0], "\"reason_text\":\"Timeout, no XOFF\"")) << r.out;
    EXPECT_TRUE(contains(lines(r.out)[1], "\"flash_crc32\":\"0x22222222\"")) << r.out;
    EXPECT_EQ(query(store_, "SELECT next_serial FROM products"), std::vector<std::string>{"43"});
    // Once only: the product's sequence is not begun again.
    r = runFlash(import, comDir_);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "exists already")) << r.err;
    // A log with numbers the counter has not reached is not this counter's.
    std::ofstream(counter) << "42\n";
    r = runFlash({"--store", tmp_.file("other.db"), "--product", "sensor", "--import-counter",
                  counter, "--import-csv", log},
                 comDir_);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "serial 42, at or after")) << r.err;
}

// A unit whose record cannot be committed is not done, whatever the device
// did: the exit status and the result say so.
TEST_F(FlashStore, NoDoneWithoutACommittedRecord)
{
    ASSERT_EQ(init("sensor", "1").status, 0);
    query(store_, "CREATE TRIGGER refuse BEFORE INSERT ON attempts BEGIN "
                  "SELECT RAISE(ABORT, 'the disk is full'); END");
    plugIn(1);
    const FlashResult r = runFlash(single(1, {"--progress=json"}), comDir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "not recorded")) << r.err;
    EXPECT_TRUE(contains(r.err, "the disk is full")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"outcome\":\"programming failed\"")) << r.out;
    EXPECT_EQ(query(store_, "SELECT state FROM units"), std::vector<std::string>{"void"});
}

// Two stations of two slots each on one store at once, each with its CSV log:
// every unit a number of its own, every number recorded once, each log with
// the rows of its own station.
TEST_F(FlashStore, TwoStationsOfTwoSlotsShareOneStore)
{
    ASSERT_EQ(init("sensor", "1").status, 0);
    for (int port = 1; port <= 4; ++port)
        plugIn(port);
    TempDir outA, outB;
    FlashProcess a(outA), b(outB);
    const std::string csvA = tmp_.file("a.csv"), csvB = tmp_.file("b.csv");
    ASSERT_TRUE(a.start(station({1, 2}, csvA), comDir_));
    ASSERT_TRUE(b.start(station({3, 4}, csvB), comDir_));
    EXPECT_TRUE(waitForUnits(a, 4, 60.0)) << a.err();
    EXPECT_TRUE(waitForUnits(b, 4, 60.0)) << b.err();
    a.signal(SIGINT);
    b.signal(SIGINT);
    EXPECT_NE(a.wait(30.0), -1);
    EXPECT_NE(b.wait(30.0), -1);

    std::set<uint64_t> seen;
    size_t done = 0;
    for (const auto &[out, csv] : {std::make_pair(a.out(), csvA), std::make_pair(b.out(), csvB)}) {
        const std::string log = readFile(csv);
        for (const auto &[serial, result] : unitEvents(out)) {
            EXPECT_TRUE(seen.insert(serial).second) << "serial " << serial << " twice";
            done += result == "done";
            EXPECT_TRUE(contains(log, "," + result + "," + std::to_string(serial) + ",0x"))
                << serial << " not in " << csv << ":\n"
                << log;
        }
    }
    EXPECT_EQ(query(store_, "SELECT COUNT(*) FROM units WHERE state = 'done'"),
              std::vector<std::string>{std::to_string(done)});
    EXPECT_EQ(query(store_, "SELECT COUNT(*) FROM attempts"),
              std::vector<std::string>{std::to_string(seen.size())});
    EXPECT_EQ(query(store_, "SELECT COUNT(DISTINCT slot) FROM attempts"),
              std::vector<std::string>{"2"});
    const FlashResult check = runFlash({"--units", store_, "--check"}, comDir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Eight processes take 200 numbers each from one store at once: 1,600
// numbers, each once, none missing.
TEST_F(FlashStore, EightTakersShareOneSequenceWithoutAGapOrATwin)
{
    ASSERT_EQ(init("sensor", "1").status, 0);
    constexpr int TAKERS = 8;
    constexpr int EACH = 200;
    std::vector<pid_t> takers;
    for (int k = 0; k < TAKERS; ++k) {
        const std::string out = tmp_.file("taker" + std::to_string(k) + ".txt");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr)
                ::_exit(127);
            const std::string binary = takerBinary();
            ::execl(binary.c_str(), binary.c_str(), store_.c_str(), "sensor",
                    std::to_string(EACH).c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        takers.push_back(pid);
    }
    for (const pid_t pid : takers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::multiset<uint64_t> taken;
    for (int k = 0; k < TAKERS; ++k)
        for (const std::string &line :
             lines(readFile(tmp_.file("taker" + std::to_string(k) + ".txt"))))
            taken.insert(std::stoull(line));
    ASSERT_EQ(taken.size(), size_t{TAKERS * EACH});
    EXPECT_EQ(std::set<uint64_t>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_EQ(*taken.begin(), 1u);
    EXPECT_EQ(*taken.rbegin(), uint64_t{TAKERS * EACH});
    EXPECT_EQ(query(store_, "SELECT COUNT(*) FROM units WHERE state = 'done'"),
              std::vector<std::string>{std::to_string(TAKERS * EACH)});
    EXPECT_EQ(query(store_, "SELECT next_serial FROM products"),
              std::vector<std::string>{std::to_string(TAKERS * EACH + 1)});
}

// A station killed (SIGKILL) at random moments: before, while and after its
// slots take numbers, during programming, before a record. No number is
// given twice, none comes back, and once the killed runs' leases are gone
// the next run makes every number final: --check is clean.
TEST_F(FlashStore, AStationKilledAtRandomMomentsGivesNoNumberTwice)
{
    ::setenv("KORVEX_STORE_LEASE_MS", "1500", 1);
    ASSERT_EQ(init("sensor", "1").status, 0);
    plugIn(1);
    plugIn(2);
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    std::uniform_int_distribution<int> momentMs(50, 2500);
    std::set<uint64_t> told;
    constexpr int KILLS = 10;
    for (int round = 0; round < KILLS; ++round) {
        TempDir out;
        FlashProcess flash(out);
        ASSERT_TRUE(flash.start(station({1, 2}, std::string()), comDir_));
        std::this_thread::sleep_for(std::chrono::milliseconds(momentMs(random)));
        flash.signal(SIGKILL);
        ASSERT_EQ(flash.wait(20.0), 128 + SIGKILL);
        for (const auto &[serial, result] : unitEvents(flash.out()))
            EXPECT_TRUE(told.insert(serial).second) << "serial " << serial << " twice";
        // Its workers notice their station is gone and let the devices go.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string ps;
        while (std::chrono::steady_clock::now() < until &&
               korvex_test::commandOutput("pgrep -f -- '[-]-station-worker.*" + hex_ + "'", &ps) ==
                   0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(korvex_test::commandOutput("pgrep -f -- '[-]-station-worker.*" + hex_ + "'", &ps),
                  0)
            << "workers left behind: " << ps;
    }
    // Every number below the counter has its unit row: none came back, none
    // is missing.
    const std::vector<std::string> next = query(store_, "SELECT next_serial FROM products");
    ASSERT_EQ(next.size(), 1u);
    const std::vector<std::string> serials = query(store_, "SELECT serial FROM units");
    EXPECT_EQ(serials.size(), std::stoull(next[0]) - 1);
    for (const uint64_t serial : told)
        EXPECT_LT(serial, std::stoull(next[0]));

    // The killed runs' leases run out; then the next run voids what they
    // left taken.
    const std::vector<std::string> lease = query(store_, "SELECT MAX(lease_until_utc) FROM runs");
    ASSERT_EQ(lease.size(), 1u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           query(store_, "SELECT COUNT(*) FROM runs WHERE lease_until_utc >= "
                         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')") != std::vector<std::string>{"0"})
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const FlashResult nextRun = runFlash(single(1), comDir_);
    EXPECT_EQ(nextRun.status, 0) << nextRun.err;
    EXPECT_EQ(query(store_, "SELECT COUNT(*) FROM units WHERE state = 'taken'"),
              std::vector<std::string>{"0"});
    const FlashResult check = runFlash({"--units", store_, "--check"}, comDir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_FALSE(contains(check.out, "void now")) << check.out;
}

}  // namespace
