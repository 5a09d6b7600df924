// The station as the window program drives it: a job file read as
// korvex-flash --job reads it, and slots whose status follows their
// workers, the operator announcing each next unit.

#include "station/station.h"

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

TEST(StationJob, AJobFileIsReadAsTheCommandLineReadsIt)
{
    TempDir tmp;
    const std::string hex = makeHex(tmp, "app.hex", 256, true);
    ASSERT_FALSE(hex.empty());
    const std::string job = tmp.file("line.job");
    const std::string counter = tmp.file("counter.txt");
    ASSERT_EQ(runFlash({"--save-job",
                        job,
                        "-p",
                        "COM3",
                        "-p",
                        "usb:0403:6001:A5",
                        "-b",
                        "57600",
                        "-f",
                        hex,
                        "--serial",
                        "0x100:u32le",
                        "--serial-file",
                        counter,
                        "--serial-start",
                        "70",
                        "--loop",
                        "--next",
                        "enter",
                        "--log-csv",
                        tmp.file("units.csv")},
                       tmp.path())
                  .status,
              0);
    const korvex_test::FlashResult info = runFlash({"--info", hex}, tmp.path());
    korvex::StationJob loaded;
    std::string message;
    ASSERT_TRUE(korvex::LoadStationJob(job, &loaded, &message)) << message;
    EXPECT_EQ(loaded.name, job);
    EXPECT_EQ(loaded.ports, (std::vector<std::string>{"COM3", "usb:0403:6001:A5"}));
    ASSERT_EQ(loaded.files.size(), 1u);
    EXPECT_EQ(loaded.files[0].path, hex);
    EXPECT_EQ(loaded.files[0].memory, "flash");
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", loaded.files[0].crc32);
    EXPECT_TRUE(contains(info.out + info.err, crc)) << crc << "\n" << info.out;
    EXPECT_TRUE(loaded.serial);
    EXPECT_EQ(loaded.serialFile, counter);
    // The start begun the counter file when the job was saved; the job
    // keeps no start of its own.
    EXPECT_EQ(readFile(counter), "70\n");
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(loaded.serialPlacement, "0x100:u32le");
    EXPECT_EQ(loaded.csvFile, tmp.file("units.csv"));
    EXPECT_TRUE(loaded.nextEnter);
    for (const char *argument : {"--baud=57600", "--next=enter"})
        EXPECT_NE(std::find(loaded.runArguments.begin(), loaded.runArguments.end(), argument),
                  loaded.runArguments.end())
            << argument;
    for (const std::string &argument : loaded.runArguments)
        EXPECT_TRUE(argument.rfind("--port", 0) != 0 && argument.rfind("--log-csv", 0) != 0)
            << argument;

    // A station never starts a sequence: without its counter file it does
    // not start, and an older job's start is ignored, with a notice.
    std::ofstream(job, std::ios::app) << "serial-start = 70\n";
    ASSERT_TRUE(korvex::LoadStationJob(job, &loaded, &message)) << message;
    ASSERT_EQ(loaded.notices.size(), 1u);
    EXPECT_TRUE(contains(loaded.notices[0], "serial-start is ignored")) << loaded.notices[0];
    ASSERT_EQ(std::remove(counter.c_str()), 0);
    {
        korvex::Station station(loaded);
        EXPECT_FALSE(station.start(nullptr, &message));
        EXPECT_TRUE(contains(message, "the counter file " + counter +
                                          " does not exist: a serial sequence never starts over"))
            << message;
    }
    EXPECT_FALSE(std::ifstream(counter).good());

    // Refusals come back with korvex-flash's reason.
    ASSERT_EQ(makeHex(tmp, "app.hex", 300, true), hex);
    EXPECT_FALSE(korvex::LoadStationJob(job, &loaded, &message));
    EXPECT_TRUE(contains(message, "changed: the CRC-32 of its image is")) << message;
    EXPECT_FALSE(korvex::LoadStationJob(tmp.file("missing.job"), &loaded, &message));
    EXPECT_TRUE(contains(message, "missing.job")) << message;
}

// Two slots with the operator announcing each unit: the status of each
// follows its worker (unit, phase, result, counts), the listener is told,
// nextUnit starts the slot's next unit, stop ends both.
TEST(Station, SlotsFollowTheirWorkersAndTheOperatorAnnouncesEachUnit)
{
    TempDir tmp;
    const std::string comDir = tmp.file("com");
    ASSERT_EQ(::mkdir(comDir.c_str(), 0755), 0);
    const std::string hex = makeHex(tmp, "app.hex", 256, true);
    ASSERT_FALSE(hex.empty());
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int k = 1; k <= 2; ++k) {
        sims.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(sims.back()->start({})) << sims.back()->error();
        const std::string link = comDir + "/com" + std::to_string(k);
        ASSERT_EQ(::symlink(sims.back()->device().c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(::setenv("KORVEX_COM_DIR", comDir.c_str(), 1), 0);

    korvex::StationJob job;
    job.name = "current settings";
    job.ports = {"COM1", "COM2"};
    job.runArguments = {"--baud=115200", "--no-settings", "-f", hex};
    job.nextEnter = true;
    std::atomic<int> told{0};
    korvex::Station station(job, korvex_test::flashBinary());
    std::string error;
    ASSERT_TRUE(station.start([&](int) { ++told; }, &error)) << error;

    auto waitFor = [&](auto condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition(station.slots()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return condition(station.slots());
    };
    auto bothWaiting = [](int done) {
        return [done](const std::vector<korvex::SlotStatus> &slots) {
            for (const korvex::SlotStatus &slot : slots)
                if (!slot.waitingForOperator || slot.done != done)
                    return false;
            return true;
        };
    };
    ASSERT_TRUE(waitFor(bothWaiting(1)));
    for (const korvex::SlotStatus &slot : station.slots()) {
        EXPECT_EQ(slot.unit, 1);
        EXPECT_EQ(slot.phase, "waiting");
        EXPECT_EQ(slot.last, korvex::SlotStatus::Result::Pass);
        EXPECT_GT(slot.pid, 0);
        EXPECT_TRUE(contains(slot.lastLine, "unit 1: " + slot.port + ", bootloader 1.0, "))
            << slot.lastLine;
    }
    EXPECT_GT(told.load(), 0);

    // The next unit of slot 2 only.
    station.nextUnit(2);
    ASSERT_TRUE(waitFor([](const std::vector<korvex::SlotStatus> &slots) {
        return slots[1].done == 2 && slots[1].waitingForOperator;
    }));
    EXPECT_EQ(station.slots()[0].done, 1);
    EXPECT_EQ(station.slots()[1].unit, 2);
    const korvex::StationTotals totals = station.totals();
    EXPECT_EQ(totals.done, 3);
    EXPECT_EQ(totals.failed, 0);
    EXPECT_EQ(totals.total, 3);

    station.stop();
    EXPECT_TRUE(station.waitFinished(5000));
    EXPECT_TRUE(station.finished());
    for (const korvex::SlotStatus &slot : station.slots())
        EXPECT_EQ(slot.phase, "ended");
    EXPECT_EQ(station.exitStatus(), 0);
    ::unsetenv("KORVEX_COM_DIR");
}

}  // namespace
