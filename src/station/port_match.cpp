// Which listed serial port the user meant by the text given with --port.

#include "station/port_match.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// Fits in a 32-bit int, so the cast of an accepted number in parsePortRequest loses nothing.
constexpr long PORT_NUMBER_MAX = 99999;
constexpr size_t USB_ID_MAX_DIGITS = 4;

// Empty text is not a number, so a bare "COM", whose rest is empty, passes on to the later forms
// instead of being refused as a bad number.
bool isDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool isUsbId(const std::string &text)
{
    if (text.empty() || text.size() > USB_ID_MAX_DIGITS)
        return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Hex digits compared as numbers: "403" and "0403" are the same vendor.
bool sameUsbId(const std::string &a, const std::string &b)
{
    // Without this check strtoul would read an empty ID as 0, and a port without USB IDs would
    // match a request for vendor 0000.
    if (!isUsbId(a) || !isUsbId(b))
        return false;
    return std::strtoul(a.c_str(), nullptr, 16) == std::strtoul(b.c_str(), nullptr, 16);
}

bool startsWithCom(const std::string &text)
{
    return text.size() >= 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
           std::toupper(static_cast<unsigned char>(text[2])) == 'M';
}

// Keeps empty pieces and returns at least one: "0403:6001:" gives "0403", "6001" and "".
// parsePortRequest relies on this to refuse a trailing colon.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

}  // namespace

// The order of the tests decides what ambiguous text means. Digits win over a file name and a
// serial number, so "12345" is COM12345 and "123456" is refused; such a serial number needs the
// usb:VID:PID:SERIAL form. *request is written only on success, *message only on failure.
bool parsePortRequest(const std::string &text, PortRequest *request, std::string *message)
{
    PortRequest r;
    r.text = text;
    const std::string digits = startsWithCom(text) ? text.substr(3) : text;
    // A separator makes it a path without asking whether it exists, so a device that is not
    // plugged in yet is accepted here.
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) {
        r.kind = PORT_BY_PATH;
    } else if (text.compare(0, 4, "usb:") == 0 || text.compare(0, 4, "USB:") == 0) {
        const std::vector<std::string> parts = split(text.substr(4), ':');
        if (parts.size() < 2 || parts.size() > 3 || !isUsbId(parts[0]) || !isUsbId(parts[1]) ||
            (parts.size() == 3 && parts[2].empty())) {
            *message = "'" + text +
                       "' is not a USB identity (usb:VID:PID or usb:VID:PID:SERIAL, "
                       "VID and PID in hex)";
            return false;
        }
        r.kind = PORT_BY_USB;
        r.vendorId = parts[0];
        r.productId = parts[1];
        if (parts.size() == 3)
            r.serial = parts[2];
    } else if (isDigits(digits)) {
        // strtol sets errno on overflow but never clears it, so an old error would make a good
        // number fail the test below.
        errno = 0;
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (errno != 0 || value < 1 || value > PORT_NUMBER_MAX) {
            *message = "'" + text +
                       "' is not a port (COMn or n from 1, a device path, "
                       "usb:VID:PID[:SERIAL] or a serial number)";
            return false;
        }
        r.kind = PORT_BY_NUMBER;
        r.number = static_cast<int>(value);
    } else if (text.empty()) {
        *message = "--port needs a port";
        return false;
    } else if (std::error_code error; std::filesystem::exists(text, error)) {
        r.kind = PORT_BY_PATH;  // a file in the working directory
    } else {
        r.kind = PORT_BY_SERIAL;
        r.serial = text;
    }
    *request = r;
    return true;
}

// *problem must be empty on entry, or the general message at the end is not written. An empty
// result is the only sign of failure.
std::vector<SerialPortInfo> matchingPorts(const PortRequest &request,
                                          const std::vector<SerialPortInfo> &ports,
                                          std::string *problem)
{
    std::vector<SerialPortInfo> found;
    if (request.kind == PORT_BY_PATH && !IsDevicePath(request.text, problem))
        return found;
    for (const SerialPortInfo &port : ports) {
        bool match = false;
        switch (request.kind) {
        case PORT_BY_NUMBER:
            match = port.number == request.number;
            break;
        case PORT_BY_PATH:
            // By the device it is, not by name: a node in /dev and a link
            // elsewhere (/dev/serial/by-id/...) are one port.
            match = SameDevice(request.text, port.device);
            break;
        case PORT_BY_USB:
            // IDs compare as numbers, the serial number exactly and by case. "usb:403:6001"
            // matches a listed 0403 and 6001 with any serial number, or with none.
            match = sameUsbId(port.usbVendorId, request.vendorId) &&
                    sameUsbId(port.usbProductId, request.productId) &&
                    (request.serial.empty() || port.usbSerial == request.serial);
            break;
        case PORT_BY_SERIAL:
            match = !port.usbSerial.empty() && port.usbSerial == request.serial;
            break;
        }
        if (match)
            found.push_back(port);
    }
    if (found.empty() && problem->empty())
        *problem = "no listed serial port is " + request.text;
    return found;
}

std::string usbIdentityText(const SerialPortInfo &port)
{
    if (port.usbVendorId.empty() || port.usbProductId.empty())
        return std::string();
    std::string text = "usb:" + port.usbVendorId + ":" + port.usbProductId;
    if (!port.usbSerial.empty())
        text += ":" + port.usbSerial;
    return text;
}

std::string portListLine(const SerialPortInfo &port)
{
    // Names up to 8 characters are padded so that the devices line up: "COM3" is followed by five
    // spaces. A name too long for the buffer is cut.
    char head[64];
    std::snprintf(head, sizeof head, "%-8s ", port.name.c_str());
    std::string line = head + port.device;
    const std::string usb = usbIdentityText(port);
    std::string rest = usb.empty() ? port.description : usb;
    if (!usb.empty() && !port.usbProduct.empty())
        rest += "  " + port.usbProduct;
    if (!rest.empty()) {
        const size_t deviceColumn = 28;
        // 28 columns for the device and one blank: "/dev/ttyUSB0", 12 characters, gets 16 + 1
        // spaces. The test also keeps the unsigned subtraction from wrapping for a longer device.
        line += port.device.size() < deviceColumn
                    ? std::string(deviceColumn - port.device.size(), ' ') + " "
                    : std::string(" ");
        line += rest;
    }
    return line;
}

// Two passes: the first gathers names and stops at a clash, the second refuses ports that cannot
// turn up. *names is filled on the way and may hold entries when false is returned, so use it only
// on true.
bool stationPorts(const std::vector<PortRequest> &requests,
                  const std::vector<SerialPortInfo> &ports, std::vector<std::string> *names,
                  std::string *problem)
{
    names->clear();
    std::vector<std::string> seen;  // the port each name stands for, as far as it is listed
    // names and seen grow together, so index k in one belongs to k in the other. With no such port
    // listed, "3" and "COM3" still clash, as both come in as COM3.
    auto add = [&](const std::string &name, const std::string &same) {
        for (size_t k = 0; k < seen.size(); ++k)
            if (seen[k] == same) {
                *problem =
                    name + " names the same port as " + (*names)[k] + ": each port is one slot";
                return false;
            }
        names->push_back(name);
        seen.push_back(same);
        return true;
    };
    for (const PortRequest &request : requests) {
        std::string why;
        const std::vector<SerialPortInfo> found = matchingPorts(request, ports, &why);
        // Adapters that report one serial number cannot be told apart: a
        // slot's worker would find two ports for its one.
        for (size_t a = 0; a < found.size(); ++a)
            for (size_t b = a + 1; b < found.size(); ++b)
                if (!found[a].usbSerial.empty() && found[a].usbSerial == found[b].usbSerial) {
                    *problem = request.text + ": " + found[a].device + " and " + found[b].device +
                               " report the same serial number " + found[a].usbSerial +
                               ": their slots cannot be told apart";
                    return false;
                }
        // Each matching adapter gets a slot of its own. With none listed, the request falls
        // through and takes one slot under its own text.
        if (request.kind == PORT_BY_USB && request.serial.empty() && !found.empty()) {
            for (const SerialPortInfo &port : found) {
                const std::string identity = usbIdentityText(port);
                // Without a serial number the identity is only VID and PID, which two equal
                // adapters share, so the device has to name the slot.
                const std::string name = port.usbSerial.empty() ? port.device : identity;
                if (!add(name, port.name))
                    return false;
            }
            continue;
        }
        const std::string name =
            request.kind == PORT_BY_NUMBER ? "COM" + std::to_string(request.number) : request.text;
        // With one match the listed name is the key, so a path and a COM number for the same port
        // clash. With none, the name stands for itself.
        if (!add(name, found.size() == 1 ? found[0].name : name))
            return false;
    }
    // Ports that can never be there: a number no listed port has, a path
    // that is there but is no listed serial device. Each is named.
    std::string never;
    for (const PortRequest &request : requests) {
        if (requests.size() < 2)
            break;  // one port is the loop, which waits for any port
        std::string why;
        const std::vector<SerialPortInfo> found = matchingPorts(request, ports, &why);
        std::error_code error;
        // The message for a number is built anew because why quotes the text as given, "3" instead
        // of COM3.
        if (found.empty() &&
            (request.kind == PORT_BY_NUMBER ||
             (request.kind == PORT_BY_PATH && std::filesystem::exists(request.text, error))))
            never += (never.empty() ? "" : "\n") +
                     (request.kind == PORT_BY_NUMBER
                          ? "no listed serial port is COM" + std::to_string(request.number)
                          : why);
    }
    if (!never.empty()) {
        *problem = never;
        return false;
    }
    return true;
}
