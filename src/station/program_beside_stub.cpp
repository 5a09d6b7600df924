// Until the runtime room has child processes.
#include "station/station.h"

namespace korvex {
std::string ProgramBeside(const std::string &name)
{
    return name;
}
}  // namespace korvex
