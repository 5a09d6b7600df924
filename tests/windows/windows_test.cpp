// The modules that need no Qt, built for Windows and run in the directory
// where scripts/test-windows.sh left HEX files made by srec_cat and objcopy
// (flash.hex, eeprom.hex) and their images (flash.image, eeprom.image).

#include "inifile.h"
#include "jobs/hex_loader.h"
#include "platform_result.h"
#include "ports.h"
#include "rs232.h"
#include "syscalls.h"
#include "toolbox.h"
#include "utility.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps CR LF pairs and 0x1A bytes as they stand in the file. A file that cannot be
// opened reads as an empty string, so a caller that must tell the two apart checks the size.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path comes back without a trailing backslash unless it is a drive's root. If the call fails,
// the buffer stays empty and so does the result.
std::string currentDirectory()
{
    char directory[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof directory, directory);
    return directory;
}

// A fresh directory under the user's temporary directory.
class TempDirectory {
public:
    TempDirectory()
    {
        char base[MAX_PATH] = "";
        GetTempPathA(sizeof base, base);
        // The process id keeps runs side by side apart, the tick count separates directories made
        // one after another in the same run. GetTempPathA ends its path with a backslash, so none
        // is added here.
        path_ = std::string(base) + "korvex-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64());
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    // RemoveDirectoryA removes only an empty directory, so the files go first. The search also
    // yields "." and "..", on which DeleteFileA simply fails. Subdirectories are not descended
    // into, and a file that is still open elsewhere can keep the directory alive, so tests close
    // their handles before this runs.
    ~TempDirectory()
    {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            // An open search handle holds on to the directory, so it is closed before the removal.
            FindClose(search);
        }
        RemoveDirectoryA(path_.c_str());
    }
    std::string file(const char *name) const { return path_ + "\\" + name; }
    // Lists whatever lies in the directory, which lets a test prove that a write left no temporary
    // file beside the real one. The order is the file system's, so a comparison with more than one
    // name would have to sort first.
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return all;
        do
            if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
                all.push_back(found.cFileName);
        while (FindNextFileA(search, &found));
        FindClose(search);
        return all;
    }

private:
    std::string path_;
};

// ---- HEX loader ---------------------------------------------------------------------------

TEST(WindowsHexLoader, LoadsFilesOfOtherToolsByWindowsPaths)
{
    for (const char *name : {"flash", "eeprom"}) {
        // The loader gets an absolute path with drive letter and backslashes, while the expected
        // image is read by its relative name.
        const std::string hex = currentDirectory() + "\\" + name + ".hex";
        const std::string expected = readFile(std::string(name) + ".image");
        // An image that could not be read has size 0 and stops the test here, before any
        // comparison against it.
        ASSERT_EQ(expected.size(), static_cast<size_t>(IMAGE_SIZE)) << name;
        // The buffer starts as 0xFF, so addresses the HEX file leaves out must match 0xFF in the
        // expected image as well.
        std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
        unsigned int highest = 0;
        HexFileError error{};
        ASSERT_EQ(loadHexFile(hex.c_str(), image.data(), &highest, &error), HEX_LOAD_OK)
            << hex << ": line " << error.line << ": " << error.reason;
        EXPECT_EQ(std::string(image.begin(), image.end()), expected) << name;
        // The expected value is one past the last byte that is not 0xFF: with the last such byte
        // at offset 0x1FF it is 0x200. For an image of nothing but 0xFF, npos + 1 wraps to 0.
        EXPECT_EQ(highest, expected.find_last_not_of('\xff') + 1) << name;
    }
}

TEST(WindowsHexLoader, AMissingFileIsAnOpenError)
{
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    unsigned int highest = 0;
    HexFileError error{};
    EXPECT_EQ(loadHexFile("C:\\no\\such\\file.hex", image.data(), &highest, &error),
              HEX_LOAD_OPEN_ERROR);
}

// ---- Settings file -----------------------------------------------------------------------

TEST(WindowsSettings, BesideTheProgramWithWindowsSeparators)
{
    char directory[MAX_PATHNAME_LEN] = "";
    ASSERT_EQ(GetProjectDir(directory, sizeof directory), 0);
    char exe[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string program = exe;
    // Cutting at the last backslash drops the separator itself, so the directory has no trailing
    // one and MakePathname has to put in exactly one.
    EXPECT_EQ(std::string(directory), program.substr(0, program.find_last_of('\\')));
    char path[MAX_PATHNAME_LEN] = "";
    ASSERT_EQ(MakePathname(directory, "korvex_gui.ini", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), std::string(directory) + "\\korvex_gui.ini");
}

TEST(WindowsSettings, WrittenAndReadBack)
{
    TempDirectory dir;
    const std::string path = dir.file("korvex_gui.ini");
    IniText out = Ini_New(1);
    ASSERT_GE(Ini_PutInt(out, "basic_configuration", "selectedComPort", 7), 0);
    ASSERT_GE(Ini_PutString(out, "basic_configuration", "pathToFlashHexfile", "C:\\fw\\app.hex"),
              0);
    ASSERT_GE(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);
    // Written twice: the second write replaces the first file.
    out = Ini_New(1);
    // The port differs from the first write (8 instead of 7), so the value read back tells which
    // of the two files survived.
    ASSERT_GE(Ini_PutInt(out, "basic_configuration", "selectedComPort", 8), 0);
    ASSERT_GE(Ini_PutString(out, "basic_configuration", "pathToFlashHexfile", "C:\\fw\\app.hex"),
              0);
    ASSERT_GE(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);

    IniText in = Ini_New(1);
    ASSERT_GE(Ini_ReadFromFile(in, path.c_str()), 0);
    int port = 0;
    EXPECT_GT(Ini_GetInt(in, "basic_configuration", "selectedComPort", &port), 0);
    EXPECT_EQ(port, 8);
    std::unique_ptr<char[]> text;
    // The getter fills a unique_ptr, so the copy is released by the test's scope and does not
    // depend on the later Ini_Dispose.
    EXPECT_GT(Ini_GetStringCopy(in, "basic_configuration", "pathToFlashHexfile", &text), 0);
    // A null pointer is turned into an empty string, because building a std::string from null is
    // undefined; a missing entry then shows as a plain mismatch.
    EXPECT_EQ(std::string(text ? text.get() : ""), "C:\\fw\\app.hex");
    Ini_Dispose(in);
    // Nothing but the settings file may remain after two writes.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"korvex_gui.ini"});
}

TEST(WindowsSettings, AReplaceThatFailsLeavesTheOldFileWhole)
{
    TempDirectory dir;
    const std::string path = dir.file("korvex_gui.ini");
    const std::string old = "[basic_configuration]\r\nselectedComPort = 3\r\n";
    {
        std::ofstream file(path, std::ios::binary);
        file << old;
    }
    // Another program holds the file open without sharing it: MoveFileEx
    // cannot replace it.
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without the exclusive handle the write would succeed and the test would prove nothing, hence
    // the hard stop.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    IniText out = Ini_New(1);
    Ini_PutInt(out, "basic_configuration", "selectedComPort", 9);
    EXPECT_LT(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);
    // The handle was opened with share mode 0, so readFile would be refused too and return an
    // empty string. It must be closed before the old text is compared, and before the directory is
    // cleaned up.
    CloseHandle(held);
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"korvex_gui.ini"});
}

// ---- RS-485 direction through RTS ---------------------------------------------

// A serial driver as the system-call seam plays it, over a plain file that
// stands in for the port: whether it keeps RTS_CONTROL_TOGGLE and whether it
// sets RTS at all. The calls on the line are written down in order, each
// with the bytes written by then.
struct FakeDriver {
    // Guards state and calls inside the fakes. The tests set up the other fields without it,
    // before the port is opened.
    std::mutex mutex;
    DCB state{};
    // This flag and setsRts keep the values of the last RS-485 case; the later tests that reuse
    // the object set only state and file.
    bool keepsToggle = true;
    bool setsRts = true;
    std::string file;
    // Each entry is the call's name, "@" and the port file's size at that moment, such as
    // "drain@3".
    std::vector<std::string> calls;
} gDriver;

// Gives -1 for a file that is not there, which would show up as "@-1" in a recorded call. Only the
// low 32 bits of the size are used, ample for the few bytes written here.
long long FileSize(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return static_cast<long long>(data.nFileSizeLow);
}

// Takes the driver's mutex itself. std::mutex is not recursive, so a fake has to call this before
// it locks, never while it holds the lock.
void RecordCall(const std::string &call)
{
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    gDriver.calls.push_back(call + "@" + std::to_string(FileSize(gDriver.file)));
}

// Empties the list as it returns it, so each expectation sees only the calls made since the
// previous take.
std::vector<std::string> TakeCalls()
{
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    std::vector<std::string> calls;
    calls.swap(gDriver.calls);
    return calls;
}

int FakeGetState(void *, struct _DCB *state)
{
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    *state = gDriver.state;
    return TRUE;
}

int FakeSetState(void *, struct _DCB *state)
{
    // Recorded before the state is altered below, so the log shows what was asked for and not what
    // was kept.
    RecordCall("rts control " + std::to_string(state->fRtsControl));
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    // The call still reports success, so the refusal can be noticed only by reading the state back
    // through FakeGetState.
    if (state->fRtsControl == RTS_CONTROL_TOGGLE && !gDriver.keepsToggle)
        state->fRtsControl = RTS_CONTROL_ENABLE;  // taken, and not kept
    gDriver.state = *state;
    return TRUE;
}

// A refused call is recorded as well, which is why "CLRRTS@0" appears even for the port that sets
// no RTS.
int FakeEscape(void *, unsigned long function)
{
    RecordCall(function == SETRTS ? "SETRTS" : function == CLRRTS ? "CLRRTS" : "other");
    if (gDriver.setsRts)
        return TRUE;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

int FakeSucceeds(void *, void *)
{
    return TRUE;
}

int FakeSetMask(void *, unsigned long)
{
    return TRUE;
}

// The size recorded here proves that the bytes had reached the file before the wait for them
// began.
int FakeDrain(void *)
{
    RecordCall("drain");
    return TRUE;
}

// The driver's own toggle where it keeps it (nothing switched around a
// write), else RTS switched around each write: asserted before the bytes,
// released after they were drained. A port that sets no RTS sends without.
TEST(WindowsRs485, TheDriversToggleOrRtsAroundEachWrite)
{
    constexpr int kPort = 9;
    TempDirectory dir;
    const std::string port = dir.file("port.dev");  // "com9" would name the device itself
    std::ofstream(port, std::ios::binary).flush();
    // With the Windows values 3 for RTS_CONTROL_TOGGLE and 1 for RTS_CONTROL_ENABLE, the two
    // strings are "rts control 3@0" and "rts control 1@0"; "@0" because nothing has been written
    // yet.
    const std::string toggle = "rts control " + std::to_string(RTS_CONTROL_TOGGLE) + "@0";
    const std::string enable = "rts control " + std::to_string(RTS_CONTROL_ENABLE) + "@0";
    // switchOn holds the calls expected while RS-485 is turned on, write those expected around a
    // single ComWrt.
    struct Case {
        const char *name;
        bool keepsToggle;
        bool setsRts;
        int result;
        std::vector<std::string> switchOn;
        std::vector<std::string> write;
    };
    // The toggle is tried first in each case. When it is not kept, the state is set again with RTS
    // enabled and the line is released with CLRRTS. If that is refused, the result is
    // kComBadSetting and later writes switch nothing. When it works, a write of three bytes gives
    // SETRTS at size 0, then drain and CLRRTS at size 3.
    const Case cases[] = {
        {"toggle kept", true, true, kComRs485Driver, {toggle}, {}},
        {"toggle not kept",
         false,
         true,
         kComRs485Toggled,
         {toggle, enable, "CLRRTS@0"},
         {"SETRTS@0", "drain@3", "CLRRTS@3"}},
        {"no RTS", false, false, kComBadSetting, {toggle, enable, "CLRRTS@0"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new empty file per case makes the recorded sizes start at 0 and the final content
        // exactly "abc".
        DeleteFileA(port.c_str());
        std::ofstream(port, std::ios::binary).flush();
        gDriver.state = DCB{};
        gDriver.state.DCBlength = sizeof(DCB);
        gDriver.state.BaudRate = 115200;
        gDriver.keepsToggle = c.keepsToggle;
        gDriver.setsRts = c.setsRts;
        gDriver.file = port;
        // Opening and writing are not replaced, so the bytes really land in the file and FileSize
        // can count them.
        SystemCalls().commGetState = FakeGetState;
        SystemCalls().commSetState = FakeSetState;
        SystemCalls().commEscape = FakeEscape;
        SystemCalls().commSetTimeouts = FakeSucceeds;
        SystemCalls().commSetMask = FakeSetMask;
        SystemCalls().commDrain = FakeDrain;
        ASSERT_EQ(OpenComConfig(kPort, port.c_str(), 115200, 0, 8, 1, 512, 44), 0)
            << GetComErrorText(kPort);
        // Opening the port sets its state too; those calls are dropped so that switchOn holds only
        // what SetComRs485Rts does.
        TakeCalls();

        EXPECT_EQ(SetComRs485Rts(kPort, 1), c.result) << GetComErrorText(kPort);
        EXPECT_EQ(TakeCalls(), c.switchOn);
        if (c.result == kComBadSetting) {
            EXPECT_NE(GetComErrorText(kPort).find("RS-485"), std::string::npos)
                << GetComErrorText(kPort);
        }
        // Expected to succeed in all three cases: a port that refused RS-485 still sends.
        EXPECT_EQ(ComWrt(kPort, "abc", 3), 3) << GetComErrorText(kPort);
        EXPECT_EQ(TakeCalls(), c.write);
        // The port is closed before its file is read back.
        EXPECT_EQ(CloseCom(kPort), 0);
        ResetSystemCalls();
        EXPECT_EQ(readFile(port), "abc");
    }
}

// ---- The port's own calls failing ------------------------------------------------

DWORD gFailWith = 0;

// Fails the way CreateFile does, with INVALID_HANDLE_VALUE rather than null, and leaves the chosen
// error in the thread's last error.
void *RefusedOpen(const char *)
{
    SetLastError(gFailWith);
    return INVALID_HANDLE_VALUE;
}

int FailedWrite(void *, const void *, unsigned long, void *)
{
    SetLastError(gFailWith);
    return FALSE;
}

int FailedRead(void *, void *, unsigned long, void *)
{
    SetLastError(gFailWith);
    return FALSE;
}

// Three bytes waiting, so that a read is made.
int BytesWaiting(void *, unsigned long *errors, struct _COMSTAT *status)
{
    *errors = 0;
    *status = COMSTAT{};
    status->cbInQue = 3;
    return TRUE;
}

// System messages usually end in a full stop and a line break; the trailing blanks and breaks are
// cut so that the rest can be found inside a longer text. An error without a message gives an
// empty string, which is found in any text, so the cases need codes that Windows has words for.
std::string SystemText(DWORD error)
{
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// CreateFile, WriteFile and ReadFile refused: each result names what
// happened, and the text the system's words for it.
TEST(WindowsSerialFailures, OpenWriteAndReadRefusedAreToldWithTheSystemsWords)
{
    constexpr int kPort = 9;
    TempDirectory dir;
    const std::string port = dir.file("port.dev");
    std::ofstream(port, std::ios::binary).flush();
    struct Case {
        const char *name;
        const char *call;  // the entry that fails
        DWORD error;
        int result;
        const char *words;  // what the text says besides the system's words
    };
    // The same entry appears with different errors to show that the result depends on the system's
    // number: a failed write is kComIoError for ERROR_IO_DEVICE but kComGone for
    // ERROR_DEVICE_NOT_CONNECTED.
    const Case cases[] = {
        {"in use", "commOpen", ERROR_ACCESS_DENIED, kComBusy, "in use by another program"},
        {"not there", "commOpen", ERROR_FILE_NOT_FOUND, kComCannotOpen, "is not there"},
        {"write refused", "commWrite", ERROR_IO_DEVICE, kComIoError, "writing to "},
        {"unplugged while writing", "commWrite", ERROR_DEVICE_NOT_CONNECTED, kComGone,
         "writing to "},
        {"read refused", "commRead", ERROR_IO_DEVICE, kComIoError, "reading "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gFailWith = c.error;
        gDriver.state = DCB{};
        gDriver.state.DCBlength = sizeof(DCB);
        gDriver.file = port;
        SystemCalls().commGetState = FakeGetState;
        SystemCalls().commSetState = FakeSetState;
        SystemCalls().commSetTimeouts = FakeSucceeds;
        SystemCalls().commSetMask = FakeSetMask;
        const std::string call = c.call;
        // A refused open has to be in place before OpenComConfig. The write and read fakes go in
        // only after the open has succeeded, and result is then overwritten by the call under
        // test.
        if (call == "commOpen")
            SystemCalls().commOpen = RefusedOpen;
        int result = OpenComConfig(kPort, port.c_str(), 115200, 0, 8, 1, 512, 44);
        if (call == "commWrite") {
            ASSERT_EQ(result, 0) << GetComErrorText(kPort);
            SystemCalls().commWrite = FailedWrite;
            result = ComWrt(kPort, "abc", 3);
        } else if (call == "commRead") {
            ASSERT_EQ(result, 0) << GetComErrorText(kPort);
            SystemCalls().commStatus = BytesWaiting;
            SystemCalls().commRead = FailedRead;
            result = ComRdByte(kPort);
        }
        EXPECT_EQ(result, c.result);
        // Fetched before CloseCom, so the text checked is the one the failing call left.
        const std::string text = GetComErrorText(kPort);
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        EXPECT_NE(text.find(SystemText(c.error)), std::string::npos) << text;
        CloseCom(kPort);
        ResetSystemCalls();
    }
    // FakeSetState has been recording during the opens; the list is emptied for whichever test
    // comes next.
    TakeCalls();
}

int FailedSetState(void *, struct _DCB *)
{
    SetLastError(gFailWith);
    return FALSE;
}

// The platform's vocabulary under each family's numbers: the entry found by
// its name refuses, the family's edge gives its number, and the thread's
// failure carries the system's number and words from the failing call.
TEST(WindowsPlatformErrors, EachFamilysNumberWithTheSystemsNumberAndWords)
{
    constexpr int kPort = 9;
    TempDirectory dir;
    const std::string port = dir.file("port.dev");
    std::ofstream(port, std::ios::binary).flush();
    struct Case {
        const char *entry;
        DWORD error;
        int expected;
        // The general kind stored beside the family's own number. Several family numbers share one
        // kind: busy, gone and I/O error are all kPlatformOsFailure here.
        PlatformResult kind;
    };
    const Case cases[] = {
        {"commOpen", ERROR_ACCESS_DENIED, kComBusy, kPlatformOsFailure},
        {"commOpen", ERROR_FILE_NOT_FOUND, kComCannotOpen, kPlatformOsFailure},
        {"commSetState", ERROR_INVALID_PARAMETER, kComBadSetting, kPlatformNotSupported},
        {"commWrite", ERROR_DEVICE_NOT_CONNECTED, kComGone, kPlatformOsFailure},
        {"commWrite", ERROR_IO_DEVICE, kComIoError, kPlatformOsFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " refused with " + SystemText(c.error));
        gFailWith = c.error;
        gDriver.state = DCB{};
        gDriver.state.DCBlength = sizeof(DCB);
        gDriver.file = port;
        SystemCalls().commGetState = FakeGetState;
        SystemCalls().commSetState = FakeSetState;
        SystemCalls().commSetTimeouts = FakeSucceeds;
        SystemCalls().commSetMask = FakeSetMask;
        const std::string entry = c.entry;
        // FindSystemCall yields a pointer to the table's entry, and assigning through it replaces
        // the call. The template argument spells out the entry's signature and has to agree with
        // the fake's.
        if (entry == "commOpen")
            *FindSystemCall<void *(*)(const char *)>(c.entry) = RefusedOpen;
        // The state is set while the port is being opened, so here it is OpenComConfig itself that
        // returns kComBadSetting.
        if (entry == "commSetState")
            *FindSystemCall<int (*)(void *, struct _DCB *)>(c.entry) = FailedSetState;
        // Clears what the previous round left, so the failure examined below can only come from
        // this one.
        PlatformClearError();
        int result = OpenComConfig(kPort, port.c_str(), 115200, 0, 8, 1, 512, 44);
        if (entry == "commWrite") {
            ASSERT_EQ(result, 0) << GetComErrorText(kPort);
            *FindSystemCall<int (*)(void *, const void *, unsigned long, void *)>(c.entry) =
                FailedWrite;
            result = ComWrt(kPort, "abc", 3);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(PlatformLastFailure().result, c.kind);
        EXPECT_EQ(PlatformLastFailure().osError, static_cast<long>(c.error));
        EXPECT_NE(PlatformLastErrorMessage().find(SystemText(c.error)), std::string::npos)
            << PlatformLastErrorMessage();
        // The port's text and the thread's message must be the same string, so neither can drift
        // from the other.
        EXPECT_EQ(GetComErrorText(kPort), PlatformLastErrorMessage());
        CloseCom(kPort);
        ResetSystemCalls();
    }
    TakeCalls();

    // The real file and registry calls, refused by the system itself.
    const std::string existing = dir.file("taken.ini");
    // The temporary stream closes at the end of the statement, leaving a file that an exclusive
    // create has to refuse.
    std::ofstream(existing, std::ios::binary) << "x";
    PlatformClearError();
    // ResetSystemCalls has run, so the name leads to the real call again.
    const int descriptor =
        (*FindSystemCall<int (*)(const char *)>("fileCreateExclusive"))(existing.c_str());
    EXPECT_EQ(descriptor, kFileExists);
    // For this call the number is an errno value and the words come from strerror, unlike the
    // serial and registry failures, which carry Windows error codes and FormatMessage text.
    EXPECT_EQ(PlatformLastFailure().osError, EEXIST);
    EXPECT_EQ(PlatformLastErrorMessage(), existing + ": " + std::strerror(EEXIST));

    char buffer[8];
    int size = 0;
    // The process id makes it a key that is not expected to exist, so the real registry answers
    // ERROR_FILE_NOT_FOUND.
    const std::string key = "Software\\korvex-none-" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(RegReadString(REGKEY_HKCU, key.c_str(), "x", buffer, sizeof buffer, &size),
              kRegKeyNotFound);
    EXPECT_EQ(PlatformLastFailure().result, kPlatformOsFailure);
    EXPECT_NE(PlatformLastErrorMessage().find(key), std::string::npos)
        << PlatformLastErrorMessage();
    EXPECT_EQ(PlatformLastFailure().osError, static_cast<long>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(PlatformLastErrorMessage().find(SystemText(ERROR_FILE_NOT_FOUND)), std::string::npos)
        << PlatformLastErrorMessage();
}

// ---- The FTDI driver's latency timer --------------------------------------------

class RegistryTree {
public:
    // Nothing is created until adapter is called. The process id keeps parallel runs out of each
    // other's keys.
    RegistryTree() : base_("Software\\korvex-test-" + std::to_string(GetCurrentProcessId())) {}
    // Removes the base key with everything below it, so a test leaves nothing in the user's
    // registry.
    ~RegistryTree() { RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str()); }
    // A copy would delete the same tree in its destructor while the original still needed it.
    RegistryTree(const RegistryTree &) = delete;
    RegistryTree &operator=(const RegistryTree &) = delete;

    // An adapter's Device Parameters: its port, and its timer when >= 0.
    void adapter(const std::string &id, const std::string &portName, int latency)
    {
        HKEY key = nullptr;
        const std::string name = base_ + "\\FTDIBUS\\" + id + "\\0000\\Device Parameters";
        // RegCreateKeyExA creates the missing keys along the path as well. ASSERT_EQ returns from
        // the function it stands in, which works only because adapter returns void; the caller
        // carries on after such a failure.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value counts the terminating null, hence the + 1: "COM7" is stored
        // as 5 bytes.
        RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE *>(portName.c_str()),
                       static_cast<DWORD>(portName.size() + 1));
        if (latency >= 0) {
            const DWORD value = static_cast<DWORD>(latency);
            RegSetValueExA(key, "LatencyTimer", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&value), sizeof value);
        }
        RegCloseKey(key);
    }
    std::string ftdiKey() const { return base_ + "\\FTDIBUS"; }

private:
    std::string base_;
};

// Two adapters are stored, only one with a timer, so the reader has to match PortName instead of
// taking whichever adapter it meets.
TEST(WindowsLatency, TheFtdiTimerOfThePortIsReadWithWhereToChangeIt)
{
    RegistryTree tree;
    tree.adapter("VID_0403+PID_6001+A50285BIA", "COM8", -1);
    tree.adapter("VID_0403+PID_6001+A9XKQ2RTA", "COM7", 16);
    SetPortLatencyRegistryKey(tree.ftdiKey());
    // The registry stores "COM7" while the port is opened as a device path, so the prefix must not
    // take part in the match.
    const PortLatency seven = ReadPortLatency("\\\\.\\COM7");
    EXPECT_EQ(seven.milliseconds, 16);
    EXPECT_NE(seven.howToChange.find("Device Manager"), std::string::npos) << seven.howToChange;
    EXPECT_NE(seven.howToChange.find("COM7"), std::string::npos) << seven.howToChange;
    EXPECT_NE(seven.howToChange.find("Latency Timer"), std::string::npos) << seven.howToChange;
    // Port names match whatever their case.
    EXPECT_EQ(ReadPortLatency("\\\\.\\com7").milliseconds, 16);
    EXPECT_EQ(ReadPortLatency("\\\\.\\COM8").milliseconds, -1);  // no timer stored
    EXPECT_EQ(ReadPortLatency("\\\\.\\COM9").milliseconds, -1);  // no FTDI adapter
    SetPortLatencyRegistryKey("");
}

}  // namespace
