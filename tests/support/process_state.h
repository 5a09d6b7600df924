// What a test can read of another process from /proc: whether it catches a
// signal yet, and when it has come to rest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace korvex_test {

// Whether the process has a handler for `signal` installed.
inline bool catchesSignal(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
    return false;
}

// The CPU time the process has used so far, in clock ticks; -1 once it is gone.
inline long long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // The fields after the command's name, which may hold spaces, in parentheses.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)  // utime, stime
            ticks += std::stoll(field);
    return ticks;
}

// Waits (at most 10 s) until the process has used no CPU for a while: a
// window program that has drawn its window sleeps in its event loop. A loaded
// machine stretches the start-up far beyond any fixed pause.
inline void waitUntilIdle(pid_t pid)
{
    long long last = cpuTicks(pid);
    int quiet = 0;
    for (int i = 0; i < 100 && quiet < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long now = cpuTicks(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

}  // namespace korvex_test
