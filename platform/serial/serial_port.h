// Inside the serial layer (rs232.h). serial_core.cpp keeps what every system
// shares: the port table, the bookkeeping of the calls that use a port, the
// error texts, the output-queue model and the read, write and time-out loops.
// Each system supplies only the operations below (serial_posix.cpp,
// serial_win32.cpp).
//
// The operations report in the platform's vocabulary (platform_result.h): an
// operation that waits ends with kPlatformClosed as soon as the port is
// closing or the run-time shutting down; any other failure is a negative
// PlatformResult with its words left for the thread (PlatformLastErrorMessage).
// serial_core.cpp maps them to the rs232.h codes.
#pragma once

#include "platform_result.h"
#include "rs232.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

struct SerialLine {
    long baudRate;
    int parity;  // 0 none, 1 odd, 2 even
    int dataBits;
    int stopBits;
    int inputQueueSize;   // < 1: the system's choice
    int outputQueueSize;  // >= 1
};

// The system's handles of one open port; destroying it closes them at once.
struct SerialSystemPort;
struct SerialSystemPortClose {
    void operator()(SerialSystemPort *system) const;
};
using SerialSystemPortPointer = std::unique_ptr<SerialSystemPort, SerialSystemPortClose>;

// What the system operations see of an open port.
struct SerialPort {
    std::string device;
    std::atomic<bool> closing{false};
    SerialSystemPortPointer system;

    // Closing, or the run-time shutting down: every wait ends.
    bool interrupted() const;
};

// Opens `device` (`label` names it in texts) with the line settings and
// checks that they hold. 0 with the port in *opened, or a failure: an OS
// failure (cause kAccessDenied: no rights; kBusy: held elsewhere),
// kPlatformNotSupported for line settings the device does not take,
// kPlatformOutOfMemory when the system has no handle left for the port.
int SerialSystemOpen(const std::string &label, const std::string &device, const SerialLine &line,
                     SerialSystemPortPointer *opened);

// Waits until bytes have come or `deadline` (SerialMonotonicSeconds) has
// passed, and reads at most `size` of them: the count (> 0), or 0 at the
// deadline. At or past the deadline one look without waiting is still taken,
// so that a time-out of 0 sees what has already arrived.
int SerialSystemRead(SerialPort &port, unsigned char *buffer, std::size_t size, double deadline);

// Hands at most `count` bytes to the system, waiting until it takes some or
// `deadline` has passed: the count taken (> 0), or 0 at the deadline.
int SerialSystemWrite(SerialPort &port, const char *data, std::size_t count, double deadline);

// Bytes in the system's output queue, not yet on the wire; 0 when the system
// cannot tell or the port has no wire of its own (a pseudo-terminal).
long SerialSystemOutputQueued(SerialPort &port);
// Received bytes waiting in the system: >= 0, or a failure (OS failures of a
// device gone with cause kGone, here and in the reads and writes).
int SerialSystemInputQueued(SerialPort &port);
// Drops the received bytes that the system holds: 0, or a failure code.
int SerialSystemFlushInput(SerialPort &port);
// Drops what the system holds for sending.
void SerialSystemDropOutput(SerialPort &port);

// Sets the modem lines (1 asserted, 0 released, -1 as they are): 0, or
// kPlatformNotSupported.
int SerialSystemSetModemLines(SerialPort &port, int dtr, int rts);

// The system's own RS-485 mode, RTS asserted while sending: 0 when it is on,
// or kPlatformNotSupported when the driver has none. on false puts back the mode the
// port had before (also done when the port closes).
int SerialSystemSetRs485(SerialPort &port, bool on);
// Waits until every byte written has left the wire: 0, or a failure code.
int SerialSystemDrain(SerialPort &port);
// Whether the driver took the low-latency request of the open: 1 or 0.
int SerialSystemLowLatency(SerialPort &port);

// Sleeps `seconds` unless the port closes first: 0, or kPlatformClosed.
int SerialSystemPause(SerialPort &port, double seconds);
// Ends every wait on the port at once; the port is closing.
void SerialSystemWake(SerialPort &port);
