// The wire trace of the serial ports.

#include "com_trace.h"

#include <atomic>
#include <cstdio>

namespace {

// Turns serial port calls into ComTrace records and passes them to one process-wide handler. Each
// reporting function first asks whether a handler is set, so without one no record is built, then
// fills a record and hands it to deliver on the calling thread.
std::atomic<ComTraceHandler> gHandler{nullptr};

void deliver(ComTrace &trace)
{
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread clears the handler after ComTraceWanted.
    const ComTraceHandler handler = gHandler.load();
    if (handler != nullptr)
        handler(trace);
}

}  // namespace

void SetComTraceHandler(ComTraceHandler handler)
{
    gHandler = handler;
}

bool ComTraceWanted()
{
    return gHandler.load() != nullptr;
}

void ComTraceOpened(int port, const std::string &device, long baudRate, int parity, int dataBits,
                    int stopBits, int outputQueueBytes)
{
    if (!ComTraceWanted())
        return;
    static const char parityLetter[] = {'N', 'O', 'E'};
    char text[96];
    // 9600 baud, parity 0, 8 data bits and 1 stop bit read "9600 baud, 8N1"; a parity outside 0..2
    // shows as '?'.
    std::snprintf(text, sizeof text, ", %ld baud, %d%c%d, output queue %d bytes", baudRate,
                  dataBits, parity >= 0 && parity <= 2 ? parityLetter[parity] : '?', stopBits,
                  outputQueueBytes);
    ComTrace trace;
    trace.port = port;
    trace.event = COM_TRACE_OPENED;
    trace.text = device + text;
    deliver(trace);
}

void ComTraceTimeout(int port, double seconds, int result)
{
    // A time-out that could not be set is not reported, unlike failed reads and writes.
    if (!ComTraceWanted() || result < 0)
        return;
    char text[48];
    std::snprintf(text, sizeof text, "read time-out %g s", seconds);
    ComTrace trace;
    trace.port = port;
    trace.event = COM_TRACE_TIMEOUT;
    trace.text = text;
    deliver(trace);
}

void ComTraceWritten(int port, const char *buffer, int result, const std::string &failure)
{
    if (!ComTraceWanted())
        return;
    ComTrace trace;
    trace.port = port;
    trace.event = COM_TRACE_WRITTEN;
    trace.result = result;
    if (result < 0)
        trace.text = failure;
    // Copied by length, so NUL bytes in the data are kept.
    if (buffer != nullptr && result > 0)
        trace.bytes.assign(buffer, static_cast<size_t>(result));
    deliver(trace);
}

// With count 10 and terminator 13, a result of 4 traces five bytes, the last being 13; a result of
// 10 adds nothing, and 0 traces the terminator alone. A negative result carries the failure text
// and no bytes.
void ComTraceRead(int port, const char *buffer, int count, int terminationByte, int result,
                  const std::string &failure)
{
    if (!ComTraceWanted())
        return;
    ComTrace trace;
    trace.port = port;
    trace.event = COM_TRACE_READ;
    trace.result = result;
    if (result < 0)
        trace.text = failure;
    if (buffer != nullptr && result > 0)
        trace.bytes.assign(buffer, static_cast<size_t>(result));
    // Stored bytes stop short of the count only where the terminator came.
    if (result >= 0 && result < count && terminationByte >= 0 && terminationByte <= 0xFF)
        trace.bytes += static_cast<char>(terminationByte);
    deliver(trace);
}

void ComTraceClosed(int port, int result)
{
    if (!ComTraceWanted() || result < 0)
        return;
    ComTrace trace;
    trace.port = port;
    trace.event = COM_TRACE_CLOSED;
    trace.result = result;
    deliver(trace);
}
