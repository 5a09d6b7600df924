// Once the run-time shuts down, the serial layer fails fast and a blocked
// read wakes. A program of its own: shut-down cannot be undone.
#include "rs232.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <pty.h>
#include <unistd.h>

namespace {

constexpr int kPort = 9;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(SerialShutdown, BlockedReadWakesAndLaterCallsFailFast)
{
    char pattern[] = "/tmp/korvex-serial-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Only the name is needed from here on; the serial layer opens the slave by path.
    close(slave);
    // The link's number has to match kPort.
    ASSERT_EQ(symlink(name, (dir + "/com9").c_str()), 0);
    setenv("KORVEX_COM_DIR", dir.c_str(), 1);

    ASSERT_EQ(OpenComConfig(kPort, "", 115200, 0, 8, 1, 512, 44), 0) << GetComErrorText(kPort);
    ASSERT_EQ(SetComTime(kPort, 10.0), 0);
    std::atomic<int> result{1};
    std::thread reader([&] { result = ComRdByte(kPort); });
    // Gives the reader time to block; if it started after the shut-down, the test could pass
    // without any wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Nothing is ever written to the master, so a read that missed the shut-down would end about
    // 9.9 s after this point, well past the 5 s bound.
    const double start = Now();
    RuntimeBeginShutdown();
    reader.join();
    EXPECT_LT(Now() - start, 5.0) << "the read must not wait for its 10 s time-out";
    EXPECT_EQ(result.load(), kComClosed);

    char buffer[8];
    EXPECT_EQ(ComRdByte(kPort), kComClosed);
    EXPECT_EQ(ComRdTerm(kPort, buffer, 8, '>'), kComClosed);
    EXPECT_EQ(ComWrt(kPort, "x", 1), kComClosed);
    EXPECT_EQ(ComWrtByte(kPort, 0x55), kComClosed);
    // Closing still succeeds after the shut-down, unlike the transfers above.
    EXPECT_EQ(CloseCom(kPort), 0);
    EXPECT_LT(OpenComConfig(kPort, "", 115200, 0, 8, 1, 512, 44), 0);

    // Closed only now, because closing it earlier would hang up the slave and could end the read
    // for that reason instead.
    close(master);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
