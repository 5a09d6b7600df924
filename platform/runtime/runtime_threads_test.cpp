// The run-time's threads when the system has none to give: the worker pool
// and the quit-signal watcher report the failure instead of ending the
// program.

#include "syscalls.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

namespace {

std::thread failingStart(std::function<void()>)
{
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
}

class NoThreads : public ::testing::Test {
protected:
    void TearDown() override { ResetSystemCalls(); }
};

std::atomic<int> ran{0};

int countRun(void *)
{
    ++ran;
    return 0;
}

TEST_F(NoThreads, ThePoolReportsTheFailureAndCanBeMadeLater)
{
    SystemCalls().threadStart = failingStart;
    int handle = -7;
    EXPECT_LT(CmtNewThreadPool(1, &handle), 0);
    EXPECT_EQ(handle, -7) << "no handle for a pool that does not exist";

    ResetSystemCalls();
    ASSERT_EQ(CmtNewThreadPool(1, &handle), 0);
    int id = 0;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(handle, countRun, nullptr, &id), 0);
    CmtWaitForThreadPoolIdle(handle);
    EXPECT_EQ(ran.load(), 1);
    CmtDiscardThreadPool(handle);
}

std::atomic<int> quits{0};

void countQuit(void)
{
    ++quits;
}

TEST_F(NoThreads, QuitSignalsKeepTheirDefaultActionWithoutAWatcher)
{
    SystemCalls().threadStart = failingStart;
    EXPECT_LT(InstallQuitSignalHandler(countQuit), 0);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << strsignal(signal);
    }

    // A later try, with threads to be had, sets the watcher up.
    ResetSystemCalls();
    ASSERT_EQ(InstallQuitSignalHandler(countQuit), 0);
    ASSERT_EQ(raise(SIGHUP), 0);
    for (int i = 0; i < 500 && quits.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(quits.load(), 1);
}

}  // namespace
