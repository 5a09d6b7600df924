// A station whose processes are killed: a slot's worker in the middle of its
// unit costs that unit only, one that ends between units is started again
// after a growing pause until the slot gives up, a restarted worker programs
// the firmware the station checked (or none), and the station killed leaves
// no worker and no open port behind.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// The JSON events of one kind, as lines.
std::vector<std::string> eventsOf(const std::string &json, const std::string &kind)
{
    std::vector<std::string> found;
    std::istringstream in(json);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"event\":\"" + kind + "\"", 0) == 0)
            found.push_back(line);
    return found;
}

long numberField(const std::string &event, const std::string &name)
{
    std::smatch match;
    if (!std::regex_search(event, match, std::regex("\"" + name + "\":([0-9]+)")))
        return -1;
    return std::stol(match[1]);
}

// Ended: gone, or a zombie nobody has reaped yet (its parent gone too).
bool processEnded(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsWithin(long pid, double timeoutS)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    while (!processEnded(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return processEnded(pid);
}

size_t hangUpsOf(const SimProcess &unit)
{
    size_t count = 0;
    for (const korvex_test::TranscriptEntry &entry : unit.transcript())
        count += entry.kind == "EVENT" && entry.data == "hangup";
    return count;
}

// A HEX file of another pattern than makeHex's, with its binary beside it.
std::string otherHex(const TempDir &dir, const std::string &name, size_t size)
{
    const std::string bin = dir.file(name + ".bin");
    {
        std::ofstream out(bin, std::ios::binary);
        for (size_t k = 0; k < size; ++k)
            out.put(static_cast<char>((k * 13 + 101) & 0xFF));
    }
    const std::string hex = dir.file(name);
    const std::string command = "objcopy -I binary -O ihex '" + bin + "' '" + hex + "'";
    return std::system(command.c_str()) == 0 ? hex : std::string();
}

// The value of `--NAME=VALUE` on a running process's command line.
std::string commandLineValue(long pid, const std::string &name)
{
    const std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string prefix = "--" + name + "=";
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find('\0', at);
        const std::string word = line.substr(at, end == std::string::npos ? end : end - at);
        if (word.rfind(prefix, 0) == 0)
            return word.substr(prefix.size());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::string();
}

// The pids of the `slot` events of one slot, in order.
std::vector<long> workersOf(const std::string &out, long slot)
{
    std::vector<long> pids;
    for (const std::string &event : eventsOf(out, "slot"))
        if (numberField(event, "slot") == slot)
            pids.push_back(numberField(event, "pid"));
    return pids;
}

// Waits until the standard error of a running process holds `text`.
bool saysWithin(long pid, const std::string &text, double timeoutS)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/2";
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0)
        return false;
    const std::string path(target, static_cast<size_t>(size));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    while (!contains(readFile(path), text) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return contains(readFile(path), text);
}

class StationFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
    }

    // The units on COM1..COMn, paced at the line's rate so that a unit
    // takes a while; each writes its flash to a file of its own.
    void plugIn(int slots)
    {
        for (int k = 1; k <= slots; ++k) {
            units_.push_back(std::make_unique<SimProcess>());
            SimProcess &unit = *units_.back();
            ASSERT_TRUE(unit.start({"--baud", "115200", "--flash-out", unit.path("flash.bin")}))
                << unit.error();
            const std::string link = comDir_ + "/com" + std::to_string(k);
            ASSERT_EQ(::symlink(unit.device().c_str(), link.c_str()), 0);
        }
    }

    std::vector<std::string> stationArgs(int slots) const
    {
        std::vector<std::string> all;
        for (int k = 1; k <= slots; ++k)
            all.insert(all.end(), {"-p", std::to_string(k)});
        all.insert(all.end(), {"-b", "115200", "--settings", "/dev/null", "-f", hex_, "--loop",
                               "--next", "enter", "--progress=json"});
        return all;
    }

    // Waits until `ready` holds for the station's standard output.
    template <typename Ready>
    bool waitFor(const FlashProcess &flash, Ready ready, double timeoutS) const
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (ready(flash.out()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Whether slot `slot` is sending its image.
    static bool uploading(const std::string &out, long slot)
    {
        for (const std::string &event : eventsOf(out, "progress"))
            if (numberField(event, "slot") == slot)
                return true;
        return false;
    }

    std::string memory(size_t unit, size_t size) const
    {
        return readFile(units_[unit]->path("flash.bin")).substr(0, size);
    }

    TempDir tmp_;
    TempDir out_;
    std::string comDir_;
    std::string hex_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

// One slot's worker killed in the middle of its unit: that unit fails, the
// slot goes on with a worker of its own and programs its next unit; the
// other slots' workers and units are left alone.
TEST_F(StationFaults, AWorkerKilledMidUnitCostsThatUnitOnly)
{
    hex_ = makeHex(tmp_, "app.hex", 4096, true);
    ASSERT_FALSE(hex_.empty());
    const std::string image = readFile(hex_ + ".bin");
    plugIn(3);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(3), comDir_));
    ASSERT_TRUE(waitFor(
        flash, [](const std::string &out) { return uploading(out, 2); }, 60.0))
        << flash.err() << flash.out();
    const std::vector<std::string> started = eventsOf(flash.out(), "slot");
    ASSERT_EQ(started.size(), 3u) << flash.out();
    ASSERT_EQ(::kill(static_cast<pid_t>(numberField(started[1], "pid")), SIGKILL), 0);

    // Slots 1 and 3 finish their first unit, slot 2 its second.
    auto finished = [](const std::string &out) {
        int units[4] = {0, 0, 0, 0};
        for (const std::string &event : eventsOf(out, "unit")) {
            const long slot = numberField(event, "slot");
            if (slot >= 1 && slot <= 3)
                ++units[slot];
        }
        return units[1] == 1 && units[2] == 1 && units[3] == 1;
    };
    ASSERT_TRUE(waitFor(flash, finished, 60.0)) << flash.err() << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();

    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "COM1: units: 1 done, 0 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM2: units: 1 done, 1 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM3: units: 1 done, 0 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM2: unit 1: COM2, failed\n")) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("COM2: unit 2: COM2, bootloader .*, done\n")))
        << err;
    for (size_t unit = 0; unit < 3; ++unit)
        EXPECT_EQ(memory(unit, image.size()), image) << "COM" << unit + 1;
    // The slot's units are counted on across its workers.
    std::vector<long> secondSlotUnits;
    for (const std::string &event : eventsOf(flash.out(), "unit"))
        if (numberField(event, "slot") == 2)
            secondSlotUnits.push_back(numberField(event, "unit"));
    EXPECT_EQ(secondSlotUnits, std::vector<long>{2});
    // The others kept their workers: one start each.
    std::vector<long> slotsStarted;
    for (const std::string &event : eventsOf(flash.out(), "slot"))
        slotsStarted.push_back(numberField(event, "slot"));
    EXPECT_EQ(std::count(slotsStarted.begin(), slotsStarted.end(), 1), 1);
    EXPECT_EQ(std::count(slotsStarted.begin(), slotsStarted.end(), 2), 2);
    EXPECT_EQ(std::count(slotsStarted.begin(), slotsStarted.end(), 3), 1);
}

// The station killed in the middle of its units: its workers end, and with
// them the ports they held (each device sees its line hung up).
TEST_F(StationFaults, TheStationKilledLeavesNoWorkerAndNoOpenPort)
{
    hex_ = makeHex(tmp_, "big.hex", 16384, true);
    ASSERT_FALSE(hex_.empty());
    plugIn(2);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(2), comDir_));
    ASSERT_TRUE(waitFor(
        flash, [](const std::string &out) { return uploading(out, 1) && uploading(out, 2); }, 60.0))
        << flash.err() << flash.out();
    const std::vector<std::string> started = eventsOf(flash.out(), "slot");
    ASSERT_EQ(started.size(), 2u) << flash.out();
    std::vector<size_t> hangUps;
    for (const auto &unit : units_)
        hangUps.push_back(hangUpsOf(*unit));
    flash.signal(SIGKILL);
    EXPECT_EQ(flash.wait(10.0), 128 + SIGKILL);

    for (const std::string &event : started) {
        const long pid = numberField(event, "pid");
        EXPECT_TRUE(endsWithin(pid, 5.0)) << "the worker " << pid << " of " << event;
    }
    for (size_t k = 0; k < units_.size(); ++k) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (hangUpsOf(*units_[k]) == hangUps[k] && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(hangUpsOf(*units_[k]), hangUps[k]) << "COM" << k + 1 << " is still open";
    }
}

// A firmware file replaced while the station runs: a worker started again
// after a kill still programs the image the station checked at its start.
TEST_F(StationFaults, ARestartedWorkerProgramsTheFirmwareTheStationChecked)
{
    hex_ = makeHex(tmp_, "app.hex", 4096, true);
    ASSERT_FALSE(hex_.empty());
    const std::string image = readFile(hex_ + ".bin");
    const std::string replacement = otherHex(tmp_, "new.hex", 4096);
    ASSERT_FALSE(replacement.empty());
    plugIn(2);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(2), comDir_));
    ASSERT_TRUE(waitFor(
        flash, [](const std::string &out) { return uploading(out, 2); }, 60.0))
        << flash.err() << flash.out();
    std::filesystem::rename(replacement, hex_);
    ASSERT_EQ(::kill(static_cast<pid_t>(workersOf(flash.out(), 2).at(0)), SIGKILL), 0);
    auto secondUnitDone = [](const std::string &out) {
        for (const std::string &event : eventsOf(out, "unit"))
            if (numberField(event, "slot") == 2 && numberField(event, "unit") == 2)
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(flash, secondUnitDone, 60.0)) << flash.err() << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "COM2: units: 1 done, 1 failed\n")) << flash.err();
    EXPECT_TRUE(memory(1, image.size()) == image) << "COM2 holds another image";
}

// The station's copy of a file changed under a worker started again: the
// slot takes no number, logs no row and ends, and so does the station
// (exit status 3); its private folder goes with it.
TEST_F(StationFaults, AChangedCopyOfTheFirmwareEndsTheStation)
{
    ASSERT_EQ(::setenv("KORVEX_STATION_RESTART_MS", "20", 1), 0);
    hex_ = makeHex(tmp_, "app.hex", 1024, true);
    ASSERT_FALSE(hex_.empty());
    const std::string replacement = otherHex(tmp_, "new.hex", 1024);
    ASSERT_FALSE(replacement.empty());
    plugIn(2);
    const std::string counter = tmp_.file("counter.txt");
    const std::string csv = tmp_.file("units.csv");
    std::vector<std::string> args = stationArgs(2);
    args.insert(args.end(), {"--serial", "0x400:u32le", "--serial-file", counter, "--serial-start",
                             "500", "--log-csv", csv});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args, comDir_));
    auto bothWait = [](const std::string &out) {
        return eventsOf(out, "waiting_operator").size() == 2;
    };
    ASSERT_TRUE(waitFor(flash, bothWait, 60.0)) << flash.err() << flash.out();
    const long worker = workersOf(flash.out(), 2).at(0);
    const std::string copy = commandLineValue(worker, "flash");
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy, hex_);
    const std::filesystem::path folder = std::filesystem::path(copy).parent_path().parent_path();
    // Read-only: the copy is changed only by one who means to.
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    ASSERT_EQ(::chmod(std::filesystem::path(copy).parent_path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    {
        std::ofstream(copy, std::ios::trunc) << readFile(replacement);
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);

    EXPECT_EQ(flash.wait(30.0), 3) << flash.err();
    ::unsetenv("KORVEX_STATION_RESTART_MS");
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "COM2: ended: firmware changed\n")) << err;
    EXPECT_TRUE(contains(err, "COM1: units: 1 done, 0 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM2: units: 1 done, 0 failed\n")) << err;
    EXPECT_TRUE(contains(err, "korvex-flash: COM2: firmware changed\n")) << err;
    EXPECT_EQ(readFile(counter), "502\n");
    std::istringstream rows(readFile(csv));
    int lines = 0;
    for (std::string line; std::getline(rows, line);)
        ++lines;
    EXPECT_EQ(lines, 3) << readFile(csv);  // the header and the two first units
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// A worker that ends by itself between units is started again after a pause
// that grows; five such ends in a row and the slot gives up, saying why in
// the worker's own last words, and the station does not end with 0.
TEST_F(StationFaults, AWorkerEndingBetweenUnitsIsRestartedThenTheSlotGivesUp)
{
    constexpr int FIRST_PAUSE_MS = 40;
    ASSERT_EQ(::setenv("KORVEX_STATION_RESTART_MS", std::to_string(FIRST_PAUSE_MS).c_str(), 1), 0);
    hex_ = makeHex(tmp_, "app.hex", 256, true);
    ASSERT_FALSE(hex_.empty());
    plugIn(1);
    // The second slot's adapter is not plugged in: its worker waits for it.
    const std::string later = tmp_.file("adapter-later");
    std::vector<std::string> args = stationArgs(1);
    args.insert(args.begin(), {"-p", later});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args, comDir_));
    for (int end = 1; end <= 5; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        std::vector<long> workers;
        ASSERT_TRUE(waitFor(
            flash,
            [&](const std::string &out) {
                workers = workersOf(out, 1);
                return workers.size() == static_cast<size_t>(end);
            },
            30.0))
            << flash.out();
        // Killed once it has said what it waits for.
        ASSERT_TRUE(saysWithin(workers.back(), "waiting for port " + later, 30.0));
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(workers.back()), SIGKILL), 0);
        if (end == 5)
            break;
        ASSERT_TRUE(waitFor(
            flash,
            [&](const std::string &out) { return workersOf(out, 1).size() > workers.size(); },
            30.0))
            << flash.out();
        const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - killed)
                                .count();
        EXPECT_GE(paused, FIRST_PAUSE_MS << (end - 1));
    }
    auto gaveUp = [](const std::string &out) {
        for (const std::string &event : eventsOf(out, "slot_ended"))
            if (contains(event, "\"gave_up\":true"))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(flash, gaveUp, 30.0)) << flash.out();
    // The other slot goes on: its unit done, it waits for the next.
    ASSERT_TRUE(waitFor(
        flash, [](const std::string &out) { return !eventsOf(out, "waiting_operator").empty(); },
        60.0))
        << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();
    ::unsetenv("KORVEX_STATION_RESTART_MS");
    const std::string err = flash.err();
    const std::vector<std::string> ends = eventsOf(flash.out(), "slot_ended");
    ASSERT_GE(ends.size(), 5u) << flash.out();
    for (size_t k = 0; k < 5; ++k)
        EXPECT_TRUE(contains(ends[k], "waiting for port " + later + "\"")) << ends[k];
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\n" + later + ": ended: .*waiting for port " + later + "\n")))
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\n" + later +
                                                  ": the slot's worker ended: .*waiting for port " +
                                                  later + "; it is started again\n")))
        << err;
}

// Ports that can never be a slot's are refused before any slot starts, each
// named; a path not there yet is waited for.
TEST_F(StationFaults, PortsThatCanNeverBeThereAreRefusedBeforeAnySlotStarts)
{
    hex_ = makeHex(tmp_, "app.hex", 256, true);
    ASSERT_FALSE(hex_.empty());
    plugIn(1);
    const std::string plainA = tmp_.file("a");
    const std::string plainB = tmp_.file("b");
    {
        std::ofstream(plainA) << "x";
    }
    {
        std::ofstream(plainB) << "x";
    }
    struct Case {
        std::vector<std::string> ports;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {{plainA, plainB}, {plainA, plainB}},
        {{"1", "COM9", plainB}, {"COM9", plainB}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ports.back());
        std::vector<std::string> args;
        for (const std::string &port : c.ports)
            args.insert(args.end(), {"-p", port});
        args.insert(args.end(), {"--settings", "/dev/null", "-f", hex_, "--loop"});
        const korvex_test::FlashResult r = runFlash(args, comDir_);
        EXPECT_EQ(r.status, 64) << r.err;
        for (const std::string &port : c.named)
            EXPECT_TRUE(contains(r.err, "korvex-flash: no listed serial port is " + port) ||
                        contains(r.err, "korvex-flash: " + port))
                << port << "\n"
                << r.err;
        EXPECT_FALSE(contains(r.err, "units:")) << r.err;
    }
}

}  // namespace
