// The one table of replaceable system calls: a replaced entry is what the
// layers call, its real call stays at hand, and a reset puts it back.
#include "syscalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Checks that replaced entries are the ones called, that the real calls stay reachable, and that
// null or a reset restores them. The tests share the one table of the process, so the fixture
// resets it after each test, even a failed one, and no fake reaches the next.
class SystemCallTableTest : public ::testing::Test {
protected:
    void TearDown() override { ResetSystemCalls(); }
};

TEST_F(SystemCallTableTest, AReplacedEntryIsCalledUntilTheResetAndTheRealOneStaysAtHand)
{
    const std::string directory = std::filesystem::temp_directory_path().string();
    SystemCallTable &calls = SystemCalls();
    // The lambda captures nothing, so it converts to the plain function pointer that an entry
    // holds.
    calls.fileDescribe = [](const char *, std::string *what) {
        *what = "replaced";
        return 0;
    };

    std::string what;
    EXPECT_EQ(calls.fileDescribe(directory.c_str(), &what), 0);
    EXPECT_EQ(what, "replaced");
    what.clear();
    // A directory tells the two apart: the fake answers 0 for it, the real call kFileFailed.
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
    // Joining comes before ran is read, so the write on the other thread is seen, and a
    // std::thread destroyed unjoined would end the program.
    started.join();
    EXPECT_TRUE(ran);
}

// Every entry is found by its name and put back by the one reset loop.
TEST_F(SystemCallTableTest, EveryEntryIsFoundByItsNameAndOneLoopRestoresThemAll)
{
    SystemCallTable &calls = SystemCalls();
    // An empty list would let the loops below pass without checking anything.
    ASSERT_FALSE(calls.entries.empty());
    for (SystemCallEntry *entry : calls.entries)
        EXPECT_EQ(FindSystemCall(entry->name()), entry) << entry->name();
    EXPECT_EQ(FindSystemCall("fileWrite"), &calls.fileWrite);
    EXPECT_EQ(FindSystemCall("threadStart"), &calls.threadStart);
    EXPECT_EQ(FindSystemCall("no such call"), nullptr);
#if !defined(_WIN32)
    EXPECT_EQ(FindSystemCall("read"), &calls.read);
    calls.read = [](int, void *, size_t) -> ssize_t { return -1; };
#endif

    calls.fileWrite = [](int, const char *, std::size_t) { return -1; };
    calls.threadStart = [](std::function<void()>) -> std::thread { return {}; };
    EXPECT_TRUE(calls.fileWrite.replaced());
    ResetSystemCalls();
    // Goes through the whole list, not just the entries replaced above, so one that the reset
    // missed is named in the failure.
    for (const SystemCallEntry *entry : calls.entries)
        EXPECT_FALSE(entry->replaced()) << entry->name();
}

}  // namespace
