// Child processes on Windows are not there yet: starting one fails with the
// reason, so a station says it cannot run rather than failing to build.
#include "child_process.h"

namespace korvex {

struct ChildProcess::State {};

ChildProcess::~ChildProcess() = default;
bool ChildProcess::start(const ChildOptions &, std::string *error)
{
    *error = "worker processes cannot be started on Windows yet";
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
long ChildProcess::pid() const
{
    return 0;
}
std::string ProgramBeside(const std::string &name)
{
    return name + ".exe";
}
bool WatchParentEnd(std::function<void()>)
{
    return false;
}

}  // namespace korvex
