// korvex-flash --loop with several ports: a station whose slots, one per
// port, each a worker process, program their units at the same time; the
// station alone hands out the serial numbers and writes the log. The units
// here stay on their ports and go on with --next enter, so that no slot
// looks for a port that is gone (and could be another test's pseudo-terminal
// by then).

#include "flash_process.h"
#include "lock_holder.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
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

constexpr uint32_t SERIAL_AT = 0x800;  // just past the image's 2048 bytes

uint32_t u32le(const std::string &bytes, size_t at)
{
    if (bytes.size() < at + 4)
        return 0xFFFFFFFFu;
    uint32_t value = 0;
    for (int k = 3; k >= 0; --k)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
    return value;
}

// The CRC-32 of what a unit was sent: the image with the number after it.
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

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

std::vector<std::string> splitCsv(const std::string &row)
{
    std::vector<std::string> fields;
    std::stringstream in(row);
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
    if (!row.empty() && row.back() == ',')
        fields.push_back("");
    return fields;
}

// The JSON events of one kind, as lines.
std::vector<std::string> eventsOf(const std::string &json, const std::string &kind)
{
    std::vector<std::string> found;
    for (const std::string &line : lines(json))
        if (line.rfind("{\"event\":\"" + kind + "\"", 0) == 0)
            found.push_back(line);
    return found;
}

std::string field(const std::string &event, const std::string &name)
{
    std::smatch match;
    const std::regex pattern("\"" + name + "\":(\"[^\"]*\"|[0-9.]+)");
    if (!std::regex_search(event, match, pattern))
        return "";
    std::string value = match[1];
    if (!value.empty() && value.front() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

class FlashStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = makeHex(tmp_, "app.hex", 2048, true);
        ASSERT_FALSE(hex_.empty());
        image_ = readFile(hex_ + ".bin");
        counter_ = tmp_.file("next-serial.txt");
    }

    // The unit on port COM<number>: a simulator that writes its flash to a
    // file of its own and stays.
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

    std::vector<std::string> stationArgs(int slots, const std::vector<std::string> &more) const
    {
        std::vector<std::string> all;
        for (int k = 1; k <= slots; ++k)
            all.insert(all.end(), {"-p", std::to_string(k)});
        all.insert(all.end(), {"-b", "115200", "--settings", "/dev/null", "-f", hex_, "--loop",
                               "--next", "enter", "--progress=json"});
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // Waits until standard output holds `count` events of `kind`.
    bool waitForEvents(const FlashProcess &flash, const std::string &kind, size_t count,
                       double timeoutS) const
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (eventsOf(flash.out(), kind).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string csv() const { return tmp_.file("units.csv"); }

    TempDir tmp_;
    TempDir out_;
    std::string comDir_;
    std::string hex_;
    std::string image_;
    std::string counter_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

// Three slots program their units at once: each device holds the image with
// a number of its own, no number twice; the log (begun by a single-port
// loop) gains the slot column once and takes each row whole; every event
// names its slot.
TEST_F(FlashStation, SlotsProgramTheirUnitsInParallelEachWithItsOwnNumber)
{
    const std::string oldRow = "1,2026-01-01T00:00:00,COM7,1.0,256,1.00,done\n";
    std::ofstream(csv()) << "unit,time,port,bootloader,bytes,seconds,result\n" << oldRow;
    for (int k = 1; k <= 3; ++k)
        plugIn(k);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(3, {"--serial", "0x800:u32le", "--serial-file", counter_,
                                            "--serial-start", "500", "--log-csv", csv()}),
                            comDir_));
    ASSERT_TRUE(waitForEvents(flash, "waiting_operator", 3, 60.0)) << flash.err() << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err() << flash.out();

    const std::string json = flash.out();
    // In parallel: every slot began programming before any unit ended.
    const std::string firstUnit = eventsOf(json, "unit").at(0);
    const size_t firstEnd = json.find(firstUnit);
    for (int slot = 1; slot <= 3; ++slot) {
        const std::string begun = "{\"event\":\"phase\",\"slot\":" + std::to_string(slot) +
                                  ",\"phase\":\"programming flash\"";
        EXPECT_LT(json.find(begun), firstEnd) << json;
    }
    std::set<uint32_t> serials;
    for (size_t k = 0; k < 3; ++k) {
        const std::string memory = readFile(units_[k]->path("flash.bin"));
        EXPECT_EQ(memory.substr(0, image_.size()), image_) << "unit " << k + 1;
        serials.insert(u32le(memory, SERIAL_AT));
    }
    EXPECT_EQ(serials, (std::set<uint32_t>{500, 501, 502}));
    EXPECT_EQ(readFile(counter_), "503\n");

    const std::vector<std::string> rows = lines(readFile(csv()));
    ASSERT_EQ(rows.size(), 5u) << readFile(csv());
    EXPECT_EQ(rows[0], "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,slot");
    EXPECT_EQ(rows[1] + "\n", oldRow);
    std::set<std::string> slotsLogged;
    for (size_t k = 2; k < rows.size(); ++k) {
        const std::vector<std::string> cells = splitCsv(rows[k]);
        ASSERT_EQ(cells.size(), 11u) << rows[k];
        const int slot = std::stoi(cells[10]);
        EXPECT_EQ(cells[2], "COM" + cells[10]) << rows[k];
        EXPECT_EQ(cells[6], "done") << rows[k];
        const uint32_t serial = static_cast<uint32_t>(std::stoul(cells[7]));
        EXPECT_EQ(
            u32le(readFile(units_[static_cast<size_t>(slot - 1)]->path("flash.bin")), SERIAL_AT),
            serial)
            << rows[k];
        EXPECT_EQ(cells[8], sentCrc(image_, serial)) << rows[k];
        slotsLogged.insert(cells[10]);
    }
    EXPECT_EQ(slotsLogged, (std::set<std::string>{"1", "2", "3"}));

    for (const std::string &line : lines(json)) {
        if (line.rfind("{\"event\":\"result\"", 0) != 0) {
            EXPECT_FALSE(field(line, "slot").empty()) << line;
        }
    }
    for (const std::string &unit : eventsOf(json, "unit")) {
        const uint32_t serial = static_cast<uint32_t>(std::stoul(field(unit, "serial")));
        EXPECT_EQ(field(unit, "crc32"), sentCrc(image_, serial)) << unit;
    }
    const std::vector<std::string> slots = eventsOf(json, "slot");
    ASSERT_EQ(slots.size(), 3u) << json;
    for (const std::string &slot : slots)
        EXPECT_GT(std::stol(field(slot, "pid")), 0) << slot;
    const std::vector<std::string> result = eventsOf(json, "result");
    ASSERT_EQ(result.size(), 1u) << json;
    EXPECT_EQ(json.substr(json.rfind('\n', json.size() - 2) + 1), result[0] + "\n");

    const std::string err = flash.err();
    for (int k = 1; k <= 3; ++k) {
        const std::string port = "COM" + std::to_string(k);
        EXPECT_TRUE(contains(err, port + ": unit 1: " + port + ", bootloader 1.0, ")) << err;
        EXPECT_TRUE(contains(err, port + ": units: 1 done, 0 failed\n")) << err;
    }
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 3 done, 0 failed\n");
}

// A device that stops answering in the middle of its upload, and one that
// goes away: those slots fail, the other passes; the station goes on until
// Ctrl-C and ends with 2.
TEST_F(FlashStation, AFailingSlotDoesNotStopTheOthers)
{
    plugIn(1, {"--fault", "no-answer-line=3"});
    plugIn(2);
    plugIn(3, {"--fault", "vanish-at-line=3"});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(3, {"--log-csv", csv()}), comDir_));
    ASSERT_TRUE(waitForEvents(flash, "unit", 3, 60.0)) << flash.err() << flash.out();
    ::unlink((comDir_ + "/com3").c_str());
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();

    EXPECT_EQ(readFile(units_[1]->path("flash.bin")).substr(0, image_.size()), image_);
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "COM1: units: 0 done, 1 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM2: units: 1 done, 0 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM3: units: 0 done, 1 failed\n")) << err;
    EXPECT_TRUE(contains(err, "COM1: unit 1 failed: ")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 1 done, 2 failed\n");
    const std::string log = readFile(csv());
    EXPECT_TRUE(std::regex_search(
        log, std::regex(",COM1,1.0,[0-9]+,[0-9.]+,programming failed,,0x[0-9A-F]{8},.+,1\n")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(",COM2,1.0,[0-9]+,[0-9.]+,done,,0x[0-9A-F]{8},,2\n")))
        << log;
}

// Ctrl-C in the middle of the units: every slot ends within moments, its
// worker gone, each slot and the total summed up, exit status 130.
TEST_F(FlashStation, CtrlCInTheMiddleOfUnitsEndsEverySlot)
{
    hex_ = makeHex(tmp_, "big.hex", 16384, true);
    ASSERT_FALSE(hex_.empty());
    for (int k = 1; k <= 2; ++k)
        plugIn(k, {"--baud", "115200"});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(2, {}), comDir_));
    // Both slots under way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto uploading = [&](int slot) {
        for (const std::string &event : eventsOf(flash.out(), "progress"))
            if (field(event, "slot") == std::to_string(slot))
                return true;
        return false;
    };
    while (!(uploading(1) && uploading(2)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(uploading(1) && uploading(2)) << flash.err() << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(10.0), 130) << flash.err();

    // As the single-port loop counts it: the interrupted unit did not pass.
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "COM1: units: 0 done, 1 failed, interrupted\n")) << err;
    EXPECT_TRUE(contains(err, "COM2: units: 0 done, 1 failed, interrupted\n")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 0 done, 2 failed\n");
    for (const std::string &slot : eventsOf(flash.out(), "slot")) {
        const pid_t pid = static_cast<pid_t>(std::stol(field(slot, "pid")));
        EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " still runs";
    }
    EXPECT_EQ(field(eventsOf(flash.out(), "result").at(0), "outcome"), "interrupted");
}

// A number that does not fit ends the station before a unit is touched with
// it: one slot gets the last number, the other's unit is left as it came,
// exit status 3.
TEST_F(FlashStation, ANumberThatDoesNotFitEndsTheStationBeforeTheUnitIsTouched)
{
    std::ofstream(counter_) << "65535\n";
    for (int k = 1; k <= 2; ++k)
        plugIn(k);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(stationArgs(2, {"--serial", "0x800:u16le", "--serial-file", counter_}),
                            comDir_));
    EXPECT_EQ(flash.wait(60.0), 3) << flash.err() << flash.out();

    EXPECT_EQ(readFile(counter_), "65536\n");
    int programmed = 0;
    for (const auto &unit : units_) {
        const std::string memory = readFile(unit->path("flash.bin"));
        const bool got = memory.substr(0, image_.size()) == image_;
        programmed += got ? 1 : 0;
        if (got) {
            EXPECT_EQ(u32le(memory, SERIAL_AT) & 0xFFFF, 65535u);
        } else {
            EXPECT_FALSE(contains(unit->received(), "pf")) << "the refused unit was programmed";
        }
    }
    EXPECT_EQ(programmed, 1);
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "korvex-flash: serial number 65536 does not fit u16le")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")),
              "units: 1 done, 0 failed\nkorvex-flash: serial number 65536 does not fit u16le (at "
              "most 65535)\n");
}

// Another program keeps the counter file's lock: the slot that asks for a
// number says so on its line, and Ctrl-C still ends the station at once.
// Left waiting, the station gives up as on any refusal: the units untouched
// and uncounted, no slot begins another, exit status 3.
TEST_F(FlashStation, ACounterLockKeptElsewhereNeverHoldsTheStation)
{
    std::ofstream(counter_) << "100\n";
    const std::string lock = counter_ + ".lock";
    korvex_test::LockHolder holder(lock);
    ASSERT_TRUE(holder.holding(10.0));
    for (int k = 1; k <= 2; ++k)
        plugIn(k);
    const std::vector<std::string> args =
        stationArgs(2, {"--serial", "0x800:u32le", "--serial-file", counter_});
    const std::string waiting = ": waiting for the serial-number lock " + lock + "\n";
    {
        // 2 s until the wait is told, 12 s until it is given up.
        korvex_test::ScopedEnvironment scale("KORVEX_LOCK_TIME_SCALE", "0.2");
        FlashProcess flash(out_);
        ASSERT_TRUE(flash.start(args, comDir_));
        ASSERT_TRUE(flash.waitForErr(waiting, 60.0)) << flash.err() << flash.out();
        flash.signal(SIGINT);
        EXPECT_EQ(flash.wait(10.0), 0) << flash.err() << flash.out();
        EXPECT_EQ(flash.err().substr(flash.err().rfind("units:")), "units: 0 done, 0 failed\n")
            << flash.err();
        EXPECT_FALSE(eventsOf(flash.out(), "phase").empty());
    }
    {
        // 0.5 s until the wait is told, 3 s until it is given up.
        korvex_test::ScopedEnvironment scale("KORVEX_LOCK_TIME_SCALE", "0.05");
        TempDir out;
        FlashProcess flash(out);
        ASSERT_TRUE(flash.start(args, comDir_));
        EXPECT_EQ(flash.wait(60.0), 3) << flash.err() << flash.out();
        const std::string err = flash.err();
        EXPECT_TRUE(contains(err, waiting)) << err;
        EXPECT_EQ(err.substr(err.rfind("units:")),
                  "units: 0 done, 0 failed\nkorvex-flash: the serial-number lock " + lock +
                      " is held by another program: no number was taken (it is let go when "
                      "that program ends)\n")
            << err;
        EXPECT_TRUE(eventsOf(flash.out(), "unit").empty()) << flash.out();
    }
    EXPECT_EQ(readFile(counter_), "100\n");
    for (const auto &unit : units_)
        EXPECT_FALSE(contains(unit->received(), "pf")) << "a unit was programmed";
}

// A job saved with several ports keeps them (port, port2) and runs as a
// station of as many slots.
TEST_F(FlashStation, AJobKeepsItsPortsAndRunsAsAStation)
{
    const std::string job = tmp_.file("line.job");
    const korvex_test::FlashResult saved =
        korvex_test::runFlash({"--save-job", job, "-p", "COM1", "-p", "COM2", "-b", "115200", "-f",
                               hex_, "--loop", "--next", "enter", "--log-csv", csv()},
                              comDir_);
    ASSERT_EQ(saved.status, 0) << saved.err;
    const std::string text = readFile(job);
    EXPECT_TRUE(contains(text, "port = \"COM1\"")) << text;
    EXPECT_TRUE(contains(text, "port2 = \"COM2\"")) << text;

    for (int k = 1; k <= 2; ++k)
        plugIn(k);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start({"--job", job, "--progress=json"}, comDir_));
    ASSERT_TRUE(waitForEvents(flash, "waiting_operator", 2, 60.0)) << flash.err() << flash.out();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err();
    for (const auto &unit : units_)
        EXPECT_EQ(readFile(unit->path("flash.bin")).substr(0, image_.size()), image_);
    const std::string log = readFile(csv());
    EXPECT_TRUE(std::regex_search(log, std::regex(",COM1,1.0,[^\n]*,done,,0x[0-9A-F]{8},,1\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(",COM2,1.0,[^\n]*,done,,0x[0-9A-F]{8},,2\n")))
        << log;

    // A further port numbered past a gap would be lost: refused with its line.
    std::ofstream(job, std::ios::app) << "port4 = COM4\n";
    const korvex_test::FlashResult gap = korvex_test::runFlash({"--job", job}, comDir_);
    EXPECT_EQ(gap.status, 3);
    EXPECT_TRUE(contains(gap.err, ": port4 without every port before it (port, port2, ...)"))
        << gap.err;
}

}  // namespace
