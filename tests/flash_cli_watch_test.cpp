// korvex-flash --watch: the device is programmed again each time the HEX
// file has been written anew, and not while it is half written or gone; that
// it waits for such a file is said once.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::readFile;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// 32 bytes of `value` at address 0, as Intel HEX; without its end record
// when `complete` is false.
std::string hexText(unsigned char value, bool complete)
{
    std::string text;
    for (unsigned address = 0; address < 32; address += 16) {
        unsigned sum = 16 + address;
        char line[64];
        std::snprintf(line, sizeof line, ":10%04X00", address);
        text += line;
        for (int k = 0; k < 16; ++k) {
            std::snprintf(line, sizeof line, "%02X", value);
            text += line;
            sum += value;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return complete ? text + ":00000001FF\n" : text;
}

int count(const std::string &text, const std::string &part)
{
    int found = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
        ++found;
    return found;
}

int runsIn(const std::string &err)
{
    return count(err, "\nrun ");
}

TEST(FlashWatch, ProgramsAgainOnceTheFileIsCompletelyWritten)
{
    TempDir tmp;
    TempDir out;
    SimProcess sim;
    const std::string image = sim.path("flash.bin");
    ASSERT_TRUE(sim.start({"--flash-out", image})) << sim.error();
    const std::string hex = tmp.file("app.hex");
    std::ofstream(hex) << hexText(0x11, true);

    FlashProcess flash(out);
    ASSERT_TRUE(flash.start({"-p", std::to_string(sim.port()), "-b", "115200", "--settings",
                             "/dev/null", "-f", hex, "--watch"},
                            sim.comDir()));
    // Programmed at once, then watching.
    ASSERT_TRUE(flash.waitForErr("watching " + hex + " for changes\n", 20.0)) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "run 1: COM" + std::to_string(sim.port()) +
                                          ", bootloader 1.0, 32 bytes, "))
        << flash.err();
    EXPECT_EQ(readFile(image).substr(0, 2), "\x11\x11");
    EXPECT_TRUE(sim.waitForEvent("start-app", 5.0));

    // A build still writing: no end record yet, so nothing is programmed;
    // that it waits is said once.
    std::ofstream(hex) << hexText(0x22, false);
    const std::string truncated = hex + " was truncated (" +
                                  std::to_string(hexText(0x22, false).size()) +
                                  " bytes, no end record): waiting for it to be written "
                                  "completely\n";
    ASSERT_TRUE(flash.waitForErr(truncated, 10.0)) << flash.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(runsIn("\n" + flash.err()), 1) << flash.err();
    EXPECT_EQ(count(flash.err(), truncated), 1) << flash.err();
    // Now the whole file.
    std::ofstream(hex, std::ios::app) << ":00000001FF\n";
    ASSERT_TRUE(flash.waitForErr("run 2: ", 20.0)) << flash.err();
    ASSERT_TRUE(flash.waitForErr("run 2: COM", 1.0));
    EXPECT_TRUE(flash.waitForErr(", 32 bytes, ", 1.0));
    EXPECT_TRUE(contains(flash.err(), "s, done\nwatching")) << flash.err();
    EXPECT_EQ(readFile(image).substr(0, 2), "\x22\x22");

    // A corrupt file is named and the device left alone.
    std::ofstream(hex) << ":10000000FF\n:00000001FF\n";
    ASSERT_TRUE(flash.waitForErr(hex + ", line 1: ", 10.0)) << flash.err();
    EXPECT_EQ(runsIn("\n" + flash.err()), 2) << flash.err();

    // Deleted: said once, and the device left alone.
    ASSERT_EQ(::unlink(hex.c_str()), 0);
    const std::string deleted = hex + " was deleted: waiting for it to be written again\n";
    ASSERT_TRUE(flash.waitForErr(deleted, 10.0)) << flash.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(count(flash.err(), deleted), 1) << flash.err();
    // Back, and cut short again: each time is told.
    std::ofstream(hex) << hexText(0x33, false);
    const std::string incomplete =
        hex + " is incomplete (no end record): waiting for it to be written completely\n";
    ASSERT_TRUE(flash.waitForErr(incomplete, 10.0)) << flash.err();
    ASSERT_EQ(::unlink(hex.c_str()), 0);
    ASSERT_TRUE(flash.waitForErr(incomplete + deleted, 10.0)) << flash.err();
    EXPECT_EQ(runsIn("\n" + flash.err()), 2) << flash.err();

    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(10.0), 0) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "runs: 2 done, 1 failed\n")) << flash.err();
    EXPECT_EQ(count(flash.err(), deleted), 2) << flash.err();
}

}  // namespace
