// korvex-flash and the settings file: what it takes from the file is named
// on standard error, and --no-rs485 / --no-prestring switch it off.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashResult;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// Runs korvex-flash against a simulated device with a settings file that supplies port, baud rate,
// RS-485 and pre-string, then checks both what standard error reports and what bytes the device
// received. The fixture starts a fresh simulator for each test and writes its port number into the
// file, so the simulator has to be up first. Each test then goes through run(), which puts the
// settings file ahead of the test's own options.
class FlashSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start({})) << sim_.error();
        settings_ = tmp_.file("korvex_gui.ini");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a run reads it. The pre-string is stored as a backslash and an r; the device must
        // receive a real carriage return.
        std::ofstream(settings_, std::ios::binary)
            << "[basic_configuration]\r\nselectedComPort = " << sim_.port()
            << "\r\nselectedBaudrate = 57600\r\nflagRS485 = 1\r\nflagSendPreString = 1\r\n"
               "preString = \"reboot\\r\"\r\nmilliseconds = 20\r\n";
    }

    FlashResult run(const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {"--settings", settings_};
        args.insert(args.end(), more.begin(), more.end());
        return runFlash(args, sim_.comDir());
    }

    SimProcess sim_;
    TempDir tmp_;
    std::string settings_;
};

TEST_F(FlashSettings, WhatTheFileSetsIsNamed)
{
    const FlashResult r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string port = "COM" + std::to_string(sim_.port());
    // Takes the first line with its newline. With no newline at all, npos + 1 wraps to 0 and the
    // comparison fails on an empty string.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "settings: from " + settings_ + ": port " + port +
                  ", 57600 baud, RS-485 (--no-rs485 switches it off), pre-string 'reboot\\r' "
                  "then 20 ms wait (--no-prestring switches it off)\n");
    // The run did what the line says: the pre-string, then RS-485 bursts of
    // sync bytes, each closed by a space.
    EXPECT_EQ(sim_.received().rfind("reboot\rUUUUUUUUUU ", 0), 0u) << sim_.received();
    // The log itself is as the window's.
    EXPECT_TRUE(contains(r.out, "Trying to open port " + port + " with 57600 baud...\n")) << r.out;
}

TEST_F(FlashSettings, OptionsTakeSettingsOutOfTheLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;  // "" for no settings line at all
        std::string receivedStart;
    };
    const std::string port = "COM" + std::to_string(sim_.port());
    const std::string from = "settings: from " + settings_ + ": ";
    // An option given on the command line drops its setting from the line: -b 115200 removes the
    // 57600 baud. The last case overrides or disables all four, so no line is left.
    const Case cases[] = {
        {{"--no-rs485", "--no-prestring"}, from + "port " + port + ", 57600 baud\n", "UU"},
        {{"--no-prestring", "-b", "115200"},
         from + "port " + port + ", RS-485 (--no-rs485 switches it off)\n",
         "UUUUUUUUUU "},
        {{"--no-rs485", "--prestring", "go\\r", "-p", port, "-b", "57600"}, "", "go\rUU"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The simulator keeps its received bytes across cases, so each case looks only past this
        // offset.
        const size_t before = sim_.received().size();
        const FlashResult r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.line.empty())
            EXPECT_FALSE(contains(r.err, "settings:")) << r.err;
        else
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.line);
        EXPECT_EQ(sim_.received().substr(before, c.receivedStart.size()), c.receivedStart);
        EXPECT_FALSE(contains(sim_.received().substr(before), "reboot")) << sim_.received();
    }
}

TEST_F(FlashSettings, ConflictingSwitchesAreUsageErrors)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--rs485", "--no-rs485"},
          std::vector<std::string>{"--prestring", "x", "--no-prestring"}}) {
        const FlashResult r = run(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_TRUE(contains(r.err, "use only one of")) << r.err;
    }
    // Both runs must be refused before a byte reaches the port.
    EXPECT_EQ(sim_.received(), "");
}

}  // namespace
