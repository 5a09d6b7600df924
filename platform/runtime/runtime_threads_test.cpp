// The run-time's threads: when the system has none to give, the worker pool
// and the quit-signal watcher report the failure instead of ending the
// program; at the end, the worker is ended without holding the end up.

#include "syscalls.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include <unistd.h>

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

// ---- The worker at the end -------------------------------------------------------------
// These shut the run-time down for the rest of this program: nothing else here
// waits with Delay or uses a port.

int threadsOfThisProcess(void)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

bool becomes(const std::function<bool()> &condition, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::atomic<bool> jobStarted{false};
std::atomic<bool> jobReturned{false};
int stuckPipe[2] = {-1, -1};

int waitingJob(void *)
{
    jobStarted = true;
    Delay(60.0);  // a protocol pause: the end makes it return
    jobReturned = true;
    return 0;
}

int stuckJob(void *)
{
    jobStarted = true;
    char byte;
    while (read(stuckPipe[0], &byte, 1) < 0 && errno == EINTR) {
        // as a driver call that nothing at the end can wake
    }
    jobReturned = true;
    return 0;
}

TEST(WorkerAtTheEnd, AJobThatIsRunningEndsAndItsThreadIsJoined)
{
    const int before = threadsOfThisProcess();
    jobStarted = jobReturned = false;
    int pool = 0;
    ASSERT_EQ(CmtNewThreadPool(1, &pool), 0);
    ASSERT_EQ(CmtScheduleThreadPoolFunction(pool, waitingJob, nullptr, nullptr), 0);
    ASSERT_TRUE(becomes([] { return jobStarted.load(); }, 10.0));

    RuntimeBeginShutdown();
    EXPECT_EQ(CmtDiscardThreadPool(pool), 0);
    EXPECT_TRUE(jobReturned.load());
    EXPECT_EQ(threadsOfThisProcess(), before) << "the worker's thread is still there";
}

TEST(WorkerAtTheEnd, AJobStuckInACallThatNeverReturnsDoesNotHoldUpTheEnd)
{
    ASSERT_EQ(pipe(stuckPipe), 0);
    const int before = threadsOfThisProcess();
    jobStarted = jobReturned = false;
    int pool = 0;
    ASSERT_EQ(CmtNewThreadPool(1, &pool), 0);
    ASSERT_EQ(CmtScheduleThreadPoolFunction(pool, stuckJob, nullptr, nullptr), 0);
    ASSERT_TRUE(becomes([] { return jobStarted.load(); }, 10.0));

    RuntimeBeginShutdown();
    std::atomic<int> result{-100};
    std::thread ending([&result, pool] { result = CmtDiscardThreadPool(pool); });
    // A generous bound: the end waits about 2 s, and then goes on without it.
    const bool ended = becomes([&result] { return result.load() != -100; }, 5.0);
    const char byte = 1;
    if (!ended) {
        EXPECT_EQ(write(stuckPipe[1], &byte, 1), 1);  // lets the waiting end finish
    }
    ending.join();
    ASSERT_TRUE(ended) << "the end waits for the stuck job";
    EXPECT_EQ(result.load(), kPoolWorkerLeftRunning);
    EXPECT_FALSE(jobReturned.load());
    EXPECT_EQ(threadsOfThisProcess(), before + 1) << "the stuck worker is left running";

    // When the call returns after all, the worker ends cleanly on its own.
    ASSERT_EQ(write(stuckPipe[1], &byte, 1), 1);
    EXPECT_TRUE(becomes([&] { return threadsOfThisProcess() == before; }, 10.0));
    EXPECT_TRUE(jobReturned.load());
}

}  // namespace
