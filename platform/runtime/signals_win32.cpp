// Console close and Ctrl-C turned into a plain call.

#include "utility.h"

#include <atomic>
#include <windows.h>

namespace {

std::atomic<void (*)(void)> quitHandler{nullptr};

BOOL WINAPI onConsoleEvent(DWORD)
{
    if (auto handler = quitHandler.load()) {
        handler();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int InstallQuitSignalHandler(void (*handler)(void))
{
    quitHandler = handler;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) ? 0 : -1;
}
