// A station whose processes are killed: a slot's worker in the middle of its
// unit costs that unit only, and the station killed leaves no worker and no
// open port behind.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

}  // namespace
