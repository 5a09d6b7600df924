// korvex-flash --loop: units programmed one after another, each a korvex-sim
// that ends after the application start; the port goes away and comes back
// with the next unit.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

class FlashLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = makeHex(tmp_, "app.hex", 256, true);
        ASSERT_FALSE(hex_.empty());
    }

    // The next unit on the bench: a fresh simulator behind com7.
    void plugIn(const std::vector<std::string> &simArgs)
    {
        ::unlink(link().c_str());
        units_.push_back(std::make_unique<SimProcess>());
        std::vector<std::string> args = {"--once"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(units_.back()->start(args)) << units_.back()->error();
        ASSERT_EQ(::symlink(units_.back()->device().c_str(), link().c_str()), 0);
    }

    std::string link() const { return comDir_ + "/com7"; }

    std::vector<std::string> args(const std::vector<std::string> &more) const
    {
        std::vector<std::string> all = {
            "-p", "7",  "-b",     "115200",    "--settings",          "/dev/null",
            "-f", hex_, "--loop", "--log-csv", tmp_.file("units.csv")};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    TempDir tmp_;
    TempDir out_;
    std::string comDir_;
    std::string hex_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

TEST_F(FlashLoop, EachUnitIsProgrammedStartedAndLogged)
{
    FlashProcess flash(out_);
    // Started before any unit is there: it waits for the port.
    ASSERT_TRUE(flash.start(args({}), comDir_));
    ASSERT_TRUE(flash.waitForErr("waiting for port 7\n", 10.0)) << flash.err();
    plugIn({"--version", "1.1"});
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    EXPECT_TRUE(units_[0]->waitForEvent("start-app", 5.0)) << flash.err();
    plugIn({"--version", "2.2"});
    ASSERT_TRUE(flash.waitForErr("unit 2: ", 20.0)) << flash.err();
    EXPECT_TRUE(units_[1]->waitForEvent("start-app", 5.0));
    // A unit whose programming fails is counted and the loop goes on.
    plugIn({"--version", "3.3", "--fault", "no-xoff"});
    ASSERT_TRUE(flash.waitForErr("unit 3: ", 40.0)) << flash.err();
    ::unlink(link().c_str());

    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "unit 1: COM7, bootloader 1.1, 256 bytes, ")) << err;
    EXPECT_TRUE(contains(err, "unit 2: COM7, bootloader 2.2, 256 bytes, ")) << err;
    EXPECT_TRUE(contains(err, "unit 3: COM7, bootloader 3.3, 0 bytes, ")) << err;
    EXPECT_TRUE(contains(err, " s, programming failed\n")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 2 done, 1 failed\n");
    // Each unit got its image and nothing else was started.
    EXPECT_EQ(units_[2]->eventTime("start-app"), -1.0);

    const std::string csv = readFile(tmp_.file("units.csv"));
    ASSERT_EQ(csv.rfind("unit,time,port,bootloader,bytes,seconds,result\n", 0), 0u) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,1.1,256,")) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,2.2,256,")) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,3.3,0,")) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
}

TEST_F(FlashLoop, CtrlCBetweenUnitsEndsWithASummary)
{
    plugIn({});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args({}), comDir_));
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    // The loop is now trying the same port again: the application runs
    // there and no bootloader answers.
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "units: 1 done, 0 failed\n")) << flash.err();
    // The rows of earlier runs stay; a new run appends.
    plugIn({});
    FlashProcess again(out_);
    ASSERT_TRUE(again.start(args({}), comDir_));
    ASSERT_TRUE(again.waitForErr("unit 1: ", 20.0)) << again.err();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(20.0), 0) << again.err();
    const std::string csv = readFile(tmp_.file("units.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
}

TEST_F(FlashLoop, LoopOptionsNeedEachOther)
{
    const auto r1 =
        korvex_test::runFlash({"-p", "7", "--settings", "/dev/null", "--loop"}, comDir_);
    EXPECT_EQ(r1.status, 64);
    EXPECT_TRUE(contains(r1.err, "--loop needs a file")) << r1.err;
    const auto r2 = korvex_test::runFlash(
        {"-p", "7", "--settings", "/dev/null", "-f", hex_, "--log-csv", tmp_.file("x.csv")},
        comDir_);
    EXPECT_EQ(r2.status, 64);
    EXPECT_TRUE(contains(r2.err, "--log-csv needs --loop")) << r2.err;
}

}  // namespace
