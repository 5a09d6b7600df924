// The serial layer's shared part: the port table, the bookkeeping of the calls
// that use a port, the error texts, the output-queue model and the read,
// write and time-out loops. The system's part is behind serial_port.h.
//
// Every call looks the port up in the table and counts itself in while it
// uses it; CloseCom takes the port out of the table, wakes the calls, waits
// for them to leave and only then closes. So no call ever uses a descriptor or
// handle after it was closed (and perhaps reused for another file).
#include "rs232.h"

#include "com_trace.h"
#include "delay.h"
#include "ports.h"
#include "serial_pacing.h"
#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr double kDefaultTimeoutSeconds = 10.0;
// CloseCom waits this long at most for woken calls to leave the port.
constexpr double kCloseWaitSeconds = 2.0;
// Draining at close: the wire time of what is queued, plus this, at most kDrainMaxSeconds.
constexpr double kDrainMarginSeconds = 0.5;
constexpr double kDrainMaxSeconds = 10.0;
// Shortest pause while waiting for room in the output queue.
constexpr double kMinPaceSeconds = 50e-6;
// A write gives up after no progress for the time-out, but never sooner than this.
constexpr double kMinWriteTimeoutSeconds = 0.1;
constexpr int kDefaultOutputQueueBytes = 512;
constexpr std::size_t kReadChunkBytes = 4096;
// Written bytes remembered for an echo that has not come back; a link that
// never answers must not grow this without end.
constexpr std::size_t kMaxEchoBytes = 1 << 20;
// An echo comes back as its byte leaves the wire. One that has not come this
// long after, when a read of at least this time-out ended with nothing, is lost.
constexpr double kEchoLostSeconds = 0.1;

// What the operator can do about a port that would not open.
const char kPlugInAdvice[] = "check that the adapter is plugged in, or choose another port";

struct Port : SerialPort {
    int number = 0;
    std::atomic<double> timeoutSeconds{kDefaultTimeoutSeconds};

    std::mutex readMutex;   // one reader at a time
    std::mutex writeMutex;  // one writer at a time; guards wire and outputQueueBytes
    SerialWireModel wire;
    long outputQueueBytes = kDefaultOutputQueueBytes;

    std::mutex bufferMutex;  // guards pending: bytes read from the system, not yet handed out
    std::vector<unsigned char> pending;
    std::size_t pendingHead = 0;
    // The echo filter, guarded by bufferMutex.
    int echoMode = kComEchoOff;
    bool echoStrict = false;  // set on: any other byte while echoDue is not empty is a mismatch
    std::deque<unsigned char> echoDue;     // written, not yet heard back
    std::size_t echoMayBeLost = 0;         // the first of echoDue, remembered while detecting
    double echoHeardBy = 0.0;              // when the last of echoDue has left the wire
    std::string echoFault;                 // a mismatch not yet read ("" none) ...
    std::size_t echoFaultAt = 0;           // ... and where it stands in pending
    std::atomic<int> rs485{kComRs485Off};  // kComRs485...: who switches RTS around a write

    std::mutex usersMutex;
    std::condition_variable usersLeft;
    int users = 0;
};

std::mutex gTableMutex;
std::map<int, std::shared_ptr<Port>> gPorts;

std::mutex gErrorMutex;
std::map<int, std::string> gErrors;
std::map<int, std::string> gDevices;  // the device of each port's last open

int Fail(int number, int code, const std::string &text)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gErrors[number] = text;
    return code;
}

void ClearError(int number)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gErrors.erase(number);
}

// What a system operation was doing when it failed.
enum class ComStep {
    kOpen,  // opening the device and setting its line
    kUse,   // any operation on the open port
};

// The one place where the platform's results become the rs232.h codes: a
// count (>= 0) stays as it is.
int ComCode(int result, ComStep step)
{
    if (result >= 0)
        return result;
    switch (result) {
    case kPlatformBadArgument:
        return kComBadArgument;
    case kPlatformTimeout:
        return kComTimeout;
    case kPlatformClosed:
        return kComClosed;
    case kPlatformNotSupported:
        return kComBadSetting;
    case kPlatformOutOfMemory:
        return kComUnknownError;
    case kPlatformOsFailure:
        break;
    default:
        return kComUnknownError;
    }
    const PlatformCause cause = PlatformLastFailure().cause;
    if (step == ComStep::kOpen) {
        if (cause == PlatformCause::kAccessDenied)
            return kComPermissionDenied;
        return cause == PlatformCause::kBusy ? kComBusy : kComCannotOpen;
    }
    return cause == PlatformCause::kGone ? kComGone : kComIoError;
}

// A failure in the platform's vocabulary: its code, with the words it left for this
// thread; kComClosed gets its words from Finish.
int FailWithReason(int number, int result, ComStep step = ComStep::kUse)
{
    const int code = ComCode(result, step);
    return code == kComClosed ? code : Fail(number, code, PlatformLastErrorMessage());
}

// One call's use of an open port; the port stays open while it lives.
class PortUse {
public:
    explicit PortUse(int number)
    {
        std::lock_guard<std::mutex> lock(gTableMutex);
        const auto found = gPorts.find(number);
        if (found == gPorts.end())
            return;
        port_ = found->second;
        std::lock_guard<std::mutex> usersLock(port_->usersMutex);
        port_->users += 1;
    }
    ~PortUse()
    {
        if (!port_)
            return;
        std::lock_guard<std::mutex> usersLock(port_->usersMutex);
        port_->users -= 1;
        if (port_->users == 0)
            port_->usersLeft.notify_all();
    }
    PortUse(const PortUse &) = delete;
    PortUse &operator=(const PortUse &) = delete;

    explicit operator bool() const { return static_cast<bool>(port_); }
    Port &operator*() const { return *port_; }
    Port *operator->() const { return port_.get(); }

private:
    std::shared_ptr<Port> port_;
};

std::string HexByte(unsigned char byte)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 0x0F];
}

// The echo filter (bufferMutex held): true when `byte` is taken as an echo
// or a mismatch, false when it is the device's.
bool FilterEcho(Port &port, unsigned char byte)
{
    if (port.echoMode == kComEchoOff)
        return false;
    if (port.echoStrict) {
        // Bytes sent while detecting may have lost their echo.
        while (port.echoMayBeLost > 0 && !port.echoDue.empty() && port.echoDue.front() != byte) {
            port.echoDue.pop_front();
            --port.echoMayBeLost;
        }
        if (port.echoDue.empty())
            return false;
        const unsigned char sent = port.echoDue.front();
        if (sent == byte) {
            port.echoDue.pop_front();
            if (port.echoMayBeLost > 0)
                --port.echoMayBeLost;
            return true;
        }
        // Out of step: what comes next is judged afresh.
        port.echoDue.clear();
        port.echoMayBeLost = 0;
        if (port.echoFault.empty()) {
            port.echoFault = "echo mismatch: sent " + HexByte(sent) + ", heard " + HexByte(byte);
            port.echoFaultAt = port.pending.size();
        }
        return true;
    }
    if (!port.echoDue.empty() && port.echoDue.front() == byte) {
        port.echoDue.pop_front();
        port.echoMode = kComEchoOn;
        return true;
    }
    if (port.echoMode == kComEchoDetect) {
        port.echoMode = kComEchoOff;
        port.echoDue.clear();
    }
    return false;
}

// Reads what has arrived into port.pending, waiting until the deadline.
// The count read (> 0), 0 at the deadline, or a failure code.
int FillPending(Port &port, double deadline)
{
    unsigned char chunk[kReadChunkBytes];
    const int got = SerialSystemRead(port, chunk, sizeof chunk, deadline);
    if (got < 0)
        return FailWithReason(port.number, got);
    if (got > 0) {
        std::lock_guard<std::mutex> lock(port.bufferMutex);
        for (int k = 0; k < got; ++k)
            if (!FilterEcho(port, chunk[k]))
                port.pending.push_back(chunk[k]);
    }
    return got;
}

// A read ended with nothing for its whole time-out: echoes that should have
// come long since are lost, and must not be waited for by the next step.
void ForgetLostEchoes(Port &port, double timeoutSeconds)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    if (port.echoDue.empty() || timeoutSeconds < kEchoLostSeconds ||
        SerialMonotonicSeconds() < port.echoHeardBy + kEchoLostSeconds)
        return;
    port.echoDue.clear();
    port.echoMayBeLost = 0;
}

// Forgets what was read and not yet handed out, a mismatch among it too.
void DropPending(Port &port)
{
    port.pending.clear();
    port.pendingHead = 0;
    port.echoFault.clear();
    port.echoFaultAt = 0;
}

// Remembers bytes about to be written, for their echo.
void ExpectEcho(Port &port, const char *data, std::size_t count)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    if (port.echoMode == kComEchoOff)
        return;
    if (port.echoDue.size() + count > kMaxEchoBytes) {
        // Nothing came back for this long: no echo to cancel.
        if (port.echoMode == kComEchoDetect) {
            port.echoMode = kComEchoOff;
            port.echoDue.clear();
            return;
        }
        port.echoDue.clear();
    }
    port.echoDue.insert(port.echoDue.end(), data, data + count);
}

// The bytes just written leave the wire by `at`.
void EchoDueBy(Port &port, double at)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    port.echoHeardBy = at;
}

// Forgets the last `count` bytes remembered: they were not written after all.
void UnexpectEcho(Port &port, std::size_t count)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    if (port.echoMode == kComEchoOff)
        return;
    port.echoDue.resize(port.echoDue.size() - std::min(count, port.echoDue.size()));
}

bool EchoWatched(Port &port)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    return port.echoMode != kComEchoOff;
}

// Takes what has arrived through the echo filter, without waiting, unless a
// reader is busy (it takes the bytes itself).
// true when it took them.
bool CollectArrived(Port &port)
{
    std::unique_lock<std::mutex> readLock(port.readMutex, std::try_to_lock);
    if (!readLock.owns_lock())
        return false;
    while (FillPending(port, 0.0) > 0) {}
    return true;
}

// What TakePending found.
enum class Taken {
    kByte,
    kNone,
    kEchoMismatch,  // *fault: its words
};

// Takes one byte that has already been read, or the mismatch that stands
// where the reader has come to.
Taken TakePending(Port &port, unsigned char *byte, std::string *fault)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    if (!port.echoFault.empty() && port.pendingHead >= port.echoFaultAt) {
        *fault = port.echoFault;
        port.echoFault.clear();
        return Taken::kEchoMismatch;
    }
    if (port.pendingHead >= port.pending.size())
        return Taken::kNone;
    *byte = port.pending[port.pendingHead++];
    if (port.pendingHead == port.pending.size()) {
        port.echoFaultAt -= std::min(port.echoFaultAt, port.pendingHead);
        port.pending.clear();
        port.pendingHead = 0;
    }
    return Taken::kByte;
}

// Lets what is queued go out, for as long as the wire needs plus a margin;
// what is left after that is dropped, so that closing does not hang on it.
void DrainOutput(Port &port)
{
    const double secondsPerByte = std::max(port.wire.secondsPerByte(), 1e-6);
    const double start = SerialMonotonicSeconds();
    const double allowed =
        std::min(static_cast<double>(SerialSystemOutputQueued(port)) * secondsPerByte * 2.0 +
                     kDrainMarginSeconds,
                 kDrainMaxSeconds);
    for (;;) {
        const long queued = SerialSystemOutputQueued(port);
        if (queued <= 0)
            return;
        if (SerialMonotonicSeconds() - start >= allowed || RuntimeShuttingDown()) {
            SerialSystemDropOutput(port);
            return;
        }
        Delay(std::max(static_cast<double>(queued) * secondsPerByte / 2.0, 1e-3));
    }
}

int CloseOpenPort(const std::shared_ptr<Port> &port)
{
    port->closing.store(true);
    SerialSystemWake(*port);
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(port->usersMutex);
        idle = port->usersLeft.wait_for(lock, std::chrono::duration<double>(kCloseWaitSeconds),
                                        [&] { return port->users == 0; });
    }
    if (!idle)
        return 0;  // a call still holds the port; the last one out closes it
    DrainOutput(*port);
    port->system.reset();
    return 0;
}

std::shared_ptr<Port> TakeOutOfTable(int number)
{
    std::lock_guard<std::mutex> lock(gTableMutex);
    const auto found = gPorts.find(number);
    if (found == gPorts.end())
        return nullptr;
    std::shared_ptr<Port> port = found->second;
    gPorts.erase(found);
    return port;
}

// Every failing call leaves its own words: the codes that the calls return
// without a text of their own get theirs here, so that no earlier text is
// taken for the reason of this failure.
int Finish(int port, int result)
{
    switch (result) {
    case kComClosed:
        return Fail(port, result, "the port was closed");
    case kComNotOpen:
        return Fail(port, result, "COM" + std::to_string(port) + " is not open");
    case kComBadArgument:
        return Fail(port, result, "invalid argument (null buffer or negative count)");
    default:
        return result;
    }
}

int OpenCall(int port, const char *deviceName, const SerialLine &line)
{
    if (port < 1)
        return Fail(port, kComBadPort,
                    "COM" + std::to_string(port) + " is not a valid port number: " + kPlugInAdvice);
    ClearError(port);
    if (line.baudRate <= 0 || line.parity < 0 || line.parity > 2 || line.dataBits < 5 ||
        line.dataBits > 8 || (line.stopBits != 1 && line.stopBits != 2))
        return Fail(port, kComBadSetting,
                    "unsupported line settings for COM" + std::to_string(port));
    if (RuntimeShuttingDown())
        return Fail(port, kComCannotOpen, "the program is shutting down");

    if (std::shared_ptr<Port> open = TakeOutOfTable(port))
        (void)CloseOpenPort(open);

    std::string device;
    if (deviceName != nullptr && deviceName[0] != '\0')
        device = deviceName;
    else if (ResolveSerialPort(port, &device) != 0)
        return Fail(port, kComBadPort,
                    "COM" + std::to_string(port) + " does not exist: " + kPlugInAdvice);
    const std::string label = "COM" + std::to_string(port) + " (" + device + ")";

    SerialSystemPortPointer system;
    const int opened = SerialSystemOpen(label, device, line, &system);
    if (opened != 0)
        return FailWithReason(port, opened, ComStep::kOpen);

    auto added = std::make_shared<Port>();
    added->number = port;
    added->device = device;
    added->system = std::move(system);
    added->outputQueueBytes = line.outputQueueSize;
    added->wire.setLine(line.baudRate,
                        1 + line.dataBits + (line.parity != 0 ? 1 : 0) + line.stopBits);
    ComTraceOpened(port, device, line.baudRate, line.parity, line.dataBits, line.stopBits,
                   added->outputQueueBytes);
    {
        std::lock_guard<std::mutex> lock(gErrorMutex);
        gDevices[port] = device;
    }

    std::lock_guard<std::mutex> lock(gTableMutex);
    gPorts[port] = std::move(added);
    return 0;
}

int SetComTimeCall(int port, double timeoutSeconds)
{
    if (!(timeoutSeconds >= 0.0) || !std::isfinite(timeoutSeconds))
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    use->timeoutSeconds.store(timeoutSeconds);
    return 0;
}

// RTS asserted while a write of a toggled RS-485 port runs; released once
// what was written has left the wire (whatever ends the write).
class Rs485Send {
public:
    explicit Rs485Send(Port &port) : port_(port), on_(port.rs485.load() == kComRs485Toggled)
    {
        // A port that stops taking RTS fails its write as well.
        if (on_)
            (void)SerialSystemSetModemLines(port_, -1, 1);
    }
    ~Rs485Send()
    {
        if (!on_)
            return;
        (void)SerialSystemDrain(port_);
        (void)SerialSystemSetModemLines(port_, -1, 0);
    }
    Rs485Send(const Rs485Send &) = delete;
    Rs485Send &operator=(const Rs485Send &) = delete;

private:
    Port &port_;
    const bool on_;
};

int ComWrtCall(int port, const char *buffer, int count)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> writeLock(p.writeMutex);

    const double secondsPerByte = p.wire.secondsPerByte();
    const double noProgressSeconds =
        std::max({p.timeoutSeconds.load(), kMinWriteTimeoutSeconds, 10.0 * secondsPerByte});
    double giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
    const std::string timedOut = "writing to " + p.device + " timed out";
    const Rs485Send rs485(p);
    // What has arrived before the write is no echo of it.
    if (EchoWatched(p))
        CollectArrived(p);
    int done = 0;
    while (done < count) {
        if (p.interrupted())
            return kComClosed;
        const double now = SerialMonotonicSeconds();
        if (now >= giveUpAt)
            return FailWithReason(port, PlatformFail(kPlatformTimeout, timedOut));

        // Room in the output queue: the wire model, and the system's own count
        // where it has one (a pseudo-terminal's says nothing about its peer).
        const long systemQueued = SerialSystemOutputQueued(p);
        const long queued = std::max(p.wire.backlog(now), systemQueued);
        const long room = p.outputQueueBytes - queued;
        if (room <= 0) {
            const double modelWait = p.wire.secondsUntilBacklog(now, p.outputQueueBytes - 1);
            const double systemWait =
                static_cast<double>(systemQueued - (p.outputQueueBytes - 1)) * secondsPerByte;
            const double wait = std::max({modelWait, systemWait, kMinPaceSeconds});
            if (SerialSystemPause(p, std::min(wait, giveUpAt - now)) != 0)
                return kComClosed;
            continue;
        }

        const std::size_t chunk = static_cast<std::size_t>(std::min<long>(room, count - done));
        ExpectEcho(p, buffer + done, chunk);
        const int written = SerialSystemWrite(p, buffer + done, chunk, giveUpAt);
        if (written < static_cast<int>(chunk))
            UnexpectEcho(p, chunk - static_cast<std::size_t>(std::max(written, 0)));
        if (written < 0)
            return FailWithReason(port, written);
        if (written == 0)
            return FailWithReason(port, PlatformFail(kPlatformTimeout, timedOut));
        const double sentAt = SerialMonotonicSeconds();
        p.wire.sent(sentAt, written);
        EchoDueBy(p, std::max(sentAt, p.wire.freeAt()));
        done += written;
        giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
    }
    return count;
}

// A read that got no byte for its whole time-out.
int TimedOut(Port &port, double timeoutSeconds)
{
    ForgetLostEchoes(port, timeoutSeconds);
    return FailWithReason(port.number,
                          PlatformFail(kPlatformTimeout, "no byte came from " + port.device +
                                                             " within the time-out"));
}

int ComRdByteCall(int port)
{
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> readLock(p.readMutex);
    const double timeout = p.timeoutSeconds.load();
    const double deadline = SerialMonotonicSeconds() + timeout;
    for (;;) {
        unsigned char byte = 0;
        std::string fault;
        const Taken taken = TakePending(p, &byte, &fault);
        if (taken == Taken::kByte)
            return byte;
        if (taken == Taken::kEchoMismatch)
            return Fail(port, kComEchoMismatch, fault);
        const int got = FillPending(p, deadline);
        if (got == 0)
            return TimedOut(p, timeout);
        if (got < 0)
            return got;
    }
}

int ComRdTermCall(int port, char *buffer, int count, int terminationByte)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> readLock(p.readMutex);
    const bool hasTerminator = terminationByte >= 0 && terminationByte <= 0xFF;
    const double timeout = p.timeoutSeconds.load();
    double deadline = SerialMonotonicSeconds() + timeout;
    int stored = 0;
    while (stored < count) {
        unsigned char byte = 0;
        std::string fault;
        const Taken taken = TakePending(p, &byte, &fault);
        if (taken == Taken::kByte) {
            if (hasTerminator && byte == terminationByte)
                return stored;
            buffer[stored++] = static_cast<char>(byte);
            continue;
        }
        if (taken == Taken::kEchoMismatch)
            return Fail(port, kComEchoMismatch, fault);
        const int got = FillPending(p, deadline);
        if (got == 0)
            return TimedOut(p, timeout);
        if (got < 0)
            return got;
        deadline = SerialMonotonicSeconds() + timeout;  // each byte starts the time-out again
    }
    return stored;
}

int GetInQLenCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    // What the system holds after the echo filter ran may be the echo of a
    // byte just written, arrived meanwhile: only the filtered bytes count.
    const bool filtered = EchoWatched(p) && CollectArrived(p);
    const int waiting = SerialSystemInputQueued(p);
    if (waiting < 0)
        return FailWithReason(port, waiting);
    std::lock_guard<std::mutex> lock(p.bufferMutex);
    const std::size_t held = p.pending.size() - p.pendingHead + (p.echoFault.empty() ? 0 : 1);
    const std::size_t unfiltered = filtered ? 0 : static_cast<std::size_t>(waiting);
    return static_cast<int>(std::min<std::size_t>(unfiltered + held, INT_MAX));
}

int FlushInQCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    if (EchoWatched(p)) {
        // An echo on its way must still meet the bytes it answers.
        CollectArrived(p);
        std::lock_guard<std::mutex> lock(p.bufferMutex);
        DropPending(p);
        return 0;
    }
    std::lock_guard<std::mutex> lock(p.bufferMutex);
    DropPending(p);
    const int flushed = SerialSystemFlushInput(p);
    return flushed < 0 ? FailWithReason(port, flushed) : 0;
}

int SetComEchoCall(int port, int mode)
{
    if (mode != kComEchoOff && mode != kComEchoDetect && mode != kComEchoOn)
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> lock(p.bufferMutex);
    if (mode == kComEchoOn && p.echoMode == kComEchoOn && !p.echoStrict) {
        // Found while detecting: what is still due may yet come, or be lost.
        p.echoStrict = true;
        p.echoMayBeLost = p.echoDue.size();
        return 0;
    }
    if (mode == kComEchoOn && p.echoStrict)
        return 0;
    p.echoMode = mode;
    p.echoStrict = mode == kComEchoOn;
    p.echoDue.clear();
    p.echoMayBeLost = 0;
    return 0;
}

int SetComModemLinesCall(int port, int dtr, int rts)
{
    if (dtr < -1 || dtr > 1 || rts < -1 || rts > 1)
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    const int result = SerialSystemSetModemLines(*use, dtr, rts);
    return result < 0 ? FailWithReason(port, result) : 0;
}

int SetComRs485RtsCall(int port, int on)
{
    if (on != 0 && on != 1)
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> writeLock(p.writeMutex);
    if (on == 0) {
        if (p.rs485.load() == kComRs485Driver)
            (void)SerialSystemSetRs485(p, false);
        p.rs485.store(kComRs485Off);
        return 0;
    }
    if (SerialSystemSetRs485(p, true) == 0) {
        p.rs485.store(kComRs485Driver);
        return kComRs485Driver;
    }
    // No RS-485 mode in the driver: RTS is switched here, released while idle.
    const std::string why = PlatformLastErrorMessage();
    const int rts = SerialSystemSetModemLines(p, -1, 0);
    if (rts != 0) {
        p.rs485.store(kComRs485Off);
        return Fail(port, ComCode(rts, ComStep::kUse),
                    PlatformLastErrorMessage() + " (nor has it an RS-485 mode: " + why + ")");
    }
    p.rs485.store(kComRs485Toggled);
    return kComRs485Toggled;
}

int GetComLowLatencyCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    return SerialSystemLowLatency(*use);
}

int GetComEchoCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    std::lock_guard<std::mutex> lock(use->bufferMutex);
    return use->echoMode;
}

int CloseComCall(int port)
{
    std::shared_ptr<Port> open = TakeOutOfTable(port);
    if (!open)
        return kComNotOpen;
    return CloseOpenPort(open);
}

// A failed call's words for the wire trace; nothing to look up when no one
// traces.
std::string TraceFailure(int port, int result)
{
    if (result >= 0 || !ComTraceWanted())
        return std::string();
    std::lock_guard<std::mutex> lock(gErrorMutex);
    const auto found = gErrors.find(port);
    return found == gErrors.end() ? std::string() : found->second;
}

}  // namespace

bool SerialPort::interrupted() const
{
    return closing.load() || RuntimeShuttingDown();
}

// ---- the public calls: each one reports its own failure ------------------------------------

int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize)
{
    const SerialLine line{
        baudRate,       parity,
        dataBits,       stopBits,
        inputQueueSize, outputQueueSize >= 1 ? outputQueueSize : kDefaultOutputQueueBytes};
    return OpenCall(port, deviceName, line);
}

int SetComTime(int port, double timeoutSeconds)
{
    const int result = Finish(port, SetComTimeCall(port, timeoutSeconds));
    ComTraceTimeout(port, timeoutSeconds, result);
    return result;
}

int ComWrt(int port, const char *buffer, int count)
{
    const int result = Finish(port, ComWrtCall(port, buffer, count));
    ComTraceWritten(port, buffer, result, TraceFailure(port, result));
    return result;
}

int ComWrtByte(int port, int byte)
{
    const char value = static_cast<char>(static_cast<unsigned char>(byte & 0xFF));
    const int result = ComWrt(port, &value, 1);
    return result < 0 ? result : 1;
}

int ComRdByte(int port)
{
    const int result = Finish(port, ComRdByteCall(port));
    if (ComTraceWanted()) {
        const char byte = static_cast<char>(result);
        ComTraceRead(port, &byte, 1, -1, result < 0 ? result : 1, TraceFailure(port, result));
    }
    return result;
}

int ComRdTerm(int port, char *buffer, int count, int terminationByte)
{
    const int result = Finish(port, ComRdTermCall(port, buffer, count, terminationByte));
    ComTraceRead(port, buffer, count, terminationByte, result, TraceFailure(port, result));
    return result;
}

int GetInQLen(int port)
{
    return Finish(port, GetInQLenCall(port));
}

int FlushInQ(int port)
{
    return Finish(port, FlushInQCall(port));
}

int SetComEcho(int port, int mode)
{
    return Finish(port, SetComEchoCall(port, mode));
}

int SetComModemLines(int port, int dtr, int rts)
{
    return Finish(port, SetComModemLinesCall(port, dtr, rts));
}

int SetComRs485Rts(int port, int on)
{
    return Finish(port, SetComRs485RtsCall(port, on));
}

int GetComLowLatency(int port)
{
    return Finish(port, GetComLowLatencyCall(port));
}

int GetComEcho(int port)
{
    return Finish(port, GetComEchoCall(port));
}

int CloseCom(int port)
{
    const int result = Finish(port, CloseComCall(port));
    ComTraceClosed(port, result);
    return result;
}

std::string GetComErrorText(int port)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    const auto found = gErrors.find(port);
    return found == gErrors.end() ? std::string() : found->second;
}

std::string GetComDevice(int port)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    const auto found = gDevices.find(port);
    return found == gDevices.end() ? std::string() : found->second;
}
