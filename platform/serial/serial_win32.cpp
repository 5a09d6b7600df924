// The system's part of the serial layer on Windows: overlapped I/O on
// \\.\COMn, a DCB with the exact rate (read back), and a close event per port
// that ends every wait and cancels the pending transfer at once.
#include "serial_port.h"

#include "serial_pacing.h"
#include "syscalls.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

namespace {

SystemCallTable &Sys()
{
    return SystemCalls();
}

// A wait for input returns after this long at most, so that the deadline and
// the shut-down flag are looked at.
constexpr DWORD kWaitSliceMilliseconds = 20;
// A read of bytes already queued is done at once; this only bounds it.
constexpr double kReadWaitSeconds = 1.0;
// A read returns what is queued at once and never waits for more.
constexpr DWORD kReadReturnAtOnceMilliseconds = 0;
constexpr DWORD kDefaultInputQueueBytes = 4096;

// What the operator can do about a port that would not open.
const char kPlugInAdvice[] = "check that the adapter is plugged in, or choose another port";
const char kOtherPortAdvice[] = "choose the port of the device";
const char kFreeThePortAdvice[] = "close the program that holds it, or choose another port";

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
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

// Errors of an open port whose device went away: USB serial drivers answer
// "bad command", "access denied" or "device removed" once the adapter is
// unplugged.
bool DeviceGone(DWORD error)
{
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

// A failure of an open port: the device gone, or another failure.
int PortFailure(DWORD error, std::string text)
{
    return PlatformFail(kPlatformOsFailure, std::move(text),
                        DeviceGone(error) ? PlatformCause::kGone : PlatformCause::kOther,
                        static_cast<long>(error));
}

// A line setting that the port refuses.
int Refused(DWORD error, std::string text)
{
    return PlatformFail(kPlatformNotSupported, std::move(text), PlatformCause::kOther,
                        static_cast<long>(error));
}

DWORD Milliseconds(double seconds)
{
    if (seconds <= 0.0)
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

struct SerialSystemPort {
    UniqueHandle handle;
    UniqueHandle closeEvent;  // manual reset; set once the port is closing
    bool rs485 = false;       // the driver toggles RTS (RTS_CONTROL_TOGGLE)
};

void SerialSystemPortClose::operator()(SerialSystemPort *system) const
{
    delete system;
}

namespace {

// Runs one overlapped transfer and waits for it, for the close event, or for
// `seconds`; an unfinished transfer is cancelled. The bytes moved go to *moved.
// 1 done, 0 waited out, kPlatformClosed, or kPlatformOsFailure (error in
// *error, nothing recorded).
int Transfer(SerialSystemPort &system, bool reading, void *buffer, DWORD count, double seconds,
             DWORD *moved, DWORD *error)
{
    *moved = 0;
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        *error = GetLastError();
        return kPlatformOsFailure;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL started = reading ? Sys().commRead(system.handle.get(), buffer, count, &overlapped)
                                 : Sys().commWrite(system.handle.get(), buffer, count, &overlapped);
    if (!started) {
        const DWORD startError = GetLastError();
        if (startError != ERROR_IO_PENDING) {
            *error = startError;
            return kPlatformOsFailure;
        }
    }
    HANDLE waits[2] = {event.get(), system.closeEvent.get()};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, Milliseconds(seconds));
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(system.handle.get(), &overlapped);
        GetOverlappedResult(system.handle.get(), &overlapped, moved, TRUE);
        return waited == WAIT_OBJECT_0 + 1 ? kPlatformClosed : 0;
    }
    if (!GetOverlappedResult(system.handle.get(), &overlapped, moved, FALSE)) {
        *error = GetLastError();
        return kPlatformOsFailure;
    }
    return 1;
}

bool QueueStatus(const SerialSystemPort &system, COMSTAT *status)
{
    unsigned long errors = 0;
    return Sys().commStatus(system.handle.get(), &errors, status) != 0;
}

// Waits up to `seconds` for a byte to arrive (or the close event). A read is
// only ever issued for bytes already queued: drivers differ in when a read of
// more than that returns (Wine's serial driver lets it run to the total
// time-out, whatever the interval time-out says). A missed wake-up costs at
// most one slice.
void WaitForInput(SerialSystemPort &system, double seconds)
{
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const DWORD ms = std::min(Milliseconds(seconds), kWaitSliceMilliseconds);
    if (!event.valid()) {
        WaitForSingleObject(system.closeEvent.get(), ms);
        return;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD mask = 0;
    if (WaitCommEvent(system.handle.get(), &mask, &overlapped))
        return;
    if (GetLastError() != ERROR_IO_PENDING) {
        WaitForSingleObject(system.closeEvent.get(), ms);
        return;
    }
    HANDLE waits[2] = {event.get(), system.closeEvent.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0) {
        // A new mask ends the pending wait.
        Sys().commSetMask(system.handle.get(), EV_RXCHAR);
        DWORD ignored = 0;
        GetOverlappedResult(system.handle.get(), &overlapped, &ignored, TRUE);
    }
}

}  // namespace

int SerialSystemOpen(const std::string &label, const std::string &device, const SerialLine &line,
                     SerialSystemPortPointer *opened)
{
    UniqueHandle handle(static_cast<HANDLE>(Sys().commOpen(device.c_str())));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        // A serial port that another program has open refuses with "access denied".
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return PlatformFail(kPlatformOsFailure,
                                label + " is in use by another program (" + PlatformOsText(error) +
                                    "): " + kFreeThePortAdvice,
                                PlatformCause::kBusy, static_cast<long>(error));
        const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return PlatformFail(
            kPlatformOsFailure,
            absent ? label + " is not there (" + PlatformOsText(error) + "): " + kPlugInAdvice
                   : "cannot open " + label + ": " + PlatformOsText(error),
            absent ? PlatformCause::kNotFound : PlatformCause::kOther, static_cast<long>(error));
    }

    SetupComm(handle.get(),
              line.inputQueueSize > 0 ? static_cast<DWORD>(line.inputQueueSize)
                                      : kDefaultInputQueueBytes,
              static_cast<DWORD>(line.outputQueueSize));

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!Sys().commGetState(handle.get(), &dcb)) {
        const DWORD error = GetLastError();
        return PlatformFail(kPlatformOsFailure,
                            label + " is not a serial port (" + PlatformOsText(error) +
                                "): " + kOtherPortAdvice,
                            PlatformCause::kOther, static_cast<long>(error));
    }
    dcb.BaudRate = static_cast<DWORD>(line.baudRate);
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    dcb.Parity = line.parity == 1 ? ODDPARITY : line.parity == 2 ? EVENPARITY : NOPARITY;
    dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = line.parity != 0 ? TRUE : FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;  // XON and XOFF are data for the program
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!Sys().commSetState(handle.get(), &dcb)) {
        const DWORD error = GetLastError();
        return Refused(error, label + " refused " + std::to_string(line.baudRate) +
                                  " baud: " + PlatformOsText(error));
    }
    DCB readBack{};
    readBack.DCBlength = sizeof readBack;
    if (!Sys().commGetState(handle.get(), &readBack) ||
        readBack.BaudRate != static_cast<DWORD>(line.baudRate)) {
        return Refused(0, label + " cannot run at " + std::to_string(line.baudRate) +
                              " baud (the driver set " + std::to_string(readBack.BaudRate) + ")");
    }

    // A read returns what has arrived at once; waiting for input is done with
    // WaitCommEvent, the deadline is kept by the caller.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kReadReturnAtOnceMilliseconds;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!Sys().commSetTimeouts(handle.get(), &timeouts)) {
        const DWORD error = GetLastError();
        return Refused(error,
                       "cannot set the time-outs of " + label + ": " + PlatformOsText(error));
    }
    if (!Sys().commSetMask(handle.get(), EV_RXCHAR)) {
        const DWORD error = GetLastError();
        return Refused(error, "cannot watch the input of " + label + ": " + PlatformOsText(error));
    }
    PurgeComm(handle.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

    UniqueHandle closeEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!closeEvent.valid()) {
        // Out of handles (or memory): the port itself is not to blame.
        const DWORD error = GetLastError();
        return PlatformFail(kPlatformOutOfMemory,
                            "cannot create an event: " + PlatformOsText(error),
                            PlatformCause::kOther, static_cast<long>(error));
    }

    SerialSystemPortPointer system(new SerialSystemPort);
    system->handle.reset(handle.release());
    system->closeEvent.reset(closeEvent.release());
    *opened = std::move(system);
    return 0;
}

int SerialSystemRead(SerialPort &port, unsigned char *buffer, std::size_t size, double deadline)
{
    SerialSystemPort &system = *port.system;
    for (;;) {
        if (port.interrupted())
            return kPlatformClosed;
        COMSTAT status{};
        if (!QueueStatus(system, &status)) {
            const DWORD error = GetLastError();
            return PortFailure(error,
                               "reading " + port.device + " failed: " + PlatformOsText(error));
        }
        if (status.cbInQue > 0) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, size));
            DWORD got = 0;
            DWORD error = 0;
            const int result = Transfer(system, true, buffer, want, kReadWaitSeconds, &got, &error);
            if (result == kPlatformOsFailure)
                return PortFailure(error,
                                   "reading " + port.device + " failed: " + PlatformOsText(error));
            if (got > 0)
                return static_cast<int>(got);
            if (result == kPlatformClosed)
                return kPlatformClosed;
            continue;
        }
        const double left = deadline - SerialMonotonicSeconds();
        if (left <= 0.0)
            return 0;
        WaitForInput(system, left);
    }
}

int SerialSystemWrite(SerialPort &port, const char *data, std::size_t count, double deadline)
{
    DWORD written = 0;
    DWORD error = 0;
    const int result =
        Transfer(*port.system, false, const_cast<char *>(data), static_cast<DWORD>(count),
                 deadline - SerialMonotonicSeconds(), &written, &error);
    if (written > 0)
        return static_cast<int>(written);
    if (result == kPlatformOsFailure)
        return PortFailure(error,
                           "writing to " + port.device + " failed: " + PlatformOsText(error));
    return result == kPlatformClosed ? kPlatformClosed : 0;
}

long SerialSystemOutputQueued(SerialPort &port)
{
    COMSTAT status{};
    return QueueStatus(*port.system, &status) ? static_cast<long>(status.cbOutQue) : 0;
}

int SerialSystemInputQueued(SerialPort &port)
{
    COMSTAT status{};
    if (!QueueStatus(*port.system, &status)) {
        const DWORD error = GetLastError();
        return PortFailure(error, "cannot query " + port.device + ": " + PlatformOsText(error));
    }
    return static_cast<int>(std::min<DWORD>(status.cbInQue, INT_MAX));
}

int SerialSystemFlushInput(SerialPort &port)
{
    if (!PurgeComm(port.system->handle.get(), PURGE_RXCLEAR)) {
        const DWORD error = GetLastError();
        return PortFailure(error, "cannot empty the input of " + port.device + ": " +
                                      PlatformOsText(error));
    }
    return 0;
}

int SerialSystemSetModemLines(SerialPort &port, int dtr, int rts)
{
    // Released first: a step that swaps the lines never has both asserted.
    DWORD functions[4] = {};
    int count = 0;
    if (dtr == 0)
        functions[count++] = CLRDTR;
    if (rts == 0)
        functions[count++] = CLRRTS;
    if (dtr == 1)
        functions[count++] = SETDTR;
    if (rts == 1)
        functions[count++] = SETRTS;
    for (int k = 0; k < count; ++k) {
        if (!Sys().commEscape(port.system->handle.get(), functions[k])) {
            const DWORD error = GetLastError();
            return Refused(error, port.device + " does not set its modem lines (DTR, RTS): " +
                                      PlatformOsText(error));
        }
    }
    return 0;
}

namespace {

// The port's RTS control set to `control`, as the driver keeps it: true when
// it does.
bool SetRtsControl(SerialSystemPort &system, DWORD control, DWORD *error)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!Sys().commGetState(system.handle.get(), &dcb)) {
        *error = GetLastError();
        return false;
    }
    dcb.fRtsControl = control;
    if (!Sys().commSetState(system.handle.get(), &dcb)) {
        *error = GetLastError();
        return false;
    }
    DCB readBack{};
    readBack.DCBlength = sizeof readBack;
    *error = ERROR_NOT_SUPPORTED;
    return Sys().commGetState(system.handle.get(), &readBack) && readBack.fRtsControl == control;
}

}  // namespace

int SerialSystemSetRs485(SerialPort &port, bool on)
{
    SerialSystemPort &system = *port.system;
    DWORD error = 0;
    if (!on) {
        if (system.rs485)
            (void)SetRtsControl(system, RTS_CONTROL_ENABLE, &error);
        system.rs485 = false;
        return 0;
    }
    if (SetRtsControl(system, RTS_CONTROL_TOGGLE, &error)) {
        system.rs485 = true;
        return 0;
    }
    // The port opened with RTS enabled; a driver without the toggle keeps that.
    DWORD ignored = 0;
    (void)SetRtsControl(system, RTS_CONTROL_ENABLE, &ignored);
    return Refused(error, PlatformOsText(error));
}

int SerialSystemDrain(SerialPort &port)
{
    if (!Sys().commDrain(port.system->handle.get())) {
        const DWORD error = GetLastError();
        return PortFailure(error, "waiting for " + port.device +
                                      " to send failed: " + PlatformOsText(error));
    }
    return 0;
}

int SerialSystemLowLatency(SerialPort &)
{
    // No such request on Windows: the adapter's driver keeps its own timer.
    return 0;
}

void SerialSystemDropOutput(SerialPort &port)
{
    PurgeComm(port.system->handle.get(), PURGE_TXABORT | PURGE_TXCLEAR);
}

int SerialSystemPause(SerialPort &port, double seconds)
{
    // The system's sleeps are whole milliseconds.
    const DWORD ms = std::max<DWORD>(1, Milliseconds(std::max(seconds, 0.001)));
    return WaitForSingleObject(port.system->closeEvent.get(), ms) == WAIT_OBJECT_0 ? kPlatformClosed
                                                                                   : 0;
}

void SerialSystemWake(SerialPort &port)
{
    SetEvent(port.system->closeEvent.get());
}
