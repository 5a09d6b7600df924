// What the serial ports do on the wire, for a program that shows it (a
// verbose console tool). One handler for the whole process; none by default,
// and then the ports pay one atomic load per call.
#pragma once

#include <string>

enum ComTraceEvent {
    COM_TRACE_OPENED,   // text: the device and the line settings
    COM_TRACE_TIMEOUT,  // text: the read time-out set
    COM_TRACE_WRITTEN,  // bytes: what was queued for sending
    COM_TRACE_READ,     // bytes: what was taken from the input, terminator included
    COM_TRACE_CLOSED,
};

struct ComTrace {
    int port = 0;
    ComTraceEvent event = COM_TRACE_OPENED;
    std::string bytes;
    int result = 0;  // the call's result: a read that timed out has kComTimeout
    // Opened, time-out: what was set. A failed read or write: the port's
    // words for the failure (empty when it gave none).
    std::string text;
};

// Called on the thread that made the port call, after the call; it must not
// call the port functions itself. Null: none.
using ComTraceHandler = void (*)(const ComTrace &trace);
void SetComTraceHandler(ComTraceHandler handler);

// ---- for the port implementations --------------------------------------------------------

bool ComTraceWanted();
void ComTraceOpened(int port, const std::string &device, long baudRate, int parity, int dataBits,
                    int stopBits, int outputQueueBytes);
void ComTraceTimeout(int port, double seconds, int result);
// `failure`: for a negative result, the port's words for it.
void ComTraceWritten(int port, const char *buffer, int result, const std::string &failure);
// A ComRdTerm or ComRdByte (count 1, terminator -1) that returned result.
void ComTraceRead(int port, const char *buffer, int count, int terminationByte, int result,
                  const std::string &failure);
void ComTraceClosed(int port, int result);
