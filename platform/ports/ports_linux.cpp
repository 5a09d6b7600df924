// The port source on Linux: KORVEX_COM_DIR, or the kernel's serial devices.
#include "ports.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both variables are read anew on each call and not cached, so a change in the environment counts
// from the next call on.
constexpr const char *kComDirVariable = "KORVEX_COM_DIR";
constexpr const char *kSysfsRootVariable = "KORVEX_SYSFS_ROOT";
// How far up from a tty's device directory an adapter's latency timer may lie.
constexpr int kLatencySearchDepth = 3;
// Also keeps ParseNumber from overflowing: the value is tested after each digit, so it never gets
// beyond 999999.
constexpr int kMaxPortNumber = 99999;
// Stable numbers: ttyS k -> COM(k+1), ttyUSB k -> COM(33+k), ttyACM k -> COM(65+k)
// for k below kFamilySize; anything else from COM97 on.
constexpr int kFamilySize = 32;
// The first number after the three families, which fill COM1 to 32, COM33 to 64 and COM65 to 96. A
// larger kFamilySize would make these ranges overlap.
constexpr int kFirstOtherPort = 97;
// How far up from a tty's device directory the USB device's attributes may lie.
constexpr int kUsbSearchDepth = 4;

// Guards gSource and gSysfsRoot. Readers take copies through InstalledSource and work on those
// after the lock is released.
std::mutex gMutex;
// An empty function means that the system is asked.
SerialPortSource gSource;
// Put in front of "/sys/...", so the empty string stands for the real root. While it is empty, the
// environment variable may supply a root.
std::string gSysfsRoot;

// Owns an open directory stream and closes it on every way out of a function. Copying is forbidden
// because two owners would close the same stream twice. A null stream from a failed opendir is
// allowed.
class DirCloser {
public:
    explicit DirCloser(DIR *dir) : dir_(dir) {}
    ~DirCloser()
    {
        if (dir_ != nullptr)
            closedir(dir_);
    }
    DirCloser(const DirCloser &) = delete;
    DirCloser &operator=(const DirCloser &) = delete;
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// Digits without a leading zero (just "0" for zero), at most kMaxPortNumber.
bool ParseNumber(const char *digits, int *number)
{
    // Refusing leading zeros leaves each number one spelling, so com3 is a port and com03 is not.
    // *number is written only on success.
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0'))
        return false;
    long value = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        if (value > kMaxPortNumber)
            return false;
    }
    *number = static_cast<int>(value);
    return true;
}

// "comN", any letter case, N >= 1.
bool ParseComEntry(const char *name, int *number)
{
    // At least four characters means that something follows "com"; the length is tested first so
    // that the three reads stay inside the name.
    if (std::strlen(name) < 4 || std::tolower(static_cast<unsigned char>(name[0])) != 'c' ||
        std::tolower(static_cast<unsigned char>(name[1])) != 'o' ||
        std::tolower(static_cast<unsigned char>(name[2])) != 'm')
        return false;
    // ParseNumber accepts "0", so com0 is turned away by the second test, which runs only after
    // *number has been set.
    return ParseNumber(name + 3, number) && *number >= 1;
}

// stat follows links: a link to a device counts as one, and a dangling link fails.
bool IsCharacterDevice(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

bool Exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Gives an empty string for a missing, unreadable or blank file alike; callers take that as
// "attribute not there". Trailing white space is cut so that values can be compared and joined.
std::string ReadFirstLine(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return std::string();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

std::string LinkTarget(const std::string &path)
{
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A path
    // that is no link gives -1 and thus an empty description.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(length));
}

std::string BaseName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry's own path becomes the device, not the link's target, so a link that is later pointed
// elsewhere is followed when the port is opened. A directory that cannot be opened gives an empty
// list.
std::vector<SerialPortInfo> ListComDir(const std::string &directory)
{
    std::vector<SerialPortInfo> ports;
    DirCloser dir(opendir(directory.c_str()));
    if (dir.get() == nullptr)
        return ports;
    std::vector<std::pair<int, std::string>> entries;
    while (const struct dirent *entry = readdir(dir.get())) {
        int number = 0;
        if (ParseComEntry(entry->d_name, &number))
            entries.emplace_back(number, entry->d_name);
    }
    // Ascending N; of entries naming the same N in different case, the first by name.
    std::sort(entries.begin(), entries.end());
    // 0 can stand for "none yet" because ParseComEntry lets only numbers from 1 through.
    int previous = 0;
    for (const auto &[number, name] : entries) {
        if (number == previous)
            continue;
        const std::string path = directory + "/" + name;
        if (!IsCharacterDevice(path))
            continue;  // dangling symlink (vanished port) or not a device
        // Set only after the entry has proved to be a device. If COM3 dangles and com3 resolves,
        // COM3 sorts first and is skipped, and com3 still gets its turn.
        previous = number;
        ports.push_back({number, "COM" + std::to_string(number), path, LinkTarget(path)});
    }
    return ports;
}

// Orders names with their digit runs compared as numbers (ttyX2 before ttyX10).
bool NaturalLess(const std::string &a, const std::string &b)
{
    // i and j move separately, because equal numbers may have runs of different length, such as 7
    // and 007.
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])) != 0)
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])) != 0)
                ++endB;
            std::string runA = a.substr(i, endA - i);
            std::string runB = b.substr(j, endB - j);
            // Leading zeros do not count. For a run of zeros only, find_first_not_of gives npos,
            // and min turns that into the whole length, leaving an empty run that sorts below any
            // other number.
            runA.erase(0, std::min(runA.find_first_not_of('0'), runA.size()));
            runB.erase(0, std::min(runB.find_first_not_of('0'), runB.size()));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare correctly as text. Nothing is converted, so long runs cannot overflow. For
            // ttyX2 and ttyX10, lengths 1 and 2 decide.
            if (runA.size() != runB.size())
                return runA.size() < runB.size();
            if (runA != runB)
                return runA < runB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out with all before it equal, so the one with less left comes first: ttyX
    // before ttyX1.
    return a.size() - i < b.size() - j;
}

// COM number of ttyS/ttyUSB/ttyACM k, or 0 for any other name.
int StableNumber(const std::string &name)
{
    static const struct {
        const char *prefix;
        int first;
    } families[] = {{"ttyUSB", 33}, {"ttyACM", 65}, {"ttyS", 1}};
    for (const auto &family : families) {
        const size_t length = std::strlen(family.prefix);
        int k = 0;
        // The whole rest of the name must be a number: ttyUSB3 gives 33 + 3 = 36, while ttySAC0
        // leaves "AC0" and fails. ttyS32 is beyond the family's range and also gives 0, so it is
        // numbered among the others.
        if (name.compare(0, length, family.prefix) == 0 && ParseNumber(name.c_str() + length, &k) &&
            k < kFamilySize)
            return family.first + k;
    }
    return 0;
}

// Product, VID:PID and serial number of the USB device a tty belongs to,
// with the description built from them.
void FillUsbIdentity(const std::string &deviceLink, SerialPortInfo *port)
{
    char resolved[PATH_MAX];
    // The link is resolved first because the walk upwards needs the real device path; the parents
    // of the link's own path are only class directories. If it does not resolve, the port keeps
    // its empty USB fields.
    if (realpath(deviceLink.c_str(), resolved) == nullptr)
        return;
    std::string directory = resolved;
    // Looks in the device's directory and up to three parents. A port that is not on USB normally
    // finds no IDs there and stays unchanged.
    for (int level = 0; level < kUsbSearchDepth && !directory.empty(); ++level) {
        const std::string vendor = ReadFirstLine(directory + "/idVendor");
        const std::string product = ReadFirstLine(directory + "/idProduct");
        // Both IDs must be present before a directory is taken as the USB device; product name and
        // serial number may be missing.
        if (!vendor.empty() && !product.empty()) {
            port->usbVendorId = vendor;
            port->usbProductId = product;
            port->usbProduct = ReadFirstLine(directory + "/product");
            port->usbSerial = ReadFirstLine(directory + "/serial");
            // With product "Adapter", IDs 0403 and 6001 and serial A1 this gives "Adapter,
            // 0403:6001, serial A1"; absent parts are left out with their separators.
            std::string text;
            if (!port->usbProduct.empty())
                text = port->usbProduct + ", ";
            text += vendor + ":" + product;
            if (!port->usbSerial.empty())
                text += ", serial " + port->usbSerial;
            port->description = text;
            return;
        }
        const size_t slash = directory.find_last_of('/');
        // Becomes empty at the top of the path, which ends the loop.
        directory =
            slash == std::string::npos || slash == 0 ? std::string() : directory.substr(0, slash);
    }
}

// Only the attributes are read below classDir, which may lie under a test's root; the device path
// is always in the real /dev.
SerialPortInfo KernelPort(int number, const std::string &name, const std::string &classDir)
{
    SerialPortInfo port{number, "COM" + std::to_string(number), "/dev/" + name, ""};
    FillUsbIdentity(classDir + "/" + name + "/device", &port);
    return port;
}

std::vector<SerialPortInfo> ListKernelPorts(const std::string &root)
{
    std::vector<SerialPortInfo> ports;
    const std::string classDir = root + "/sys/class/tty";
    DirCloser dir(opendir(classDir.c_str()));
    if (dir.get() == nullptr)
        return ports;
    std::vector<std::string> others;
    while (const struct dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string base = classDir + "/" + name;
        // Ttys with no hardware behind them, such as virtual consoles, have no device link and are
        // no serial ports.
        if (!Exists(base + "/device"))
            continue;
        // A legacy UART slot that the kernel found no chip for reports type 0.
        if (name.compare(0, 4, "ttyS") == 0 && ReadFirstLine(base + "/type") == "0")
            continue;
        const int number = StableNumber(name);
        // Stable numbers start at 1, so 0 safely marks a name without one. Such names wait until
        // all are known, since their numbers depend on their order.
        if (number == 0) {
            others.push_back(name);
            continue;
        }
        ports.push_back(KernelPort(number, name, classDir));
    }
    // readdir returns entries in no particular order, so sorting comes before numbering. A number
    // from COM97 up depends on which other such ports are present and can shift when one appears
    // or goes.
    std::sort(others.begin(), others.end(), NaturalLess);
    int number = kFirstOtherPort;
    for (const std::string &name : others) {
        ports.push_back(KernelPort(number, name, classDir));
        ++number;
    }
    // The families were added in directory order, so the whole list is sorted once more by number.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo &a, const SerialPortInfo &b) { return a.number < b.number; });
    return ports;
}

// Gives null for an unset and for an empty variable, so callers need only one test.
const char *ComDirectory()
{
    const char *directory = std::getenv(kComDirVariable);
    return directory != nullptr && directory[0] != '\0' ? directory : nullptr;
}

// Returns a copy of the source, and fills in the sysfs root if asked, under one lock. The caller
// runs the copy after the lock is gone, so a source may itself install another without a deadlock.
SerialPortSource InstalledSource(std::string *sysfsRoot)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (sysfsRoot != nullptr) {
        *sysfsRoot = gSysfsRoot;
        const char *fromEnvironment = std::getenv(kSysfsRootVariable);
        // A root set by SetSerialPortSysfsRoot goes before the environment; with neither, the root
        // stays empty.
        if (sysfsRoot->empty() && fromEnvironment != nullptr)
            *sysfsRoot = fromEnvironment;
    }
    return gSource;
}

// Empty when any part of the path does not exist, which callers use as the sign of failure.
std::string RealPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The kernel's name of the tty that `device` is: its node's path below /dev,
// with '/' as '!' (pts/3 -> pts!3); empty when it is no node in /dev.
std::string KernelTtyName(const std::string &device)
{
    // A node that is not there (yet) is named by its path.
    std::string node = RealPath(device);
    if (node.empty())
        node = device;
    const std::string dev = "/dev/";
    // The slash at the end of dev keeps out names such as /device, and the size test keeps out
    // "/dev/" with nothing behind it.
    if (node.compare(0, dev.size(), dev) != 0 || node.size() == dev.size())
        return std::string();
    std::string name = node.substr(dev.size());
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts()
{
    std::string root;
    // Order of precedence: an installed source, then the directory, then the kernel.
    // SerialPortStillPresent tests in the same order and must stay in step with it.
    if (SerialPortSource source = InstalledSource(&root))
        return source();
    if (const char *directory = ComDirectory())
        return ListComDir(directory);
    return ListKernelPorts(root);
}

int ResolveSerialPort(int number, std::string *devicePath)
{
    // Lists the ports anew on each call, so the answer fits the present state. When no port
    // matches, *devicePath is left as it was.
    for (const SerialPortInfo &port : ListSerialPorts()) {
        if (port.number == number) {
            if (devicePath != nullptr)
                *devicePath = port.device;
            return 0;
        }
    }
    return -1;
}

bool SerialPortStillPresent(const SerialPortInfo &port)
{
    std::string root;
    if (SerialPortSource source = InstalledSource(&root)) {
        // Device and number must both match, so a device that has moved to another COM number
        // counts as gone.
        for (const SerialPortInfo &listed : source())
            if (listed.device == port.device && listed.number == port.number)
                return true;
        return false;
    }
    if (ComDirectory() != nullptr)
        return IsCharacterDevice(port.device);
    // Tests the same device link that ListKernelPorts requires, not the node in /dev, and skips
    // reading the USB attributes.
    return Exists(root + "/sys/class/tty/" + BaseName(port.device) + "/device");
}

PortLatency ReadPortLatency(const std::string &device)
{
    // Starts with -1 and no hint, which is also the answer on every path that finds no readable
    // timer.
    PortLatency latency;
    const std::string name = KernelTtyName(device);
    if (name.empty())
        return latency;
    std::string root;
    (void)InstalledSource(&root);
    // The directory below is resolved, so the root must be too, or their lengths could not be
    // compared when a test's root is reached through a link.
    const std::string realRoot = root.empty() ? std::string() : RealPath(root);
    std::string directory = RealPath(root + "/sys/class/tty/" + name + "/device");
    // Tries the device's directory and two parents. The length test stops the climb at the root,
    // and also at once when the path did not resolve and is empty.
    for (int level = 0; level < kLatencySearchDepth && directory.size() > realRoot.size();
         ++level) {
        const std::string file = directory + "/latency_timer";
        const std::string text = ReadFirstLine(file);
        int milliseconds = 0;
        // A file that is missing or holds no plain number is passed over, and the search goes on
        // one level up.
        if (!text.empty() && ParseNumber(text.c_str(), &milliseconds)) {
            latency.milliseconds = milliseconds;
            // Named as the system names it, without the root a test gave.
            const std::string usbSerial = "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
            // Without the short usb-serial path, the file's real path is shown with the root's
            // length cut off: /tmp/r/sys/x below /tmp/r becomes /sys/x.
            const std::string shown =
                Exists(root + usbSerial) ? usbSerial : RealPath(file).substr(realRoot.size());
            latency.howToChange = "echo 1 | sudo tee " + shown;
            return latency;
        }
        directory = directory.substr(0, directory.find_last_of('/'));
    }
    return latency;
}

// Linux has no registry, so the call does nothing here; it exists so that callers link on both
// systems.
void SetPortLatencyRegistryKey(const std::string &) {}

void InstallSerialPortSource(SerialPortSource source)
{
    // A listing already under way keeps the copy it took; the new source counts from the next
    // call.
    std::lock_guard<std::mutex> lock(gMutex);
    gSource = std::move(source);
}

void SetSerialPortSysfsRoot(const std::string &root)
{
    // The lock keeps a reader from copying the string while it is being replaced.
    std::lock_guard<std::mutex> lock(gMutex);
    gSysfsRoot = root;
}
