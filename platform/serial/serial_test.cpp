// The serial layer on real pseudo-terminals, published as comN entries of a
// KORVEX_COM_DIR directory.
#include "rs232.h"
#include "serial_linux.h"
#include "serial_pty.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace serial_pty;

constexpr long kRates[] = {500000, 250000, 230400, 125000, 115200, 76800, 64000, 62500, 57600,
                           38400,  32000,  28800,  19200,  16000,  14400, 9600,  4800,  2400};

int RealIoctl(int fd, unsigned long request, void *argument)
{
    return ::ioctl(fd, request, argument);
}

std::string AllByteValues()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

TEST_F(SerialPty, EveryByteValuePassesUnchangedBothWays)
{
    ASSERT_EQ(Open(), 0) << GetComErrorText(kPort);
    const std::string bytes = AllByteValues();  // XON, XOFF, CR, LF, NUL, 0xFF among them

    ASSERT_EQ(ComWrt(kPort, bytes.data(), static_cast<int>(bytes.size())), 256);
    EXPECT_EQ(ReadMaster(256), bytes);
    EXPECT_EQ(ComWrtByte(kPort, 0x155), 1);  // only the low 8 bits go out
    EXPECT_EQ(ReadMaster(1), std::string(1, '\x55'));

    SetComTime(kPort, 1.0);
    WriteMaster(bytes);
    std::string got;
    for (int i = 0; i < 256; ++i) {
        const int byte = ComRdByte(kPort);
        ASSERT_GE(byte, 0) << "byte " << i;
        got.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialPty, EveryRateOfTheTableIsSetExactly)
{
    for (long rate : kRates) {
        ASSERT_EQ(Open(rate), 0) << rate << ": " << GetComErrorText(kPort);
        // Line settings of a pseudo-terminal are shared with its master side.
        EXPECT_EQ(SerialReadBaud(master_, RealIoctl), rate);
    }
}

TEST_F(SerialPty, ReadTimeOutIsALowerBound)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(SetComTime(kPort, 0.2), 0);
    double start = Now();
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);
    EXPECT_GE(Now() - start, 0.2);

    char buffer[20];
    start = Now();
    EXPECT_EQ(ComRdTerm(kPort, buffer, 20, '>'), kComTimeout);
    EXPECT_GE(Now() - start, 0.2);

    ASSERT_EQ(SetComTime(kPort, 0.0), 0);
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);  // nothing waiting: at once
}

// Bytes arrive every 0.15 s, under the 0.3 s time-out: each one starts the
// time-out again, so the read outlasts it; after the last byte it runs out.
TEST_F(SerialPty, EveryByteStartsTheTimeOutAgain)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(SetComTime(kPort, 0.3), 0);
    const std::string pieces[] = {"k", "v", "x", "b", "l", ">"};

    std::atomic<double> lastWrite{0.0};
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            WriteMaster(pieces[i]);
            lastWrite = Now();
        }
    };

    char buffer[20] = {};
    std::thread terminated(feed, 6);
    const double start = Now();
    EXPECT_EQ(ComRdTerm(kPort, buffer, 20, '>'), 5);
    EXPECT_GT(Now() - start, 0.3 * 2);
    terminated.join();
    EXPECT_EQ(std::string(buffer, 5), "kvxbl");

    // No terminator: the time-out ends the read, measured from the last byte.
    // The bytes are in the buffer, but the result is the time-out.
    char partial[20] = {};
    std::thread unterminated(feed, 5);
    EXPECT_EQ(ComRdTerm(kPort, partial, 20, '>'), kComTimeout);
    const double end = Now();
    unterminated.join();
    EXPECT_GE(end - lastWrite.load(), 0.3);
    EXPECT_EQ(std::string(partial, 5), "kvxbl");
}

TEST_F(SerialPty, ReadStopsAtTheTerminatorOrTheCount)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 0.5);
    struct Case {
        std::string input;
        int count;
        int terminator;
        int expected;
        std::string stored;
        int nextByte;  // what a following ComRdByte gives
    } cases[] = {
        {"kvxbl v1.2\r\n>rest", 20, '>', 12, "kvxbl v1.2\r\n", 'r'},
        {">x", 20, '>', 0, "", 'x'},            // terminator first: nothing stored
        {"abcdefgh", 5, '>', 5, "abcde", 'f'},  // count reached: the rest stays
        {"pf+\rtail", 10, '\r', 3, "pf+", 't'},
        {"\x11\x11", 10, 0x11, 0, "", 0x11},        // XON as the terminator
        {"ab>cd", 5, -1, 5, "ab>cd", kComTimeout},  // no terminator at all
        {"abc", 0, '>', 0, "", 'a'},                // count 0 takes nothing
    };
    for (const Case &c : cases) {
        FlushInQ(kPort);
        WriteMaster(c.input);
        ASSERT_EQ(WaitInQ(static_cast<int>(c.input.size())), static_cast<int>(c.input.size()));
        std::string buffer(32, '#');
        const int result = ComRdTerm(kPort, &buffer[0], c.count, c.terminator);
        EXPECT_EQ(result, c.expected) << c.input;
        EXPECT_EQ(buffer.substr(0, c.stored.size()), c.stored) << c.input;
        EXPECT_EQ(buffer.substr(c.stored.size()), std::string(32 - c.stored.size(), '#'))
            << "written past the bytes stored: " << c.input;
        EXPECT_EQ(ComRdByte(kPort), c.nextByte) << c.input;
    }
}

TEST_F(SerialPty, InputQueueCountsAndFlushes)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 0.05);
    EXPECT_EQ(GetInQLen(kPort), 0);
    WriteMaster("0123456789");
    ASSERT_EQ(WaitInQ(10), 10);
    EXPECT_EQ(ComRdByte(kPort), '0');
    EXPECT_EQ(GetInQLen(kPort), 9);  // what the layer holds counts as well
    EXPECT_EQ(FlushInQ(kPort), 0);
    EXPECT_EQ(GetInQLen(kPort), 0);
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);
}

// An echoing link hands back the bytes written, in order, before the answer:
// reads, the input count and a flush see only the answer; a link whose first
// byte is something else is read as it comes.
TEST_F(SerialPty, AnEchoIsRecognisedAndLeftOut)
{
    char buffer[16] = {};
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 0.2);
    EXPECT_EQ(GetComEcho(kPort), kComEchoOff);
    ASSERT_EQ(SetComEcho(kPort, kComEchoDetect), 0);
    ASSERT_EQ(ComWrt(kPort, "UUU", 3), 3);
    ASSERT_EQ(ReadMaster(3), "UUU");
    WriteMaster("UU");  // the echo, in part
    ASSERT_EQ(ComWrt(kPort, "ab", 2), 2);
    WriteMaster("UabUok>");  // the rest, then the answer (which holds a 'U' itself)
    ASSERT_EQ(WaitInQ(4), 4);
    EXPECT_EQ(GetComEcho(kPort), kComEchoOn);
    EXPECT_EQ(ComRdTerm(kPort, buffer, sizeof buffer, '>'), 3);
    EXPECT_EQ(std::string(buffer, 3), "Uok");

    // A flush drops what came, not an echo still on its way.
    ASSERT_EQ(ComWrt(kPort, "xyz", 3), 3);
    WriteMaster("x");
    EXPECT_EQ(FlushInQ(kPort), 0);
    WriteMaster("yzA");
    EXPECT_EQ(ComRdByte(kPort), 'A');
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);

    // No echo: the first byte differs, and every byte is read as it comes.
    ASSERT_EQ(SetComEcho(kPort, kComEchoDetect), 0);
    ASSERT_EQ(ComWrt(kPort, "UU", 2), 2);
    WriteMaster("kUU");
    EXPECT_EQ(ComRdTerm(kPort, buffer, 3, -1), 3);
    EXPECT_EQ(std::string(buffer, 3), "kUU");
    EXPECT_EQ(GetComEcho(kPort), kComEchoOff);

    // Opening again starts without.
    ASSERT_EQ(SetComEcho(kPort, kComEchoOn), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(GetComEcho(kPort), kComEchoOff);
    EXPECT_EQ(SetComEcho(kPort, 7), kComBadArgument);
}

// Once the link is known to echo, every byte that comes while an echo is due
// must be that echo: another is a mismatch that the read comes to in its
// place, and the filter starts afresh after it, as it does after an echo
// that never came. Echoes due from the detection may be lost without one.
TEST_F(SerialPty, AnEchoThatGoesWrongIsAMismatchAndTheFilterStartsAfresh)
{
    char buffer[16] = {};
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 0.5);
    ASSERT_EQ(SetComEcho(kPort, kComEchoDetect), 0);
    ASSERT_EQ(ComWrt(kPort, "UUUU", 4), 4);
    ASSERT_EQ(ReadMaster(4), "UUUU");
    // While detecting, the device may answer before the last echoes.
    WriteMaster("UUok>");
    EXPECT_EQ(ComRdTerm(kPort, buffer, sizeof buffer, '>'), 2);
    EXPECT_EQ(std::string(buffer, 2), "ok");
    ASSERT_EQ(SetComEcho(kPort, kComEchoOn), 0);
    EXPECT_EQ(GetComEcho(kPort), kComEchoOn);

    // The two echoes still due from then never come: no mismatch.
    ASSERT_EQ(ComWrt(kPort, "ab", 2), 2);
    WriteMaster("ab!");
    EXPECT_EQ(ComRdByte(kPort), '!');

    // A byte read before the write is handed out first, then the mismatch,
    // then what came after it.
    WriteMaster("1");
    ASSERT_EQ(WaitInQ(1), 1);
    ASSERT_EQ(ComWrt(kPort, "cd", 2), 2);
    WriteMaster("cX?");
    EXPECT_EQ(ComRdByte(kPort), '1');
    EXPECT_EQ(ComRdTerm(kPort, buffer, sizeof buffer, '?'), kComEchoMismatch);
    EXPECT_EQ(GetComErrorText(kPort), "echo mismatch: sent 0x64, heard 0x58");
    EXPECT_EQ(ComRdByte(kPort), '?');

    // A mismatch not yet read counts as input, and a flush drops it.
    ASSERT_EQ(ComWrt(kPort, "ef", 2), 2);
    WriteMaster("eeZ");
    ASSERT_EQ(WaitInQ(2), 2);
    EXPECT_EQ(FlushInQ(kPort), 0);
    EXPECT_EQ(GetInQLen(kPort), 0);
    ASSERT_EQ(ComWrt(kPort, "g", 1), 1);
    WriteMaster("g2");
    EXPECT_EQ(ComRdByte(kPort), '2');

    // An echo that does not come within a read's time-out is lost.
    SetComTime(kPort, 1.0);
    ASSERT_EQ(ComWrt(kPort, "hi", 2), 2);
    WriteMaster("h");
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);
    ASSERT_EQ(ComWrt(kPort, "j", 1), 1);
    WriteMaster("j3");
    EXPECT_EQ(ComRdByte(kPort), '3');
}

// The echo of a byte may arrive between the echo filter's look and the
// system's count: the input count still holds only what the filter passed,
// so that a caller waiting for an answer is not woken by its own echo.
int gEchoMaster = -1;

TEST_F(SerialPty, AnEchoArrivingWhileTheInputIsCountedIsNoInput)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 0.2);
    ASSERT_EQ(SetComEcho(kPort, kComEchoDetect), 0);
    ASSERT_EQ(ComWrt(kPort, "UU", 2), 2);
    ASSERT_EQ(ReadMaster(2), "UU");
    WriteMaster("U");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(GetInQLen(kPort), 0);  // the first half of the echo, taken by the filter
    gEchoMaster = master_;
    SystemCalls().ioctl = +[](int fd, unsigned long request, void *argument) -> int {
        if (request == FIONREAD && gEchoMaster >= 0) {
            // The rest of the echo, just after the filter looked.
            EXPECT_EQ(write(gEchoMaster, "U", 1), 1);
            gEchoMaster = -1;
            for (int waited = 0, n = 0; waited < 200; ++waited) {
                if (SystemCalls().ioctl.real(fd, FIONREAD, &n) == 0 && n > 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return SystemCalls().ioctl.real(fd, request, argument);
    };
    EXPECT_EQ(GetInQLen(kPort), 0);
    ResetSystemCalls();
    EXPECT_EQ(GetInQLen(kPort), 0);
    EXPECT_EQ(GetComEcho(kPort), kComEchoOn);
    WriteMaster("ok");
    EXPECT_EQ(WaitInQ(2), 2);
    EXPECT_EQ(ComRdByte(kPort), 'o');
    EXPECT_EQ(ComRdByte(kPort), 'k');
}

TEST_F(SerialPty, APortWhoseDeviceWentAwaySaysSoAtOnce)
{
    ASSERT_EQ(Open(), 0);
    const std::string device = GetComDevice(kPort);
    EXPECT_FALSE(device.empty());
    SetComTime(kPort, 5.0);
    close(master_);  // the adapter is unplugged
    masters_.clear();

    const double start = Now();
    EXPECT_EQ(ComRdByte(kPort), kComGone);
    char buffer[8];
    EXPECT_EQ(ComRdTerm(kPort, buffer, 8, '>'), kComGone);
    EXPECT_LT(Now() - start, 2.5) << "a lost port must not wait for the time-out";
    EXPECT_EQ(ComWrt(kPort, "x", 1), kComGone);
    EXPECT_FALSE(GetComErrorText(kPort).empty());

    // Which device it was is kept after the port is closed.
    EXPECT_EQ(CloseCom(kPort), 0);
    EXPECT_EQ(GetComDevice(kPort), device);
}

TEST_F(SerialPty, ForcedSystemFailuresAreReportedWithTheirText)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 1.0);
    WriteMaster("x");
    ASSERT_EQ(WaitInQ(1), 1);

    SystemCalls().read = +[](int, void *, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(ComRdByte(kPort), kComGone);
    EXPECT_NE(GetComErrorText(kPort).find("Input/output error"), std::string::npos);

    // The errors of a device that went away, and one that says nothing of it.
    static std::atomic<int> writeError{0};
    SystemCalls().write = +[](int, const void *, size_t) -> ssize_t {
        errno = writeError;
        return -1;
    };
    const std::pair<int, int> writeCases[] = {
        {ENXIO, kComGone}, {ENODEV, kComGone}, {EIO, kComGone}, {EINVAL, kComIoError}};
    for (const auto &[error, result] : writeCases) {
        writeError = error;
        EXPECT_EQ(ComWrt(kPort, "abc", 3), result) << std::strerror(error);
        EXPECT_NE(GetComErrorText(kPort).find(std::strerror(error)), std::string::npos)
            << GetComErrorText(kPort);
    }

    // A system that never takes a byte: the write gives up after the time-out.
    SystemCalls().write = +[](int, const void *, size_t) -> ssize_t {
        errno = EAGAIN;
        return -1;
    };
    SetComTime(kPort, 0.2);
    const double start = Now();
    EXPECT_EQ(ComWrt(kPort, "abc", 3), kComTimeout);
    EXPECT_GE(Now() - start, 0.2);
}

TEST_F(SerialPty, BytesWrittenRightBeforeCloseArrive)
{
    ASSERT_EQ(Open(), 0);
    std::string block;
    for (int i = 0; i < 1000; ++i)
        block.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(ComWrt(kPort, block.data(), static_cast<int>(block.size())), 1000);
    ASSERT_EQ(ComWrt(kPort, "g\n", 2), 2);
    EXPECT_EQ(CloseCom(kPort), 0);
    EXPECT_EQ(ReadMaster(1002), block + "g\n");
}

// The output queue of 44 bytes: the 44 first bytes go at once, every later one
// waits for its place on the wire (at 9600 baud a byte takes 1/960 s).
TEST_F(SerialPty, AWriterStaysWithinTheOutputQueueOfTheWire)
{
    constexpr long kBaud = 9600;
    constexpr int kQueue = 44;
    const double byteSeconds = 10.0 / kBaud;
    ASSERT_EQ(OpenComConfig(kPort, "", kBaud, 0, 8, 1, 512, kQueue), 0);

    const double start = Now();
    for (int k = 1; k <= 140; ++k) {
        ASSERT_EQ(ComWrtByte(kPort, 0x55), 1);
        if (k > kQueue) {
            ASSERT_GE(Now() - start, (k - kQueue) * byteSeconds - 1e-4) << "byte " << k;
        }
    }
    EXPECT_EQ(ReadMaster(140).size(), 140u);

    // One large write is paced the same way.
    const std::string block(kQueue + 96, 'x');
    CloseCom(kPort);
    ASSERT_EQ(OpenComConfig(kPort, "", kBaud, 0, 8, 1, 512, kQueue), 0);
    const double blockStart = Now();
    ASSERT_EQ(ComWrt(kPort, block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    EXPECT_GE(Now() - blockStart, 96 * byteSeconds - 1e-4);
}

TEST_F(SerialPty, CloseFromAnotherThreadWakesABlockedRead)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 10.0);
    std::atomic<int> byteResult{1};
    std::atomic<int> termResult{1};
    std::thread reader([&] { byteResult = ComRdByte(kPort); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double start = Now();
    EXPECT_EQ(CloseCom(kPort), 0);
    reader.join();
    EXPECT_LT(Now() - start, 5.0) << "the read must not wait for its 10 s time-out";
    EXPECT_EQ(byteResult.load(), kComClosed);

    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 10.0);
    std::thread termReader([&] {
        char buffer[20];
        termResult = ComRdTerm(kPort, buffer, 20, '>');
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CloseCom(kPort), 0);
    termReader.join();
    EXPECT_EQ(termResult.load(), kComClosed);
    EXPECT_EQ(ComRdByte(kPort), kComNotOpen);
}

// A call ended by a close says so, whatever an earlier failure left behind.
TEST_F(SerialPty, AClosedPortSaysSoInsteadOfAnEarlierReason)
{
    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 10.0);
    WriteMaster("x");
    ASSERT_EQ(WaitInQ(1), 1);
    SystemCalls().read = +[](int, void *, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    ASSERT_EQ(ComRdByte(kPort), kComGone);
    ASSERT_NE(GetComErrorText(kPort).find("Input/output error"), std::string::npos);
    ResetSystemCalls();
    ASSERT_EQ(FlushInQ(kPort), 0);

    for (const bool term : {false, true}) {
        SCOPED_TRACE(term ? "ComRdTerm" : "ComRdByte");
        std::atomic<int> result{1};
        std::thread reader([&] {
            char buffer[20];
            result = term ? ComRdTerm(kPort, buffer, 20, '>') : ComRdByte(kPort);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(CloseCom(kPort), 0);
        reader.join();
        EXPECT_EQ(result.load(), kComClosed);
        EXPECT_EQ(GetComErrorText(kPort), "the port was closed");

        // Later calls on the closed port: not open, in words.
        EXPECT_EQ(ComWrt(kPort, "x", 1), kComNotOpen);
        EXPECT_EQ(GetComErrorText(kPort), "COM3 is not open");
        ASSERT_EQ(Open(), 0);
        SetComTime(kPort, 10.0);
    }

    // A read time-out leaves its own words too.
    SetComTime(kPort, 0.05);
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);
    EXPECT_NE(GetComErrorText(kPort).find("time-out"), std::string::npos) << GetComErrorText(kPort);
}

// A time-out of 0 returns what has already arrived, and only then gives up.
TEST_F(SerialPty, ZeroTimeOutReturnsTheBytesAlreadyWaiting)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(SetComTime(kPort, 0.0), 0);
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);

    WriteMaster("ab");
    ASSERT_EQ(WaitInQ(2), 2);
    EXPECT_EQ(ComRdByte(kPort), 'a');
    EXPECT_EQ(ComRdByte(kPort), 'b');
    EXPECT_EQ(ComRdByte(kPort), kComTimeout);

    WriteMaster("cde>f");
    ASSERT_EQ(WaitInQ(5), 5);
    char buffer[8] = {};
    EXPECT_EQ(ComRdTerm(kPort, buffer, 8, '>'), 3);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    EXPECT_EQ(ComRdTerm(kPort, buffer, 8, '>'), kComTimeout);
    EXPECT_EQ(buffer[0], 'f');  // taken from the input before the time-out
}

// Which descriptors the layer used, in order; "close" marks their release.
std::mutex gTraceMutex;
std::vector<std::pair<std::string, int>> gTrace;

void Trace(const char *what, int fd)
{
    std::lock_guard<std::mutex> lock(gTraceMutex);
    gTrace.emplace_back(what, fd);
}

TEST_F(SerialPty, NoCallTouchesTheDescriptorAfterClose)
{
    {
        std::lock_guard<std::mutex> lock(gTraceMutex);
        gTrace.clear();
    }
    SystemCalls().read = +[](int fd, void *buffer, size_t count) -> ssize_t {
        Trace("read", fd);
        return ::read(fd, buffer, count);
    };
    SystemCalls().poll =
        +[](struct pollfd *fds, nfds_t count, const struct timespec *timeout) -> int {
        Trace("poll-begin", fds[0].fd);
        const int result = ::ppoll(fds, count, timeout, nullptr);
        Trace("poll-end", fds[0].fd);
        return result;
    };
    SystemCalls().write = +[](int fd, const void *buffer, size_t count) -> ssize_t {
        Trace("write", fd);
        return ::write(fd, buffer, count);
    };
    SystemCalls().ioctl = +[](int fd, unsigned long request, void *argument) -> int {
        Trace("ioctl", fd);
        return ::ioctl(fd, request, argument);
    };
    SystemCalls().tcflush = +[](int fd, int queue) -> int {
        Trace("tcflush", fd);
        return ::tcflush(fd, queue);
    };
    SystemCalls().close = +[](int fd) -> int {
        Trace("close", fd);
        return ::close(fd);
    };

    ASSERT_EQ(Open(), 0);
    SetComTime(kPort, 10.0);
    std::thread reader([] { (void)ComRdByte(kPort); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseCom(kPort);
    reader.join();

    // The number is free now; another file may take it.
    const int reused = open("/dev/null", O_RDWR | O_CLOEXEC);
    char buffer[4];
    EXPECT_EQ(ComRdByte(kPort), kComNotOpen);
    EXPECT_EQ(ComRdTerm(kPort, buffer, 4, '>'), kComNotOpen);
    EXPECT_EQ(ComWrt(kPort, "x", 1), kComNotOpen);
    EXPECT_EQ(GetInQLen(kPort), kComNotOpen);
    EXPECT_EQ(FlushInQ(kPort), kComNotOpen);
    close(reused);
    ResetSystemCalls();

    std::lock_guard<std::mutex> lock(gTraceMutex);
    int portFd = -1;
    for (const auto &[what, fd] : gTrace)
        if (what == "read" || what == "poll-begin") {
            portFd = fd;
            break;
        }
    ASSERT_GE(portFd, 0);
    bool closed = false;
    int inPoll = 0;
    for (const auto &[what, fd] : gTrace) {
        if (fd != portFd)
            continue;
        if (what == "close") {
            EXPECT_EQ(inPoll, 0) << "closed while a reader waited on it";
            closed = true;
            continue;
        }
        EXPECT_FALSE(closed) << what << " on a closed descriptor";
        if (what == "poll-begin")
            ++inPoll;
        if (what == "poll-end")
            --inPoll;
    }
    EXPECT_TRUE(closed);
}

TEST_F(SerialPty, ReopeningAnOpenPortStartsAfresh)
{
    ASSERT_EQ(Open(), 0);
    WriteMaster("stale");
    ASSERT_EQ(WaitInQ(5), 5);
    ASSERT_EQ(Open(9600), 0) << GetComErrorText(kPort);
    EXPECT_EQ(GetInQLen(kPort), 0);
    EXPECT_EQ(SerialReadBaud(master_, RealIoctl), 9600);
}

// ---- RS-485 direction through RTS --------------------------------------------

// A driver as the system-call seam plays it: its RS-485 mode (none, one that
// it keeps, or one that it takes but does not keep) and whether it sets RTS.
// Every call on the line is written down in order.
enum class Rs485Driver {
    None,
    Keeps,
    KeepsLess
};
std::atomic<Rs485Driver> gRs485Driver{Rs485Driver::None};
std::atomic<bool> gRtsSettable{true};
constexpr __u32 kAdapterRs485Flags = SER_RS485_RTS_AFTER_SEND;  // as the adapter came
std::mutex gLineMutex;
__u32 gRs485Flags = kAdapterRs485Flags;
std::vector<std::string> gLineCalls;

void RecordLineCall(const std::string &call)
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    gLineCalls.push_back(call);
}

std::vector<std::string> TakeLineCalls()
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    std::vector<std::string> calls;
    calls.swap(gLineCalls);
    return calls;
}

int Rs485Ioctl(int fd, unsigned long request, void *argument)
{
    const bool modemLine = request == TIOCMBIS || request == TIOCMBIC;
    if (modemLine) {
        const int bits = *static_cast<int *>(argument);
        RecordLineCall(std::string(request == TIOCMBIS ? "assert" : "release") +
                       ((bits & TIOCM_RTS) != 0 ? " RTS" : "") +
                       ((bits & TIOCM_DTR) != 0 ? " DTR" : ""));
        if (gRtsSettable)
            return 0;
        return SystemCalls().ioctl.real(fd, request, argument);  // a pty refuses
    }
    if (request != TIOCGRS485 && request != TIOCSRS485)
        return SystemCalls().ioctl.real(fd, request, argument);
    if (gRs485Driver == Rs485Driver::None)
        return SystemCalls().ioctl.real(fd, request, argument);  // a pty refuses
    auto *settings = static_cast<struct serial_rs485 *>(argument);
    std::lock_guard<std::mutex> lock(gLineMutex);
    if (request == TIOCGRS485) {
        *settings = {};
        settings->flags = gRs485Flags;
        return 0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "rs485 0x%x", settings->flags);
    gLineCalls.push_back(text);
    gRs485Flags = settings->flags;
    if (gRs485Driver == Rs485Driver::KeepsLess)
        gRs485Flags &= ~static_cast<__u32>(SER_RS485_RTS_ON_SEND);
    return 0;
}

ssize_t Rs485Write(int fd, const void *buffer, size_t count)
{
    const ssize_t written = SystemCalls().write.real(fd, buffer, count);
    if (written > 0)
        RecordLineCall("write " + std::string(static_cast<const char *>(buffer),
                                              static_cast<size_t>(written)));
    return written;
}

int Rs485Drain(int fd)
{
    RecordLineCall("drain");
    return SystemCalls().tcdrain.real(fd);
}

// What each kind of driver makes of --rs485-rts: its own mode (nothing
// switched around a write, put back as it was at close), RTS switched around
// each write (asserted, the bytes, drained, released), or no RTS at all (told,
// and the bytes go out anyway).
TEST_F(SerialPty, Rs485DirectionByTheDriverOrByRtsAroundEachWrite)
{
    const std::vector<std::string> toggled = {"assert RTS", "write abc", "drain", "release RTS"};
    char enabled[32];
    std::snprintf(enabled, sizeof enabled, "rs485 0x%x", SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND);
    char before[32];
    std::snprintf(before, sizeof before, "rs485 0x%x", kAdapterRs485Flags);
    struct Case {
        const char *name;
        Rs485Driver driver;
        bool rtsSettable;
        int result;
        std::vector<std::string> switchOn;  // the calls of SetComRs485Rts
        std::vector<std::string> write;     // the calls of one ComWrt
    };
    const Case cases[] = {
        {"driver mode", Rs485Driver::Keeps, true, kComRs485Driver, {enabled}, {"write abc"}},
        {"driver keeps less",
         Rs485Driver::KeepsLess,
         true,
         kComRs485Toggled,
         {enabled, before, "release RTS"},
         toggled},
        {"no driver mode", Rs485Driver::None, true, kComRs485Toggled, {"release RTS"}, toggled},
        {"no RTS", Rs485Driver::None, false, kComBadSetting, {"release RTS"}, {"write abc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gRs485Driver = c.driver;
        gRtsSettable = c.rtsSettable;
        {
            std::lock_guard<std::mutex> lock(gLineMutex);
            gRs485Flags = kAdapterRs485Flags;
        }
        SystemCalls().ioctl = Rs485Ioctl;
        SystemCalls().write = Rs485Write;
        SystemCalls().tcdrain = Rs485Drain;
        ASSERT_EQ(Open(), 0) << GetComErrorText(kPort);
        TakeLineCalls();

        EXPECT_EQ(SetComRs485Rts(kPort, 1), c.result) << GetComErrorText(kPort);
        EXPECT_EQ(TakeLineCalls(), c.switchOn);
        if (c.result == kComBadSetting) {
            const std::string why = GetComErrorText(kPort);
            EXPECT_NE(why.find("does not set its modem lines"), std::string::npos) << why;
            EXPECT_NE(why.find("RS-485"), std::string::npos) << why;
        }
        ASSERT_EQ(ComWrt(kPort, "abc", 3), 3);
        EXPECT_EQ(TakeLineCalls(), c.write);
        EXPECT_EQ(ReadMaster(3), "abc");

        // Closing puts the driver's mode back as the adapter had it.
        EXPECT_EQ(CloseCom(kPort), 0);
        const std::vector<std::string> atClose = TakeLineCalls();
        const bool restored = std::find(atClose.begin(), atClose.end(), before) != atClose.end();
        EXPECT_EQ(restored, c.result == kComRs485Driver);
        ResetSystemCalls();
    }

    // Switched off, the writes go out as they are.
    gRs485Driver = Rs485Driver::None;
    gRtsSettable = true;
    SystemCalls().ioctl = Rs485Ioctl;
    SystemCalls().write = Rs485Write;
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(SetComRs485Rts(kPort, 1), kComRs485Toggled);
    ASSERT_EQ(SetComRs485Rts(kPort, 0), 0);
    TakeLineCalls();
    ASSERT_EQ(ComWrt(kPort, "abc", 3), 3);
    EXPECT_EQ(TakeLineCalls(), std::vector<std::string>{"write abc"});
    EXPECT_EQ(SetComRs485Rts(kPort, 2), kComBadArgument);
}

// A pseudo-terminal refuses the low-latency request (it has no serial driver).
TEST_F(SerialPty, ARefusedLowLatencyRequestIsKnown)
{
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(GetComLowLatency(kPort), 0);
    // A driver that takes it.
    SystemCalls().ioctl = +[](int fd, unsigned long request, void *argument) {
        if (request == TIOCGSERIAL) {
            *static_cast<struct serial_struct *>(argument) = {};
            return 0;
        }
        if (request == TIOCSSERIAL)
            return (static_cast<struct serial_struct *>(argument)->flags & ASYNC_LOW_LATENCY) != 0
                       ? 0
                       : -1;
        return SystemCalls().ioctl.real(fd, request, argument);
    };
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(GetComLowLatency(kPort), 1);
    EXPECT_EQ(GetComLowLatency(kSecondPort), kComNotOpen);
}

}  // namespace
