// Opening a serial port: the line settings checked, and every refusal with its
// reason and what the operator can do.
#include "rs232.h"
#include "serial_linux.h"
#include "serial_pty.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace serial_pty;

TEST_F(SerialPty, ArgumentsAndLineSettingsAreChecked)
{
    struct Case {
        long baud;
        int parity, dataBits, stopBits;
        int expected;
    } cases[] = {
        {115200, 0, 8, 1, 0},
        {9600, 2, 7, 2, 0},
        {0, 0, 8, 1, kComBadSetting},
        {-5, 0, 8, 1, kComBadSetting},
        {9600, 3, 8, 1, kComBadSetting},
        {9600, 0, 9, 1, kComBadSetting},
        {9600, 0, 4, 1, kComBadSetting},
        {9600, 0, 8, 3, kComBadSetting},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OpenComConfig(kPort, "", c.baud, c.parity, c.dataBits, c.stopBits, 512, 44),
                  c.expected)
            << c.baud << " " << c.parity << c.dataBits << c.stopBits;
        CloseCom(kPort);
    }
    EXPECT_EQ(Open(115200, 0), kComBadPort);
    EXPECT_EQ(Open(115200, 7), kComBadPort);  // no com7 in the directory
    EXPECT_FALSE(GetComErrorText(7).empty());

    // Calls on a port that is not open.
    char buffer[4];
    EXPECT_EQ(ComRdByte(kPort), kComNotOpen);
    EXPECT_EQ(ComRdTerm(kPort, buffer, 4, '>'), kComNotOpen);
    EXPECT_EQ(ComWrt(kPort, "x", 1), kComNotOpen);
    EXPECT_EQ(GetInQLen(kPort), kComNotOpen);
    EXPECT_EQ(FlushInQ(kPort), kComNotOpen);
    EXPECT_EQ(SetComTime(kPort, 1.0), kComNotOpen);
    EXPECT_EQ(CloseCom(kPort), kComNotOpen);

    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(ComRdTerm(kPort, buffer, -1, '>'), kComBadArgument);
    EXPECT_EQ(ComRdTerm(kPort, nullptr, 4, '>'), kComBadArgument);
    EXPECT_EQ(ComWrt(kPort, nullptr, 3), kComBadArgument);
    EXPECT_EQ(SetComTime(kPort, -1.0), kComBadArgument);
    EXPECT_EQ(ComWrt(kPort, "", 0), 0);
}

TEST_F(SerialPty, DevicesThatAreNoSerialPortAreRefused)
{
    Publish(kSecondPort, "/dev/null");
    EXPECT_EQ(Open(115200, kSecondPort), kComCannotOpen);
    EXPECT_NE(GetComErrorText(kSecondPort).find("not a serial port"), std::string::npos);

    Publish(kSecondPort, dir_ + "/nothing-here");  // a vanished adapter
    EXPECT_EQ(Open(115200, kSecondPort), kComBadPort);
}

// Each refusal names its cause and what the operator can do about it.
TEST_F(SerialPty, APortThatCannotBeOpenedSaysWhyAndWhatToDo)
{
    // Paths given as the device, as korvex-flash passes them on.
    const std::string file = dir_ + "/plain";
    {
        std::ofstream(file) << "x";
    }
    const std::string folder = dir_ + "/folder";
    std::filesystem::create_directory(folder);
    const std::string gone = dir_ + "/gone";
    const struct {
        int port;
        std::string device;
        int result;
        std::vector<std::string> words;
    } cases[] = {
        {0, "", kComBadPort, {"COM0 is not a valid port number", "plugged in"}},
        {9, "", kComBadPort, {"COM9 does not exist", "plugged in"}},
        {5,
         gone,
         kComCannotOpen,
         {"COM5 (" + gone + ") is not there", "No such file", "plugged in"}},
        {6, folder, kComCannotOpen, {"is a directory, not a serial port", "choose the port"}},
        {7,
         "/dev/null",
         kComCannotOpen,
         {"(/dev/null) is a device, not a serial port", "choose the port"}},
        {8, file, kComCannotOpen, {"is a plain file, not a serial port", "choose the port"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(OpenComConfig(c.port, c.device.c_str(), 115200, 0, 8, 1, 512, 44), c.result);
        const std::string text = GetComErrorText(c.port);
        for (const std::string &word : c.words)
            EXPECT_NE(text.find(word), std::string::npos) << text;
        EXPECT_EQ(text.find("another program"), std::string::npos) << text;
    }
}

// Joining the device's group is offered only where that group may read and
// write the device and is not root's.
TEST_F(SerialPty, PermissionDeniedAdvisesTheGroupOnlyWhereJoiningItHelps)
{
    const struct group *dialout = getgrnam("dialout");
    const gid_t dialoutGroup = dialout != nullptr ? dialout->gr_gid : 20;
    const struct {
        const char *what;
        gid_t group;
        mode_t mode;
        bool groupAdvice;
    } cases[] = {
        {"dialout, 660", dialoutGroup, 0660, true},
        {"root, 600", 0, 0600, false},
        {"root's group, 660", 0, 0660, false},
        {"dialout, write only", dialoutGroup, 0620, false},
    };
    SystemCalls().open = +[](const char *, int) -> int {
        errno = EACCES;
        return -1;
    };
    const std::string device = dir_ + "/device";
    {
        std::ofstream(device) << "x";
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(device.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
        EXPECT_EQ(OpenComConfig(kSecondPort, device.c_str(), 115200, 0, 8, 1, 512, 44),
                  kComPermissionDenied);
        const std::string text = GetComErrorText(kSecondPort);
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
        if (c.groupAdvice) {
            const std::string group = dialout != nullptr ? "'dialout'" : "'20'";
            EXPECT_NE(text.find(group), std::string::npos) << text;
            EXPECT_NE(text.find("usermod -aG"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("usermod"), std::string::npos) << text;
            EXPECT_EQ(text.find("dialout"), std::string::npos) << text;
            EXPECT_NE(text.find("administrator"), std::string::npos) << text;
        }
    }
}

TEST_F(SerialPty, APortHeldElsewhereIsBusy)
{
    ASSERT_EQ(Open(), 0);
    Publish(kSecondPort, slavePath_);  // the same device under a second number
    EXPECT_EQ(Open(115200, kSecondPort), kComBusy);
    EXPECT_NE(GetComErrorText(kSecondPort).find("in use"), std::string::npos);
    CloseCom(kPort);

    // Another program's lock on the device.
    const int other = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(), kComBusy);
    close(other);
    EXPECT_EQ(Open(), 0) << GetComErrorText(kPort);
}

// No descriptor left for the port's wake-up pipe: the open fails with its own
// words and lets go of the device (its lock too), so the next open takes it.
TEST_F(SerialPty, AWakePipeThatCannotBeMadeFailsTheOpenAndFreesTheDevice)
{
    SystemCalls().pipe = +[](int *, int) -> int {
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(Open(), kComUnknownError);
    const std::string text = GetComErrorText(kPort);
    EXPECT_NE(text.find("cannot create a pipe"), std::string::npos) << text;
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;

    SystemCalls().pipe = nullptr;  // the real call again
    EXPECT_EQ(Open(), 0) << GetComErrorText(kPort);
}

// A pseudo-terminal has no line: refusals of the rate, low latency and queue
// counts do not stop it from opening.
TEST_F(SerialPty, RefusedIoctlsDoNotStopAPseudoTerminal)
{
    SystemCalls().ioctl = +[](int, unsigned long, void *) -> int {
        errno = EINVAL;
        return -1;
    };
    ASSERT_EQ(Open(9600), 0) << GetComErrorText(kPort);
    ASSERT_EQ(ComWrt(kPort, "ok", 2), 2);
    EXPECT_EQ(ReadMaster(2), "ok");
}

}  // namespace
