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
    // The job's COM3 is a listed port (a number no port has is refused).
    const std::string comDir = tmp.file("com");
    ASSERT_EQ(::mkdir(comDir.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/null", (comDir + "/com3").c_str()), 0);
    ASSERT_EQ(::setenv("KORVEX_COM_DIR", comDir.c_str(), 1), 0);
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
    ::unsetenv("KORVEX_COM_DIR");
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

// Another slot's refusal ends the station while a slot is programming its
// unit, before the station has read that the unit began: the worker, which
// knows, finishes that unit, and the station's end is the refusal's.
TEST(Station, AUnitUnderWayIsFinishedWhenAnotherSlotEndsTheStation)
{
    TempDir tmp;
    const std::string comDir = tmp.file("com");
    ASSERT_EQ(::mkdir(comDir.c_str(), 0755), 0);
    const std::string hex = makeHex(tmp, "app.hex", 4096, true);
    ASSERT_FALSE(hex.empty());
    const std::string image = readFile(hex + ".bin");
    SimProcess unit;
    ASSERT_TRUE(unit.start({"--baud", "115200", "--flash-out", unit.path("flash.bin")}))
        << unit.error();
    ASSERT_EQ(::symlink(unit.device().c_str(), (comDir + "/com2").c_str()), 0);
    ASSERT_EQ(::setenv("KORVEX_COM_DIR", comDir.c_str(), 1), 0);
    // Slot 1's worker refuses to go on (as one whose counter file is gone
    // does) once told to; slot 2's is korvex-flash.
    const std::string go = tmp.file("go");
    const std::string worker = tmp.file("worker.sh");
    {
        std::ofstream script(worker);
        script << "#!/bin/sh\n"
               << "case \" $* \" in *\" -p COM1 \"*)\n"
               << "  while [ ! -e '" << go << "' ]; do sleep 0.02; done\n"
               << "  echo '{\"event\":\"result\",\"outcome\":\"file unusable\",\"exit\":3,"
                  "\"reason\":\"the counter file is gone\"}'\n"
               << "  exit 3;;\n"
               << "esac\n"
               << "exec '" << korvex_test::flashBinary() << "' \"$@\"\n";
    }
    ASSERT_EQ(::chmod(worker.c_str(), 0755), 0);

    korvex::StationJob job;
    job.name = "current settings";
    job.ports = {"COM1", "COM2"};
    job.runArguments = {"--baud=115200", "--no-settings", "-f", hex};
    korvex::Station station(job, worker);
    // Slot 2's thread is held on its unit's "connecting" until the device
    // receives the image and the refusal has ended the station.
    std::atomic<bool> held{false};
    station.setEventSink([&](const std::string &line) {
        if (held || !contains(line, "\"slot\":2") || !contains(line, "\"phase\":\"connecting\""))
            return;
        held = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto uploading = [&] {
            for (const korvex_test::TranscriptEntry &entry : unit.transcript())
                if (entry.kind == "RX" && contains(entry.data, ":10"))
                    return true;
            return false;
        };
        while (!uploading() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ofstream(go).put('\n');
        while (station.refusal().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string error;
    ASSERT_TRUE(station.start(nullptr, &error)) << error;
    ASSERT_TRUE(station.waitFinished(120000));
    ::unsetenv("KORVEX_COM_DIR");
    EXPECT_TRUE(held);
    EXPECT_EQ(station.refusal(), "COM1: the counter file is gone");
    const korvex::SlotStatus slot = station.slots()[1];
    EXPECT_FALSE(slot.interrupted) << slot.lastLine;
    EXPECT_EQ(slot.done, 1) << slot.lastLine;
    EXPECT_NE(station.exitStatus(), 130);
    EXPECT_TRUE(readFile(unit.path("flash.bin")).substr(0, image.size()) == image)
        << "the unit's flash is not the image";
}

// A firmware file that changed between its check and Start: nothing starts,
// and the station's refusal says so (the window shows it).
TEST(Station, AFileChangedSinceItsCheckStartsNoSlot)
{
    TempDir tmp;
    const std::string hex = makeHex(tmp, "app.hex", 256, true);
    ASSERT_FALSE(hex.empty());
    const korvex_test::FlashResult info = runFlash({"--info", hex}, tmp.path());
    const size_t at = info.out.find("CRC-32 of image:  0x");
    ASSERT_NE(at, std::string::npos) << info.out;
    const uint32_t checked =
        static_cast<uint32_t>(std::stoul(info.out.substr(at + 20, 8), nullptr, 16));
    korvex::StationJob job;
    job.name = "current settings";
    job.ports = {"COM1", "COM2"};
    job.runArguments = {"--baud=115200", "--no-settings", "-f", hex};
    job.files.push_back({hex, "flash", checked, checked ^ 1u});
    korvex::Station station(job, korvex_test::flashBinary());
    std::string error;
    EXPECT_FALSE(station.start(nullptr, &error));
    EXPECT_TRUE(contains(error, "firmware changed: the image of " + hex)) << error;
    EXPECT_EQ(station.refusal(), error);
    for (const korvex::SlotStatus &slot : station.slots())
        EXPECT_EQ(slot.pid, 0);
}

}  // namespace
