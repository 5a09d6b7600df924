// A child process on POSIX: fork and exec, pipes with O_CLOEXEC.
#include "station_child_stub.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvex {

// Runs a child process through fork and exec, with optional pipes to its standard input and
// output. start keeps the parent's pipe ends in input_ and output_ for writeInput, closeInput and
// readOutput, while poll reaps the child and keeps its exit status for wait. Once ended_ is set
// the signal methods do nothing, since the pid may belong to another process by then. The
// destructor kills a child that still runs and waits without a limit, so that no zombie stays
// behind.
ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !ended_) {
        kill();
        int status = 0;
        wait(-1, &status);
    }
    closeInput();
    if (output_ >= 0)
        ::close(output_);
}

bool ChildProcess::start(const ChildOptions &options, std::string *error)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipeOutput && ::pipe2(out, O_CLOEXEC) != 0)) {
        *error = std::strerror(errno);
        return false;
    }
    int err = -1;
    if (!options.stderrFile.empty()) {
        err = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (err < 0) {
            *error = options.stderrFile + ": " + std::strerror(errno);
            return false;
        }
    }
    // Built before the fork, because the child of a threaded program must not allocate: another
    // thread may have held the heap's lock. The pointers borrow the strings in options.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(options.program.c_str()));
    for (const std::string &argument : options.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no signal, but the child then sees
        // another parent id.
        if (::getppid() != parent)
            ::_exit(127);
        // The dup2 copies lose O_CLOEXEC and so outlive the exec. If the exec fails, start has
        // already returned true; the failure shows up later as exit status 127.
        if (in[0] >= 0)
            ::dup2(in[0], 0);
        if (out[1] >= 0)
            ::dup2(out[1], 1);
        if (err >= 0)
            ::dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(options.program.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    // The child's ends must be closed here: an open write end would keep readOutput from seeing
    // the end of the output, and an open read end would hide a dead child from writeInput.
    if (in[0] >= 0)
        ::close(in[0]);
    if (out[1] >= 0)
        ::close(out[1]);
    if (err >= 0)
        ::close(err);
    input_ = in[1];
    output_ = out[0];
    return true;
}

bool ChildProcess::writeInput(const std::string &bytes)
{
    // A child gone is EPIPE here, never SIGPIPE for the whole program.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    size_t done = 0;
    bool ok = input_ >= 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A short write goes on where it stopped: after 4 of 10 bytes the next call offers the
        // last 6.
        done += static_cast<size_t>(n);
    }
    if (!ok) {
        // Takes a SIGPIPE left pending by the failed write, without waiting; otherwise restoring
        // the mask would deliver it.
        const struct timespec none = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::closeInput()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

int ChildProcess::readOutput(std::string *out, int timeoutMs)
{
    if (output_ < 0)
        return -1;
    struct pollfd fd = {output_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready <= 0)
        return 0;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    // A read of zero bytes is the end of the output and gives -1, while 0 tells the caller to try
    // again.
    if (n <= 0)
        return -1;
    out->append(buffer, static_cast<size_t>(n));
    return static_cast<int>(n);
}

bool ChildProcess::poll(int *status)
{
    if (ended_) {
        *status = status_;
        return true;
    }
    if (pid_ <= 0)
        return false;
    int raw = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (done != pid_)
        return false;
    ended_ = true;
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    *status = status_;
    return true;
}

bool ChildProcess::wait(int timeoutMs, int *status)
{
    // The child is polled before the deadline is tested, so a timeout of 0 still checks once; a
    // negative one never expires.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!poll(status)) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ChildProcess::terminate()
{
    if (pid_ > 0 && !ended_)
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

void ChildProcess::kill()
{
    if (pid_ > 0 && !ended_)
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

std::string ProgramBeside(const std::string &name)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    // readlink adds no terminator, so the length bounds the text. From /opt/app/main the part up
    // to the last slash, /opt/app/, is kept.
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1) + name;
}

}  // namespace korvex
