// The port source: which serial ports exist and which device is COM n.
//
// Linux: KORVEX_COM_DIR, when set (non-empty), is the only source: the ports are
// exactly the entries "comN" of that directory (any letter case, N >= 1
// without leading zeros) that are a device node or a symlink to one, in
// ascending N, named "COMN", device = the entry's path. A dangling symlink is
// a vanished port. Of entries with the same N in different case (com1, COM1)
// the first in byte order that resolves is taken. A missing or unreadable
// directory gives no ports.
//
// Otherwise, Linux: the kernel's serial devices (/sys/class/tty/*/device),
// numbered ttyS k -> COM(k+1), ttyUSB k -> COM(33+k), ttyACM k -> COM(65+k)
// (k < 32), any other in natural name order from COM97; device /dev/<name>.
// A ttyS slot with no UART behind it (sysfs type 0) is left out.
// Windows: the values of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM in
// the registry's order (those named COMn); device \\.\COMn, description the
// value's name. ResolveSerialPort gives \\.\COMn for any n >= 1 there: a port
// that does not exist fails to open.
//
// Nothing here fails loudly: an unreadable source gives an empty list.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct SerialPortInfo {
    int number;               // n of COM n
    std::string name;         // "COMn"
    std::string device;       // what to open: /dev/ttyUSB0, <dir>/com3, \\.\COM3
    std::string description;  // for a tooltip: USB product, VID:PID, serial number,
                              // or the target of a symlink; may be empty
    // The USB adapter behind the port, as its descriptor gives it; empty when
    // the port is no USB device or the system does not say.
    std::string usbVendorId{};   // four hex digits, e.g. "0403"
    std::string usbProductId{};  // four hex digits, e.g. "6001"
    std::string usbSerial{};
    std::string usbProduct{};  // the product's name
};

// The ports as the system reports them now (see above for the order).
std::vector<SerialPortInfo> ListSerialPorts();

// The device of COM `number`: 0 and *devicePath set, or -1 when there is no
// such port now. devicePath may be null (then only the presence is tested).
int ResolveSerialPort(int number, std::string *devicePath);

// Whether the device of a port listed a moment ago still exists, tested
// afresh (cheaper than listing again).
bool SerialPortStillPresent(const SerialPortInfo &port);

// ---- Latency ---------------------------------------------------------------
// The latency timer of the USB adapter behind a port (FTDI's): the adapter
// holds received bytes back up to that long before it hands them on, so a
// short answer may wait for it.
struct PortLatency {
    int milliseconds = -1;    // -1: the port has no such setting, or it cannot be read
    std::string howToChange;  // what sets it to 1 ms: a command, or where in the system
};
// Linux: <name>/device/latency_timer below /sys/class/tty (or a few levels
// up from that device), where <name> is the device node's name below /dev
// (links followed, '/' written as '!'). Windows: the FTDI driver's
// LatencyTimer of the port (its PortName) under
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<id>\0000\Device Parameters.
PortLatency ReadPortLatency(const std::string &device);

// ---- Device paths ------------------------------------------------------------
// Whether `path` can name a serial device: true, or false and in *why the
// path and what it is instead ("<path>: No such file or directory",
// "<path> is not a character device"). Windows: any path can (one that
// names no port matches none).
bool IsDevicePath(const std::string &path, std::string *why);

// Whether two paths name one device. POSIX: the same character device,
// symbolic links followed and devices compared by their number, not by name
// or inode (a node in /dev and a link to it elsewhere are one). Windows: the
// same port name, with or without the \\.\ prefix, in any letter case.
bool SameDevice(const std::string &pathA, const std::string &pathB);

// ---- Tests -------------------------------------------------------------------
// While installed, ListSerialPorts returns what `source` returns (called anew
// each time) and the other functions answer from it; KORVEX_COM_DIR and the
// system are not looked at. An empty function restores the system's source.
using SerialPortSource = std::function<std::vector<SerialPortInfo>()>;
void InstallSerialPortSource(SerialPortSource source);

// Linux: read the kernel's device list and the adapters' settings below
// `root` instead of "/" (<root>/sys/class/tty/...); device paths stay
// /dev/<name>. Empty restores the default: $KORVEX_SYSFS_ROOT when set
// (for tests of a whole program), else "/".
void SetSerialPortSysfsRoot(const std::string &root);
// Windows: look for the FTDI driver's settings under this key of
// HKEY_CURRENT_USER instead (its subkeys as FTDIBUS's). Empty restores it.
void SetPortLatencyRegistryKey(const std::string &keyUnderCurrentUser);
