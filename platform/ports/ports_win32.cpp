// The port source on Windows: the values of the serial-port registry key, in
// the registry's order; COM n is the device \\.\COMn. (KORVEX_COM_DIR, a
// directory of device links, has no meaning here.)
#include "ports.h"

#include "toolbox.h"
#include "win32_sync.h"

#include <string>
#include <vector>

namespace {

constexpr int kNameBufferSize = 1024;
constexpr int kDataBufferSize = 512;

Win32Lock gLock;
SerialPortSource gSource;

SerialPortSource InstalledSource()
{
    Win32LockGuard guard(gLock);
    return gSource;
}

std::string DevicePath(int number)
{
    return "\\\\.\\COM" + std::to_string(number);
}

std::vector<SerialPortInfo> ListRegistryPorts()
{
    std::vector<SerialPortInfo> ports;
    int count = 0;
    if (RegQueryInfoOnKey(REGKEY_HKLM, REG_SERIALCOMM_KEY, nullptr, &count, nullptr, nullptr,
                          nullptr) != 0)
        return ports;
    for (int index = 0; index < count; ++index) {
        char name[kNameBufferSize];
        int nameSize = kNameBufferSize;
        int type = 0;
        if (RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, index, name, &nameSize, nullptr,
                              nullptr, &type) != 0 ||
            type != kRegTypeString)
            continue;
        char text[kDataBufferSize + 1] = {};
        int size = 0;
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, text, kDataBufferSize, &size) != 0)
            continue;
        text[size] = '\0';
        const std::string portName = text;
        int number = 0;
        if (portName.size() < 4 || StrToInt(portName.c_str() + 3, &number) != 1 || number < 1)
            continue;
        ports.push_back({number, portName, DevicePath(number), name});
    }
    return ports;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts()
{
    if (SerialPortSource source = InstalledSource())
        return source();
    return ListRegistryPorts();
}

int ResolveSerialPort(int number, std::string *devicePath)
{
    if (SerialPortSource source = InstalledSource()) {
        for (const SerialPortInfo &port : source()) {
            if (port.number == number) {
                if (devicePath != nullptr)
                    *devicePath = port.device;
                return 0;
            }
        }
        return -1;
    }
    if (number < 1)
        return -1;
    // Any COM n may be opened; one that does not exist fails to open.
    if (devicePath != nullptr)
        *devicePath = DevicePath(number);
    return 0;
}

bool SerialPortStillPresent(const SerialPortInfo &port)
{
    for (const SerialPortInfo &listed : ListSerialPorts())
        if (listed.number == port.number && listed.device == port.device)
            return true;
    return false;
}

void InstallSerialPortSource(SerialPortSource source)
{
    Win32LockGuard guard(gLock);
    gSource = std::move(source);
}

void SetSerialPortSysfsRoot(const std::string &) {}
