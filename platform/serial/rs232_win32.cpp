// Serial ports on Windows: overlapped I/O on \\.\COMn, a DCB with the exact
// rate (read back), reads that a close event cancels at once.
//
// As on POSIX, every call counts itself in on the port it uses; CloseCom
// takes the port out of the table, sets its close event (which ends any wait
// and cancels the pending I/O), waits for the calls to leave, drains what is
// queued (bounded) and only then closes the handle.
#include "rs232.h"

#include "com_trace.h"
#include "ports.h"
#include "serial_pacing.h"
#include "utility.h"
#include "win32_sync.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Carries out serial calls by port number. A call such as ComWrt runs its inner function, passes
// the code through Finish, which stores words for failures that have none yet, and then traces the
// result. The inner function holds the port through a PortUse. Reads hand out bytes from a buffer
// that FillPending refills; writes are paced by a model of the wire and the driver's own queue
// count; both move their bytes through Transfer. One lock each serves readers, writers, the read
// buffer and the user count, so a blocked read does not hold up a write.
constexpr double kDefaultTimeoutSeconds = 10.0;
// A wait for input returns after this long at most, so that the deadline and
// the shut-down flag are looked at.
constexpr DWORD kWaitSliceMilliseconds = 20;
// A read of bytes already queued is done at once; this only bounds it.
constexpr double kReadWaitSeconds = 1.0;
// A read returns what is queued at once and never waits for more.
constexpr DWORD kReadReturnAtOnceMilliseconds = 0;
// After this wait CloseOpenPort returns anyway and leaves the handle to the last call still using
// the port.
constexpr double kCloseWaitSeconds = 2.0;
constexpr double kDrainMarginSeconds = 0.5;
constexpr double kDrainMaxSeconds = 10.0;
// Keeps a time-out of 0, which is valid for reads, from making a write give up before it has
// tried.
constexpr double kMinWriteTimeoutSeconds = 0.1;
constexpr int kDefaultOutputQueueBytes = 512;
constexpr DWORD kDefaultInputQueueBytes = 4096;
constexpr DWORD kReadChunkBytes = 4096;

// Gives the system's words for an error code, or "error N" when the system has none, so the result
// is never empty.
std::string WindowsErrorText(DWORD error)
{
    char text[512] = {};
    // Inserts are ignored because some system messages hold placeholders such as %1, for which
    // there are no arguments here.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages end in a line break, which would split the sentences and parentheses they
    // are put into.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(error);
    return message;
}

// Sole owner of a Windows handle, closed when the owner goes. It cannot be copied, as two owners
// would close the same handle twice.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    // Both values are checked because CreateEventA reports failure with null and CreateFileA with
    // INVALID_HANDLE_VALUE.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it; the caller must close it or pass it to another
    // owner.
    HANDLE release()
    {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr)
    {
        if (valid())
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// The state of one open port, shared by the table and the calls in progress. The last shared_ptr
// to go destroys it, and its UniqueHandle members then close what is still open.
struct Port {
    int number = 0;
    std::string device;
    UniqueHandle handle;
    UniqueHandle closeEvent;  // manual reset; set once the port is closing
    std::atomic<bool> closing{false};
    // Atomic because SetComTime may change it during a read or write. Those load it once at their
    // start, so a change takes effect from the next call.
    std::atomic<double> timeoutSeconds{kDefaultTimeoutSeconds};

    Win32Lock readMutex;
    Win32Lock writeMutex;  // guards wire and outputQueueBytes
    SerialWireModel wire;
    long outputQueueBytes = kDefaultOutputQueueBytes;

    Win32Lock bufferMutex;
    // Bytes read from the driver but not yet handed out; those before pendingHead are already
    // taken. FillPending runs under readMutex and after TakePending found nothing, so this holds
    // one chunk at most.
    std::vector<unsigned char> pending;
    size_t pendingHead = 0;

    Win32Lock usersMutex;
    Win32Condition usersLeft;
    // Calls now inside the port, guarded by usersMutex; CloseOpenPort waits for it to reach 0.
    int users = 0;
};

Win32Lock gTableMutex;
std::map<int, std::shared_ptr<Port>> gPorts;
// Error texts are kept by number and not in Port, so that they outlast a closed port and exist for
// one that never opened. A later success does not remove a text; OpenComConfig does.
Win32Lock gErrorMutex;
std::map<int, std::string> gErrors;

// Stores the text and hands the code back, so that a caller can report and return in one
// statement.
int Fail(int number, int code, const std::string &text)
{
    Win32LockGuard lock(gErrorMutex);
    gErrors[number] = text;
    return code;
}

void ClearError(int number)
{
    Win32LockGuard lock(gErrorMutex);
    gErrors.erase(number);
}

// What the operator can do about a port that would not open.
const char kPlugInAdvice[] = "check that the adapter is plugged in, or choose another port";
const char kOtherPortAdvice[] = "choose the port of the device";
const char kFreeThePortAdvice[] = "close the program that holds it, or choose another port";

// Counts a call in on a port for as long as the object lives. It tests false when the number is
// not in the table, and must then not be dereferenced.
class PortUse {
public:
    explicit PortUse(int number)
    {
        Win32LockGuard lock(gTableMutex);
        const auto found = gPorts.find(number);
        if (found == gPorts.end())
            return;
        port_ = found->second;
        // The count goes up while the table is still locked. Otherwise CloseCom could take the
        // port out and see 0 users between the lookup and the count. Lock order is the table
        // first, then users.
        Win32LockGuard usersLock(port_->usersMutex);
        port_->users += 1;
    }
    ~PortUse()
    {
        if (!port_)
            return;
        // This guard is released at the end of the body, before the member port_ lets go of the
        // Port, so the mutex is never destroyed while locked.
        Win32LockGuard usersLock(port_->usersMutex);
        port_->users -= 1;
        if (port_->users == 0)
            port_->usersLeft.notifyAll();
    }
    PortUse(const PortUse &) = delete;
    PortUse &operator=(const PortUse &) = delete;
    explicit operator bool() const { return static_cast<bool>(port_); }
    Port &operator*() const { return *port_; }
    Port *operator->() const { return port_.get(); }

private:
    std::shared_ptr<Port> port_;
};

bool Interrupted(const Port &port)
{
    return port.closing.load() || RuntimeShuttingDown();
}

// Rounds up, so that a short wait does not become 0 and spin: 0.0004 s gives 1 ms.
DWORD Milliseconds(double seconds)
{
    if (seconds <= 0.0)
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    // The cap stays below INFINITE, which Windows would take as a wait without end.
    return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Runs one overlapped transfer and waits for it, for the close event, or for
// `seconds`; an unfinished transfer is cancelled. The bytes moved go to *moved.
// 1 done, 0 waited out, kComClosed, or kComIoError (error in *error).
int Transfer(Port &port, bool reading, void *buffer, DWORD count, double seconds, DWORD *moved, DWORD *error)
{
    *moved = 0;
    // Manual reset, as overlapped I/O expects, and new for each transfer, so a reader and a writer
    // on the same handle cannot take each other's completion.
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        *error = GetLastError();
        return kComIoError;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL started = reading ? ReadFile(port.handle.get(), buffer, count, nullptr, &overlapped)
                                 : WriteFile(port.handle.get(), buffer, count, nullptr, &overlapped);
    // ERROR_IO_PENDING means that the transfer is under way. One that finished at once also
    // signals the event, so both cases go on to the same wait.
    if (!started) {
        const DWORD startError = GetLastError();
        if (startError != ERROR_IO_PENDING) {
            *error = startError;
            return kComIoError;
        }
    }
    // The transfer's event stands first because the lowest signalled index is reported: a transfer
    // that finished just as the port closes still counts as done.
    HANDLE waits[2] = {event.get(), port.closeEvent.get()};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, Milliseconds(seconds));
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(port.handle.get(), &overlapped);
        // Waits until the cancelled transfer has really ended, since the driver may use
        // `overlapped` and the buffer until then and both can lie on the stack. It also fetches
        // the bytes moved before the cancel, so *moved can be above 0 with a result of 0 or
        // kComClosed.
        GetOverlappedResult(port.handle.get(), &overlapped, moved, TRUE);
        return waited == WAIT_OBJECT_0 + 1 ? kComClosed : 0;
    }
    if (!GetOverlappedResult(port.handle.get(), &overlapped, moved, FALSE)) {
        *error = GetLastError();
        return kComIoError;
    }
    return 1;
}

// ClearCommError is used for the queue counts it puts in COMSTAT; the line-error flags it returns
// are not passed on. False leaves the reason in GetLastError.
bool QueueStatus(const Port &port, COMSTAT *status)
{
    DWORD errors = 0;
    return ClearCommError(port.handle.get(), &errors, status) != 0;
}

// Waits up to `seconds` for a byte to arrive (or the close event). A read is
// only ever issued for bytes already queued: drivers differ in when a read of
// more than that returns (Wine's serial driver lets it run to the total
// time-out, whatever the interval time-out says). A missed wake-up costs at
// most one slice.
void WaitForInput(Port &port, double seconds)
{
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // With 5 s left this waits 20 ms, with 5 ms left 5 ms. It returns no result: FillPending looks
    // at the queue again whatever ended the wait.
    const DWORD ms = std::min(Milliseconds(seconds), kWaitSliceMilliseconds);
    if (!event.valid()) {
        // Without an event to wait on, this still pauses for the slice, so that the caller's loop
        // does not spin, and still wakes on close.
        WaitForSingleObject(port.closeEvent.get(), ms);
        return;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD mask = 0;
    if (WaitCommEvent(port.handle.get(), &mask, &overlapped))
        return;
    if (GetLastError() != ERROR_IO_PENDING) {
        WaitForSingleObject(port.closeEvent.get(), ms);
        return;
    }
    HANDLE waits[2] = {event.get(), port.closeEvent.get()};
    // The pending wait must be over before `overlapped` goes out of scope, so it is ended and then
    // waited for. Setting the same mask again keeps later waits watching for received bytes.
    if (WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0) {
        // A new mask ends the pending wait.
        SetCommMask(port.handle.get(), EV_RXCHAR);
        DWORD ignored = 0;
        GetOverlappedResult(port.handle.get(), &overlapped, &ignored, TRUE);
    }
}

// Reads what has arrived into port.pending, waiting until the deadline.
int FillPending(Port &port, double deadline)
{
    for (;;) {
        if (Interrupted(port))
            return kComClosed;
        // The queue is looked at before the deadline, so a time-out of 0 still gets bytes that
        // have already arrived.
        COMSTAT status{};
        if (!QueueStatus(port, &status))
            return Fail(port.number, kComIoError,
                        "reading " + port.device + " failed: " + WindowsErrorText(GetLastError()));
        if (status.cbInQue > 0) {
            unsigned char chunk[kReadChunkBytes];
            // Asks for no more than is queued and fits: with 5000 bytes queued this reads 4096 and
            // leaves 904 for a later call.
            const DWORD want = std::min<DWORD>(status.cbInQue, sizeof chunk);
            DWORD got = 0;
            DWORD error = 0;
            const int result = Transfer(port, true, chunk, want, kReadWaitSeconds, &got, &error);
            if (result == kComIoError)
                return Fail(port.number, kComIoError,
                            "reading " + port.device + " failed: " + WindowsErrorText(error));
            // Bytes that came in are kept even if the transfer was cut short by the close event,
            // so this test comes before the one for kComClosed.
            if (got > 0) {
                Win32LockGuard lock(port.bufferMutex);
                port.pending.insert(port.pending.end(), chunk, chunk + got);
                return static_cast<int>(got);
            }
            if (result == kComClosed)
                return kComClosed;
            continue;
        }
        const double left = deadline - SerialMonotonicSeconds();
        if (left <= 0.0)
            return 0;
        WaitForInput(port, left);
    }
}

// Takes the oldest byte read and not yet handed out; false when there is none.
bool TakePending(Port &port, unsigned char *byte)
{
    Win32LockGuard lock(port.bufferMutex);
    if (port.pendingHead >= port.pending.size())
        return false;
    *byte = port.pending[port.pendingHead++];
    // Moving an index avoids shifting the vector for each byte; the storage is reset once the last
    // byte is out.
    if (port.pendingHead == port.pending.size()) {
        port.pending.clear();
        port.pendingHead = 0;
    }
    return true;
}

// A failed query counts as 0: DrainOutput then stops waiting, and ComWrtCall relies on its wire
// model alone.
long SystemOutputQueue(const Port &port)
{
    COMSTAT status{};
    return QueueStatus(port, &status) ? static_cast<long>(status.cbOutQue) : 0;
}

// Runs when no call uses the port any more, so the wire model is read without writeMutex.
void DrainOutput(Port &port)
{
    const double secondsPerByte = std::max(port.wire.secondsPerByte(), 1e-6);
    const double start = SerialMonotonicSeconds();
    // Allows twice the wire time plus the margin. With 512 bytes queued at 1 ms each, that is
    // 1.024 + 0.5 = 1.524 s.
    const double allowed = std::min(
        static_cast<double>(SystemOutputQueue(port)) * secondsPerByte * 2.0 + kDrainMarginSeconds,
        kDrainMaxSeconds);
    for (;;) {
        const long queued = SystemOutputQueue(port);
        if (queued <= 0)
            return;
        if (SerialMonotonicSeconds() - start >= allowed || RuntimeShuttingDown()) {
            // Drops what is left, so that closing does not hang on output that does not move.
            PurgeComm(port.handle.get(), PURGE_TXABORT | PURGE_TXCLEAR);
            return;
        }
        // Sleeps half the time the rest should need, so the checks come closer together as the
        // queue empties: 512 bytes at 1 ms each give 256 ms.
        Sleep(std::max<DWORD>(1, Milliseconds(static_cast<double>(queued) * secondsPerByte / 2.0)));
    }
}

// The port must already be out of the table, so that no new call can count itself in while this
// waits.
int CloseOpenPort(const std::shared_ptr<Port> &port)
{
    // The flag is set before the event, so a call woken by the event finds it set when it asks
    // Interrupted. The event stays signalled, which also ends waits that begin later.
    port->closing.store(true);
    SetEvent(port->closeEvent.get());
    bool idle = false;
    {
        Win32LockGuard lock(port->usersMutex);
        idle = port->usersLeft.waitFor(port->usersMutex, Milliseconds(kCloseWaitSeconds),
                                       [&] { return port->users == 0; });
    }
    if (!idle)
        return 0;  // the last call out closes the handle
    DrainOutput(*port);
    port->handle.reset();
    return 0;
}

// Removes the port under the table lock, so that of two closing calls just one gets it and the
// other finds nothing. The caller now shares ownership with the calls in progress.
std::shared_ptr<Port> TakeOutOfTable(int number)
{
    Win32LockGuard lock(gTableMutex);
    const auto found = gPorts.find(number);
    if (found == gPorts.end())
        return nullptr;
    std::shared_ptr<Port> port = found->second;
    gPorts.erase(found);
    return port;
}

}  // namespace

// Every failing call leaves its own words: the codes that the calls return
// without a text of their own get theirs here, so that no earlier text is
// taken for the reason of this failure.
static int Finish(int port, int result)
{
    switch (result) {
    case kComClosed: return Fail(port, result, "the port was closed");
    case kComNotOpen: return Fail(port, result, "COM" + std::to_string(port) + " is not open");
    case kComBadArgument: return Fail(port, result, "invalid argument (null buffer or negative count)");
    // Codes such as kComTimeout and kComIoError had their text stored by Fail where they arose,
    // with the device and system error in it.
    default: return result;
    }
}

int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize)
{
    if (port < 1)
        return Fail(port, kComBadPort,
                    "COM" + std::to_string(port) + " is not a valid port number: " + kPlugInAdvice);
    ClearError(port);
    // Checked before the old port is closed: a call with bad settings leaves a port that is open
    // under this number as it was.
    if (baudRate <= 0 || parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 ||
        (stopBits != 1 && stopBits != 2))
        return Fail(port, kComBadSetting, "unsupported line settings for COM" + std::to_string(port));
    if (RuntimeShuttingDown())
        return Fail(port, kComCannotOpen, "the program is shutting down");
    // The old handle has to go first, because the device is opened without sharing. If a later
    // step fails, the number is left with no open port.
    if (std::shared_ptr<Port> open = TakeOutOfTable(port))
        (void)CloseOpenPort(open);

    std::string device;
    if (deviceName != nullptr && deviceName[0] != '\0')
        device = deviceName;
    else if (ResolveSerialPort(port, &device) != 0)
        return Fail(port, kComBadPort, "COM" + std::to_string(port) + " does not exist: " + kPlugInAdvice);
    const std::string label = "COM" + std::to_string(port) + " (" + device + ")";

    // Share mode 0 keeps others out while it is open. The overlapped flag is what lets Transfer
    // and WaitForInput wait for the close event as well.
    UniqueHandle handle(CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.valid()) {
        // Taken at once, before another system call can replace it.
        const DWORD error = GetLastError();
        // A serial port that another program has open refuses with "access denied".
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return Fail(port, kComBusy, label + " is in use by another program (" + WindowsErrorText(error) +
                                            "): " + kFreeThePortAdvice);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Fail(port, kComCannotOpen, label + " is not there (" + WindowsErrorText(error) + "): " +
                                                  kPlugInAdvice);
        return Fail(port, kComCannotOpen, "cannot open " + label + ": " + WindowsErrorText(error));
    }

    // The sizes are a request that the driver may treat as it likes, so the result is not needed;
    // ComWrtCall keeps to outputQueueBytes by itself.
    SetupComm(handle.get(), inputQueueSize > 0 ? static_cast<DWORD>(inputQueueSize) : kDefaultInputQueueBytes,
              static_cast<DWORD>(outputQueueSize >= 1 ? outputQueueSize : kDefaultOutputQueueBytes));

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the driver's present state, so that fields not set below keep valid values. It
    // fails for a device that is not a serial port.
    if (!GetCommState(handle.get(), &dcb))
        return Fail(port, kComCannotOpen,
                    label + " is not a serial port (" + WindowsErrorText(GetLastError()) +
                        "): " + kOtherPortAdvice);
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.Parity = parity == 1 ? ODDPARITY : parity == 2 ? EVENPARITY : NOPARITY;
    dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = parity != 0 ? TRUE : FALSE;
    // No handshake holds output back, so a device that leaves CTS or DSR unconnected can still be
    // written to.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;  // XON and XOFF are data for the program
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    // Zero bytes are kept as data.
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // If this were on, a parity or framing error would stop all reads and writes until the error
    // was cleared.
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle.get(), &dcb))
        return Fail(port, kComBadSetting,
                    label + " refused " + std::to_string(baudRate) + " baud: " + WindowsErrorText(GetLastError()));
    // A driver may accept a rate it cannot produce and set another, so the rate is read back and
    // must match exactly.
    DCB readBack{};
    readBack.DCBlength = sizeof readBack;
    if (!GetCommState(handle.get(), &readBack) || readBack.BaudRate != static_cast<DWORD>(baudRate))
        return Fail(port, kComBadSetting,
                    label + " cannot run at " + std::to_string(baudRate) + " baud (the driver set " +
                        std::to_string(readBack.BaudRate) + ")");

    // A read returns what has arrived at once; waiting for input is done with
    // WaitCommEvent, the deadline is kept here.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kReadReturnAtOnceMilliseconds;
    // Zeros mean that the driver sets no limit on a write; Transfer cancels one that takes too
    // long.
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(handle.get(), &timeouts))
        return Fail(port, kComBadSetting, "cannot set the time-outs of " + label + ": " +
                                              WindowsErrorText(GetLastError()));
    if (!SetCommMask(handle.get(), EV_RXCHAR))
        return Fail(port, kComBadSetting, "cannot watch the input of " + label + ": " +
                                              WindowsErrorText(GetLastError()));
    // Drops bytes from before the line was set up, which may have been received at another rate.
    PurgeComm(handle.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

    UniqueHandle closeEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!closeEvent.valid())
        return Fail(port, kComUnknownError, "cannot create an event: " + WindowsErrorText(GetLastError()));

    auto opened = std::make_shared<Port>();
    opened->number = port;
    opened->device = device;
    // Ownership moves to the Port here. On each failure above, the local UniqueHandle closes the
    // device.
    opened->handle.reset(handle.release());
    opened->closeEvent.reset(closeEvent.release());
    opened->outputQueueBytes = outputQueueSize >= 1 ? outputQueueSize : kDefaultOutputQueueBytes;
    // Bits on the wire for one byte: a start bit, data, parity if used, and stop bits. 8 data
    // bits, no parity and 1 stop bit give 10; 7, even and 2 give 11.
    opened->wire.setLine(baudRate, 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits);

    ComTraceOpened(port, device, baudRate, parity, dataBits, stopBits,
                   opened->outputQueueBytes);
    // Entered in the table last, so that other threads never find a port that is half set up.
    Win32LockGuard lock(gTableMutex);
    gPorts[port] = std::move(opened);
    return 0;
}

static int SetComTimeCall(int port, double timeoutSeconds)
{
    // Written as a negation so that NaN, which fails every comparison, is refused as well;
    // isfinite refuses infinity.
    if (!(timeoutSeconds >= 0.0) || !std::isfinite(timeoutSeconds))
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    use->timeoutSeconds.store(timeoutSeconds);
    return 0;
}

static int ComWrtCall(int port, const char *buffer, int count)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    // Held for the whole buffer, so that the bytes of two writers do not mix.
    Win32LockGuard writeLock(p.writeMutex);

    const double secondsPerByte = p.wire.secondsPerByte();
    // The limit is on time without progress, not on the whole write. A time-out of 0 becomes 0.1
    // s; at 50 ms a byte it becomes 0.5 s, the time of ten bytes.
    const double noProgressSeconds =
        std::max({p.timeoutSeconds.load(), kMinWriteTimeoutSeconds, 10.0 * secondsPerByte});
    double giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
    int done = 0;
    while (done < count) {
        if (Interrupted(p))
            return kComClosed;
        const double now = SerialMonotonicSeconds();
        if (now >= giveUpAt)
            return Fail(port, kComTimeout, "writing to " + p.device + " timed out");
        const long systemQueued = SystemOutputQueue(p);
        // Takes the larger of the model's backlog and the driver's count, as either may be behind.
        // With 500 of 512 bytes queued there is room for 12.
        const long queued = std::max(p.wire.backlog(now), systemQueued);
        const long room = p.outputQueueBytes - queued;
        // Waits until one byte of room should be free. With 520 bytes in the driver, a limit of
        // 512 and 1 ms a byte, systemWait is (520 - 511) ms = 9 ms. The wait is at least 1 ms and
        // ends at giveUpAt.
        if (room <= 0) {
            const double modelWait = p.wire.secondsUntilBacklog(now, p.outputQueueBytes - 1);
            const double systemWait =
                static_cast<double>(systemQueued - (p.outputQueueBytes - 1)) * secondsPerByte;
            const double wait = std::min(std::max({modelWait, systemWait, 0.001}), giveUpAt - now);
            if (WaitForSingleObject(p.closeEvent.get(), std::max<DWORD>(1, Milliseconds(wait))) == WAIT_OBJECT_0)
                return kComClosed;
            continue;
        }
        const DWORD chunk = static_cast<DWORD>(std::min<long>(room, count - done));
        DWORD written = 0;
        DWORD error = 0;
        // The cast is needed because Transfer has one buffer type for both directions; WriteFile
        // only reads from it.
        const int result = Transfer(p, false, const_cast<char *>(buffer + done), chunk, giveUpAt - now,
                                    &written, &error);
        // Counted before the result is looked at, because a cancelled transfer may have sent part
        // of its chunk. The loop then goes on from there; if nothing was sent, the check at its
        // top reports the time-out.
        if (written > 0) {
            p.wire.sent(SerialMonotonicSeconds(), static_cast<long>(written));
            done += static_cast<int>(written);
            giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
        }
        if (result == kComClosed)
            return kComClosed;
        if (result == kComIoError)
            return Fail(port, kComIoError, "writing to " + p.device + " failed: " + WindowsErrorText(error));
    }
    return count;
}

int ComWrtByte(int port, int byte)
{
    // Just the low 8 bits are sent: 0x141 goes out as 0x41.
    const char value = static_cast<char>(static_cast<unsigned char>(byte & 0xFF));
    const int result = ComWrt(port, &value, 1);
    return result < 0 ? result : 1;
}

static int ComRdByteCall(int port)
{
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    Win32LockGuard readLock(p.readMutex);
    const double deadline = SerialMonotonicSeconds() + p.timeoutSeconds.load();
    // The byte is taken from the buffer on the next turn. If FlushInQ emptied it in between, the
    // wait goes on with the same deadline. Success is 0 to 255, so a zero byte differs from the
    // failures, which are negative.
    for (;;) {
        unsigned char byte = 0;
        if (TakePending(p, &byte))
            return byte;
        const int got = FillPending(p, deadline);
        if (got == 0)
            return Fail(port, kComTimeout, "no byte came from " + p.device + " within the time-out");
        if (got < 0)
            return got;
    }
}

static int ComRdTermCall(int port, char *buffer, int count, int terminationByte)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    Win32LockGuard readLock(p.readMutex);
    // A value outside 0 to 255, such as -1, means no terminator: the call then reads until `count`
    // bytes are stored.
    const bool hasTerminator = terminationByte >= 0 && terminationByte <= 0xFF;
    const double timeout = p.timeoutSeconds.load();
    double deadline = SerialMonotonicSeconds() + timeout;
    int stored = 0;
    while (stored < count) {
        unsigned char byte = 0;
        if (TakePending(p, &byte)) {
            // The terminator is consumed but neither stored nor counted, and no zero is added. If
            // `count` is reached first it stays unread: "AB" and a CR read with count 2 return 2
            // and leave the CR for the next read.
            if (hasTerminator && byte == terminationByte)
                return stored;
            buffer[stored++] = static_cast<char>(byte);
            continue;
        }
        const int got = FillPending(p, deadline);
        if (got == 0)
            return Fail(port, kComTimeout, "no byte came from " + p.device + " within the time-out");
        if (got < 0)
            return got;
        // New input starts the time-out again, so it limits the gaps and not the whole read.
        deadline = SerialMonotonicSeconds() + timeout;
    }
    return stored;
}

static int GetInQLenCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    COMSTAT status{};
    if (!QueueStatus(p, &status))
        return Fail(port, kComIoError, "cannot query " + p.device + ": " + WindowsErrorText(GetLastError()));
    // Takes bufferMutex and not readMutex, so the question is answered even while a reader waits
    // for input.
    Win32LockGuard lock(p.bufferMutex);
    const size_t held = p.pending.size() - p.pendingHead;
    // Adds the driver's bytes and those already read but not handed out, capped to fit the return
    // type.
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(status.cbInQue) + held, INT_MAX));
}

static int FlushInQCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    // Input waits in two places, the buffer here and the driver's queue, and both are emptied.
    Win32LockGuard lock(p.bufferMutex);
    p.pending.clear();
    p.pendingHead = 0;
    if (!PurgeComm(p.handle.get(), PURGE_RXCLEAR))
        return Fail(port, kComIoError, "cannot empty the input of " + p.device + ": " +
                                           WindowsErrorText(GetLastError()));
    return 0;
}

static int CloseComCall(int port)
{
    // Once this succeeds, a second CloseCom on the number gets kComNotOpen.
    std::shared_ptr<Port> open = TakeOutOfTable(port);
    if (!open)
        return kComNotOpen;
    return CloseOpenPort(open);
}

// ---- the public calls: each one reports its own failure ------------------------------------

int SetComTime(int port, double timeoutSeconds)
{
    const int result = Finish(port, SetComTimeCall(port, timeoutSeconds));
    ComTraceTimeout(port, timeoutSeconds, result);
    return result;
}

int ComWrt(int port, const char *buffer, int count)
{
    const int result = Finish(port, ComWrtCall(port, buffer, count));
    ComTraceWritten(port, buffer, result);
    return result;
}

int ComRdByte(int port)
{
    const int result = Finish(port, ComRdByteCall(port));
    // On success the result is the byte itself, so the trace gets it as a buffer of length 1; on
    // failure it gets the code as its result, with no terminator (-1) in both cases.
    if (ComTraceWanted()) {
        const char byte = static_cast<char>(result);
        ComTraceRead(port, &byte, 1, -1, result < 0 ? result : 1);
    }
    return result;
}

int ComRdTerm(int port, char *buffer, int count, int terminationByte)
{
    const int result = Finish(port, ComRdTermCall(port, buffer, count, terminationByte));
    ComTraceRead(port, buffer, count, terminationByte, result);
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

int CloseCom(int port)
{
    const int result = Finish(port, CloseComCall(port));
    ComTraceClosed(port, result);
    return result;
}

std::string GetComErrorText(int port)
{
    // The text is copied under the lock, so a failure on another thread cannot change it in the
    // caller's hands.
    Win32LockGuard lock(gErrorMutex);
    const auto found = gErrors.find(port);
    return found == gErrors.end() ? std::string() : found->second;
}
