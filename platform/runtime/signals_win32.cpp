// Console close and Ctrl-C turned into a plain call.

#include "utility.h"

#include <atomic>
#include <windows.h>

namespace {

std::atomic<void (*)(void)> quitHandler{nullptr};
std::atomic<bool> quitReceived{false};

BOOL WINAPI onConsoleEvent(DWORD)
{
    quitReceived = true;
    if (auto handler = quitHandler.load()) {
        handler();
        return TRUE;
    }
    // Without a handler the event goes on to the next one registered, in the end the system's
    // default, which ends the process.
    return FALSE;
}

}  // namespace

bool QuitSignalReceived(void)
{
    return quitReceived;
}

int InstallQuitSignalHandler(void (*handler)(void))
{
    // Stored before registering, so an event that comes at once finds it.
    quitHandler = handler;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) ? 0 : -1;
}
