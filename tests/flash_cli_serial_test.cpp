// korvex-flash --serial: each unit gets the next number from the counter
// file, patched into the image it is sent; the number is taken before the
// unit is programmed, so none is given twice, whenever the program ends.

#include "flash_process.h"
#include "lock_holder.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::makeHex;
using korvex_test::readFile;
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

// The CRC-32 of the file's bytes with the number after them, as sent.
std::string sentCrc(const std::string &image, uint32_t serial)
{
    std::string sent = image;
    for (int k = 0; k < 4; ++k)
        sent += static_cast<char>(serial >> (8 * k));
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X",
                  static_cast<unsigned>(::crc32(::crc32(0L, Z_NULL, 0),
                                                reinterpret_cast<const Bytef *>(sent.data()),
                                                static_cast<uInt>(sent.size()))));
    return text;
}

// How the kill test runs korvex-flash: a single run on one device, or a
// station whose slots each take a number.
struct KillRun {
    int slots = 1;       // 1: one run of -p; more: a station with --loop
    int rounds = 0;      // runs started, most of them killed
    int wholeEvery = 0;  // every so many rounds one is left to end whole
};

class FlashSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = makeHex(tmp_, "app.hex", 256, true);
        ASSERT_FALSE(hex_.empty());
        image_ = readFile(hex_ + ".bin");
        ASSERT_EQ(image_.size(), 256u);
        counter_ = tmp_.file("next-serial.txt");
    }

    // The next unit behind com7: a simulator that writes its flash to its
    // own file. It stays, and so does its pseudo-terminal: a link to one
    // that is gone could lead to another test's once its number is reused.
    SimProcess &plugIn(const std::vector<std::string> &more = {})
    {
        units_.push_back(std::make_unique<SimProcess>());
        SimProcess &unit = *units_.back();
        std::vector<std::string> args = {"--flash-out", unit.path("flash.bin")};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(unit.start(args)) << unit.error();
        EXPECT_EQ(::symlink(unit.device().c_str(), link().c_str()), 0);
        return unit;
    }

    // One run of the file into `sim`, numbered at `placement` from the
    // counter file (begun at `start`).
    std::vector<std::string> singleRun(SimProcess &sim, const char *placement, const char *start)
    {
        return {"-p",
                std::to_string(sim.port()),
                "-b",
                "115200",
                "--settings",
                "/dev/null",
                "-f",
                hex_,
                "--serial",
                placement,
                "--serial-file",
                counter_,
                "--serial-start",
                start};
    }

    // The unit taken away once the loop has told its line: its port goes.
    void takeAway(FlashProcess &flash, int number)
    {
        ASSERT_TRUE(flash.waitForErr("unit " + std::to_string(number) + ": ", 30.0)) << flash.err();
        ASSERT_TRUE(flash.waitForErr("waiting for port COM7 to go away", 10.0)) << flash.err();
        ASSERT_EQ(::unlink(link().c_str()), 0);
        ASSERT_TRUE(flash.waitForErr("port COM7 is gone", 10.0)) << flash.err();
    }

    std::string link() const { return comDir_ + "/com7"; }

    std::vector<std::string> loopArgs(const std::vector<std::string> &more) const
    {
        std::vector<std::string> all = {
            "-p",     "7",      "-b",        "115200", "--settings", "/dev/null",   "-f",
            hex_,     "--loop", "--log-csv", csv(),    "--serial",   "0x100:u32le", "--serial-file",
            counter_, "--next", "port"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    std::string csv() const { return tmp_.file("units.csv"); }

    void killAtRandomMoments(const KillRun &run);
    static bool zombie(long pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }

    double centreUs_ = 0;
    TempDir tmp_;
    TempDir out_;
    std::string comDir_;
    std::string hex_;
    std::string image_;
    std::string counter_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

TEST_F(FlashSerial, UnitsInALoopGetConsecutiveNumbersInTheirMemory)
{
    FlashProcess flash(out_);
    plugIn();
    ASSERT_TRUE(flash.start(loopArgs({"--serial-start", "1000", "--progress=json"}), comDir_));
    takeAway(flash, 1);
    plugIn();
    takeAway(flash, 2);
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err();

    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "unit 1: COM7, bootloader 1.0, 272 bytes, ")) << err;
    EXPECT_TRUE(contains(err, " s, serial 1000, done\n")) << err;
    EXPECT_TRUE(contains(err, " s, serial 1001, done\n")) << err;
    for (size_t k = 0; k < 2; ++k) {
        const std::string memory = readFile(units_[k]->path("flash.bin"));
        EXPECT_EQ(memory.substr(0, 256), image_);
        EXPECT_EQ(u32le(memory, SERIAL_AT), 1000 + k);
    }
    EXPECT_EQ(readFile(counter_), "1002\n");

    const std::string log = readFile(csv());
    ASSERT_EQ(log.rfind("unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n", 0),
              0u)
        << log;
    EXPECT_TRUE(contains(log, ",done,1000," + sentCrc(image_, 1000) + ",\n")) << log;
    EXPECT_TRUE(contains(log, ",done,1001," + sentCrc(image_, 1001) + ",\n")) << log;
    const std::string json = flash.out();
    EXPECT_TRUE(contains(json, "\"serial\":1000,\"crc32\":\"" + sentCrc(image_, 1000) + "\"}"))
        << json;
    EXPECT_TRUE(contains(json, "\"serial\":1001,\"crc32\":\"" + sentCrc(image_, 1001) + "\"}"))
        << json;
}

// A counter file that goes away (a share unmounted, the file moved) is
// never taken for a new sequence: the loop that created it says so, and its
// next unit is refused with the file named, left as it came.
TEST_F(FlashSerial, ACounterFileThatGoesAwayIsNeverStartedOver)
{
    FlashProcess flash(out_);
    plugIn();
    ASSERT_TRUE(flash.start(loopArgs({"--serial-start", "1000"}), comDir_));
    ASSERT_TRUE(flash.waitForErr(
        "serial numbers start at 1000 in the new counter file " + counter_ + "\n", 30.0))
        << flash.err();
    takeAway(flash, 1);
    ASSERT_EQ(::rename(counter_.c_str(), (counter_ + ".moved").c_str()), 0);
    SimProcess &second = plugIn();
    EXPECT_EQ(flash.wait(30.0), 3) << flash.err();

    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, " s, serial 1000, done\n")) << err;
    EXPECT_TRUE(contains(err, "korvex-flash: the counter file " + counter_ +
                                  " does not exist: a serial sequence never starts over by "
                                  "itself; to start a new one deliberately, give --serial-start N"))
        << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 1 done, 0 failed\n");
    EXPECT_FALSE(contains(second.received(), "pf")) << "the second unit was programmed";
    EXPECT_NE(::access(counter_.c_str(), F_OK), 0) << "a counter file was made again";
    EXPECT_EQ(readFile(counter_ + ".moved"), "1001\n");

    // Nor does a single run without --serial-start begin one.
    SimProcess sim;
    ASSERT_TRUE(sim.start({})) << sim.error();
    std::vector<std::string> args = singleRun(sim, "0x100:u32le", "5");
    args.resize(args.size() - 2);
    const korvex_test::FlashResult r = korvex_test::runFlash(args, sim.comDir());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, counter_ + " does not exist: a serial sequence never starts over"))
        << r.err;
    EXPECT_TRUE(sim.received().empty());
    EXPECT_NE(::access(counter_.c_str(), F_OK), 0);
}

// Another program keeps the counter file's lock: a run whose device
// answered waits for it and says so, then gives up as on any refusal (the
// device untouched, exit 3); Ctrl-C ends the wait at once.
TEST_F(FlashSerial, ACounterLockKeptElsewhereIsToldGivenUpAndEndedByCtrlC)
{
    std::ofstream(counter_) << "7\n";
    const std::string lock = counter_ + ".lock";
    korvex_test::LockHolder holder(lock);
    ASSERT_TRUE(holder.holding(10.0));
    SimProcess sim;
    ASSERT_TRUE(sim.start({})) << sim.error();
    std::vector<std::string> args = singleRun(sim, "0x100:u32le", "1");
    args.resize(args.size() - 2);
    const std::string waiting = "waiting for the serial-number lock " + lock + "\n";
    {
        // 0.5 s until the wait is told, 3 s until it is given up.
        korvex_test::ScopedEnvironment scale("KORVEX_LOCK_TIME_SCALE", "0.05");
        const korvex_test::FlashResult r = korvex_test::runFlash(args, sim.comDir());
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, waiting)) << r.err;
        EXPECT_TRUE(contains(r.err, "korvex-flash: the serial-number lock " + lock +
                                        " is held by another program: no number was taken"))
            << r.err;
    }
    {
        // 2 s until the wait is told, 12 s until it is given up.
        korvex_test::ScopedEnvironment scale("KORVEX_LOCK_TIME_SCALE", "0.2");
        FlashProcess flash(out_);
        ASSERT_TRUE(flash.start(args, sim.comDir()));
        ASSERT_TRUE(flash.waitForErr(waiting, 30.0)) << flash.err();
        flash.signal(SIGINT);
        EXPECT_EQ(flash.wait(5.0), 130) << flash.err();
    }
    EXPECT_EQ(readFile(counter_), "7\n");
    EXPECT_FALSE(contains(sim.received(), "pf")) << "the device was programmed";
}

TEST_F(FlashSerial, AFailedUnitKeepsItsNumberAndTheNextGetsTheNextOne)
{
    // A log begun without serial numbers: its rows stay, its header gains
    // the columns.
    const std::string oldRow = "1,2026-01-01T00:00:00,COM7,1.0,256,1.00,done\n";
    std::ofstream(csv()) << "unit,time,port,bootloader,bytes,seconds,result\n" << oldRow;
    std::ofstream(counter_) << "41\n";
    FlashProcess flash(out_);
    plugIn({"--fault", "no-xoff"});
    ASSERT_TRUE(flash.start(loopArgs({"--retries", "1", "--progress=json"}), comDir_));
    ASSERT_TRUE(flash.waitForErr("unit 1: programming again (retry 1 of 1)\n", 30.0))
        << flash.err();
    ASSERT_TRUE(flash.waitForErr("unit 1 failed: serial 41 stays with it", 30.0)) << flash.err();
    takeAway(flash, 1);
    plugIn();
    takeAway(flash, 2);
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();

    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "unit 1: COM7, bootloader 1.0, 0 bytes, ")) << err;
    EXPECT_TRUE(contains(err, " s, serial 41, programming failed\n")) << err;
    EXPECT_TRUE(contains(err, " s, serial 42, done\n")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 1 done, 1 failed\n");
    EXPECT_EQ(u32le(readFile(units_[1]->path("flash.bin")), SERIAL_AT), 42u);
    EXPECT_EQ(readFile(counter_), "43\n");

    const std::string log = readFile(csv());
    EXPECT_EQ(
        log.rfind("unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n" + oldRow,
                  0),
        0u)
        << log;
    EXPECT_TRUE(contains(log, ",programming failed,41," + sentCrc(image_, 41) + ",")) << log;
    EXPECT_TRUE(contains(log, ",done,42," + sentCrc(image_, 42) + ",\n")) << log;
    // The events tell the attempts: a first-pass unit is one done at its first.
    const std::string json = flash.out();
    EXPECT_TRUE(contains(json, "\"attempts\":2,\"result\":\"programming failed\",\"serial\":41,"))
        << json;
    EXPECT_TRUE(contains(json, "\"attempts\":1,\"result\":\"done\",\"serial\":42,")) << json;
}

TEST_F(FlashSerial, ASingleRunTakesANumberAndOneThatDoesNotFitTouchesNothing)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
    std::vector<std::string> args = singleRun(sim, "0x100:ascii:3", "998");
    args.push_back("--progress=json");
    for (const char *expected : {"998", "999"}) {
        const korvex_test::FlashResult r = korvex_test::runFlash(args, sim.comDir());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\"serial\":" + std::string(expected) + ",\"crc32\":\""))
            << r.out;
        EXPECT_EQ(readFile(sim.path("flash.bin")).substr(SERIAL_AT, 3), expected);
    }
    EXPECT_EQ(readFile(counter_), "1000\n");
    // 1000 has four digits: refused before the port is opened.
    const korvex_test::FlashResult r = korvex_test::runFlash(args, sim.comDir());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "1000 does not fit ascii:3 (at most 999)")) << r.err;
    int connections = 0;
    for (const korvex_test::TranscriptEntry &entry : sim.transcript())
        connections += entry.kind == "EVENT" && entry.data.rfind("connected", 0) == 0;
    EXPECT_EQ(connections, 2);
    EXPECT_EQ(readFile(counter_), "1000\n");

    // Without the counter file's name, nothing runs.
    const korvex_test::FlashResult usage = korvex_test::runFlash(
        {"-p", std::to_string(sim.port()), "-f", hex_, "--serial", "0x100:u32le"}, sim.comDir());
    EXPECT_EQ(usage.status, 64);
    EXPECT_TRUE(contains(usage.err, "--serial needs --serial-file")) << usage.err;
    // Over the file's own bytes only on purpose.
    const korvex_test::FlashResult overlap =
        korvex_test::runFlash({"-p", std::to_string(sim.port()), "--settings", "/dev/null", "-f",
                               hex_, "--serial", "0xFE:u32le", "--serial-file", counter_},
                              sim.comDir());
    EXPECT_EQ(overlap.status, 3);
    EXPECT_TRUE(contains(overlap.err, "0xFE–0x101 would overwrite the file's data (0x0–0xFF)"))
        << overlap.err;
}

TEST_F(FlashSerial, TheNumberGoesIntoTheEepromImageWhenAsked)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--eeprom-out", sim.path("eeprom.bin")})) << sim.error();
    const korvex_test::FlashResult r = korvex_test::runFlash(
        {"-p", std::to_string(sim.port()), "-b", "115200", "--settings", "/dev/null", "-e", hex_,
         "--serial", "0x100:hex:4", "--serial-eeprom", "--serial-file", counter_, "--serial-start",
         "48879"},
        sim.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string memory = readFile(sim.path("eeprom.bin"));
    EXPECT_EQ(memory.substr(0, 256), image_);
    EXPECT_EQ(memory.substr(SERIAL_AT, 5), std::string("BEEF\xFF", 5));
    EXPECT_EQ(readFile(counter_), "48880\n");
    // The EEPROM option without an EEPROM file is a usage error.
    const korvex_test::FlashResult usage = korvex_test::runFlash(
        {"-p", std::to_string(sim.port()), "--settings", "/dev/null", "-f", hex_, "--serial",
         "0x100:u32le", "--serial-eeprom", "--serial-file", counter_},
        sim.comDir());
    EXPECT_EQ(usage.status, 64);
    EXPECT_TRUE(contains(usage.err, "--serial-eeprom needs an EEPROM file (-e)")) << usage.err;
}

// Killed at any moment, around the taking of a number and after: the
// counter file always holds a number, it never goes back, and no number is
// given to two units. A station killed leaves none of its workers behind.
void FlashSerial::killAtRandomMoments(const KillRun &run)
{
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int k = 1; k <= run.slots; ++k) {
        sims.push_back(std::make_unique<SimProcess>());
        SimProcess &sim = *sims.back();
        ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
        ASSERT_EQ(::symlink(sim.device().c_str(), (comDir_ + "/com" + std::to_string(k)).c_str()),
                  0);
    }
    std::vector<std::string> args;
    if (run.slots == 1) {
        args = singleRun(*sims[0], "0x100:u32le", "1");
        args[1] = "1";
    } else {
        for (int k = 1; k <= run.slots; ++k)
            args.insert(args.end(), {"-p", std::to_string(k)});
        args.insert(args.end(), {"-b", "115200", "--settings", "/dev/null", "-f", hex_, "--serial",
                                 "0x100:u32le", "--serial-file", counter_, "--serial-start", "1",
                                 "--loop", "--next", "enter", "--progress=json"});
    }
    const auto unitsEnded = [](const FlashProcess &flash) {
        size_t units = 0;
        for (size_t at = flash.out().find("{\"event\":\"unit\""); at != std::string::npos;
             at = flash.out().find("{\"event\":\"unit\"", at + 1))
            ++units;
        return units;
    };
    // A whole run: a single one ends by itself, a station once each slot
    // has ended its unit (then Ctrl-C).
    const auto endWhole = [&](FlashProcess &flash) {
        if (run.slots > 1) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (unitsEnded(flash) < static_cast<size_t>(run.slots) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            flash.signal(SIGINT);
        }
        return flash.wait(20.0);
    };
    const auto workers = [](const FlashProcess &flash) {
        std::vector<long> pids;
        const std::string out = flash.out();
        const std::string tag = "\"pid\":";
        for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
            pids.push_back(std::stol(out.substr(at + tag.size())));
        return pids;
    };

    // Each device has seen the end of every connection made to it, so that
    // the next run's synchronisation finds it waiting for one (a port opened
    // again before the device read the hang-up would find it still
    // connected, ignoring the sync).
    const auto devicesSawTheHangUps = [&] {
        for (const auto &sim : sims) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (;;) {
                int opened = 0;
                int hungUp = 0;
                for (const korvex_test::TranscriptEntry &entry : sim->transcript()) {
                    opened += entry.kind == "EVENT" && entry.data == "open";
                    hungUp += entry.kind == "EVENT" && entry.data == "hangup";
                }
                if (opened == hungUp)
                    break;
                if (std::chrono::steady_clock::now() >= until)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    };

    // When a run takes its first number: the kills fall before and after it.
    const auto before = std::chrono::steady_clock::now();
    {
        FlashProcess probe(out_);
        ASSERT_TRUE(probe.start(args, comDir_));
        long long takeUs = -1;
        while (takeUs < 0 && std::chrono::steady_clock::now() - before < std::chrono::seconds(20)) {
            if (readFile(counter_) != "" && readFile(counter_) != "1\n")
                takeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - before)
                             .count();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_EQ(endWhole(probe), 0) << probe.err();
        ASSERT_GT(takeUs, 0);
        ASSERT_TRUE(devicesSawTheHangUps());
        centreUs_ = static_cast<double>(takeUs);
    }

    std::mt19937 random(12345);
    uint64_t counter = 1 + static_cast<uint64_t>(run.slots);
    ASSERT_EQ(readFile(counter_), std::to_string(counter) + "\n");
    uint64_t lastGiven = counter - 1;  // the highest number of a run that ended whole
    int kills = 0;
    int killedBefore = 0;  // before a number was taken
    int killedAfter = 0;
    int whole = 0;
    for (int round = 0; round < run.rounds; ++round) {
        TempDir out;
        FlashProcess flash(out);
        ASSERT_TRUE(flash.start(args, comDir_));
        // The kills fall between the start and twice the moment of the
        // taking. That moment follows the machine's load, so it is learnt as
        // the rounds go: a kill before the taking says it comes later, one
        // after says earlier.
        const bool killed = round % run.wholeEvery != run.wholeEvery - 1;
        int status;
        if (killed) {
            std::uniform_int_distribution<long long> moment(0,
                                                            static_cast<long long>(2 * centreUs_));
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            flash.signal(SIGKILL);
            status = flash.wait(20.0);
        } else {
            status = endWhole(flash);
        }
        ASSERT_NE(status, -1);
        // The next round's workers find their ports free.
        for (const long pid : workers(flash)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::kill(static_cast<pid_t>(pid), 0) == 0 && !zombie(pid) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(::kill(static_cast<pid_t>(pid), 0) != 0 || zombie(pid))
                << "the worker " << pid << " outlived its station";
        }
        ASSERT_TRUE(devicesSawTheHangUps());

        const std::string text = readFile(counter_);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << text;
        ASSERT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
        const uint64_t now = std::stoull(text);
        ASSERT_GE(now, counter) << "the counter went back";
        ASSERT_LE(now, counter + static_cast<uint64_t>(run.slots)) << "a unit took two numbers";
        if (status == 128 + SIGKILL) {
            ++kills;
            ++(now == counter ? killedBefore : killedAfter);
            centreUs_ *= now == counter ? 1.04 : 1 / 1.04;
        } else {
            // Every unit of the whole run took one of the counter's numbers
            // and holds it in its memory.
            ASSERT_EQ(status, 0) << flash.err();
            ASSERT_EQ(now, counter + static_cast<uint64_t>(run.slots)) << flash.err();
            ASSERT_GT(counter, lastGiven);
            std::vector<uint64_t> held;
            for (const auto &sim : sims)
                held.push_back(u32le(readFile(sim->path("flash.bin")), SERIAL_AT));
            std::sort(held.begin(), held.end());
            for (size_t k = 0; k < held.size(); ++k)
                ASSERT_EQ(held[k], counter + k) << flash.err();
            for (const uint64_t number : held)
                ASSERT_TRUE(contains(flash.err(), "serial " + std::to_string(number)))
                    << flash.err();
            lastGiven = now - 1;
            ++whole;
        }
        counter = now;
    }
    const int wholeRounds = run.rounds / run.wholeEvery;
    EXPECT_GE(kills, run.rounds - wholeRounds - run.rounds / 20);
    EXPECT_GE(killedBefore, run.rounds / 15);
    EXPECT_GE(killedAfter, run.rounds / 15);
    EXPECT_GE(whole, wholeRounds - 1);
    // Temporary files of interrupted writes do not pile up.
    int leftovers = 0;
    std::string listing;
    korvex_test::commandOutput("ls -a '" + tmp_.path() + "'", &listing);
    for (size_t at = listing.find(".TMP"); at != std::string::npos;
         at = listing.find(".TMP", at + 1))
        ++leftovers;
    EXPECT_LE(leftovers, 1) << listing;
}

TEST_F(FlashSerial, KilledAtAnyMomentNoNumberIsGivenTwice)
{
    KillRun run;
    run.rounds = 200;
    run.wholeEvery = 30;
    killAtRandomMoments(run);
}

TEST_F(FlashSerial, AStationKilledAtAnyMomentGivesNoNumberTwice)
{
    KillRun run;
    run.slots = 2;
    run.rounds = 60;
    run.wholeEvery = 15;
    killAtRandomMoments(run);
}

}  // namespace
