// Child processes on POSIX systems: fork and exec from one thread that lives
// as long as the process, pipes for standard input and output.
#include "child_process.h"

#include "paths.h"
#include "platform_result.h"
#include "syscalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvex {

// child_process_linux.cpp; both are called in the child between fork and
// exec, so they use only async-signal-safe calls.
void ChildClosesDescriptorsFrom(int first) noexcept;
void ChildEndsWithParent(pid_t parent) noexcept;

namespace {

constexpr int kReportDescriptor = 3;  // where the child tells why exec failed
constexpr int kExecFailedStatus = 127;
constexpr int kSignalStatusBase = 128;
constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr int kWriteRecheckMs = 100;  // a writer waiting on a full pipe looks again this often
constexpr int kWaitStepMaxMs = 10;

void closeDescriptor(int *descriptor)
{
    if (*descriptor >= 0)
        ::close(*descriptor);
    *descriptor = -1;
}

// What the child does between fork and exec.
struct Launch {
    const char *program = nullptr;
    char *const *argv = nullptr;
    int input = -1, output = -1, errors = -1;  // -1: inherited
    int report = -1;
    pid_t parent = 0;
};

[[noreturn]] void runChild(const Launch &launch)
{
    // A parent that ignores SIGPIPE must not hand that on.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGPIPE, &standard, nullptr);
    // Every descriptor given is >= 3, so none is overwritten before it is used.
    if (launch.input >= 0)
        ::dup2(launch.input, STDIN_FILENO);
    if (launch.output >= 0)
        ::dup2(launch.output, STDOUT_FILENO);
    if (launch.errors >= 0)
        ::dup2(launch.errors, STDERR_FILENO);
    if (launch.report != kReportDescriptor)
        ::dup2(launch.report, kReportDescriptor);
    ::fcntl(kReportDescriptor, F_SETFD, FD_CLOEXEC);
    ChildClosesDescriptorsFrom(kReportDescriptor + 1);
    ChildEndsWithParent(launch.parent);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(launch.program, launch.argv);
    const int error = errno;
    if (::write(kReportDescriptor, &error, sizeof error) < 0) {
        // The parent then sees only the exit status.
    }
    ::_exit(kExecFailedStatus);
}

// Linux ends a child that asked for PR_SET_PDEATHSIG when the THREAD that
// forked it ends, so every fork happens on this one thread, which lives as
// long as the process. It is made on first use and never destroyed: static
// destructors at exit must not pull the queue from under it.
class Forker {
public:
    // The child's pid, or -1 with errno set.
    pid_t fork(const Launch &launch, std::string *error)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                SystemCalls().threadStart([this] { run(); }).detach();
            } catch (const std::system_error &e) {
                *error = std::string("cannot start a thread: ") + e.code().message();
                PlatformFailOs(e.code().value(), *error);
                return -1;
            }
            started_ = true;
        }
        Request request;
        request.launch = &launch;
        queue_.push_back(&request);
        wake_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        if (request.pid < 0) {
            *error = "cannot start " + std::string(launch.program) + ": " +
                     PlatformOsText(request.error);
            PlatformFailOs(request.error, *error);
        }
        return request.pid;
    }

private:
    struct Request {
        const Launch *launch = nullptr;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    void run()
    {
        // Signals for the process go to its other threads.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Request *request = queue_.front();
            queue_.pop_front();
            const pid_t pid = SystemCalls().fork();
            if (pid == 0)
                runChild(*request->launch);
            request->pid = pid;
            request->error = pid < 0 ? errno : 0;
            request->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Request *> queue_;
    bool started_ = false;
};

Forker &forker()
{
    static Forker *const instance = new Forker;
    return *instance;
}

// A descriptor at 3 or above (close-on-exec), so that the child's dup2 onto
// 0, 1 and 2 never overwrites one it has yet to use.
int aboveStandard(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return moved;
}

bool makePipe(int ends[2], std::string *error)
{
    if (SystemCalls().pipe(ends, O_CLOEXEC) != 0) {
        const int code = errno;
        *error = "cannot make a pipe: " + PlatformOsText(code);
        PlatformFailOs(code, *error);
        return false;
    }
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int code = errno;
        closeDescriptor(&ends[0]);
        closeDescriptor(&ends[1]);
        *error = "cannot make a pipe: " + PlatformOsText(code);
        PlatformFailOs(code, *error);
        return false;
    }
    return true;
}

int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return kSignalStatusBase + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex processMutex;  // pid, ended, status: reaping and signals
    bool ended = false;
    int status = -1;

    std::mutex inputMutex;
    std::atomic<bool> inputClosing{false};
    int input = -1;

    int output = -1;
    bool outputEnded = false;

    // Reaps only our own child (never waitpid(-1)): other users of waitpid
    // in the process keep theirs.
    bool reap(int options)
    {
        std::lock_guard<std::mutex> lock(processMutex);
        if (ended)
            return true;
        if (pid <= 0)
            return false;
        int waitStatus = 0;
        pid_t got;
        do
            got = ::waitpid(pid, &waitStatus, options);
        while (got < 0 && errno == EINTR);
        if (got == 0)
            return false;
        ended = true;
        // ECHILD: someone else reaped it; its status is lost.
        status = got == pid ? statusOf(waitStatus) : -1;
        return true;
    }

    void signal(int number)
    {
        std::lock_guard<std::mutex> lock(processMutex);
        // Once reaped the pid may be another process's.
        if (pid > 0 && !ended)
            ::kill(pid, number);
    }
};

ChildProcess::~ChildProcess()
{
    if (!state_)
        return;
    closeInput();
    if (!state_->reap(WNOHANG)) {
        state_->signal(SIGKILL);
        state_->reap(0);
    }
    closeDescriptor(&state_->output);
    delete state_;
}

bool ChildProcess::start(const ChildOptions &options, std::string *error)
{
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    if (state_ && !state_->reap(WNOHANG)) {
        *error = "cannot start " + options.program + ": the last one started still runs";
        PlatformFail(kPlatformBadArgument, *error);
        return false;
    }
    if (state_) {
        closeInput();
        closeDescriptor(&state_->output);
    }
    delete state_;
    state_ = nullptr;
    if (options.program.empty()) {
        *error = "cannot start a program without a name";
        PlatformFail(kPlatformBadArgument, *error);
        return false;
    }

    std::vector<std::string> words;
    words.reserve(options.arguments.size() + 1);
    words.push_back(options.program);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    // The child's ends and ours; every one closed on the way out but ours.
    int input[2] = {-1, -1}, output[2] = {-1, -1}, report[2] = {-1, -1};
    int errors = -1;
    auto closeAll = [&] {
        for (int *descriptor :
             {&input[0], &input[1], &output[0], &output[1], &report[0], &report[1], &errors})
            closeDescriptor(descriptor);
    };
    if (options.pipeStdin) {
        if (!makePipe(input, error)) {
            closeAll();
            return false;
        }
    } else {
        // Not the parent's terminal: the child must not take its keys.
        input[0] = aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    if (options.pipeOutput && !makePipe(output, error)) {
        closeAll();
        return false;
    }
    if (!options.stderrFile.empty()) {
        std::string reason;
        errors = aboveStandard(SystemCalls().fileOpenAppend(options.stderrFile.c_str(), &reason));
        if (errors < 0) {
            *error = "cannot open " + options.stderrFile + ": " + reason;
            PlatformFail(kPlatformOsFailure, *error);
            closeAll();
            return false;
        }
    }
    if (!makePipe(report, error)) {
        closeAll();
        return false;
    }

    Launch launch;
    launch.program = options.program.c_str();
    launch.argv = argv.data();
    launch.input = input[0];
    launch.output = output[1];
    launch.errors = errors;
    launch.report = report[1];
    launch.parent = ::getpid();
    const pid_t pid = forker().fork(launch, error);
    closeDescriptor(&input[0]);
    closeDescriptor(&output[1]);
    closeDescriptor(&errors);
    closeDescriptor(&report[1]);
    if (pid < 0) {
        closeAll();
        return false;
    }

    // The report pipe closes at exec; a number in it is why exec failed.
    int execError = 0;
    ssize_t got;
    do
        got = ::read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    closeDescriptor(&report[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int waitStatus;
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {}
        closeAll();
        *error = "cannot start " + options.program + ": " + PlatformOsText(execError);
        PlatformFailOs(execError, *error);
        return false;
    }

    state_ = new State;
    state_->pid = pid;
    state_->input = input[1];
    state_->output = output[0];
    state_->outputEnded = output[0] < 0;
    // A child that stops reading must not hold a writer forever.
    if (state_->input >= 0)
        ::fcntl(state_->input, F_SETFL, ::fcntl(state_->input, F_GETFL) | O_NONBLOCK);
    return true;
}

bool ChildProcess::writeInput(const std::string &bytes)
{
    if (!state_)
        return false;
    State &state = *state_;
    std::lock_guard<std::mutex> lock(state.inputMutex);
    if (state.input < 0)
        return false;

    // A write to a pipe whose reader is gone raises SIGPIPE at this thread:
    // blocked here, and taken back unless it was already waiting.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    bool written = true;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(state.input, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (state.inputClosing || state.reap(WNOHANG)) {
                written = false;
                break;
            }
            struct pollfd room {
                state.input, POLLOUT, 0
            };
            ::poll(&room, 1, kWriteRecheckMs);
            continue;
        }
        written = false;  // EPIPE: nobody reads any more
        break;
    }

    if (!alreadyPending) {
        ::sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now {
            };
            while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {}
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void ChildProcess::closeInput()
{
    if (!state_)
        return;
    state_->inputClosing = true;
    std::lock_guard<std::mutex> lock(state_->inputMutex);
    closeDescriptor(&state_->input);
}

int ChildProcess::readOutput(std::string *out, int timeoutMs)
{
    if (!state_ || state_->outputEnded)
        return -1;
    State &state = *state_;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        struct pollfd ready {
            state.output, POLLIN, 0
        };
        const int n = ::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            PlatformFailOs(errno, "cannot wait for the child's output: " + PlatformOsText(errno));
            state.outputEnded = true;
            return -1;
        }
        if (n == 0)
            return 0;
        char buffer[kReadChunkBytes];
        const ssize_t got = ::read(state.output, buffer, sizeof buffer);
        if (got > 0) {
            if (out)
                out->append(buffer, static_cast<size_t>(got));
            return static_cast<int>(got);
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        state.outputEnded = true;
        return -1;
    }
}

bool ChildProcess::poll(int *status)
{
    if (!state_ || !state_->reap(WNOHANG))
        return false;
    if (status) {
        std::lock_guard<std::mutex> lock(state_->processMutex);
        *status = state_->status;
    }
    return true;
}

bool ChildProcess::wait(int timeoutMs, int *status)
{
    if (!state_)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int stepMs = 1;
    while (!poll(status)) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        stepMs = stepMs * 2 > kWaitStepMaxMs ? kWaitStepMaxMs : stepMs * 2;
    }
    return true;
}

void ChildProcess::terminate()
{
    if (state_)
        state_->signal(SIGTERM);
}

void ChildProcess::kill()
{
    if (state_)
        state_->signal(SIGKILL);
}

long ChildProcess::pid() const
{
    return state_ ? static_cast<long>(state_->pid) : -1;
}

std::string ProgramBeside(const std::string &name)
{
    const std::string folder = ProgramDirectory();
    if (folder.empty())
        return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool WatchParentEnd(std::function<void()> onEnd)
{
    try {
        SystemCalls()
            .threadStart([onEnd = std::move(onEnd)] {
                // No events asked: poll then reports only the hang-up and
                // leaves what is written for the program to read.
                struct pollfd input {
                    STDIN_FILENO, 0, 0
                };
                while (::poll(&input, 1, -1) < 0 && errno == EINTR) {}
                if (onEnd)
                    onEnd();
            })
            .detach();
    } catch (const std::system_error &e) {
        PlatformFailOs(e.code().value(),
                       std::string("cannot start a thread: ") + e.code().message());
        return false;
    }
    return true;
}

std::string EnvironmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace korvex
