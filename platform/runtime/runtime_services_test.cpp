// The run-time services under the panel model: the worker pool, delays,
// bounded text, and the log file that rows are appended to.

#include "appendable_file.h"
#include "syscalls.h"
#include "timing.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RunTimeServices, PoolRunsJobsOneAtATimeInOrder)
{
    // Static, because a lambda without captures is what converts to the plain function pointer the
    // pool takes. Statics outlive a run of the test, hence the clear below.
    static std::vector<int> order;
    static std::atomic<int> running{0};
    static std::atomic<bool> overlapped{false};
    order.clear();
    int pool = 0;
    ASSERT_GE(CmtNewThreadPool(1, &pool), 0);
    auto job = [](void *data) -> int {
        // fetch_add returns the count before this job entered, so anything but 0 means another job
        // was still inside.
        if (running.fetch_add(1) != 0)
            overlapped = true;
        // Holds the job open long enough for a second worker, if there were one, to be seen
        // overlapping.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The job's number travels in the pointer value itself. The vector has no lock: it relies
        // on the jobs running one at a time, and the test reads it only after the pool is idle.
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
    // Only the lower bound is checked, as a busy machine may make any pause longer.
    for (double seconds : {0.008, 0.05}) {
        const double start = Timer();
        Delay(seconds);
        EXPECT_GE(Timer() - start, seconds);
    }
    // Woken early and finished awake, a precise pause still never ends short,
    // whatever the margin learnt from the sleeps before it.
    PreciseTimingScope precise;
    // Pauses of 0.5 ms and 8 ms alternate, so a margin learnt from one length is put to use on the
    // other.
    for (int i = 0; i < 40; ++i) {
        const double seconds = i % 2 ? 0.008 : 0.0005;
        const double start = Timer();
        Delay(seconds);
        EXPECT_GE(Timer() - start, seconds) << "pause " << i;
    }
}

TEST(RunTimeServices, TextNeverOverrunsItsBuffer)
{
    char small[8];
    // The result counts the characters stored, not those of the full text: 7 and the terminator
    // fill the 8 bytes.
    EXPECT_EQ(Fmt(small, "COM%d with %d baud", 3, 19200), 7);
    EXPECT_STREQ(small, "COM3 wi");
    char path[20];
    EXPECT_EQ(MakePathname("/opt/korvex", "x.ini", path, sizeof path), 0);
    EXPECT_STREQ(path, "/opt/korvex/x.ini");
    // The joined path needs 30 characters and a terminator, 31 bytes against 20. The one before
    // needs 18 and fits.
    EXPECT_LT(MakePathname("/opt/korvex/a/longer/dir", "x.ini", path, sizeof path), 0);
    // A Windows directory keeps its own separator.
    EXPECT_EQ(MakePathname("C:\\korvex", "x.ini", path, sizeof path), 0);
    EXPECT_STREQ(path, "C:\\korvex\\x.ini");
    char copy[4];
    // Of the 4 bytes one is kept for the terminator, so 3 characters are copied and counted.
    EXPECT_EQ(CopyText(copy, "abcdef"), 3u);
    EXPECT_STREQ(copy, "abc");
    char dir[MAX_PATHNAME_LEN];
    ASSERT_EQ(GetProjectDir(dir), 0);
    EXPECT_EQ(std::string(dir), std::string(KORVEX_BIN_DIR));
}

// ---- The log that rows are appended to ------------------------------------------

class AppendedLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/korvex-append.XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real directory name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The replaced calls are shared by the whole program: a test that stops early at an ASSERT
        // would otherwise leave its fake to the next one.
        ResetSystemCalls();
        for (const int fd : open_)
            ::close(fd);
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    static std::string contents(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    // Descriptors that TearDown closes, so that a failed ASSERT in between does not leak them.
    std::vector<int> open_;
};

TEST_F(AppendedLog, WhatCannotTakeRowsIsNamedAndNothingWaits)
{
    // Nobody reads this one: a plain blocking open for writing would hang the test here.
    const std::string fifo = file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string readFifo = file("read-fifo");
    ASSERT_EQ(::mkfifo(readFifo.c_str(), 0644), 0);
    // A reader on the other end: opening would not wait, but the rows would
    // go to the reader instead of a file.
    open_.push_back(::open(readFifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(open_.back(), 0);
    const std::string socketPath = file("socket");
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    open_.push_back(server);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket's entry in the directory; nothing needs to listen.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    const struct {
        std::string path;
        const char *reason;
    } refused[] = {
        {fifo, "is a named pipe"},
        {readFifo, "is a named pipe"},
        {socketPath, "is a socket"},
        {dir_, "is a directory"},
        {file("no-such-folder/units.csv"), "cannot be created: No such file or directory"},
    };
    for (const auto &kind : refused) {
        // Fresh for each case, so that words left from the case before cannot pass for this one's.
        std::string reason;
        bool empty = true;
        EXPECT_EQ(OpenFileToAppend(kind.path.c_str(), &empty, &reason), -1) << kind.path;
        EXPECT_EQ(reason, kind.reason) << kind.path;
    }

    // A character device takes rows, and is no new file to head.
    std::string reason;
    bool empty = true;
    const int null = OpenFileToAppend("/dev/null", &empty, &reason);
    ASSERT_GE(null, 0) << reason;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(AppendToFile(null, "1,row\n", &reason)) << reason;
    CloseAppendedFile(null);
}

TEST_F(AppendedLog, RowsAreAppendedWholeOrNotAtAll)
{
    const std::string log = file("units.csv");
    std::string reason;
    // Starts as the opposite of what is expected, so the check passes only if the call sets it.
    bool empty = false;
    int fd = OpenFileToAppend(log.c_str(), &empty, &reason);
    ASSERT_GE(fd, 0) << reason;
    EXPECT_TRUE(empty);  // created
    EXPECT_TRUE(AppendToFile(fd, "head\n1,first\n", &reason)) << reason;
    CloseAppendedFile(fd);

    fd = OpenFileToAppend(log.c_str(), &empty, &reason);
    ASSERT_GE(fd, 0) << reason;
    EXPECT_FALSE(empty);
    // The disk fills in the middle of a row: the part written is taken back.
    SystemCalls().fileAppend = [](int descriptor, const char *data, std::size_t size,
                                  std::string *why) {
        // `real` reaches the system's own call beneath the replacement. The row has 13 bytes and
        // 13 / 2 is 6, so six bytes do land in the file before the append is found short.
        return SystemCalls().fileAppend.real(descriptor, data, size / 2, why);
    };
    EXPECT_FALSE(AppendToFile(fd, "2,second row\n", &reason));
    EXPECT_EQ(reason, "took only 6 of 13 bytes");
    // Nothing at all fits.
    SystemCalls().fileAppend = [](int, const char *, std::size_t, std::string *why) {
        *why = std::strerror(ENOSPC);
        // The failure as the hook reports it: -1 with the cause in `why`, which AppendToFile puts
        // after "cannot be written: ".
        return -1LL;
    };
    EXPECT_FALSE(AppendToFile(fd, "3,third\n", &reason));
    EXPECT_EQ(reason, std::string("cannot be written: ") + std::strerror(ENOSPC));
    ResetSystemCalls();
    // The same descriptor goes on taking rows after both failures.
    EXPECT_TRUE(AppendToFile(fd, "4,fourth\n", &reason)) << reason;
    CloseAppendedFile(fd);
    // Had the six bytes of the second row stayed, "2,seco" would stand in front of the fourth.
    EXPECT_EQ(contents(log), "head\n1,first\n4,fourth\n");
}

}  // namespace
