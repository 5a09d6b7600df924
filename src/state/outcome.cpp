/*
 * Maps an Outcome to the sentences an operator reads and to the short codes kept in records. The
 * reason picks the sentence, and the step refines it where a port or an echo failed midway. Cause
 * and remedy are built separately, and failureText joins them with the right punctuation. Codes
 * and reasons are matched through one table that serves both directions. The functions only read
 * the Outcome and constant data, so they can be called in any order.
 */
#include "state/outcome.h"

#include <cctype>
#include <cstdio>

namespace {

// An empty text passes through unchanged, since there is no first character to replace.
std::string capitalised(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// %g drops trailing zeros, so 30.0 reads "30 s" and 2.5 reads "2.5 s". With its six significant
// digits the result fits well within the 32 bytes.
std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Where a port failed during a programming run.
std::string portFailureInStep(const Outcome &o)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a Step is added. Connect and File leave the switch for the general sentence with
    // the COM number.
    switch (o.step) {
    case Step::Xoff:
        return "Port error when waiting for XOFF after command: " + o.text;
    case Step::Mode:
        return "Port error when entering programming mode: " + o.text;
    case Step::Xon:
        return "Port error when waiting for XON after command: " + o.text;
    case Step::Upload:
        return "uploadHexLine -> port error: " + o.text + ".";
    case Step::Start:
        return "The application was not started: " + o.text + ".";
    case Step::Connect:
    case Step::File:
        break;
    }
    return "Port COM" + std::to_string(o.port) + " failed: " + o.text + ".";
}

struct ReasonName {
    Reason reason;
    const char *code;
};

// A new Reason needs a row here: without one reasonCode gives "unknown", which reasonFromCode does
// not recognise, so a stored record could not be read back. Changing an existing code has the same
// effect on records already written.
const ReasonName REASON_CODES[] = {
    {Reason::Done, "done"},
    {Reason::NoPort, "no_port"},
    {Reason::Timeout, "timeout"},
    {Reason::Stopped, "stopped"},
    {Reason::WrongBootloader, "wrong_bootloader"},
    {Reason::PortFailure, "port_failure"},
    {Reason::PortGone, "port_gone"},
    {Reason::NotConnected, "not_connected"},
    {Reason::XoffTimeout, "xoff_timeout"},
    {Reason::ModeTimeout, "mode_timeout"},
    {Reason::ModeRefused, "mode_refused"},
    {Reason::XonTimeout, "xon_timeout"},
    {Reason::UploadTimeout, "upload_timeout"},
    {Reason::FileNotOpened, "file_not_opened"},
    {Reason::FileUnusable, "file_unusable"},
    {Reason::OutOfMemory, "out_of_memory"},
    {Reason::EchoMismatch, "echo_mismatch"},
};

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char *reasonCode(Reason reason)
{
    for (const ReasonName &name : REASON_CODES)
        if (name.reason == reason)
            return name.code;
    return "unknown";
}

// The match is exact, including case. On false *reason keeps its old value, so the caller must
// test the result before using it.
bool reasonFromCode(const std::string &code, Reason *reason)
{
    for (const ReasonName &name : REASON_CODES)
        if (code == name.code) {
            *reason = name.reason;
            return true;
        }
    return false;
}

// Whether a full stop is added differs by case. NoPort and FileNotOpened append one, so their text
// must come without it; Done and FileUnusable pass the text on as it is.
std::string reasonText(const Outcome &o)
{
    switch (o.reason) {
    case Reason::Done:
        return o.text;
    case Reason::NoPort:
        return capitalised(o.text) + ".";
    case Reason::Timeout:
        return "No bootloader answered within " + seconds(o.seconds) + ".";
    case Reason::Stopped:
        return "The attempt was stopped before a bootloader answered.";
    case Reason::WrongBootloader:
        return "The device answered \"" + o.text + "\", not as a korvex bootloader does.";
    case Reason::PortFailure:
        // A port failure while connecting reads exactly like a timeout, so o.seconds must be set
        // for it too; o.text is not shown. Later steps do show the port's words.
        if (o.step == Step::Connect)
            return "No bootloader answered within " + seconds(o.seconds) + ".";
        return portFailureInStep(o);
    case Reason::PortGone: {
        // Port 7 with device "ttyUSB0" gives "COM7 (ttyUSB0)"; without a device it is just "COM7".
        const std::string name =
            "COM" + std::to_string(o.port) + (o.device.empty() ? "" : " (" + o.device + ")");
        return name + " disappeared: check the cable and the adapter, then connect again.";
    }
    case Reason::NotConnected:
        return "No connection open.";
    case Reason::XoffTimeout:
        return "Timeout when waiting for XOFF after command.";
    case Reason::ModeTimeout:
        return "Timeout when entering programming mode.";
    case Reason::ModeRefused:
        // The explicit std::string gives both branches of the conditional the same type.
        return "Could not enter programming mode: " +
               (o.text.empty() ? std::string("no memory chosen.") : o.text);
    case Reason::XonTimeout:
        return "Timeout when waiting for XON after command.";
    case Reason::UploadTimeout:
        return "The device did not answer a record line within 1 s.";
    case Reason::FileNotOpened:
        return "Could not open file " + o.file + ". The file " + o.text + ".";
    case Reason::FileUnusable:
        if (o.line > 0)
            return "File error in " + o.file + ", line " + std::to_string(o.line) + ": " + o.text;
        return "File error in " + o.file + ": " + o.text;
    case Reason::OutOfMemory:
        return "Not enough memory for the image.";
    case Reason::EchoMismatch:
        return "The adapter's echo of what was sent came back wrong (" + o.text +
               "): the device's answer cannot be told from it.";
    }
    // Reached only with a value that is none of the enumerators, since each of them returns above.
    return std::string();
}

// Depends on the reason and, for PortFailure and EchoMismatch, on the step; the text, file and
// port fields play no part.
std::string remedyText(const Outcome &o)
{
    switch (o.reason) {
    case Reason::Done:
        return std::string();
    case Reason::NoPort:
        return "Check the cable, the port number and your permission to use the port, and close "
               "other programs that use it.";
    case Reason::Timeout:
        return "Reset the device into its bootloader (or set the pre-string that makes it enter), "
               "then check the baud rate, RS-485 on/off and the wiring (TX/RX, A/B).";
    case Reason::Stopped:
        return "Connect again when the device is ready.";
    case Reason::WrongBootloader:
        return "Check that the device runs the korvex bootloader and that the baud rate is right.";
    case Reason::PortFailure:
    case Reason::EchoMismatch: {
        // The port failed in a step: what helps is what helps when that step fails.
        Outcome inStep = o;
        // The copy gets a reason that is answered directly above or below, so the recursion goes
        // one level deep. An echo mismatch during Upload, for example, gives the advice for
        // UploadTimeout. Step::Connect is also the default of Outcome, so a failure whose step was
        // not set gets the advice for a connection timeout. File and Start have no timeout reason
        // of their own and take the general advice.
        switch (o.step) {
        case Step::Connect:
            inStep.reason = Reason::Timeout;
            return remedyText(inStep);
        case Step::Xoff:
            inStep.reason = Reason::XoffTimeout;
            return remedyText(inStep);
        case Step::Mode:
            inStep.reason = Reason::ModeTimeout;
            return remedyText(inStep);
        case Step::Xon:
            inStep.reason = Reason::XonTimeout;
            return remedyText(inStep);
        case Step::Upload:
            inStep.reason = Reason::UploadTimeout;
            return remedyText(inStep);
        case Step::File:
        case Step::Start:
            break;
        }
        return "Check the port and connect again.";
    }
    case Reason::PortGone:
        return "Wait for the port to come back in the list.";
    case Reason::NotConnected:
        return "Connect to the bootloader first.";
    case Reason::XoffTimeout:
        return "Reconnect; on RS-485 check the adapter's direction switching.";
    case Reason::ModeTimeout:
    case Reason::ModeRefused:
        return "Reconnect, and check that the memory (flash or EEPROM) exists on the device.";
    case Reason::XonTimeout:
        return "Reconnect and try again; a slow erase on a large device may need a retry.";
    case Reason::UploadTimeout:
        return "Reconnect and program again; try a lower baud rate, enable low-latency mode and "
               "check the cable.";
    case Reason::FileNotOpened:
        return "Check the path and that you may read the file.";
    case Reason::FileUnusable:
        return "Check that it is an Intel HEX file for this device and memory; build it again if "
               "it is incomplete.";
    case Reason::OutOfMemory:
        return "Close other programs and program again.";
    }
    return std::string();
}

// Works for a successful outcome too: Done has no remedy, so its text is returned alone, which may
// be empty.
std::string failureText(const Outcome &o)
{
    const std::string reason = reasonText(o);
    const std::string remedy = remedyText(o);
    if (remedy.empty())
        return reason;
    if (reason.empty())
        return remedy;
    // reason is not empty here, which back() requires. The check keeps the punctuation single: a
    // FileUnusable text "bad checksum" becomes "...: bad checksum. Check that ...", while "No
    // connection open." gets only a space before its remedy.
    const char last = reason.back();
    const bool closed = last == '.' || last == '!' || last == '?';
    return reason + (closed ? " " : ". ") + remedy;
}
