// Test support: another program that keeps a lock file's lock, as
// `flock FILE sleep 600` does, and an environment variable set for the
// programs a test starts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace korvex_test {

// flock(1) holding the lock of `path` until the object ends.
class LockHolder {
public:
    explicit LockHolder(std::string path) : path_(std::move(path))
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execlp("flock", "flock", path_.c_str(), "sleep", "600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~LockHolder()
    {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Waits until the lock is held: a try of our own is refused.
    bool holding(double timeoutS) const
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            if (held)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// An environment variable set for the programs the test starts.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const char *value) : name_(name)
    {
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *name_;
};

}  // namespace korvex_test
