// A line of stations on one PostgreSQL database, as an operator runs it:
// korvex-flash stations of four slots each on simulated devices, the server
// stopped hard and started again in the middle, stations killed at random
// moments. No unit without a committed number, no number twice, every
// programmed unit recorded done once.

#include "flash_process.h"
#include "pg_cluster.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// The serial numbers of the unit events in a JSON stream, with their results.
std::vector<std::pair<uint64_t, std::string>> unitEvents(const std::string &json)
{
    static const std::regex serial("\"serial\":([0-9]+)");
    static const std::regex result("\"result\":\"([^\"]*)\"");
    std::vector<std::pair<uint64_t, std::string>> found;
    std::istringstream in(json);
    std::smatch s, r;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"event\":\"unit\"", 0) == 0 && std::regex_search(line, s, serial) &&
            std::regex_search(line, r, result))
            found.emplace_back(std::stoull(s[1]), r[1]);
    return found;
}

class LineStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!korvex_test::PgCluster::available())
            GTEST_SKIP() << "no PostgreSQL server programs on this machine";
        ASSERT_TRUE(pg_.start()) << pg_.error();
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = korvex_test::makeHex(tmp_, "app.hex", 256, false);
        ASSERT_FALSE(hex_.empty());
        // The stations' journals live here, not in the tester's home.
        ::setenv("XDG_STATE_HOME", tmp_.file("state").c_str(), 1);
        ::setenv("KORVEX_STORE_RETRY_SCALE", "0.05", 1);
        const FlashResult init = runFlash({"--store", pg_.conninfo(), "--init-store", "--product",
                                           "sensor", "--serial-start", "1"},
                                          comDir_);
        ASSERT_EQ(init.status, 0) << init.err;
    }
    void TearDown() override
    {
        ::unsetenv("KORVEX_STORE_RETRY_SCALE");
        ::unsetenv("KORVEX_STORE_LEASE_MS");
    }

    void plugIn(int number)
    {
        units_.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(units_.back()->start({})) << units_.back()->error();
        const std::string link = comDir_ + "/com" + std::to_string(number);
        ASSERT_EQ(::symlink(units_.back()->device().c_str(), link.c_str()), 0);
    }

    std::vector<std::string> station(const std::vector<int> &ports, const std::string &name) const
    {
        std::vector<std::string> args;
        for (const int port : ports)
            args.insert(args.end(), {"-p", std::to_string(port)});
        args.insert(args.end(),
                    {"-b", "115200", "--settings", "/dev/null", "-f", hex_, "--serial",
                     "0x100:u32le", "--store", pg_.conninfo(), "--product", "sensor", "--station",
                     name, "--loop", "--next", "answer", "--progress=json"});
        return args;
    }

    static bool waitFor(const std::function<bool()> &done, double timeoutS)
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string sql(const std::string &statement)
    {
        std::string out;
        EXPECT_TRUE(pg_.psql(statement, &out)) << pg_.error();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    korvex_test::PgCluster pg_;
    TempDir tmp_;
    std::string comDir_;
    std::string hex_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

TEST_F(LineStore, TwoStationsOfFourSlotsLiveThroughTheServerGoingAway)
{
    for (int port = 1; port <= 8; ++port)
        plugIn(port);
    TempDir outA, outB;
    FlashProcess a(outA), b(outB);
    ASSERT_TRUE(a.start(station({1, 2, 3, 4}, "line-a"), comDir_));
    ASSERT_TRUE(b.start(station({5, 6, 7, 8}, "line-b"), comDir_));
    ASSERT_TRUE(waitFor([&] { return unitEvents(a.out()).size() >= 4; }, 120.0)) << a.err();
    ASSERT_TRUE(waitFor([&] { return unitEvents(b.out()).size() >= 4; }, 120.0)) << b.err();

    // The server goes away hard; the slots say so and wait for it.
    ASSERT_TRUE(pg_.stop("immediate")) << pg_.error();
    EXPECT_TRUE(waitFor(
        [&] {
            return contains(a.out() + a.err(), "store unreachable: ") &&
                   contains(b.out() + b.err(), "store unreachable: ");
        },
        60.0))
        << a.err() << b.err();
    const size_t beforeA = unitEvents(a.out()).size(), beforeB = unitEvents(b.out()).size();
    ASSERT_TRUE(pg_.start()) << pg_.error();
    ASSERT_TRUE(waitFor([&] { return unitEvents(a.out()).size() >= beforeA + 4; }, 120.0))
        << a.err();
    ASSERT_TRUE(waitFor([&] { return unitEvents(b.out()).size() >= beforeB + 4; }, 120.0))
        << b.err();
    a.signal(SIGINT);
    b.signal(SIGINT);
    EXPECT_NE(a.wait(60.0), -1);
    EXPECT_NE(b.wait(60.0), -1);

    // Every unit shown has its own number, and is recorded as shown, once.
    std::map<uint64_t, std::string> shown;
    for (const std::string &out : {a.out(), b.out()})
        for (const auto &[serial, result] : unitEvents(out))
            EXPECT_TRUE(shown.emplace(serial, result).second) << "serial " << serial << " twice";
    for (const auto &[serial, result] : shown) {
        EXPECT_EQ(sql("SELECT state FROM units WHERE serial = " + std::to_string(serial)), result)
            << serial;
        EXPECT_EQ(sql("SELECT count(*) FROM attempts WHERE serial = " + std::to_string(serial)),
                  "1")
            << serial;
    }
    // A number no unit was shown with was taken and never programmed: void.
    EXPECT_EQ(sql("SELECT count(*) FROM units WHERE state IN ('done', 'failed')"),
              std::to_string(shown.size()));
    const FlashResult check = runFlash({"--units", pg_.conninfo(), "--check"}, comDir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(sql("SELECT count(*) FROM units WHERE state = 'taken'"), "0");
}

// A station killed (SIGKILL) at random moments never makes a number come
// back: every number below the counter has its unit, none twice, and once the
// killed runs are gone --check leaves none without a final state.
TEST_F(LineStore, AStationKilledAtRandomMomentsGivesNoNumberTwice)
{
    ::setenv("KORVEX_STORE_LEASE_MS", "1500", 1);
    plugIn(1);
    plugIn(2);
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    std::uniform_int_distribution<int> momentMs(50, 2500);
    std::set<uint64_t> told;
    for (int round = 0; round < 12; ++round) {
        TempDir out;
        FlashProcess flash(out);
        ASSERT_TRUE(flash.start(station({1, 2}, "line-k"), comDir_));
        std::this_thread::sleep_for(std::chrono::milliseconds(momentMs(random)));
        flash.signal(SIGKILL);
        ASSERT_EQ(flash.wait(20.0), 128 + SIGKILL);
        for (const auto &[serial, result] : unitEvents(flash.out()))
            EXPECT_TRUE(told.insert(serial).second) << "serial " << serial << " twice";
        // Its workers notice their station is gone and let the devices go.
        std::string ps;
        EXPECT_TRUE(waitFor(
            [&] {
                return korvex_test::commandOutput("pgrep -f -- '[-]-station-worker.*" + hex_ + "'",
                                                  &ps) != 0;
            },
            20.0))
            << "workers left behind: " << ps;
    }
    const long long next = std::stoll(sql("SELECT next_serial FROM products"));
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT serial) FROM units"),
              std::to_string(next - 1) + "|" + std::to_string(next - 1));
    for (const uint64_t serial : told)
        EXPECT_LT(static_cast<long long>(serial), next);
    // Once the killed runs' leases have run out, --check makes their numbers
    // void (exit 2 when it found any), and then there is nothing left.
    ASSERT_TRUE(waitFor(
        [&] {
            return sql("SELECT count(*) FROM runs WHERE lease_until_utc >= to_char(now() AT TIME "
                       "ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')") == "0";
        },
        30.0));
    runFlash({"--units", pg_.conninfo(), "--check"}, comDir_);
    const FlashResult check = runFlash({"--units", pg_.conninfo(), "--check"}, comDir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(sql("SELECT count(*) FROM units WHERE state = 'taken'"), "0");
}

}  // namespace
