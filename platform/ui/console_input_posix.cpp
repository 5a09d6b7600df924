// Standard input as the operator's keyboard, on POSIX systems.

#include "console_input.h"

#include "syscalls.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace korvex {
namespace {

constexpr std::size_t kReadChunkBytes = 256;
constexpr double kNanosecondsPerSecond = 1e9;

// Line ends read and not handed out yet.
std::atomic<int> linesRead{0};

}  // namespace

bool InputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

void DiscardTypedInput()
{
    if (!InputIsTerminal())
        return;
    SystemCalls().tcflush(STDIN_FILENO, TCIFLUSH);
    // Line ends already read are out of the terminal's reach, so the count has to be cleared too,
    // or an old Enter would still answer.
    linesRead = 0;
}

int WaitForInputLine(double timeoutS)
{
    // These lines have left the input, so poll would not report them again.
    if (linesRead > 0) {
        --linesRead;
        return 1;
    }
    SystemCallTable &calls = SystemCalls();
    // A negative timeout or NaN becomes 0: look once, without waiting.
    const double wait = timeoutS > 0.0 ? timeoutS : 0.0;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait);
    timeout.tv_nsec = static_cast<long>((wait - std::floor(wait)) * kNanosecondsPerSecond);
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    const int ready = calls.poll(&watch, 1, &timeout);
    // A signal such as Ctrl-C counts as no line yet, which returns control to the caller to notice
    // it.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    if ((watch.revents & POLLNVAL) != 0)
        return -1;
    char buffer[kReadChunkBytes];
    const ssize_t got = calls.read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    if (got == 0)
        return -1;  // the end of the input (or a hang-up)
    int lines = 0;
    for (ssize_t k = 0; k < got; ++k)
        lines += buffer[k] == '\n' ? 1 : 0;
    // Text without a line end is dropped and does not count.
    if (lines == 0)
        return 0;
    // Three line ends in one read: one is reported now, two are kept for later calls.
    linesRead += lines - 1;
    return 1;
}

}  // namespace korvex
