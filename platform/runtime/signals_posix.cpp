// Quit signals turned into a plain call on a thread of their own.

#include "utility.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};
std::atomic<void (*)(void)> quitHandler{nullptr};

extern "C" void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    if (write(wakePipe[1], &byte, 1) < 0) {
        // Nothing to do in signal context; a second signal tries again.
    }
    errno = saved;
}

void waitForSignals()
{
    for (;;) {
        char byte;
        ssize_t n = read(wakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (auto handler = quitHandler.load())
            handler();
    }
}

}  // namespace

int InstallQuitSignalHandler(void (*handler)(void))
{
    quitHandler = handler;
    if (wakePipe[0] >= 0)
        return 0;
    if (pipe(wakePipe) != 0)
        return -1;
    std::thread(waitForSignals).detach();
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    return 0;
}
