// A failed port call in the operator's words, for the log.
#pragma once

#include <string>

// A negative result that is not the time-out: the port itself failed.
bool isPortFailure(int result);

// A failure that says the device went away (unplugged, hung up): nothing more
// can reach it over this port until it is opened again.
bool isPortGone(int result);

// Why a port call failed: "the port was closed", "the port is not open", the
// port's own text (without a closing period: the log line adds its own), or
// "error N" when the port gave none.
std::string portFailureText(int port, int result);
