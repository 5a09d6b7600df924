// The connection to the bootloader and the application start.

#include "jobs/connection.h"

#include "display/display.h"
#include "display/status_detail.h"
#include "jobs/port_failure.h"
#include "rules/availability.h"
#include "state/config.h"

#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Line settings of the connection.
constexpr int PORT_PARITY_NONE = 0;
constexpr int PORT_DATA_BITS = 8;
constexpr int PORT_STOP_BITS = 1;
constexpr int PORT_INPUT_QUEUE_BYTES = 512;
constexpr int PORT_OUTPUT_QUEUE_BYTES = 44;
constexpr double PORT_TIMEOUT_S = 1.0;

// Synchronisation.
constexpr double SYNC_LIMIT_S = BOOTLOADER_SYNC_LIMIT_S;
constexpr int SYNC_BYTE = 0x55;
constexpr int RS485_BURST_SYNC_BYTES = 10;
constexpr int RS485_BURST_END_BYTE = 0x20;
constexpr double RS485_PAUSE_S = 0.1;
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

// The reply.
constexpr int REPLY_TERMINATOR = 0x3E;  // '>'
constexpr int REPLY_TRAILER_BYTES = 2;
const char BOOTLOADER_ID[] = "kvxbl";
constexpr size_t BOOTLOADER_ID_CHARS = sizeof BOOTLOADER_ID - 1;
constexpr size_t REPLY_VERSION_OFFSET = BOOTLOADER_ID_CHARS + 1;  // one character not examined

// The application start.
constexpr int START_WAKE_BYTE = 0x0A;
constexpr double START_PAUSE_S = 1.0;
const char START_COMMAND[] = "g\n";

// A line of the log for the longest texts: a pre-string of 1023 bytes.
enum {
    LOG_LINE_SIZE = TEXT_FIELD_SIZE + 64
};

void logPortFailure(int port, int result)
{
    char line[LOG_LINE_SIZE];
    Fmt(line, "Port COM%d failed: %s.", port, portFailureText(port, result).c_str());
    logAppendLine(line);
}

// The controls after an attempt that found no bootloader, up to the status.
void undimAfterFailure(void)
{
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
    uiMaySelectComport(1);
    uiMaySelectInitialBaudrate(1);
    uiMayEnablePreString(1);
    uiMayEnterPreString(1);
}

ConnectOutcome disconnect(int port)
{
    progressReset();
    uiMayConnectBootloader(1);
    undimAfterFailure();
    statusLed(0);
    connectButtonLabel("Connect to Bootloader");
    statusLabel("Status");
    showBootloaderDisconnected();
    CloseCom(port);
    config.flagConnected = 0;
    logAppendText("Disconnecting bootloader.\r\n");
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    return ConnectOutcome::Disconnected;
}

// The port cannot be opened.
ConnectOutcome portNotOpened(int port, int result)
{
    if (result == kComPermissionDenied || result == kComBusy) {
        char line[LOG_LINE_SIZE];
        Fmt(line, "Cannot open port COM%d: %s.", port, portFailureText(port, result).c_str());
        logAppendLine(line);
    }
    // The guess of the first lines is kept; the port's own reason, with what
    // to do about it, follows.
    std::string reason = portFailureText(port, result);
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    char message[LOG_LINE_SIZE];
    Fmt(message, "Cannot open Port: COM%d!\n\nProbably used by another application?\n\n%s.", port,
        reason.c_str());
    MessagePopup("korvex GUI Message", message);
    config.flagConnected = 0;
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    statusSet(VAL_RED, "No Port");
    showAttemptFailed(reason.c_str());
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    return ConnectOutcome::NoPort;
}

bool stopAsked(void)
{
    return flagConnectBootloaderButtonPressed == CONNECT_BUTTON_STOP_ASKED;
}

// No reply: the time limit passed, a stop was asked, or the port failed
// (`failure`, the failed call's result; 0 when none). A stop counts as such
// even when it closed the port.
ConnectOutcome noReply(int port, int failure)
{
    logAppendText("No bootloader found.\r\n");
    config.flagConnected = 0;
    CloseCom(port);
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    const bool stopped = stopAsked();
    const bool gone = !stopped && isPortGone(failure);
    statusLabel(stopped ? "Stopped" : "Timeout");
    if (gone) {
        const std::string text = portGoneText(port);
        logAppendText((text + "\r\n").c_str());
        showAttemptFailed(text.c_str());
    } else {
        showAttemptFailed(stopped ? "The attempt was stopped before a bootloader answered."
                                  : "No bootloader answered within 15 s.");
    }
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    if (stopped)
        return ConnectOutcome::Stopped;
    if (gone)
        return ConnectOutcome::PortGone;
    return failure < 0 ? ConnectOutcome::PortFailure : ConnectOutcome::Timeout;
}

// Something answered that is not a korvex bootloader.
ConnectOutcome wrongBootloader(int port, const char *name)
{
    char text[LOG_LINE_SIZE];
    Fmt(text, "Wrong bootloader found: %s.\r\n", name);
    logAppendText(text);
    config.flagConnected = 0;
    CloseCom(port);
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    statusSet(VAL_RED, "Failed");
    Fmt(text, "The device answered \"%s\", not as a korvex bootloader does.", name);
    showAttemptFailed(text);
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    return ConnectOutcome::WrongBootloader;
}

// The korvex bootloader answered; the port stays open.
ConnectOutcome bootloaderFound(const char *version)
{
    char text[LOG_LINE_SIZE];
    Fmt(text, "Found korvex bootloader version %s\r\n", version);
    logAppendText(text);
    statusSet(VAL_GREEN, "Connected!");
    connectButtonLabel("Disconnect Bootloader");
    showBootloaderConnected(version);
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    uiMayStartApplication(1);
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    return ConnectOutcome::Connected;
}

// Sends synchronisation bytes until something is received, a stop is asked
// or the time limit passes. The result: 0, or the port failure that ended
// the loop (a write time-out is no failure: the time limit still holds).
int synchronise(int port, int rs485)
{
    FlushInQ(port);
    const double start = Timer();
    for (;;) {
        if (rs485 == 0) {
            const int written = ComWrtByte(port, SYNC_BYTE);
            if (isPortFailure(written))
                return written;
            if (stopAsked())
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
            if (stopAsked())
                return 0;
            Delay(RS485_PAUSE_S);
        }
        showAttemptClock(Timer() - start, SYNC_LIMIT_S);
        const int waiting = GetInQLen(port);
        if (waiting > 0)
            return 0;
        if (waiting < 0)
            return waiting;
        if (Timer() - start >= SYNC_LIMIT_S)
            return 0;
    }
}

ConnectOutcome connectAttempt(void)
{
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
    connectButtonLabel("Stop Connecting");
    statusLabel("Status");
    statusLed(0);
    showAttemptStarted();
    config.flagConnected = 1;

    // The settings of this attempt, taken once the controls that change them
    // are dimmed (RS-485 stays usable; a click counts from the next attempt).
    JobSettings settings;
    copyJobSettings(&settings);
    const int port = settings.selectedComPort;
    char line[LOG_LINE_SIZE];
    Fmt(line, "Trying to open port COM%d with %d baud...", port, settings.selectedBaudrate);
    logAppendLine(line);

    const int opened =
        OpenComConfig(port, "", settings.selectedBaudrate, PORT_PARITY_NONE, PORT_DATA_BITS,
                      PORT_STOP_BITS, PORT_INPUT_QUEUE_BYTES, PORT_OUTPUT_QUEUE_BYTES);
    if (opened < 0)
        return portNotOpened(port, opened);
    SetComTime(port, PORT_TIMEOUT_S);

    if (settings.flagSendPreString == 1) {
        Fmt(line, "Sending Prestring: '%s'", settings.preString);
        logAppendLine(line);
        const int length = static_cast<int>(strnlen(settings.preString, TEXT_FIELD_SIZE - 1));
        if (length > 0)
            ComWrt(port, settings.preString, length);
        Fmt(line, "Waiting %d milliseconds.", settings.milliseconds);
        logAppendLine(line);
        // A stop ends the wait: the attempt goes on to its one synchronisation
        // byte or burst, as after a stop in the loop.
        if (settings.milliseconds > 0)
            DelayUnless(settings.milliseconds / MILLISECONDS_PER_SECOND, stopAsked);
    }

    Fmt(line, "Trying to connect to bootloader at COM%d with %d baud...", port,
        settings.selectedBaudrate);
    logAppendLine(line);

    // A port that failed under the loop (adapter gone, closed at exit) has
    // nothing to read: no reply.
    const int syncFailure = synchronise(port, settings.flagRS485);
    if (syncFailure < 0) {
        logPortFailure(port, syncFailure);
        return noReply(port, syncFailure);
    }

    char reply[BOOTLOADER_REPLY_MAX_BYTES];
    const int count = ComRdTerm(port, reply, BOOTLOADER_REPLY_MAX_BYTES, REPLY_TERMINATOR);
    const bool readFailed = isPortFailure(count);
    if (readFailed)
        logPortFailure(port, count);
    char text[BOOTLOADER_REPLY_MAX_BYTES + 1];
    switch (parseBootloaderReply(reply, count, text, sizeof text)) {
    case BOOTLOADER_REPLY_KORVEX:
        return bootloaderFound(text);
    case BOOTLOADER_REPLY_WRONG:
        return wrongBootloader(port, text);
    default:
        return noReply(port, readFailed ? count : 0);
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

ConnectOutcome connectBootloader(void)
{
    if (config.flagConnected != 0) {
        JobSettings settings;
        copyJobSettings(&settings);
        return disconnect(settings.selectedComPort);
    }
    return connectAttempt();
}

int bootloaderConnect(void *)
{
    const ConnectOutcome outcome = connectBootloader();
    return outcome == ConnectOutcome::Connected || outcome == ConnectOutcome::Disconnected ? 0 : -1;
}

void connectionLost(int port)
{
    // Nothing more goes to the device; the controls follow the closed port.
    CloseCom(port);
    config.flagConnected = 0;
    progressReset();
    uiMayConnectBootloader(1);
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    showBootloaderDisconnected();
    const std::string text = portGoneText(port);
    logAppendText((text + "\r\n").c_str());
    statusDetail(text.c_str());
}

StartOutcome startApplication(std::string *failure)
{
    // A request that finds the connection already closed (a second press
    // within the pause) has nobody to talk to; it must not open a new one.
    if (config.flagConnected == 0) {
        logAppendText("No connection open: application not started.\r\n");
        return StartOutcome::NotConnected;
    }
    JobSettings settings;
    copyJobSettings(&settings);
    const int port = settings.selectedComPort;
    logAppendText("Starting application...\r\n");
    // What the device answers is not looked at; a write that the system
    // refuses (the device went away, the port failed) ends the start.
    int result = ComWrtByte(port, START_WAKE_BYTE);
    if (result >= 0) {
        Delay(START_PAUSE_S);
        FlushInQ(port);
        char command[4];
        Fmt(command, "%s", START_COMMAND);
        result = ComWrt(port, command, static_cast<int>(strlen(command)));
    }
    if (result >= 0) {
        connectBootloader();  // the disconnect
        return StartOutcome::Started;
    }

    const std::string reason = portFailureText(port, result);
    char line[LOG_LINE_SIZE];
    Fmt(line, "Port COM%d failed: %s.\r\n", port, reason.c_str());
    logAppendText(line);
    if (isPortGone(result)) {
        // The LED as after a disconnect; the line under it says what happened.
        statusLed(0);
        statusLabel("Status");
        connectionLost(port);
        if (failure)
            *failure = portGoneText(port);
        return StartOutcome::PortGone;
    }
    connectBootloader();  // the disconnect
    const std::string text = "The application was not started: " + reason + ".";
    statusDetail(text.c_str());
    if (failure)
        *failure = text;
    return StartOutcome::PortFailure;
}

int bootloaderStartApp(void *)
{
    return startApplication(nullptr) == StartOutcome::Started ? 0 : -1;
}
