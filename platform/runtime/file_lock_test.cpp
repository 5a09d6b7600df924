// The lock of a lock file: a second holder waits for the first, which lets
// it go however it ends.

#include "file_lock.h"
#include "platform_result.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

class FileLockTest : public ::testing::Test {
protected:
    // A child that takes the lock, then writes a byte to `pipe` and exits
    // (or, when `hold`, waits to be killed).
    pid_t child(int pipe, bool hold)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int held = LockFile(lock_.c_str(), LockWait{}, nullptr);
            if (held < 0)
                ::_exit(1);
            const char byte = 'L';
            if (::write(pipe, &byte, 1) != 1)
                ::_exit(1);
            while (hold)
                ::pause();
            ::_exit(0);
        }
        return pid;
    }

    // Whether a byte came from the child within `ms`.
    static bool heard(int pipe, int ms)
    {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(pipe, &read);
        timeval wait{ms / 1000, (ms % 1000) * 1000};
        char byte = 0;
        return ::select(pipe + 1, &read, nullptr, nullptr, &wait) == 1 &&
               ::read(pipe, &byte, 1) == 1;
    }

    test_files::TempDir dir_;
    std::string lock_ = dir_.file("counter.lock");
};

// Each holder is a process of its own: a child of a holder would share its
// lock.
TEST_F(FileLockTest, ASecondHolderWaitsUntilTheFirstIsKilled)
{
    int first[2];
    int second[2];
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    const pid_t holder = child(first[1], true);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(heard(first[0], 5000));
    const pid_t waiter = child(second[1], false);
    ASSERT_GT(waiter, 0);
    EXPECT_FALSE(heard(second[0], 300)) << "took a lock that was held";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(heard(second[0], 5000));
    int status = -1;
    ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
    EXPECT_EQ(status, 0);
    for (int fd : {first[0], first[1], second[0], second[1]})
        ::close(fd);

    // Let go by the last holder: taken again at once.
    std::string reason;
    const int held = LockFile(lock_.c_str(), LockWait{}, &reason);
    EXPECT_GE(held, 0) << reason;
    UnlockFile(held);
    // Refused by the system: its words, also left for the thread.
    EXPECT_EQ(LockFile(dir_.file("missing/counter.lock").c_str(), LockWait{}, &reason),
              kPlatformOsFailure);
    EXPECT_EQ(reason, "cannot be opened: " + PlatformOsText(ENOENT));
    EXPECT_EQ(PlatformLastErrorMessage(), reason);
    EXPECT_EQ(PlatformLastFailure().cause, PlatformCause::kNotFound);
}

// A lock that another program keeps is waited for in steps: the wait says
// so once after its notice time, gives up after its time, and a stop ends it
// at once. None of this happens to a lock taken in time.
TEST_F(FileLockTest, AWaitForALockKeptElsewhereIsToldGivenUpAndStoppable)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t holder = child(pipe[1], true);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(heard(pipe[0], 5000));

    int told = 0;
    LockWait wait;
    wait.noticeSeconds = 0.1;
    wait.giveUpSeconds = 0.4;
    wait.waiting = [&] { ++told; };
    std::string reason;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(LockFile(lock_.c_str(), wait, &reason), kPlatformTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begun,
              std::chrono::duration<double>(0.4 * LockWaitScale()));
    EXPECT_EQ(reason, "is held by another program");
    EXPECT_EQ(told, 1);

    // Stopped from another thread in the middle of a long wait.
    std::atomic<bool> stop{false};
    wait.giveUpSeconds = 600;
    wait.noticeSeconds = 600;
    wait.stop = [&] { return stop.load(); };
    told = 0;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_EQ(LockFile(lock_.c_str(), wait, &reason), kPlatformClosed);
    stopper.join();
    EXPECT_EQ(reason, "was not taken: the wait was stopped");
    EXPECT_EQ(told, 0);

    // Let go: taken at once, even with the stop already asked.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const int held = LockFile(lock_.c_str(), wait, &reason);
    EXPECT_GE(held, 0) << reason;
    UnlockFile(held);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace
