// The line rate of the pseudo-terminal, which both of its sides share: set
// by the host when it opens the port, read by the device to tell whether it
// hears the host at its own rate.
#pragma once

namespace sim {

// The output rate in bits per second (any rate, not only the standard
// ones), or -1 when it cannot be read.
long lineRate(int fd);
// Sets both rates exactly; false when the terminal refuses.
bool setLineRate(int fd, long rate);

}  // namespace sim
