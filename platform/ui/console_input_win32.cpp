// Standard input as the operator's keyboard, on Windows: a console's key
// events, or the bytes of a pipe or a file.

#include "console_input.h"

#include <atomic>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace korvex {
namespace {

constexpr DWORD kReadChunkBytes = 256;
constexpr DWORD kConsoleEventsAtOnce = 32;
constexpr DWORD kPipePollMs = 20;
constexpr double kMillisecondsPerSecond = 1000.0;

std::atomic<int> linesRead{0};

HANDLE input()
{
    return ::GetStdHandle(STD_INPUT_HANDLE);
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

// Line ends in `count` bytes.
int linesIn(const char *bytes, DWORD count)
{
    int lines = 0;
    for (DWORD k = 0; k < count; ++k)
        lines += bytes[k] == '\n' ? 1 : 0;
    return lines;
}

// The key events that wait in the console: 1 when Enter was pressed.
int readConsoleKeys(HANDLE handle, DWORD waitMs)
{
    if (::WaitForSingleObject(handle, waitMs) != WAIT_OBJECT_0)
        return 0;
    INPUT_RECORD records[kConsoleEventsAtOnce];
    DWORD count = 0;
    if (!::ReadConsoleInputA(handle, records, kConsoleEventsAtOnce, &count))
        return -1;
    int lines = 0;
    for (DWORD k = 0; k < count; ++k)
        if (records[k].EventType == KEY_EVENT && records[k].Event.KeyEvent.bKeyDown &&
            records[k].Event.KeyEvent.wVirtualKeyCode == VK_RETURN)
            ++lines;
    return lines;
}

// The bytes that wait in a pipe, without blocking past waitMs.
int readPipe(HANDLE handle, DWORD waitMs)
{
    const ULONGLONG until = ::GetTickCount64() + waitMs;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr))
            return -1;  // the writer is gone
        if (available > 0) {
            char buffer[kReadChunkBytes];
            DWORD got = 0;
            if (!::ReadFile(handle, buffer, available < sizeof buffer ? available : sizeof buffer,
                            &got, nullptr))
                return -1;
            return linesIn(buffer, got);
        }
        if (::GetTickCount64() >= until)
            return 0;
        ::Sleep(kPipePollMs);
    }
}

}  // namespace

bool InputIsTerminal()
{
    return isConsole(input());
}

void DiscardTypedInput()
{
    const HANDLE handle = input();
    if (!isConsole(handle))
        return;
    ::FlushConsoleInputBuffer(handle);
    linesRead = 0;
}

int WaitForInputLine(double timeoutS)
{
    if (linesRead > 0) {
        --linesRead;
        return 1;
    }
    const HANDLE handle = input();
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return -1;
    const DWORD waitMs = timeoutS > 0.0 ? static_cast<DWORD>(timeoutS * kMillisecondsPerSecond) : 0;
    int lines = 0;
    if (isConsole(handle)) {
        lines = readConsoleKeys(handle, waitMs);
    } else if (::GetFileType(handle) == FILE_TYPE_PIPE) {
        lines = readPipe(handle, waitMs);
    } else {
        // A file or a device: reading never waits for long.
        char buffer[kReadChunkBytes];
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return -1;
        lines = linesIn(buffer, got);
    }
    if (lines <= 0)
        return lines;
    linesRead += lines - 1;
    return 1;
}

}  // namespace korvex
