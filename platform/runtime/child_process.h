// Programs started by this one: their standard input and output through
// pipes, and their end with ours.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvex {

struct ChildOptions {
    std::string program;                 // path of the executable
    std::vector<std::string> arguments;  // argv[1..]
    // The parent keeps the write end: its end (closed, or the parent gone) is
    // the end of input for the child.
    bool pipeStdin = true;
    bool pipeOutput = true;  // the child's stdout goes to a pipe the parent reads
    std::string stderrFile;  // "": inherited; else the child's stderr is appended to this file
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills (if still running) and reaps; closes the pipes
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // readOutput may run on one thread while writeInput, closeInput, poll,
    // wait, terminate and kill run on others.

    // Starts it. false with the system's reason in *error. Every other handle
    // of the parent stays out of the child. The child dies with the parent:
    // POSIX: the end of its stdin tells it (the child watches it), and on
    // Linux PR_SET_PDEATHSIG(SIGKILL) as well; Windows: a job object that
    // kills its processes when closed, shared by all children of the process.
    bool start(const ChildOptions &options, std::string *error);
    // Writes all of `bytes` to the child's stdin; false when the child is
    // gone (never raises SIGPIPE).
    bool writeInput(const std::string &bytes);
    void closeInput();
    // Reads what the child wrote to stdout, waiting at most timeoutMs (0: no
    // wait), and appends it to *out. >0 bytes read, 0 time-out, -1 end of
    // output (the child closed it or ended).
    int readOutput(std::string *out, int timeoutMs);
    // Non-blocking: true when ended, with *status = its exit status, or
    // 128+signal (POSIX) when killed.
    bool poll(int *status);
    bool wait(int timeoutMs, int *status);  // false on time-out; timeoutMs < 0: no limit
    void terminate();                       // SIGTERM (Windows: TerminateProcess)
    void kill();                            // SIGKILL / TerminateProcess
    long pid() const;

private:
    struct State;             // per OS
    State *state_ = nullptr;  // owned; made by start()
};

// The path of a program beside the running one ("korvex-flash" ->
// ".../bin/korvex-flash", with ".exe" on Windows).
std::string ProgramBeside(const std::string &name);

// The value of the environment variable `name`, "" when it is not set.
std::string EnvironmentValue(const char *name);

// For a child: watches its stdin on a thread of its own and calls onEnd once
// the other end has gone (the parent closed it or ended), or at once when
// there is no stdin. What is written to stdin is left for the program to
// read. false when the thread cannot be started.
bool WatchParentEnd(std::function<void()> onEnd);

}  // namespace korvex
