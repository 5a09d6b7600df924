// Serial-layer tests on real pseudo-terminals, published as comN entries of a
// KORVEX_COM_DIR directory: the fixture that opens them and plays the device.
#pragma once

#include "rs232.h"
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

namespace serial_pty {

constexpr int kPort = 3;
constexpr int kSecondPort = 4;

// Seconds on a clock that never runs backwards; only differences between two calls mean anything.
inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SetUp publishes only kPort; a test that needs kSecondPort calls AddPty for it and passes the
// returned master to ReadMaster, since WriteMaster writes to the first master alone.
class SerialPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvex-serial-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(setenv("KORVEX_COM_DIR", dir_.c_str(), 1), 0);
        master_ = AddPty(kPort, &slavePath_);
        ASSERT_GE(master_, 0);
    }

    void TearDown() override
    {
        CloseCom(kPort);
        CloseCom(kSecondPort);
        ResetSystemCalls();
        for (int fd : masters_)
            close(fd);
        unsetenv("KORVEX_COM_DIR");
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }

    // A new pseudo-terminal published as com<number>; returns its master.
    int AddPty(int number, std::string *slavePath = nullptr)
    {
        int master = -1;
        int slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return -1;
        // From here on the terminal is reached through its path, so the port under test holds the
        // slave end by itself.
        close(slave);
        // Non-blocking, so that the deadline in ReadMaster holds and a full buffer makes
        // WriteMaster retry instead of hang.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        masters_.push_back(master);
        Publish(number, name);
        if (slavePath != nullptr)
            *slavePath = name;
        return master;
    }

    void Publish(int number, const std::string &target)
    {
        const std::string link = dir_ + "/com" + std::to_string(number);
        // symlink fails when the name exists; removing it first lets a test point the same number
        // at another target.
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }

    static int Open(long baud = 115200, int port = kPort)
    {
        return OpenComConfig(port, "", baud, 0, 8, 1, 512, 44);
    }

    // Reads from the master until `count` bytes came or `seconds` passed.
    std::string ReadMaster(size_t count, double seconds = 2.0, int master = -1)
    {
        if (master < 0)
            master = master_;
        std::string got;
        const double deadline = Now() + seconds;
        while (got.size() < count && Now() < deadline) {
            struct pollfd fd = {master, POLLIN, 0};
            if (poll(&fd, 1, 10) <= 0)
                continue;
            char chunk[4096];
            // Never takes more than is still wanted, so surplus bytes stay queued for the next
            // call. With 10 wanted and 7 read, at most 3 are asked for.
            const ssize_t n = read(master, chunk, std::min(sizeof chunk, count - got.size()));
            if (n > 0)
                got.append(chunk, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN)
                break;
        }
        return got;
    }

    // Retries every 1 ms without a time limit, so a text larger than the terminal's buffer needs a
    // reader on the other side.
    void WriteMaster(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Waits until the port reports `count` bytes waiting (input arrives asynchronously).
    static int WaitInQ(int count)
    {
        int waiting = 0;
        const double deadline = Now() + 2.0;
        // A negative length ends the wait at once and is returned; after 2 s the result may be
        // smaller than `count`.
        while ((waiting = GetInQLen(kPort)) < count && waiting >= 0 && Now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return waiting;
    }

    std::string dir_;
    std::string slavePath_;
    int master_ = -1;
    // Owns every master, including the one in master_, so TearDown closes each exactly once.
    std::vector<int> masters_;
};

}  // namespace serial_pty
