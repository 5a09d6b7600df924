// The name of the computer the program runs on.
#pragma once

#include <string>

// The host name as the system has it; "" when it does not tell.
std::string HostName(void);
