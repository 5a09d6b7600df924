// The connection to the bootloader and the application start.

#include "jobs/connection.h"

#include "jobs/port_failure.h"
#include "jobs/protocol.h"
#include "state/reporter.h"

#include "ports.h"
#include "rs232.h"
#include "utility.h"

#include <cstring>
#include <string>

namespace {

constexpr double MILLISECONDS_PER_SECOND = 1000.0;
const char ECHO_NOTICE[] =
    "The adapter echoes what is sent (half-duplex): the echo is left out of what is read.";

void logPortFailure(Session &s, int result)
{
    s.reporter->logLine("Port COM" + std::to_string(s.link.port) +
                        " failed: " + portFailureText(s.link.port, result) + ".");
}

// The end of every attempt that found no bootloader: the link closed, its
// request idle, the reporter told why.
ConnectOutcome attemptFailed(Session &s, ConnectOutcome outcome, const Outcome &why)
{
    switch (why.reason) {
    case Reason::NoPort:
        s.reporter->status(LedColour::Red, "No Port");
        break;
    case Reason::WrongBootloader:
        s.reporter->status(LedColour::Red, "Failed");
        break;
    case Reason::Stopped:
        s.reporter->statusLabel("Stopped");
        break;
    default:
        s.reporter->statusLabel("Timeout");
        break;
    }
    s.reporter->attemptFailed(why);
    s.request->store(CONNECT_BUTTON_IDLE);
    return outcome;
}

Outcome connectOutcome(const Session &s, Reason reason, const std::string &text = std::string())
{
    Outcome o;
    o.reason = reason;
    o.step = Step::Connect;
    o.port = s.link.port;
    o.text = text;
    o.seconds = BOOTLOADER_SYNC_LIMIT_S;
    return o;
}

ConnectOutcome disconnect(Session &s)
{
    s.reporter->progressReset();
    s.reporter->disconnected();
    s.reporter->statusLed(false);
    s.reporter->statusLabel("Status");
    CloseCom(s.link.port);
    s.connected->store(0);
    s.reporter->logText("Disconnecting bootloader.\r\n");
    s.request->store(CONNECT_BUTTON_IDLE);
    return ConnectOutcome::Disconnected;
}

// The port cannot be opened.
ConnectOutcome portNotOpened(Session &s, int result)
{
    const int port = s.link.port;
    if (result == kComPermissionDenied || result == kComBusy)
        s.reporter->logLine("Cannot open port COM" + std::to_string(port) + ": " +
                            portFailureText(port, result) + ".");
    // The guess of the first lines is kept; the port's own reason, with what
    // to do about it, follows.
    const Outcome why = connectOutcome(s, Reason::NoPort, portFailureText(port, result));
    s.reporter->message("korvex GUI Message", "Cannot open Port: COM" + std::to_string(port) +
                                                  "!\n\nProbably used by another application?\n\n" +
                                                  reasonText(why));
    s.connected->store(0);
    return attemptFailed(s, ConnectOutcome::NoPort, why);
}

Outcome portGoneOutcome(const Session &s, Step step)
{
    Outcome o;
    o.reason = Reason::PortGone;
    o.step = step;
    o.port = s.link.port;
    o.device = GetComDevice(s.link.port);
    return o;
}

// No reply: the time limit passed, a stop was asked, or the port failed
// (`failure`, the failed call's result; 0 when none). A stop counts as such
// even when it closed the port.
ConnectOutcome noReply(Session &s, int failure)
{
    s.reporter->logText("No bootloader found.\r\n");
    s.connected->store(0);
    CloseCom(s.link.port);
    if (s.stopAsked())
        return attemptFailed(s, ConnectOutcome::Stopped, connectOutcome(s, Reason::Stopped));
    if (isPortGone(failure)) {
        const Outcome why = portGoneOutcome(s, Step::Connect);
        s.reporter->logText(reasonText(why) + "\r\n");
        return attemptFailed(s, ConnectOutcome::PortGone, why);
    }
    if (failure < 0)
        return attemptFailed(s, ConnectOutcome::PortFailure,
                             connectOutcome(s, Reason::PortFailure));
    return attemptFailed(s, ConnectOutcome::Timeout, connectOutcome(s, Reason::Timeout));
}

// Something answered that is not a korvex bootloader.
ConnectOutcome wrongBootloader(Session &s, const char *name)
{
    s.reporter->logText(std::string("Wrong bootloader found: ") + name + ".\r\n");
    s.connected->store(0);
    CloseCom(s.link.port);
    return attemptFailed(s, ConnectOutcome::WrongBootloader,
                         connectOutcome(s, Reason::WrongBootloader, name));
}

// The korvex bootloader answered; the port stays open.
ConnectOutcome bootloaderFound(Session &s, const char *version)
{
    s.reporter->logText(std::string("Found korvex bootloader version ") + version + "\r\n");
    s.reporter->status(LedColour::Green, "Connected!");
    s.reporter->connected(version);
    s.request->store(CONNECT_BUTTON_IDLE);
    return ConnectOutcome::Connected;
}

// The reset through the modem lines. A port without them (a pseudo-terminal,
// some adapters) is told once, and the attempt goes on without.
void resetThroughModemLines(Session &s)
{
    const int port = s.link.port;
    for (const LineResetStep &step : s.link.reset) {
        if (s.stopAsked())
            return;
        if (step.isWait()) {
            DelayUnless(step.waitMs / MILLISECONDS_PER_SECOND, [&s] { return s.stopAsked(); });
            continue;
        }
        if (SetComModemLines(port, step.dtr, step.rts) < 0) {
            s.reporter->notice("COM" + std::to_string(port) +
                               ": no reset through the modem lines: " + GetComErrorText(port) +
                               ".");
            return;
        }
    }
}

// RS-485 direction through RTS: the driver's own mode, or RTS switched
// around each write. A port that sets no RTS (a pseudo-terminal) is told
// once, and the attempt goes on without.
void switchDirectionByRts(Session &s)
{
    const int port = s.link.port;
    if (!s.link.rs485Rts || SetComRs485Rts(port, 1) >= 0)
        return;
    s.reporter->notice("COM" + std::to_string(port) + ": no RS-485 direction through RTS: " +
                       GetComErrorText(port) + "; sending without it.");
}

// A USB adapter whose driver refused low-latency mode holds each short
// answer back up to its latency timer: told, with what sets it to 1 ms.
void tellLatency(Session &s)
{
    const int port = s.link.port;
    if (GetComLowLatency(port) != 0)
        return;
    const PortLatency latency = ReadPortLatency(GetComDevice(port));
    if (latency.milliseconds <= 1)
        return;
    s.reporter->notice(
        "COM" + std::to_string(port) + ": the adapter's latency timer is " +
        std::to_string(latency.milliseconds) +
        " ms: each short answer may wait that long. To make it 1 ms: " + latency.howToChange + ".");
}

// Sends synchronisation bytes until something is received, a stop is asked
// or the time limit passes. The result: 0, or the port failure that ended
// the loop (a write time-out is no failure: the time limit still holds).
int synchronise(Session &s)
{
    const int port = s.link.port;
    FlushInQ(port);
    const double start = Timer();
    for (;;) {
        if (!s.link.rs485) {
            const int written = ComWrtByte(port, SYNC_BYTE);
            if (isPortFailure(written))
                return written;
            if (s.stopAsked())
                return 0;
        } else {
            for (int k = 0; k < RS485_BURST_SYNC_BYTES; ++k) {
                const int written = ComWrtByte(port, SYNC_BYTE);
                if (isPortFailure(written))
                    return written;
            }
            const int written = ComWrtByte(port, RS485_BURST_END_BYTE);
            if (isPortFailure(written))
                return written;
            if (s.stopAsked())
                return 0;
            Delay(RS485_PAUSE_S);
        }
        s.reporter->attemptClock(Timer() - start, BOOTLOADER_SYNC_LIMIT_S);
        const int waiting = GetInQLen(port);
        if (waiting > 0)
            return 0;
        if (waiting < 0)
            return waiting;
        if (Timer() - start >= BOOTLOADER_SYNC_LIMIT_S)
            return 0;
    }
}

ConnectOutcome connectAttempt(Session &s)
{
    s.reporter->attemptStarted();
    s.reporter->statusLabel("Status");
    s.reporter->statusLed(false);
    s.connected->store(1);

    const LinkSettings &link = s.link;
    const int port = link.port;
    s.reporter->logLine("Trying to open port COM" + std::to_string(port) + " with " +
                        std::to_string(link.baud) + " baud...");
    const int opened =
        OpenComConfig(port, "", link.baud, PORT_PARITY_NONE, PORT_DATA_BITS, PORT_STOP_BITS,
                      PORT_INPUT_QUEUE_BYTES, PORT_OUTPUT_QUEUE_BYTES);
    if (opened < 0)
        return portNotOpened(s, opened);
    SetComTime(port, PORT_TIMEOUT_S);
    tellLatency(s);
    resetThroughModemLines(s);
    switchDirectionByRts(s);
    // An adapter that hears its own sender hands back what is sent, the
    // pre-string first: from the first byte received the port knows.
    SetComEcho(port, kComEchoDetect);

    if (link.sendPreString) {
        s.reporter->logLine("Sending Prestring: '" + link.preString + "'");
        if (!link.preString.empty())
            ComWrt(port, link.preString.data(), static_cast<int>(link.preString.size()));
        s.reporter->logLine("Waiting " + std::to_string(link.preStringWaitMs) + " milliseconds.");
        // A stop ends the wait: the attempt goes on to its one synchronisation
        // byte or burst, as after a stop in the loop.
        if (link.preStringWaitMs > 0)
            DelayUnless(link.preStringWaitMs / MILLISECONDS_PER_SECOND,
                        [&s] { return s.stopAsked(); });
    }

    s.reporter->logLine("Trying to connect to bootloader at COM" + std::to_string(port) + " with " +
                        std::to_string(link.baud) + " baud...");

    // A port that failed under the loop (adapter gone, closed at exit) has
    // nothing to read: no reply.
    const int syncFailure = synchronise(s);
    if (syncFailure < 0) {
        logPortFailure(s, syncFailure);
        return noReply(s, syncFailure);
    }

    char reply[BOOTLOADER_REPLY_MAX_BYTES];
    const int count = ComRdTerm(port, reply, BOOTLOADER_REPLY_MAX_BYTES, REPLY_TERMINATOR);
    const bool readFailed = isPortFailure(count);
    if (readFailed)
        logPortFailure(s, count);
    if (GetComEcho(port) == kComEchoOn)
        s.reporter->notice(ECHO_NOTICE);
    char text[BOOTLOADER_REPLY_MAX_BYTES + 1];
    switch (parseBootloaderReply(reply, count, text, sizeof text)) {
    case BOOTLOADER_REPLY_KORVEX: {
        const ConnectOutcome found = bootloaderFound(s, text);
        // The window's line under the LED was cleared by the connection.
        if (GetComEcho(port) == kComEchoOn) {
            s.reporter->notice(ECHO_NOTICE);
            // From now on the device speaks only when spoken to: every byte
            // that comes while an echo is due must be that echo.
            SetComEcho(port, kComEchoOn);
        }
        return found;
    }
    case BOOTLOADER_REPLY_WRONG:
        return wrongBootloader(s, text);
    default:
        return noReply(s, readFailed ? count : 0);
    }
}

}  // namespace

int parseBootloaderReply(const char *reply, int count, char *text, size_t textSize)
{
    if (text && textSize > 0)
        text[0] = '\0';
    // Nothing before the terminator, the time-out, or a failed port.
    if (count == 0 || count < 0 || !reply)
        return BOOTLOADER_REPLY_NONE;
    if (count > BOOTLOADER_REPLY_MAX_BYTES)
        count = BOOTLOADER_REPLY_MAX_BYTES;
    if (count < REPLY_TRAILER_BYTES)
        count = REPLY_TRAILER_BYTES;  // one byte: an empty text
    const size_t length = static_cast<size_t>(count - REPLY_TRAILER_BYTES);

    // The reply text ends at its first NUL after the leading ones.
    size_t first = 0;
    while (first < length && reply[first] == '\0')
        ++first;
    size_t end = first;
    while (end < length && reply[end] != '\0')
        ++end;
    const char *body = reply + first;
    const size_t bodyLength = end - first;

    const bool korvex = bodyLength >= BOOTLOADER_ID_CHARS &&
                        std::memcmp(body, BOOTLOADER_ID, BOOTLOADER_ID_CHARS) == 0;
    const char *shown = body;
    size_t shownLength = bodyLength;
    if (korvex) {
        shown = body + (bodyLength > REPLY_VERSION_OFFSET ? REPLY_VERSION_OFFSET : bodyLength);
        shownLength = bodyLength > REPLY_VERSION_OFFSET ? bodyLength - REPLY_VERSION_OFFSET : 0;
    } else if (shownLength > BOOTLOADER_ID_CHARS) {
        shownLength = BOOTLOADER_ID_CHARS;
    }
    if (text && textSize > 0) {
        if (shownLength > textSize - 1)
            shownLength = textSize - 1;
        std::memcpy(text, shown, shownLength);
        text[shownLength] = '\0';
    }
    return korvex ? BOOTLOADER_REPLY_KORVEX : BOOTLOADER_REPLY_WRONG;
}

ConnectOutcome connectBootloader(Session &session)
{
    if (session.connected->load() != 0)
        return disconnect(session);
    return connectAttempt(session);
}

void connectionLost(Session &s)
{
    CloseCom(s.link.port);
    s.connected->store(0);
    const Outcome why = portGoneOutcome(s, Step::Connect);
    s.reporter->logText(reasonText(why) + "\r\n");
    s.reporter->portGone(why);
}

StartOutcome startApplication(Session &s)
{
    // A request that finds the connection already closed (a second press
    // within the pause) has nobody to talk to; it must not open a new one.
    if (s.connected->load() == 0) {
        s.reporter->logText("No connection open: application not started.\r\n");
        return StartOutcome::NotConnected;
    }
    const int port = s.link.port;
    s.reporter->logText("Starting application...\r\n");
    int result = ComWrtByte(port, WAKE_BYTE);
    if (result >= 0) {
        Delay(START_PAUSE_S);
        FlushInQ(port);
        result = ComWrt(port, START_COMMAND, static_cast<int>(std::strlen(START_COMMAND)));
    }
    if (result >= 0) {
        connectBootloader(s);  // the disconnect
        return StartOutcome::Started;
    }
    s.reporter->logText("Port COM" + std::to_string(port) +
                        " failed: " + portFailureText(port, result) + ".\r\n");
    if (isPortGone(result)) {
        // The LED as after a disconnect; the line under it says what happened.
        s.reporter->statusLed(false);
        s.reporter->statusLabel("Status");
        connectionLost(s);
        return StartOutcome::PortGone;
    }
    connectBootloader(s);  // the disconnect
    Outcome why;
    why.reason = Reason::PortFailure;
    why.step = Step::Start;
    why.port = port;
    why.text = portFailureText(port, result);
    s.reporter->startFailed(why);
    return StartOutcome::PortFailure;
}
