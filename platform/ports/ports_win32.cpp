// The port source on Windows: the values of the serial-port registry key, in
// the registry's order; COM n is the device \\.\COMn. (KORVEX_COM_DIR, a
// directory of device links, has no meaning here.)
#include "ports.h"

#include "toolbox.h"
#include "win32_sync.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

constexpr int kNameBufferSize = 1024;
// The most data read from one value. The buffer for it has one byte more, for a NUL the value may
// lack.
constexpr int kDataBufferSize = 512;

// Each subkey of this key is one adapter. The second constant leads from there to the values
// PortName and LatencyTimer.
constexpr char kFtdiKey[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
constexpr char kFtdiParameters[] = "\\0000\\Device Parameters";

// Guards gSource and gLatencyKey. It is held just to copy or replace them, not while a source runs
// or the registry is read.
Win32Lock gLock;
SerialPortSource gSource;
std::string gLatencyKey;  // under HKEY_CURRENT_USER, for tests; empty: the driver's own

// Returns a copy, so the caller runs the source after the lock is released, and a source may
// itself call functions that take the lock.
SerialPortSource InstalledSource()
{
    Win32LockGuard guard(gLock);
    return gSource;
}

// The prefix is needed from COM10 up, where Windows does not accept the bare name as a device.
std::string DevicePath(int number)
{
    return "\\\\.\\COM" + std::to_string(number);
}

// Reads each value in two steps, name and type first and then the text. A value that disappears in
// between, or is not a plain string, is skipped.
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
        // size is at most kDataBufferSize after a successful read, so the index stays inside the
        // array.
        text[size] = '\0';
        const std::string portName = text;
        int number = 0;
        // Four characters are the least that leave a digit after the first three. "COM10" gives
        // 10, while "COM0" and "COMX" are skipped.
        if (portName.size() < 4 || StrToInt(portName.c_str() + 3, &number) != 1 || number < 1)
            continue;
        // The device path is built from the number and not from the text. The value's name serves
        // as the description.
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

// An installed source is the full truth about ports: a number it does not list fails. Without one
// any number from 1 up succeeds. The path is written on success and may be null.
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

// Lists the ports again at each call. Number and device both have to match, so a number that now
// belongs to another device does not count.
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

namespace {

// Opens a key for reading and closes it at the end of the scope. A null handle from get() means
// that the key could not be opened.
class RegistryKey {
public:
    RegistryKey(HKEY root, const std::string &name)
    {
        if (RegOpenKeyExA(root, name.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey()
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Compares without regard to case. The casts matter because toupper is undefined for negative char
// values.
bool SameName(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(a[k])) !=
            std::toupper(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

}  // namespace

// Finds the adapter whose PortName is the given port and reads its timer. The result keeps its
// defaults if there is no match or no timer.
PortLatency ReadPortLatency(const std::string &device)
{
    PortLatency latency;
    const std::string prefix = "\\\\.\\";
    // "\\.\COM7" becomes "COM7", the form stored in PortName; a name without the prefix is taken
    // as it is.
    const std::string portName =
        device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
    std::string base;
    {
        Win32LockGuard guard(gLock);
        base = gLatencyKey;
    }
    // A key set for tests is looked up under the current user, the driver's own under the local
    // machine.
    const HKEY root = base.empty() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (base.empty())
        base = kFtdiKey;
    const RegistryKey adapters(root, base);
    if (adapters.get() == nullptr)
        return latency;
    for (DWORD index = 0;; ++index) {
        char id[256];
        // Overwritten with the length of the name found, so it is set again for each subkey.
        DWORD idLength = sizeof id;
        const LONG found =
            RegEnumKeyExA(adapters.get(), index, id, &idLength, nullptr, nullptr, nullptr, nullptr);
        if (found == ERROR_NO_MORE_ITEMS)
            break;
        if (found != ERROR_SUCCESS)
            continue;
        const RegistryKey parameters(root, base + "\\" + id + kFtdiParameters);
        if (parameters.get() == nullptr)
            continue;
        char name[64] = {};
        // One byte is held back: the array starts as zeros, so a name stored without its NUL still
        // ends inside it.
        DWORD nameSize = sizeof name - 1;
        DWORD type = 0;
        if (RegQueryValueExA(parameters.get(), "PortName", nullptr, &type,
                             reinterpret_cast<LPBYTE>(name), &nameSize) != ERROR_SUCCESS ||
            type != REG_SZ || !SameName(std::string(name), portName))
            continue;
        DWORD value = 0;
        DWORD valueSize = sizeof value;
        // The port has been found at this point, so a missing timer or one of another type ends
        // the search instead of moving on to the next adapter.
        if (RegQueryValueExA(parameters.get(), "LatencyTimer", nullptr, &type,
                             reinterpret_cast<LPBYTE>(&value), &valueSize) != ERROR_SUCCESS ||
            type != REG_DWORD)
            return latency;
        latency.milliseconds = static_cast<int>(value);
        latency.howToChange = "in the Device Manager, " + portName +
                              ": Properties, Port Settings, Advanced, Latency Timer (msec)";
        return latency;
    }
    return latency;
}

void SetPortLatencyRegistryKey(const std::string &keyUnderCurrentUser)
{
    Win32LockGuard guard(gLock);
    gLatencyKey = keyUnderCurrentUser;
}

// Does nothing, as there is no sysfs here; it lets callers use the same interface on both systems.
void SetSerialPortSysfsRoot(const std::string &) {}
