// Quit signals turned into a plain call on a thread of their own.

#include "utility.h"

#include "syscalls.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};
std::atomic<void (*)(void)> quitHandler{nullptr};
std::atomic<bool> quitReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in signal context");
// Held while the handler runs. The program's end takes it, so that the
// handler never runs on into the destruction of what it uses; recursive, as
// a handler may itself end the program.
std::recursive_mutex handlerRunning;

void endQuitHandling()
{
    std::lock_guard<std::recursive_mutex> lock(handlerRunning);
    quitHandler = nullptr;
}

extern "C" void onQuitSignal(int)
{
    const int saved = errno;
    quitReceived = true;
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
        std::lock_guard<std::recursive_mutex> lock(handlerRunning);
        if (auto handler = quitHandler.load())
            handler();
    }
}

}  // namespace

bool QuitSignalReceived(void)
{
    return quitReceived;
}

int InstallQuitSignalHandler(void (*handler)(void))
{
    quitHandler = handler;
    if (wakePipe[0] >= 0)
        return 0;
    if (pipe(wakePipe) != 0)
        return -1;
    try {
        SystemCalls().threadStart(waitForSignals).detach();
    } catch (const std::system_error &) {
        // Without the watcher nobody would read the pipe: the signals keep
        // their default action, and a later call may try again.
        close(wakePipe[0]);
        close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
        quitHandler = nullptr;
        return -1;
    }
    std::atexit(endQuitHandling);
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&quitSignals, signal);
    }
    // A parent may have left them blocked: a quit must still reach us, also
    // one already pending, which arrives right here.
    pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
    return 0;
}
