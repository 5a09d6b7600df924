#include "state/outcome.h"

#include <cctype>
#include <cstdio>

namespace {

std::string capitalised(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Where a port failed during a programming run.
std::string portFailureInStep(const Outcome &o)
{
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

}  // namespace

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
        if (o.step == Step::Connect)
            return "No bootloader answered within " + seconds(o.seconds) + ".";
        return portFailureInStep(o);
    case Reason::PortGone: {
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
    }
    return std::string();
}

bool isProgrammingOutcome(const Outcome &o)
{
    return o.step != Step::Connect && o.step != Step::Start;
}
