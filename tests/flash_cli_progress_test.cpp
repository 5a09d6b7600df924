// korvex-flash --progress=json: the events of a run, read back with
// python3's json module.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using korvex_test::commandOutput;
using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::FlashResult;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// Parses every line as one JSON object and prints it back as
// "event key=value ..." (keys in order, floats as "num"), one a line; a line
// that is no JSON object ends it with exit status 1. Progress events also
// print "ok" when their fields agree with each other.
const char READER[] = R"(import json, sys
for number, line in enumerate(open(sys.argv[1], encoding='utf-8'), 1):
    try:
        event = json.loads(line)
    except ValueError as error:
        print('line %d: %s: %r' % (number, error, line))
        sys.exit(1)
    if not isinstance(event, dict):
        print('line %d: not an object' % number)
        sys.exit(1)
    kind = event.pop('event')
    if kind == 'progress':
        fine = 0 < event['percent'] <= 100
        if 'records' in event:
            fine = fine and 0 < event['records'] <= event['total']
            fine = fine and 0 < event['bytes'] <= 4096
            if 'rate' in event:
                fine = fine and event['rate'] > 0 and event['seconds_left'] >= 0
                # The time left is the records left at the rate so far.
                left = (event['total'] - event['records']) / event['rate']
                fine = fine and abs(event['seconds_left'] - left) <= 0.05 + 0.01 * left
        print('progress', 'ok' if fine else 'bad: %r' % event)
        continue
    fields = ['%s=%s' % (key, 'num' if isinstance(value, float) else value)
              for key, value in event.items()]
    print(' '.join([kind] + fields))
)";

// Each test gets a simulator and a temporary directory of its own. Tests hand the program's JSON
// to events(), which turns it into plain lines, so expectations are compared as text and not key
// by key.
class FlashProgress : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a started
    // simulator and a valid port_.
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start({"--version", "2.2"})) << sim_.error();
        port_ = "COM" + std::to_string(sim_.port());
        reader_ = tmp_.file("reader.py");
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // python3 opens the script.
        std::ofstream(reader_) << READER;
    }

    // The caller's options come after the common ones, and /dev/null as the settings file reads as
    // empty.
    std::vector<std::string> with(const std::vector<std::string> &more) const
    {
        std::vector<std::string> args = {"-p", port_, "-b", "115200", "--settings", "/dev/null"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The events of a JSON file as the reader prints them.
    std::string events(const std::string &text)
    {
        // Each call overwrites the same file, so events() calls within a test have to follow one
        // another.
        const std::string path = tmp_.file("events.json");
        std::ofstream(path, std::ios::binary) << text;
        std::string printed;
        // The single quotes keep a path with spaces as one argument. EXPECT is used because ASSERT
        // needs a function that returns void; after a bad line the text is still returned, with
        // the reader's message about that line in it.
        EXPECT_EQ(commandOutput("/usr/bin/python3 '" + reader_ + "' '" + path + "'", &printed), 0)
            << printed;
        return printed;
    }

    // Runs of the same progress event fold into one line.
    static std::string folded(const std::string &printed)
    {
        std::istringstream in(printed);
        std::string line, previous, out;
        while (std::getline(in, line)) {
            // Only a repeated progress line is dropped. "progress ok" twice and then "log text=+"
            // twice gives one progress line and both log lines, so a doubled log event still
            // shows. A "progress bad" line differs from "progress ok" and stays visible too.
            if (line != previous || line.rfind("progress", 0) != 0)
                out += line + "\n";
            previous = line;
        }
        return out;
    }

    SimProcess sim_;
    std::string port_;
    std::string reader_;
    TempDir tmp_;
};

TEST_F(FlashProgress, ARunIsOneJsonObjectALine)
{
    const std::string hex = makeHex(tmp_, "app.hex", 4096, false);
    ASSERT_FALSE(hex.empty());
    const FlashResult r = runFlash(with({"-f", hex, "--start", "--progress=json"}), sim_.comDir());
    ASSERT_EQ(r.status, 0) << r.err;
    // The status lines stay on stderr as without JSON.
    EXPECT_EQ(r.err, "status: Connected!\nstatus: Reading...\nstatus: Uploading\nstatus: Done!\n");
    const std::string printed = events(r.out);
    // The single "progress ok" holds only if every upload step agrees with itself and no other
    // event comes between the steps, since folding joins neighbouring lines only.
    const std::string head = "log text=Trying to open port " + port_ +
                             " with 115200 baud...\n"
                             "log text=Trying to connect to bootloader at " +
                             port_ +
                             " with 115200 baud...\n"
                             "log text=Found korvex bootloader version 2.2\n"
                             "status label=Connected!\n"
                             "log text=Loading hex file " +
                             hex +
                             "...\n"
                             "status label=Reading...\n"
                             "log text=Parsing hex file...\n"
                             "status label=Uploading\n"
                             "log text=Uploading hex file to bootloader:\n"
                             "progress ok\n"
                             "log text=+\n"
                             "log text=Upload successful!\n";
    // substr() stops at the end of a shorter text, so a run that broke off early shows up as a
    // difference and not as an exception.
    EXPECT_EQ(folded(printed).substr(0, head.size()), head) << printed;
    EXPECT_TRUE(contains(printed, "\nstatus label=Done!\n")) << printed;
    EXPECT_TRUE(contains(printed, "log text=Starting application...\n")) << printed;
    // The last event is the result: outcome, exit status, firmware bytes, time.
    EXPECT_EQ(printed.substr(printed.rfind("result")),
              "result outcome=done exit=0 bytes=4096 seconds=num reason= remedy=\n");
    // Every step of the bar, each percentage once.
    size_t steps = 0;
    // Counts in the unfolded text, where each step still has its own line. Moving on by one
    // character keeps find() from returning the same match again.
    for (size_t at = 0; (at = printed.find("progress ok\n", at)) != std::string::npos; ++at)
        ++steps;
    // The lower bound rules out a bar that jumps to the end in a few events. The reader accepts
    // only percentages above 0 and up to 100, so whole percentages sent once each stay within the
    // upper bound.
    EXPECT_GE(steps, 50u);
    EXPECT_LE(steps, 101u);
}

TEST_F(FlashProgress, AFileDescriptorTakesTheEventsAndTheLogStaysPlain)
{
    const std::string json = tmp_.file("fd3.json");
    FlashProcess flash(tmp_);
    ASSERT_TRUE(
        flash.start(with({"--progress=json", "--progress-fd", "3"}), sim_.comDir(), false, json));
    // The output and the events file are read only after the process has ended, when both are
    // complete.
    EXPECT_EQ(flash.wait(10.0), 0) << flash.err();
    // An exact comparison, so a JSON object or a status label on stdout would fail it. With no
    // file given, the run only connects and disconnects.
    EXPECT_EQ(flash.out(), "Trying to open port " + port_ +
                               " with 115200 baud...\n"
                               "Trying to connect to bootloader at " +
                               port_ +
                               " with 115200 baud...\n"
                               "Found korvex bootloader version 2.2\n"
                               "Disconnecting bootloader.\n");
    const std::string printed = events(readFile(json));
    // The log line is in the events as well as on stdout, and the result follows it directly with
    // 0 bytes.
    EXPECT_TRUE(contains(printed,
                         "status label=Connected!\n"
                         "log text=Disconnecting bootloader.\n"
                         "result outcome=done exit=0 bytes=0 seconds=num reason= remedy=\n"))
        << printed;
}

// Each row pairs simulator and program options with the complete result line, so outcome, exit
// status, reason and remedy are checked together, for usage errors as well.
TEST_F(FlashProgress, EveryEndHasItsResult)
{
    const std::string binary = tmp_.file("app.bin");
    // The literal is split because \x7f would otherwise take the E as another hex digit. Its 7
    // bytes are the ELF magic and three more, short of the 16 that an ELF identification has.
    std::ofstream(binary, std::ios::binary) << std::string("\x7f"
                                                           "ELF\x02\x01\x01",
                                                           7);
    struct Case {
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
        std::string result;
    };
    const Case cases[] = {
        {{},
         {"-f", binary},
         "result outcome=file unusable exit=3 bytes=0 seconds=num reason=" + binary +
             ": truncated ELF file: the identification ends beyond the file remedy=Check that "
             "it is an Intel HEX file for this device "
             "and memory; build it again if it is incomplete.\n"},
        {{"--fault", "wrong-id"},
         {},
         "result outcome=connection failed exit=1 bytes=0 seconds=num reason=The device answered "
         "\"abcde\", not as a korvex bootloader does. remedy=Check that the device runs the korvex "
         "bootloader and that the baud rate is right.\n"},
        {{},
         {"-p", "usb:1234:5678"},
         "result outcome=usage error exit=64 bytes=0 seconds=num reason=no listed serial port is "
         "usb:1234:5678 remedy=Name one of the listed ports (korvex-flash --list).\n"},
        {{},
         {"--frobnicate"},
         "result outcome=usage error exit=64 bytes=0 seconds=num reason=unknown option "
         "'--frobnicate' remedy=Try 'korvex-flash --help'.\n"},
        {{"--fault", "no-xoff"},
         {"-f", makeHex(tmp_, "x.hex", 32, true)},
         "result outcome=programming failed exit=2 bytes=0 seconds=num reason=Timeout when waiting "
         "for XOFF after command. remedy=Reconnect; on RS-485 check the adapter's direction "
         "switching.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        // Faults are start options, so each row needs a new simulator. with() would name the
        // fixture's port, hence the argument list built here.
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.simArgs)) << sim.error();
        std::vector<std::string> args = {"-p", std::to_string(sim.port()), "--settings",
                                         "/dev/null", "--progress=json"};
        // The row's options go last: the usb:1234:5678 row gives a second -p, and the expected
        // reason shows that the later one counts.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const FlashResult r = runFlash(args, sim.comDir());
        const std::string printed = events(r.out);
        // Comparing from the last "result" to the end also proves that no event follows it. The
        // reason and remedy texts must not contain that word, or the comparison would start too
        // late.
        EXPECT_EQ(printed.substr(printed.rfind("result")), c.result) << printed;
        // The process has to exit with the status its event reports. stoi() stops at the space, so
        // "exit=64 bytes=0" gives 64.
        EXPECT_EQ(r.status, std::stoi(c.result.substr(c.result.find("exit=") + 5)));
    }
}

TEST_F(FlashProgress, WhatADeviceSendsStaysValidJson)
{
    // The bootloader's version goes into the log as it came: here a byte
    // that is no UTF-8, a control character, a quote and a backslash.
    SimProcess sim;
    // Each of these would break the reader if passed on raw: \xff is not valid UTF-8, json.loads
    // refuses a bare control character, the quote would end the string, and a backslash before x
    // is no JSON escape.
    ASSERT_TRUE(sim.start({"--version", "v\xff\x01\"\\x"})) << sim.error();
    const FlashResult r =
        runFlash({"-p", std::to_string(sim.port()), "--settings", "/dev/null", "--progress=json"},
                 sim.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    // Read back: U+00FF (as UTF-8), U+0001, the quote and the backslash.
    EXPECT_TRUE(
        contains(events(r.out), "log text=Found korvex bootloader version v\xc3\xbf\x01\"\\x\n"))
        << r.out;
}

}  // namespace
