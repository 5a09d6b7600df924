// korvex-flash --port: which listed port a COM number, a device path, a USB
// identity or a serial number names, and the run that follows against
// korvex-sim.

#include "flash_process.h"
#include "sim_process.h"
#include "station/port_match.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashResult;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

SerialPortInfo usbPort(int number, const std::string &device, const std::string &vid,
                       const std::string &pid, const std::string &serial,
                       const std::string &product)
{
    SerialPortInfo port{number, "COM" + std::to_string(number), device, ""};
    port.usbVendorId = vid;
    port.usbProductId = pid;
    port.usbSerial = serial;
    port.usbProduct = product;
    return port;
}

std::string names(const std::vector<SerialPortInfo> &ports)
{
    std::string text;
    for (const SerialPortInfo &port : ports)
        text += (text.empty() ? "" : " ") + port.name;
    return text;
}

TEST(PortRequest, EachFormNamesTheListedPortsItMeans)
{
    TempDir tmp;
    // Real device files: /dev/null and /dev/zero, and links to them.
    const std::string nullLink = tmp.file("by-id-null");
    const std::string zeroLink = tmp.file("zero");
    ASSERT_EQ(::symlink("/dev/null", nullLink.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", zeroLink.c_str()), 0);
    const std::vector<SerialPortInfo> ports = {
        {1, "COM1", "/dev/null", ""},
        usbPort(33, "/dev/zero", "0403", "6001", "A50285BI", "FT232R USB UART"),
        usbPort(34, "/dev/full", "0403", "6001", "B7", "FT232R USB UART"),
        usbPort(65, nullLink, "2e8a", "000a", "", ""),
    };
    struct Case {
        std::string given;
        std::string expected;  // names of the matching ports
    };
    const Case cases[] = {
        {"COM33", "COM33"},
        {"com34", "COM34"},
        {"1", "COM1"},
        {"COM2", ""},  // no such port
        {"/dev/zero", "COM33"},
        {zeroLink, "COM33"},          // a link is the device it points to
        {"/dev/null", "COM1 COM65"},  // two ports are that device
        {tmp.file("gone"), ""},       // nothing there
        {"usb:0403:6001:A50285BI", "COM33"},
        {"usb:403:6001:B7", "COM34"},      // hex digits compared as numbers
        {"USB:0403:6001", "COM33 COM34"},  // two adapters of one kind
        {"usb:2E8A:000A", "COM65"},
        {"usb:0403:6001:XYZ", ""},
        {"A50285BI", "COM33"},  // a serial number alone
        {"a50285bi", ""},       // serial numbers are exact
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        PortRequest request;
        std::string message;
        ASSERT_TRUE(parsePortRequest(c.given, &request, &message)) << message;
        EXPECT_EQ(request.text, c.given);
        std::string problem;
        const std::vector<SerialPortInfo> found = matchingPorts(request, ports, &problem);
        EXPECT_EQ(names(found), c.expected);
        EXPECT_EQ(found.empty(), !problem.empty()) << problem;
    }
}

// A station's slots: a USB identity without a serial number takes every
// adapter of that kind (each named so that it finds that one again), any
// other form stays as given, and a port named twice is refused.
TEST(PortRequest, AStationHasASlotPerPortAndEveryMatchOfAUsbIdentity)
{
    const std::vector<SerialPortInfo> ports = {
        {1, "COM1", "/dev/ttyS0", ""},
        usbPort(33, "/dev/ttyUSB0", "0403", "6001", "A50285BI", "FT232R USB UART"),
        usbPort(34, "/dev/ttyUSB1", "0403", "6001", "", "FT232R USB UART"),
        usbPort(35, "/dev/ttyUSB2", "0403", "6001", "B7", "FT232R USB UART"),
        usbPort(65, "/dev/ttyACM0", "2e8a", "000a", "E6614", ""),
    };
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> slots;  // empty: refused
        std::string problem;
    };
    const Case cases[] = {
        {{"usb:0403:6001"}, {"usb:0403:6001:A50285BI", "/dev/ttyUSB1", "usb:0403:6001:B7"}, ""},
        {{"1", "usb:2e8a:000a", "COM35"}, {"COM1", "usb:2e8a:000a:E6614", "COM35"}, ""},
        {{"usb:0403:6001:B7", "/dev/ttyS0"}, {"usb:0403:6001:B7", "/dev/ttyS0"}, ""},
        {{"usb:1234:5678", "33"}, {"usb:1234:5678", "COM33"}, ""},  // waited for, as one port
        {{"/dev/not-yet", "1"}, {"/dev/not-yet", "COM1"}, ""},      // waited for too
        // Ports that no slot can ever have, each named.
        {{"1", "COM7", "usb:1234:5678", "9"},
         {},
         "no listed serial port is COM7\nno listed serial port is COM9"},
        {{"/dev/null", "1"}, {}, "no listed serial port is /dev/null"},
        // One port is the loop, which waits for its number.
        {{"COM7"}, {"COM7"}, ""},
        {{"1", "COM1"}, {}, "COM1 names the same port as COM1: each port is one slot"},
        {{"usb:0403:6001", "COM34"},
         {},
         "COM34 names the same port as /dev/ttyUSB1: each port is one slot"},
        {{"usb:0403:6001:A50285BI", "A50285BI"},
         {},
         "A50285BI names the same port as usb:0403:6001:A50285BI: each port is one slot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given.front() + " ...");
        std::vector<PortRequest> requests;
        for (const std::string &text : c.given) {
            PortRequest request;
            std::string message;
            ASSERT_TRUE(parsePortRequest(text, &request, &message)) << message;
            requests.push_back(request);
        }
        std::vector<std::string> slots;
        std::string problem;
        EXPECT_EQ(stationPorts(requests, ports, &slots, &problem), c.problem.empty());
        if (c.problem.empty()) {
            EXPECT_EQ(slots, c.slots);
        }
        EXPECT_EQ(problem, c.problem);
    }

    // Adapters that report one serial number cannot be told apart by their
    // slots' workers: refused, naming both.
    const std::vector<SerialPortInfo> twins = {
        usbPort(33, "/dev/ttyUSB0", "0403", "6001", "FT000001", "FT232R USB UART"),
        usbPort(34, "/dev/ttyUSB1", "0403", "6001", "FT000001", "FT232R USB UART"),
    };
    for (const char *given : {"usb:0403:6001", "usb:0403:6001:FT000001", "FT000001"}) {
        SCOPED_TRACE(given);
        PortRequest request;
        std::string message;
        ASSERT_TRUE(parsePortRequest(given, &request, &message)) << message;
        std::vector<std::string> slots;
        std::string problem;
        EXPECT_FALSE(stationPorts({request}, twins, &slots, &problem));
        EXPECT_EQ(problem, std::string(given) +
                               ": /dev/ttyUSB0 and /dev/ttyUSB1 report the same serial number "
                               "FT000001: their slots cannot be told apart");
    }
}

TEST(PortRequest, MalformedTextIsRefused)
{
    for (const char *text : {"COM0", "0", "COM100000", "usb:", "usb:0403", "usb:04031:6001",
                             "usb:0403:zz", "usb:0403:6001:", "usb:1:2:3:4", ""}) {
        SCOPED_TRACE(text);
        PortRequest request;
        std::string message;
        EXPECT_FALSE(parsePortRequest(text, &request, &message));
        EXPECT_FALSE(message.empty());
    }
}

TEST(PortRequest, TheListShowsTheIdentityThatPortTakes)
{
    const SerialPortInfo usb =
        usbPort(33, "/dev/ttyUSB0", "0403", "6001", "A50285BI", "FT232R USB UART");
    EXPECT_EQ(portListLine(usb),
              "COM33    /dev/ttyUSB0                 usb:0403:6001:A50285BI  FT232R USB UART");
    EXPECT_EQ(usbIdentityText(usbPort(65, "/dev/ttyACM0", "2e8a", "000a", "", "")),
              "usb:2e8a:000a");
    const SerialPortInfo plain{3, "COM3", "/tmp/com/com3", "/dev/pts/4"};
    EXPECT_EQ(portListLine(plain), "COM3     /tmp/com/com3                /dev/pts/4");
    EXPECT_EQ(usbIdentityText(plain), "");
}

class FlashPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start({"--version", "3.1"})) << sim_.error();
        port_ = "COM" + std::to_string(sim_.port());
    }

    FlashResult run(const std::string &port, const std::string &comDir)
    {
        return runFlash({"-p", port, "-b", "115200", "--settings", "/dev/null"}, comDir);
    }

    SimProcess sim_;
    std::string port_;
    TempDir tmp_;
};

TEST_F(FlashPorts, ALinkToTheDeviceIsItsListedPort)
{
    const std::string link = tmp_.file("by-id-korvex");
    ASSERT_EQ(::symlink(sim_.device().c_str(), link.c_str()), 0);
    // The device takes the next run's sync bytes as such once it has seen
    // the last one hang up.
    const auto hangups = [this] {
        int n = 0;
        for (const korvex_test::TranscriptEntry &e : sim_.transcript())
            n += e.kind == "EVENT" && e.data.compare(0, 6, "hangup") == 0;
        return n;
    };
    int runs = 0;
    for (const std::string &given : {link, sim_.device(), sim_.comPath()}) {
        SCOPED_TRACE(given);
        for (int waited = 0; hangups() < runs && waited < 500; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++runs;
        const FlashResult r = run(given, sim_.comDir());
        EXPECT_EQ(r.status, 0) << r.err;
        // The log is the window's, under the port's COM number; stderr tells
        // which port the given name turned out to be.
        EXPECT_TRUE(contains(r.out, "Trying to open port " + port_ + " with 115200 baud...\n"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "Found korvex bootloader version 3.1\n")) << r.out;
        EXPECT_TRUE(
            contains(r.err, "port: " + given + " is " + port_ + " (" + sim_.comPath() + ")\n"))
            << r.err;
    }
}

TEST_F(FlashPorts, APortThatIsNotExactlyOneListedPortStopsBeforeOpeningAny)
{
    // A second entry for the same device: the path names two ports.
    const std::string twin = sim_.comDir() + "/com" + std::to_string(sim_.port() + 1);
    ASSERT_EQ(::symlink(sim_.device().c_str(), twin.c_str()), 0);
    const std::string dangling = tmp_.file("dangling");
    ASSERT_EQ(::symlink(tmp_.file("nowhere").c_str(), dangling.c_str()), 0);
    const std::string twinName = "COM" + std::to_string(sim_.port() + 1);

    struct Case {
        std::string given;
        std::string message;
        std::vector<std::string> candidates;
    };
    const Case cases[] = {
        {sim_.device(), sim_.device() + " names 2 ports", {port_, twinName}},
        {dangling, dangling + ": No such file or directory", {port_, twinName}},
        {"/dev/null", "no listed serial port is /dev/null", {port_, twinName}},
        {"usb:0403:6001", "no listed serial port is usb:0403:6001", {port_, twinName}},
        {"FT4Y7Z", "no listed serial port is FT4Y7Z", {port_, twinName}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        const FlashResult r = run(c.given, sim_.comDir());
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "korvex-flash: " + c.message)) << r.err;
        for (const std::string &candidate : c.candidates)
            EXPECT_TRUE(contains(r.err, "\n  " + candidate + " ")) << r.err;
    }
    EXPECT_EQ(sim_.received(), "");
}

TEST_F(FlashPorts, ListShowsNumberAndDevice)
{
    const FlashResult r = runFlash({"--list"}, sim_.comDir());
    EXPECT_EQ(r.status, 0);
    const SerialPortInfo listed{sim_.port(), port_, sim_.comPath(), sim_.device()};
    EXPECT_EQ(r.out, portListLine(listed) + "\n");
}

}  // namespace
