// The one table of replaceable system calls: a replaced entry is what the
// layers call, its real call stays at hand, and a reset puts it back.
#include "syscalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class SystemCallTableTest : public ::testing::Test {
protected:
    void TearDown() override { ResetSystemCalls(); }
};

TEST_F(SystemCallTableTest, AReplacedEntryIsCalledUntilTheResetAndTheRealOneStaysAtHand)
{
    const std::string directory = std::filesystem::temp_directory_path().string();
    SystemCallTable &calls = SystemCalls();
    calls.fileDescribe = [](const char *, std::string *what) {
        *what = "replaced";
        return 0;
    };

    std::string what;
    EXPECT_EQ(calls.fileDescribe(directory.c_str(), &what), 0);
    EXPECT_EQ(what, "replaced");
    what.clear();
    EXPECT_EQ(calls.fileDescribe.real(directory.c_str(), &what), kFileFailed);
    EXPECT_EQ(what, "is a directory");

    ResetSystemCalls();
    what.clear();
    EXPECT_EQ(calls.fileDescribe(directory.c_str(), &what), kFileFailed);
    EXPECT_EQ(what, "is a directory");
    EXPECT_EQ(calls.fileDescribe.get(), calls.fileDescribe.real);
}

TEST_F(SystemCallTableTest, ANullEntryIsTheRealCall)
{
    SystemCallTable &calls = SystemCalls();
    calls.threadStart = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_THROW(calls.threadStart([] {}), std::system_error);

    calls.threadStart = nullptr;
    bool ran = false;
    std::thread started = calls.threadStart([&ran] { ran = true; });
    started.join();
    EXPECT_TRUE(ran);
}

}  // namespace
