// The platform's one vocabulary of failures at each family's edge: a system
// call forced to fail through the system-call table (found by its name) gives
// the family's own number, and the thread's failure message carries the
// system's words from the failing call. Caller errors and what a device does
// not support go the same way.
#include "inifile.h"
#include "platform_result.h"
#include "rs232.h"
#include "serial_pty.h"
#include "syscalls.h"
#include "toolbox.h"
#include "userint.h"
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace serial_pty;

// The errno that the forced calls leave.
int gErrno = 0;

// Puts `fake` in the place of the entry called `name`.
template <typename Function>
void Force(const char *name, Function fake)
{
    // `Function` is written out at the call sites because a lambda converts to a function pointer
    // only where the pointer type is stated; deduction would give the lambda's own type.
    SystemCall<Function> *entry = FindSystemCall<Function>(name);
    // A fatal assertion ends only this function, not the test that called it: an unknown name is
    // recorded as a failure, and nothing is written through the null pointer.
    ASSERT_NE(entry, nullptr) << name;
    *entry = fake;
}

// Makes the entry called `name` refuse with gErrno, as the system would.
void ForceRefusal(const std::string &name)
{
    using Open = int (*)(const char *, int);
    using SetLine = int (*)(int, int, const struct termios *);
    using Pipe = int (*)(int *, int);
    using Flush = int (*)(int, int);
    using Ioctl = int (*)(int, unsigned long, void *);
    using Poll = int (*)(struct pollfd *, nfds_t, const struct timespec *);
    using Read = ssize_t (*)(int, void *, size_t);
    using Write = ssize_t (*)(int, const void *, size_t);
    using OpenFile = int (*)(const char *);
    using Sync = int (*)(int);
    using Replace = int (*)(const char *, const char *);
    // The fakes below capture nothing, as a plain function pointer requires, so the errno reaches
    // them through gErrno, read when the call is made and not when the fake goes in.
    const char *entry = name.c_str();
    // In `return errno = gErrno, -1` the comma operator sets errno first and then yields -1, the
    // usual shape of a failed system call.
    if (name == "open")
        Force<Open>(entry, [](const char *, int) { return errno = gErrno, -1; });
    else if (name == "tcsetattr")
        Force<SetLine>(entry, [](int, int, const struct termios *) { return errno = gErrno, -1; });
    else if (name == "pipe")
        Force<Pipe>(entry, [](int *, int) { return errno = gErrno, -1; });
    else if (name == "tcflush")
        Force<Flush>(entry, [](int, int) { return errno = gErrno, -1; });
    else if (name == "ioctl")
        Force<Ioctl>(entry, [](int, unsigned long, void *) { return errno = gErrno, -1; });
    else if (name == "read") {
        // The port polls ready, then the read fails.
        Force<Poll>("poll", [](struct pollfd *fds, nfds_t count, const struct timespec *) {
            // Only the first descriptor is reported ready, with whatever events it asked for;
            // clearing the others keeps stale revents from looking like activity. The return value
            // 1 matches that single ready descriptor.
            for (nfds_t k = 0; k < count; ++k)
                fds[k].revents = k == 0 ? fds[k].events : 0;
            return 1;
        });
        // The return type is spelled out because -1 would make the lambda return int, which does
        // not convert to a pointer to a function returning ssize_t.
        Force<Read>(entry, [](int, void *, size_t) -> ssize_t { return errno = gErrno, -1; });
    } else if (name == "write")
        Force<Write>(entry,
                     [](int, const void *, size_t) -> ssize_t { return errno = gErrno, -1; });
    else if (name == "fileOpenReadWrite" || name == "fileCreateExclusive")
        Force<OpenFile>(entry, [](const char *) {
            // These two entries answer with a file number instead of -1, so the fake has to choose
            // one: EACCES gives kFileAccessDenied, while EROFS, for one, gives kFileFailed. errno
            // still carries the exact reason.
            errno = gErrno;
            return gErrno == EACCES ? int(kFileAccessDenied) : int(kFileFailed);
        });
    else if (name == "fileSync")
        Force<Sync>(entry, [](int) { return errno = gErrno, -1; });
    else if (name == "fileReplace")
        Force<Replace>(entry, [](const char *, const char *) { return errno = gErrno, -1; });
    else
        FAIL() << "no refusal for " << name;
}

class PlatformErrors : public SerialPty {
protected:
    // The error_code overload keeps a failed removal from throwing during teardown. A test that
    // never asked for a settings file leaves the path empty, and then there is nothing to remove.
    // The base class's own teardown comes last.
    void TearDown() override
    {
        RegInstallFakeSerialCommKey(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(settingsDir_, ignored);
        SerialPty::TearDown();
    }

    // The directory is made on the first call and reused after that, so repeated calls in one test
    // name the same file; the file itself is not created. mkdtemp writes the unique name over the
    // X characters, which is why the pattern is a local array.
    std::string settingsFile()
    {
        if (settingsDir_.empty()) {
            char pattern[] = "/tmp/korvex-errors-XXXXXX";
            EXPECT_NE(mkdtemp(pattern), nullptr);
            settingsDir_ = pattern;
        }
        return settingsDir_ + "/korvex_gui.ini";
    }

    int writeSettings(std::string *reason)
    {
        IniText ini = Ini_New(0);
        Ini_PutInt(ini, "Port", "Number", 3);
        return Ini_WriteToFile(ini, settingsFile().c_str(), reason);
    }

    std::string settingsDir_;
};

// Each OS refusal gives the family's number at its edge, the failure message
// holds the system's words for the errno of the failing call, and the
// family's own text is that message.
TEST_F(PlatformErrors, AnOsRefusalGivesTheFamilysNumberAndTheSystemsWords)
{
    // The family decides two things in the loop: whether the port must be opened before the
    // refusal goes in, and where the family's own text is read afterwards.
    enum Family {
        kSerialOpen,
        kSerialUse,
        kSettings
    };
    struct Case {
        const char *entry;
        int error;
        Family family;
        std::function<int(std::string *)> call;
        int expected;
        PlatformResult kind;
    };
    const auto openPort = [](std::string *) {
        return OpenComConfig(kPort, "", 115200, 0, 8, 1, 512, 512);
    };
    const auto readByte = [](std::string *) { return ComRdByte(kPort); };
    const auto write = [](std::string *) { return ComWrt(kPort, "x", 1); };
    const auto inQueue = [](std::string *) { return GetInQLen(kPort); };
    const auto flush = [](std::string *) { return FlushInQ(kPort); };
    const auto save = [this](std::string *reason) { return writeSettings(reason); };
    // The errno alone can change the number: for open, EACCES and EBUSY have their own while
    // ENOENT and ELOOP share kComCannotOpen; for read, EIO means the device is gone but EBADF is
    // an I/O error. The last column is the platform's coarser kind, where EMFILE from pipe counts
    // as out of memory and EINVAL from tcsetattr as not supported.
    const Case cases[] = {
        {"open", EACCES, kSerialOpen, openPort, kComPermissionDenied, kPlatformOsFailure},
        {"open", EBUSY, kSerialOpen, openPort, kComBusy, kPlatformOsFailure},
        {"open", ENOENT, kSerialOpen, openPort, kComCannotOpen, kPlatformOsFailure},
        {"open", ELOOP, kSerialOpen, openPort, kComCannotOpen, kPlatformOsFailure},
        {"tcsetattr", EINVAL, kSerialOpen, openPort, kComBadSetting, kPlatformNotSupported},
        {"pipe", EMFILE, kSerialOpen, openPort, kComUnknownError, kPlatformOutOfMemory},
        {"read", EIO, kSerialUse, readByte, kComGone, kPlatformOsFailure},
        {"read", EBADF, kSerialUse, readByte, kComIoError, kPlatformOsFailure},
        {"write", ENXIO, kSerialUse, write, kComGone, kPlatformOsFailure},
        {"write", ENOSPC, kSerialUse, write, kComIoError, kPlatformOsFailure},
        {"ioctl", ENOTTY, kSerialUse, inQueue, kComIoError, kPlatformOsFailure},
        {"tcflush", ENODEV, kSerialUse, flush, kComGone, kPlatformOsFailure},
        {"fileOpenReadWrite", EACCES, kSettings, save, kIniNotWritable, kPlatformOsFailure},
        {"fileCreateExclusive", EROFS, kSettings, save, kIniNoTemporaryFile, kPlatformOsFailure},
        {"fileSync", EIO, kSettings, save, kIniWriteFailed, kPlatformOsFailure},
        {"fileReplace", EXDEV, kSettings, save, kIniReplaceFailed, kPlatformOsFailure},
    };
    for (const Case &c : cases) {
        // Copied into a string at once, because strerror may reuse its buffer on a later call.
        const std::string words = std::strerror(c.error);
        SCOPED_TRACE(std::string(c.entry) + " refused with " + words);
        // The table is restored before anything else, so the refusal left by the previous row
        // cannot hit the closing and opening done here. Closing then lets the open rows start from
        // a closed port.
        ResetSystemCalls();
        CloseCom(kPort);
        if (c.family == kSerialUse) {
            ASSERT_EQ(OpenComConfig(kPort, "", 115200, 0, 8, 1, 512, 512), 0)
                << GetComErrorText(kPort);
        }
        // The result is not looked at: in the open rows the port is closed at this point, and
        // whatever failure that might leave is wiped by the PlatformClearError that follows.
        SetComTime(kPort, 0.2);
        PlatformClearError();
        gErrno = c.error;
        ForceRefusal(c.entry);

        std::string reason;
        EXPECT_EQ(c.call(&reason), c.expected);
        const PlatformFailure &failure = PlatformLastFailure();
        EXPECT_EQ(failure.result, c.kind);
        EXPECT_EQ(failure.osError, c.error);
        EXPECT_NE(failure.message.find(words), std::string::npos) << failure.message;
        // Settings errors hand their text back through `reason`, serial ones through
        // GetComErrorText; either way it has to equal the thread's message, so the two cannot
        // drift apart.
        const std::string familyText = c.family == kSettings ? reason : GetComErrorText(kPort);
        EXPECT_EQ(familyText, PlatformLastErrorMessage());
    }
}

// The real file calls, found by name, refused by the system itself.
TEST_F(PlatformErrors, TheFileCallsGiveTheirNumbersWithTheSystemsWords)
{
    // settingsFile() also fills settingsDir_, which the paths below use, so this line has to come
    // first.
    const std::string existing = settingsFile();
    std::ofstream(existing) << "x";
    const std::string missing = settingsDir_ + "/absent/korvex_gui.ini";
    using OpenCall = int (*)(const char *);
    OpenCall create = FindSystemCall<OpenCall>("fileCreateExclusive")->get();
    OpenCall openReadWrite = FindSystemCall<OpenCall>("fileOpenReadWrite")->get();

    struct Case {
        OpenCall call;
        std::string path;
        int expected;
        int error;
    } cases[] = {
        {create, existing, kFileExists, EEXIST},
        {create, missing, kFileMissing, ENOENT},
        {openReadWrite, missing, kFileMissing, ENOENT},
        {openReadWrite, settingsDir_, kFileFailed, EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PlatformClearError();
        EXPECT_EQ(c.call(c.path.c_str()), c.expected);
        EXPECT_EQ(PlatformLastFailure().result, kPlatformOsFailure);
        EXPECT_EQ(PlatformLastFailure().osError, c.error);
        EXPECT_EQ(PlatformLastErrorMessage(), c.path + ": " + std::strerror(c.error));
    }

    // Something other than a file is no refusal of the system: not supported.
    std::string what;
    EXPECT_EQ(SystemCalls().fileDescribe(settingsDir_.c_str(), &what), kFileFailed);
    EXPECT_EQ(PlatformLastFailure().result, kPlatformNotSupported);
    EXPECT_EQ(PlatformLastErrorMessage(), settingsDir_ + " " + what);
}

// Caller errors and what the device or the value does not support, at the
// edges of the families that report them in the vocabulary.
TEST_F(PlatformErrors, CallerErrorsAndUnsupportedRequestsGiveTheirNumbersAndWords)
{
    RegInstallFakeSerialCommKey([] {
        // The explicit length 5 keeps the terminating NUL in the stored data: COM1 and its NUL are
        // 5 bytes, too many for the 3-byte buffer below.
        return std::vector<RegFakeValue>{{"/dev/ttyS0", kRegTypeString, std::string("COM1\0", 5)},
                                         {"/dev/raw", kRegTypeBinary, "ab"}};
    });
    ASSERT_EQ(OpenComConfig(kPort, "", 115200, 0, 8, 1, 512, 512), 0);
    char buffer[3];
    int size = 0;
    struct Case {
        const char *what;
        std::function<int()> call;
        int expected;
        PlatformResult kind;
        const char *words;
    } cases[] = {
        {"a null key name",
         [&] { return RegReadString(REGKEY_HKLM, nullptr, "/dev/ttyS0", buffer, 3, &size); },
         kRegBadArgument, kPlatformBadArgument, "a null name"},
        {"a buffer too small",
         [&] {
             return RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "/dev/ttyS0", buffer, 3, &size);
         },
         kRegDataTooLarge, kPlatformBadArgument, "does not fit"},
        {"another key",
         [&] { return RegReadString(REGKEY_HKLM, "SOFTWARE\\korvex", "x", buffer, 3, &size); },
         kRegKeyNotFound, kPlatformOsFailure, "SOFTWARE\\korvex cannot be opened"},
        {"no such value",
         [&] {
             return RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "/dev/none", buffer, 3, &size);
         },
         kRegNoSuchValue, kPlatformOsFailure, "no such value"},
        {"a value that is no string",
         [&] {
             return RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "/dev/raw", buffer, 3, &size);
         },
         kRegNotAString, kPlatformNotSupported, "not a string"},
        {"a panel that does not exist", [] { return SetCtrlVal(9999, 1, 0); }, UIE_BAD_PANEL,
         kPlatformBadArgument, "no such panel"},
        {"modem lines on a pseudo-terminal", [] { return SetComModemLines(kPort, 1, 1); },
         kComBadSetting, kPlatformNotSupported, "does not set its modem lines"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first means that a row whose call reports nothing cannot pass on the failure of
        // the row before.
        PlatformClearError();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(PlatformLastFailure().result, c.kind);
        EXPECT_NE(PlatformLastErrorMessage().find(c.words), std::string::npos)
            << PlatformLastErrorMessage();
    }
    // Depends on the row order: the modem-line row is last, so the platform's latest message is
    // still the serial family's. A row of another family added after it would break this check.
    EXPECT_EQ(GetComErrorText(kPort), PlatformLastErrorMessage());
}

// A thread the system will not start: the pool call's -1, with the system's
// words; asking for what the pool does not do is no system failure.
TEST_F(PlatformErrors, AThreadPoolWithoutAThreadFailsWithTheSystemsWords)
{
    using Start = std::thread (*)(std::function<void()>);
    // The fake throws what std::thread's constructor throws when no thread can be had. It has no
    // return statement, so its return type must be written, or it would be deduced as void.
    Force<Start>("threadStart", [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    int pool = 0;
    PlatformClearError();
    EXPECT_EQ(CmtNewThreadPool(1, &pool), -1);
    EXPECT_EQ(PlatformLastFailure().result, kPlatformOsFailure);
    EXPECT_EQ(PlatformLastFailure().osError, EAGAIN);
    EXPECT_NE(PlatformLastErrorMessage().find(std::strerror(EAGAIN)), std::string::npos)
        << PlatformLastErrorMessage();

    // Starting threads is still refused here, yet the answer is "not supported": the size is
    // turned down as a request and the system's refusal does not show. Nothing is cleared in
    // between, so this failure must also replace the earlier one.
    EXPECT_EQ(CmtNewThreadPool(2, &pool), -1);
    EXPECT_EQ(PlatformLastFailure().result, kPlatformNotSupported);
    EXPECT_EQ(CmtScheduleThreadPoolFunction(0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(PlatformLastFailure().result, kPlatformBadArgument);
    EXPECT_EQ(PlatformLastErrorMessage(), "no such thread pool");
}

// The last failure belongs to the thread that met it.
TEST(PlatformFailure, TheLastFailureIsTheThreadsOwn)
{
    PlatformClearError();
    // PlatformFailOs files the failure and returns the kind it derives from the errno: ENOENT
    // stays an OS failure, ENOMEM below becomes out of memory.
    EXPECT_EQ(PlatformFailOs(ENOENT, std::string("x: ") + std::strerror(ENOENT)),
              kPlatformOsFailure);
    EXPECT_EQ(PlatformLastFailure().cause, PlatformCause::kNotFound);
    EXPECT_EQ(PlatformFailOs(ENOMEM, "no memory"), kPlatformOutOfMemory);
    // Starts as a text that is not empty, so the empty string found later proves that the thread
    // ran and had no failure of its own.
    std::string other = "unset";
    std::thread([&other] { other = PlatformLastErrorMessage(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(PlatformLastErrorMessage(), "no memory");
    PlatformClearError();
    EXPECT_EQ(PlatformLastFailure().result, kPlatformOk);
}

}  // namespace
