// Child processes are not started on Windows yet.
#include "station_child_stub.h"

namespace korvex {

// Stands in for child processes on Windows: start fails with a message, input is refused and
// output is at its end.
ChildProcess::~ChildProcess() = default;
bool ChildProcess::start(const ChildOptions &, std::string *error)
{
    *error = "worker processes are not supported here yet";
    return false;
}
bool ChildProcess::writeInput(const std::string &)
{
    return false;
}
void ChildProcess::closeInput() {}
int ChildProcess::readOutput(std::string *, int)
{
    return -1;
}
// Reports a child that has ended with status 0, so wait returns at once whatever its timeout.
bool ChildProcess::poll(int *status)
{
    *status = 0;
    return true;
}
bool ChildProcess::wait(int, int *status)
{
    return poll(status);
}
void ChildProcess::terminate() {}
void ChildProcess::kill() {}
std::string ProgramBeside(const std::string &name)
{
    return name + ".exe";
}

}  // namespace korvex
