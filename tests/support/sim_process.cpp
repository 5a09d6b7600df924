/*
 * Runs korvex-sim as a child process in a temporary work directory and gives tests a raw terminal
 * port to talk to it. A start spawns the program and blocks until its first output line names the
 * COM number and the device. After that the simulator's transcript file is the source of what was
 * received, sent and noted; each query reads it afresh, and the waiting calls poll it. The process
 * id and the pipe's read end live together from the spawn until waitForExit reaps the child.
 * RawPort is independent of the process and works on a path alone.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace korvex_test {
namespace {

using Clock = std::chrono::steady_clock;

// stop() can spend this twice, once after SIGTERM and once after SIGKILL, so up to about 10 s.
constexpr double kStopGraceS = 5.0;
constexpr auto kPollStep = std::chrono::milliseconds(5);

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Any other character counts as 0, so decoding never fails; a damaged digit yields a wrong byte,
// not an error.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Follows the shell's convention for signals: a child ended by SIGTERM (15) gives 143, which keeps
// it apart from small ordinary exit codes.
int exitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// "korvex-sim: COM3 -> /dev/pts/5 (KORVEX_COM_DIR=/tmp/x)"
bool parsePortLine(const std::string &line, int &port, std::string &device)
{
    const std::string head = "korvex-sim: COM";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    std::size_t pos = head.size();
    // Stays 0 when no digit follows the prefix, which the check below refuses. The caller's value
    // is overwritten even if the line is then rejected.
    port = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
        port = port * 10 + (line[pos++] - '0');
    const std::string arrow = " -> ";
    if (port <= 0 || line.compare(pos, arrow.size(), arrow) != 0)
        return false;
    pos += arrow.size();
    // The device ends at the next space or at the end of the line; for the line above, port is 3
    // and device is "/dev/pts/5".
    const std::size_t end = line.find(' ', pos);
    device = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return !device.empty();
}

}  // namespace

// Takes digits in pairs and drops an odd last one: "4A0" gives the single byte 0x4A.
std::string fromHex(const std::string &hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1]));
    return out;
}

SimProcess::SimProcess()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvex-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. If it
    // fails, workDir_ stays empty, which start() and the destructor test for.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) {
        workDir_ = buffer.data();
        comDir_ = workDir_ + "/com";
        ::mkdir(comDir_.c_str(), 0755);
    } else {
        error_ = std::string("cannot create a work directory: ") + std::strerror(errno);
    }
}

SimProcess::~SimProcess()
{
    // The child must be gone first, since it writes its transcript and stderr into the directory
    // removed next.
    stop();
    if (!workDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }
}

// The environment variable, read at run time, wins over the compile-time macro of the same name;
// an empty variable counts as unset.
std::string SimProcess::binary()
{
    const char *dir = std::getenv("KORVEX_BIN_DIR");
    if (dir != nullptr && *dir != '\0')
        return std::string(dir) + "/korvex-sim";
    return std::string(KORVEX_BIN_DIR) + "/korvex-sim";
}

// The number comes from the simulator's port line, so the path is meaningful only after a
// successful start().
std::string SimProcess::comPath() const
{
    return comDir_ + "/com" + std::to_string(port_);
}

std::string SimProcess::path(const std::string &name) const
{
    return workDir_ + "/" + name;
}

bool SimProcess::start(const std::vector<std::string> &args, double timeoutS)
{
    if (workDir_.empty())
        return false;
    if (running()) {
        error_ = "already running";
        return false;
    }
    std::vector<std::string> argv = {binary(), "--dir", comDir_, "--transcript", transcriptPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of `argv`, which must not change or go away before the
    // spawn.
    std::vector<char *> pointers;
    for (std::string &arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends from leaking into the child; the copy made by dup2 as its
    // stdout does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const std::string stderrPath = path("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Appending keeps the messages of earlier starts of the same object, so stderrText() returns
    // them all.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself instead of reporting it through errno.
    if (spawned != 0) {
        ::close(out[0]);
        error_ = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return false;
    }
    // From here the object owns the child and the pipe end; waitForExit releases both.
    pid_ = pid;
    stdoutFd_ = out[0];

    std::string line;
    const auto begin = Clock::now();
    while (line.find('\n') == std::string::npos) {
        const double left = timeoutS - secondsSince(begin);
        pollfd watch{stdoutFd_, POLLIN, 0};
        // The added millisecond rounds up: 0.4 ms left would otherwise become a poll of 0 and
        // spin.
        if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left * 1000) + 1) == 0) {
            error_ = "korvex-sim gave no port line within the time; stderr: " + stderrText();
            stop();
            return false;
        }
        char buffer[256];
        const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file can show here because the parent closed its own write end after the spawn;
        // with that end open, a child that died early would look merely silent until the timeout.
        if (n <= 0) {
            int status = -1;
            waitForExit(kStopGraceS, &status);
            error_ = "korvex-sim ended (status " + std::to_string(status) + "): " + stderrText();
            return false;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Anything read after the first newline is dropped. The pipe stays open after success, because
    // closing it would make later simulator output fail with a broken pipe.
    line.resize(line.find('\n'));
    if (!parsePortLine(line, port_, device_)) {
        error_ = "unexpected port line: " + line;
        stop();
        return false;
    }
    return true;
}

// Checks at least once, even with a timeout of 0. With no child it returns true and status -1; on
// a timeout it returns false and leaves `status` untouched.
bool SimProcess::waitForExit(double timeoutS, int *status)
{
    if (pid_ <= 0) {
        if (status != nullptr)
            *status = -1;
        return true;
    }
    const auto begin = Clock::now();
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        // An error other than an interruption, such as no such child, also counts as gone, with
        // status -1.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            if (status != nullptr)
                *status = done == pid_ ? exitStatus(raw) : -1;
            // Forgetting the id matters: the system may reuse it, and a later stop() would signal
            // a stranger.
            pid_ = -1;
            if (stdoutFd_ >= 0)
                ::close(stdoutFd_);
            stdoutFd_ = -1;
            return true;
        }
        if (secondsSince(begin) >= timeoutS)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Asks with SIGTERM first, so the simulator can finish its work, and forces it only after the
// grace time. A second call finds no child and returns -1.
int SimProcess::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    if (!waitForExit(kStopGraceS, &status)) {
        ::kill(pid_, SIGKILL);
        waitForExit(kStopGraceS, &status);
    }
    return status;
}

std::string SimProcess::stderrText() const
{
    std::ifstream in(path("stderr.txt"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits each line at its first two spaces into time, kind and data: "0.25 RX 3A30" becomes 0.25,
// "RX" and the two bytes ":0". Without a second space the data is empty.
std::vector<TranscriptEntry> SimProcess::transcript() const
{
    std::vector<TranscriptEntry> entries;
    std::ifstream in(transcriptPath());
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find(' ');
        if (first == std::string::npos)
            continue;  // a line still being written
        const std::size_t second = line.find(' ', first + 1);
        TranscriptEntry entry;
        entry.timeS = std::strtod(line.c_str(), nullptr);
        entry.kind = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                        : second - first - 1);
        const std::string rest =
            second == std::string::npos ? std::string() : line.substr(second + 1);
        // Event text is kept as written, spaces included; other kinds hold hex.
        entry.data = entry.kind == "EVENT" ? rest : fromHex(rest);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// RX is seen from the simulator's side: these are the bytes the program under test wrote.
std::string SimProcess::received() const
{
    std::string bytes;
    for (const TranscriptEntry &entry : transcript())
        if (entry.kind == "RX")
            bytes += entry.data;
    return bytes;
}

std::string SimProcess::sent() const
{
    std::string bytes;
    for (const TranscriptEntry &entry : transcript())
        if (entry.kind == "TX")
            bytes += entry.data;
    return bytes;
}

// Gives the first match in file order. The -1.0 for no match is what waitForEvent tests against,
// so recorded times must not be negative.
double SimProcess::eventTime(const std::string &prefix) const
{
    for (const TranscriptEntry &entry : transcript())
        if (entry.kind == "EVENT" && entry.data.compare(0, prefix.size(), prefix) == 0)
            return entry.timeS;
    return -1.0;
}

// Counts all TX bytes in the transcript, not those since the call; to wait for 5 more, add 5 to
// the present size of sent().
bool SimProcess::waitUntilSent(std::size_t count, double timeoutS) const
{
    const auto begin = Clock::now();
    for (;;) {
        if (sent().size() >= count)
            return true;
        if (secondsSince(begin) >= timeoutS)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// An event recorded before the call satisfies it at once.
bool SimProcess::waitForEvent(const std::string &prefix, double timeoutS) const
{
    const auto begin = Clock::now();
    for (;;) {
        if (eventTime(prefix) >= 0.0)
            return true;
        if (secondsSince(begin) >= timeoutS)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool RawPort::open(const std::string &path)
{
    close();
    // O_NOCTTY keeps the terminal from becoming the test program's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    termios raw{};
    if (::tcgetattr(fd_, &raw) != 0) {
        close();
        return false;
    }
    ::cfmakeraw(&raw);
    // Raw mode passes bytes unchanged, without echo or newline translation; CLOCAL ignores the
    // modem lines, which a pseudo-terminal does not drive.
    raw.c_cflag |= CREAD | CLOCAL;
    // A read returns as soon as one byte is there; the time limits come from poll instead.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
        close();
        return false;
    }
    return true;
}

void RawPort::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Carries on after partial writes. On false, some of the bytes may already have gone out.
bool RawPort::write(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Collects for the whole time even when bytes arrive early; only a hang-up or an error ends it
// sooner.
std::string RawPort::readFor(double seconds)
{
    std::string bytes;
    const auto begin = Clock::now();
    for (;;) {
        const double left = seconds - secondsSince(begin);
        if (left <= 0)
            return bytes;
        pollfd watch{fd_, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return bytes;
        char buffer[256];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return bytes;  // hang-up
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string RawPort::readUntil(char terminator, double timeoutS)
{
    std::string bytes;
    const auto begin = Clock::now();
    for (;;) {
        const double left = timeoutS - secondsSince(begin);
        if (left <= 0)
            return bytes;
        pollfd watch{fd_, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return bytes;
        char byte = 0;
        // Reading single bytes leaves what follows the terminator in the port: from "OK\nX" with
        // '\n' the result is "OK\n" and X waits for the next read. A result without the terminator
        // means timeout, hang-up or error.
        const ssize_t n = ::read(fd_, &byte, 1);
        if (n <= 0)
            return bytes;  // hang-up
        bytes += byte;
        if (byte == terminator)
            return bytes;
    }
}

// Asks the driver for the count without consuming the bytes; -1 when the port is not open or the
// query fails.
int RawPort::pending() const
{
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0)
        return -1;
    return count;
}

}  // namespace korvex_test
