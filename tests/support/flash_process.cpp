// Test support: korvex-flash run as a process.

#include "flash_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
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

}  // namespace

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string flashBinary()
{
    const char *dir = std::getenv("KORVEX_BIN_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : KORVEX_BIN_DIR) + "/korvex-flash";
}

TempDir::TempDir()
{
    std::string pattern = std::filesystem::temp_directory_path().string() + "/korvex-flash.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr)
        path_ = buffer.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

FlashProcess::~FlashProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(5.0);
    }
}

bool FlashProcess::start(const std::vector<std::string> &args, const std::string &comDir,
                         bool brokenStdout, const std::string &fd3Path, int stdinFd)
{
    std::vector<std::string> argv = {binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "KORVEX_COM_DIR=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("KORVEX_COM_DIR=" + comDir);
    std::vector<char *> argp, envp;
    for (std::string &a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (brokenStdout && ::pipe(pipeFds) == 0) {
        ::close(pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd3Path.empty())
        posix_spawn_file_actions_addopen(&actions, 3, fd3Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    const int spawned = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (spawned != 0)
        pid_ = -1;
    return spawned == 0;
}

int FlashProcess::wait(double timeoutS)
{
    const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
    while (pid_ > 0) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        if (Clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void FlashProcess::signal(int number)
{
    if (pid_ > 0)
        ::kill(pid_, number);
}

bool FlashProcess::waitForErr(const std::string &text, double timeoutS) const
{
    const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
    while (Clock::now() < until) {
        if (contains(err(), text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

FlashResult runFlash(const std::vector<std::string> &args, const std::string &comDir,
                     double timeoutS, const std::string &binary)
{
    TempDir dir;
    FlashProcess flash(dir, binary);
    if (!flash.start(args, comDir))
        return {-1, "", "cannot start " + binary};
    const int status = flash.wait(timeoutS);
    return {status, flash.out(), flash.err()};
}

std::string makeHex(const TempDir &dir, const std::string &name, size_t size, bool useObjcopy)
{
    const std::string bin = dir.file(name + ".bin");
    const std::string hex = dir.file(name);
    {
        std::ofstream out(bin, std::ios::binary);
        for (size_t k = 0; k < size; ++k)
            out.put(static_cast<char>((k * 7 + 3) & 0xFF));
    }
    const std::string command = useObjcopy ? "objcopy -I binary -O ihex '" + bin + "' '" + hex + "'"
                                           : "srec_cat '" + bin + "' -binary -o '" + hex +
                                                 "' -intel -disable=exec-start-address";
    return std::system(command.c_str()) == 0 ? hex : std::string();
}

int commandOutput(const std::string &command, std::string *output)
{
    output->clear();
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> buffer;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output->append(buffer.data(), got);
    const int raw = ::pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace korvex_test
