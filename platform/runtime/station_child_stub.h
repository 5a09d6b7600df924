// A child process with pipes to its standard input and output: the few
// calls the station needs until the room has its own.
#pragma once

#include <string>
#include <vector>

namespace korvex {

struct ChildOptions {
    std::string program;
    std::vector<std::string> arguments;
    bool pipeStdin = true;
    bool pipeOutput = true;
    std::string stderrFile;  // "" : inherit; else appended to this file
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool start(const ChildOptions &options, std::string *error);
    bool writeInput(const std::string &bytes);
    void closeInput();
    int readOutput(std::string *out, int timeoutMs);
    bool poll(int *status);
    bool wait(int timeoutMs, int *status);
    void terminate();
    void kill();
    long pid() const { return pid_; }

private:
    long pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

std::string ProgramBeside(const std::string &name);

}  // namespace korvex
