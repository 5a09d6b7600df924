// Which listed serial port a port text (as -p and the station take it) names.
#pragma once

#include "ports.h"

#include <string>
#include <vector>

// How a port was named on the command line.
enum PortKind {
    PORT_BY_NUMBER,  // COMn or n
    PORT_BY_PATH,    // any path to the device, symlinks followed
    PORT_BY_USB,     // usb:VID:PID or usb:VID:PID:SERIAL
    PORT_BY_SERIAL,  // a USB adapter's serial number alone
};

struct PortRequest {
    PortKind kind = PORT_BY_NUMBER;
    std::string text;                         // as given
    int number = 0;                           // PORT_BY_NUMBER
    std::string vendorId, productId, serial;  // PORT_BY_USB (serial may be empty), PORT_BY_SERIAL
};

// Reads the --port text. false with a reason when it is none of the forms.
bool parsePortRequest(const std::string &text, PortRequest *request, std::string *message);

// The listed ports that the request names. A number names the port of that
// number; a path names the ports whose device is the same device (SameDevice:
// links and other names of it count); a USB identity names the ports of
// adapters with that VID:PID (and serial number).
std::vector<SerialPortInfo> matchingPorts(const PortRequest &request,
                                          const std::vector<SerialPortInfo> &ports,
                                          std::string *problem);

// "usb:VID:PID:SERIAL" of a USB adapter's port, "" for any other.
std::string usbIdentityText(const SerialPortInfo &port);

// One line of the port list: name, device, USB identity and product, or the
// description.
std::string portListLine(const SerialPortInfo &port);

// The ports of a station, one slot each: every request as given, a USB
// identity without a serial number taking every listed port that matches
// (each named by its USB identity with serial number, else by its device).
// false with the reason when two requests name the same port, when adapters
// that a request names report one serial number, or, with several requests,
// (a line for each) when a COM number names no listed port or a path that
// is there is no listed serial device. A path not there yet and a USB
// identity may name a port that comes later.
bool stationPorts(const std::vector<PortRequest> &requests,
                  const std::vector<SerialPortInfo> &ports, std::vector<std::string> *names,
                  std::string *problem);
