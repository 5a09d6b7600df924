// Device paths on Windows: a port has no device number, only its name;
// \\.\COM3 and COM3 name one port.

#include "ports.h"

#include <cctype>

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

std::string portName(const std::string &path)
{
    std::string name = path.compare(0, sizeof kDevicePrefix - 1, kDevicePrefix) == 0
                           ? path.substr(sizeof kDevicePrefix - 1)
                           : path;
    for (char &c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

bool IsDevicePath(const std::string &, std::string *)
{
    return true;
}

bool SameDevice(const std::string &pathA, const std::string &pathB)
{
    return !pathA.empty() && portName(pathA) == portName(pathB);
}
