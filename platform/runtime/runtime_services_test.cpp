// The run-time services under the panel model: the worker pool, delays and
// bounded text.

#include "utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RunTimeServices, PoolRunsJobsOneAtATimeInOrder)
{
    static std::vector<int> order;
    static std::atomic<int> running{0};
    static std::atomic<bool> overlapped{false};
    order.clear();
    int pool = 0;
    ASSERT_GE(CmtNewThreadPool(1, &pool), 0);
    auto job = [](void *data) -> int {
        if (running.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
        running.fetch_sub(1);
        return 0;
    };
    for (intptr_t i = 0; i < 20; ++i)
        ASSERT_EQ(CmtScheduleThreadPoolFunction(pool, job, reinterpret_cast<void *>(i), nullptr),
                  0);
    CmtWaitForThreadPoolIdle(pool);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(CmtDiscardThreadPool(pool), 0);
    EXPECT_LT(CmtNewThreadPool(2, &pool), 0) << "only pools of one thread";
}

TEST(RunTimeServices, DelayLastsAtLeastItsTime)
{
    for (double seconds : {0.008, 0.05}) {
        const double start = Timer();
        Delay(seconds);
        EXPECT_GE(Timer() - start, seconds);
    }
}

TEST(RunTimeServices, TextNeverOverrunsItsBuffer)
{
    char small[8];
    EXPECT_EQ(Fmt(small, "COM%d with %d baud", 3, 19200), 7);
    EXPECT_STREQ(small, "COM3 wi");
    char path[20];
    EXPECT_EQ(MakePathname("/opt/korvex", "x.ini", path, sizeof path), 0);
    EXPECT_STREQ(path, "/opt/korvex/x.ini");
    EXPECT_LT(MakePathname("/opt/korvex/a/longer/dir", "x.ini", path, sizeof path), 0);
    // A Windows directory keeps its own separator.
    EXPECT_EQ(MakePathname("C:\\korvex", "x.ini", path, sizeof path), 0);
    EXPECT_STREQ(path, "C:\\korvex\\x.ini");
    char copy[4];
    EXPECT_EQ(CopyText(copy, "abcdef"), 3u);
    EXPECT_STREQ(copy, "abc");
    char dir[MAX_PATHNAME_LEN];
    ASSERT_EQ(GetProjectDir(dir), 0);
    EXPECT_EQ(std::string(dir), std::string(KORVEX_BIN_DIR));
}

}  // namespace
