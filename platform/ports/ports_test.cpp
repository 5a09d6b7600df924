// The port source (KORVEX_COM_DIR, the kernel's device list) and the
// serial-port registry key built on it.
#include "ports.h"
#include "syscalls.h"
#include "toolbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <pty.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Owns one directory under /tmp for the life of the object and removes it with everything in it at
// the end, so each test that declares one builds its links and files in a place of its own.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/korvex-ports-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal. If it fails, path_ stays empty.
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, which a destructor must
        // not do.
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory in its own destructor while the first object still uses
    // it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The target is not checked, so a dangling link can be made on purpose. ASSERT_EQ leaves this
// function and not the calling test, which is then marked as failed but goes on.
void Link(const std::string &target, const std::string &link)
{
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// The text gets a closing newline, like an attribute file of sysfs. The expected strings further
// down have none, so the reader under test has to strip it. The temporary stream closes at the end
// of its statement, which puts the content in place before the next step.
void WriteFile(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text << "\n";
}

// A made-up sysfs tree: /sys/class/tty/<name>/device links to the device
// under /sys/devices that the kernel would name.
struct FakeSysfs {
    // Has to be declared before the two paths below: members are initialised in declaration order,
    // and both are built from root.path().
    TempDir root;
    const std::string tty = root.path() + "/sys/class/tty";
    const std::string devices = root.path() + "/sys/devices";

    // The target may be several levels deep, as in "pci0/usb1/1-1/1-1:1.0/ttyUSB0". All its parent
    // directories are created too, so that attribute files can be put at any level above the
    // device.
    void device(const std::string &name, const std::string &target) const
    {
        fs::create_directories(devices + "/" + target);
        fs::create_directories(tty + "/" + name);
        Link(devices + "/" + target, tty + "/" + name + "/device");
    }
};

// Every test starts with no KORVEX_COM_DIR and the system's sources.
class PortSource : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // The environment and the installed sources belong to the whole process, not to the fixture.
    // Running this after a test as well as before it keeps one that stopped at an ASSERT from
    // passing its settings on to the next.
    static void Reset()
    {
        unsetenv("KORVEX_COM_DIR");
        InstallSerialPortSource(nullptr);
        RegInstallFakeSerialCommKey(nullptr);
        SetSerialPortSysfsRoot("");
    }
};

// Reduces a list to its names, so one comparison checks both which ports are there and their
// order.
std::vector<std::string> Names(const std::vector<SerialPortInfo> &ports)
{
    std::vector<std::string> names;
    for (const SerialPortInfo &port : ports)
        names.push_back(port.name);
    return names;
}

// Twelve entries go in and three ports come out. Names match in any mix of case, the number has to
// be a plain decimal from 1 up, and the entry has to lead to a character device.
TEST_F(PortSource, ComDirectoryListsItsComEntriesInNumberOrder)
{
    TempDir dir;
    const std::string d = dir.path();
    Link("/dev/null", d + "/com10");
    Link("/dev/null", d + "/COM2");
    Link("/dev/zero", d + "/Com1");
    Link("/dev/null", d + "/cOm1");          // same number again: one entry only
    Link(d + "/gone", d + "/com3");          // dangling: the adapter has vanished
    WriteFile(d + "/com4", "not a device");  // neither a device nor a link to one
    Link("/dev/null", d + "/com0");          // no COM0
    Link("/dev/null", d + "/com05");         // leading zero: not a port name
    Link("/dev/null", d + "/comX");
    Link("/dev/null", d + "/com7.bak");
    Link("/dev/null", d + "/ttyUSB0");
    // The name fits, but a directory is not a device.
    fs::create_directory(d + "/com8");
    setenv("KORVEX_COM_DIR", d.c_str(), 1);

    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    // The order is numeric: sorted as text, "COM10" would come before "COM2".
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].number, 1);
    EXPECT_EQ(ports[0].device, d + "/Com1");  // "Com1" sorts before "cOm1"
    // The other link for number 1 leads to /dev/null, so /dev/zero here proves which of the two
    // was kept. The description is the link's target.
    EXPECT_EQ(ports[0].description, "/dev/zero");
    EXPECT_EQ(ports[2].number, 10);
    // The device is the link's own path in its own spelling, while the name is put in capitals.
    EXPECT_EQ(ports[2].device, d + "/com10");

    std::string device;
    EXPECT_EQ(ResolveSerialPort(2, &device), 0);
    EXPECT_EQ(device, d + "/COM2");
    // What the list leaves out cannot be resolved either: com3 dangles and com4 is a plain file.
    // The null pointer in the next check shows that the path output is optional.
    EXPECT_EQ(ResolveSerialPort(3, &device), -1);
    EXPECT_EQ(ResolveSerialPort(4, nullptr), -1);

    EXPECT_TRUE(SerialPortStillPresent(ports[1]));
    // Removes the link itself and not /dev/null behind it. ports[1] is a copy taken earlier, so
    // the check that follows has to look at the directory again.
    fs::remove(d + "/COM2");
    EXPECT_FALSE(SerialPortStillPresent(ports[1]));
}

// A source that cannot be found counts as one without ports: the list is empty and a lookup gives
// -1.
TEST_F(PortSource, AMissingSourceGivesNoPorts)
{
    setenv("KORVEX_COM_DIR", "/nonexistent/korvex-com-dir", 1);
    EXPECT_TRUE(ListSerialPorts().empty());
    EXPECT_EQ(ResolveSerialPort(1, nullptr), -1);

    // Cleared so that the second half reaches the sysfs tree instead of the port directory.
    unsetenv("KORVEX_COM_DIR");
    SetSerialPortSysfsRoot("/nonexistent/korvex-sysfs");
    EXPECT_TRUE(ListSerialPorts().empty());
}

// The kernel's devices, from a made-up sysfs tree.
TEST_F(PortSource, KernelDevicesGetStableNumbers)
{
    FakeSysfs sysfs;
    const TempDir &root = sysfs.root;
    const std::string &tty = sysfs.tty;
    const std::string &devices = sysfs.devices;
    auto device = [&](const std::string &name, const std::string &target) {
        sysfs.device(name, target);
    };
    device("ttyS0", "platform/serial8250/port0");
    WriteFile(tty + "/ttyS0/type", "4");
    device("ttyS1", "platform/serial8250/port1");
    WriteFile(tty + "/ttyS1/type", "0");  // no chip behind this slot
    // No type file is written for this one, yet it is expected as COM4: a missing type does not
    // rule a port out, while the "0" of ttyS1 does.
    device("ttyS3", "pnp0/00:03");
    device("ttyUSB0", "pci0/usb1/1-1/1-1:1.0/ttyUSB0");
    // The USB attributes lie two levels above the linked device, past 1-1:1.0. For ttyACM2 below
    // they lie one level above, so the lookup has to climb and cannot count on a fixed depth.
    WriteFile(devices + "/pci0/usb1/1-1/idVendor", "0403");
    WriteFile(devices + "/pci0/usb1/1-1/idProduct", "6001");
    WriteFile(devices + "/pci0/usb1/1-1/product", "FT232R USB UART");
    WriteFile(devices + "/pci0/usb1/1-1/serial", "A50285BI");
    device("ttyACM2", "pci0/usb1/1-2/1-2:1.0");
    WriteFile(devices + "/pci0/usb1/1-2/idVendor", "2e8a");
    WriteFile(devices + "/pci0/usb1/1-2/idProduct", "000a");
    // Created before ttyAMA2 to show that the order comes from the numbers in the names: 2 before
    // 10, unlike a sort as text.
    device("ttyAMA10", "amba/uart10");
    device("ttyAMA2", "amba/uart2");
    device("ttyS40", "platform/serial8250/port40");  // past the ttyS range
    device("ttyUSB32", "pci0/usb1/1-3/1-3:1.0/ttyUSB32");
    // Entries without a device link are not ports.
    fs::create_directories(tty + "/tty0");  // a console: no device
    fs::create_directories(tty + "/ptmx");
    SetSerialPortSysfsRoot(root.path());

    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    // Numbers follow from the names: ttyS0 is COM1 and ttyS3 is COM4, with the empty slot ttyS1
    // closing no gap; ttyUSB0 is COM33; ttyACM2 is COM67, two past COM65. Ports without a fixed
    // place follow from COM97 on, in order of name and then number: ttyAMA2, ttyAMA10, ttyS40,
    // ttyUSB32.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"COM1", "/dev/ttyS0"},    {"COM4", "/dev/ttyS3"},      {"COM33", "/dev/ttyUSB0"},
        {"COM67", "/dev/ttyACM2"}, {"COM97", "/dev/ttyAMA2"},   {"COM98", "/dev/ttyAMA10"},
        {"COM99", "/dev/ttyS40"},  {"COM100", "/dev/ttyUSB32"},
    };
    // Has to be an ASSERT: the loop indexes both lists by the expected size and would run past the
    // end of a shorter result.
    ASSERT_EQ(ports.size(), expected.size()) << ::testing::PrintToString(Names(ports));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ports[i].name, expected[i].first);
        EXPECT_EQ(ports[i].device, expected[i].second);
        EXPECT_EQ("COM" + std::to_string(ports[i].number), ports[i].name);
    }
    // The parts are product, vendor:product and serial. A missing part takes its comma with it, so
    // the next port, with no product or serial file, shows the bare "2e8a:000a".
    EXPECT_EQ(ports[2].description, "FT232R USB UART, 0403:6001, serial A50285BI");
    EXPECT_EQ(ports[3].description, "2e8a:000a");
    EXPECT_EQ(ports[0].description, "");
    // The same identity field by field, for matching a port by it.
    EXPECT_EQ(ports[2].usbVendorId, "0403");
    EXPECT_EQ(ports[2].usbProductId, "6001");
    EXPECT_EQ(ports[2].usbSerial, "A50285BI");
    EXPECT_EQ(ports[2].usbProduct, "FT232R USB UART");
    EXPECT_EQ(ports[3].usbVendorId + ":" + ports[3].usbProductId, "2e8a:000a");
    // Joining the fields tests them together: the sum is empty when both are.
    EXPECT_EQ(ports[3].usbSerial + ports[3].usbProduct, "");
    EXPECT_EQ(ports[0].usbVendorId + ports[0].usbSerial, "");

    EXPECT_TRUE(SerialPortStillPresent(ports[2]));
    // The directory ttyUSB0 itself stays, so it is the device link that decides whether the port
    // is still there.
    fs::remove(tty + "/ttyUSB0/device");  // unplugged
    EXPECT_FALSE(SerialPortStillPresent(ports[2]));
}

// An adapter's latency timer, found beside its tty's device or a few levels
// up, named the way that sets it; a port without one has none.
TEST_F(PortSource, TheLatencyTimerOfAnAdapterIsReadFromItsDevice)
{
    FakeSysfs sysfs;
    const TempDir &root = sysfs.root;
    const std::string &devices = sysfs.devices;
    auto device = [&](const std::string &name, const std::string &target) {
        sysfs.device(name, target);
    };
    // FTDI: the timer on the usb-serial port, which the usb-serial bus lists.
    device("ttyUSB0", "pci0/usb1/1-1/1-1:1.0/ttyUSB0");
    WriteFile(devices + "/pci0/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer", "16");
    // Because of this link the expected command names the short path on the usb-serial bus.
    // ttyUSB1 has no such link and is named by its place under /sys/devices. Neither command
    // contains the temporary root.
    Link(devices + "/pci0/usb1/1-1/1-1:1.0/ttyUSB0",
         root.path() + "/sys/bus/usb-serial/devices/ttyUSB0");
    // A timer one level up, on no bus the command could name.
    device("ttyUSB1", "pci0/usb1/1-2/1-2:1.0/ttyUSB1");
    WriteFile(devices + "/pci0/usb1/1-2/1-2:1.0/latency_timer", "2");
    device("ttyACM0", "pci0/usb1/1-3/1-3:1.0");  // no such setting
    device("ttyUSB2", "pci0/usb1/1-4/1-4:1.0/ttyUSB2");
    // A timer that is not a number counts as no timer: -1 and no command.
    WriteFile(devices + "/pci0/usb1/1-4/1-4:1.0/ttyUSB2/latency_timer", "sixteen");
    // A pseudo-terminal reached through a link of a port directory: pts/N is pts!N.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // For example "/dev/pts/5" gives "pts/5", and then "pts!5" as the name in the tree: a
    // directory name cannot hold a slash, so the kernel puts an exclamation mark there.
    const std::string pts = std::string(name).substr(std::string("/dev/").size());
    std::string kernelName = pts;
    kernelName.replace(kernelName.find('/'), 1, "!");
    device(kernelName, "virtual/pty");
    WriteFile(devices + "/virtual/pty/latency_timer", "1");
    // The port is asked for by this link, so the lookup has to follow it to the /dev/pts node
    // before it can form the name used in sysfs.
    Link(name, root.path() + "/com/com3");
    SetSerialPortSysfsRoot(root.path());

    // One device path with its expected timer. Where there is no timer, milliseconds is -1 and
    // howToChange is empty.
    struct Case {
        std::string device;
        int milliseconds;
        std::string howToChange;
    };
    // ttyS7 has no entry in the tree. The last path ends in ttyUSB0, which does have a timer, but
    // it is a directory: matching the last part of a path is not enough.
    const Case cases[] = {
        {"/dev/ttyUSB0", 16, "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"},
        {"/dev/ttyUSB1", 2, "echo 1 | sudo tee /sys/devices/pci0/usb1/1-2/1-2:1.0/latency_timer"},
        {"/dev/ttyACM0", -1, ""},
        {"/dev/ttyUSB2", -1, ""},
        {"/dev/ttyS7", -1, ""},
        {root.path() + "/com/com3", 1, "echo 1 | sudo tee /sys/devices/virtual/pty/latency_timer"},
        {root.path() + "/sys/class/tty/ttyUSB0", -1, ""},  // no device node
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        const PortLatency latency = ReadPortLatency(c.device);
        EXPECT_EQ(latency.milliseconds, c.milliseconds);
        EXPECT_EQ(latency.howToChange, c.howToChange);
    }

    // The root of a whole program's tests comes from the environment.
    SetSerialPortSysfsRoot("");
    ASSERT_EQ(setenv("KORVEX_SYSFS_ROOT", root.path().c_str(), 1), 0);
    EXPECT_EQ(ReadPortLatency("/dev/ttyUSB0").milliseconds, 16);
    // Reset() does not cover this variable, so the test clears it itself.
    unsetenv("KORVEX_SYSFS_ROOT");
    close(master);
    close(slave);
}

// A source installed by a program goes before the others. KORVEX_COM_DIR names a missing directory
// here, which would give an empty list if it were consulted.
TEST_F(PortSource, AnInstalledSourceReplacesTheSystem)
{
    InstallSerialPortSource([] {
        // The values are number, name, device and description.
        return std::vector<SerialPortInfo>{{5, "COM5", "/dev/fake5", "fake"}};
    });
    setenv("KORVEX_COM_DIR", "/nonexistent", 1);
    EXPECT_EQ(Names(ListSerialPorts()), std::vector<std::string>{"COM5"});
    std::string device;
    EXPECT_EQ(ResolveSerialPort(5, &device), 0);
    EXPECT_EQ(device, "/dev/fake5");
}

// The result is 1 for a number and 0 for anything else. The table covers both sides of the int
// limits, blanks around the number, a sign standing alone or doubled, and text after the digits.
// "007" is 7: a leading zero does not mean octal.
TEST(StrToIntTest, AcceptsOnlyOneSignedDecimalNumber)
{
    const struct {
        const char *text;
        int result;
        int value;  // the output; 777 when untouched
    } cases[] = {
        {"3", 1, 3},
        {"12", 1, 12},
        {"  42  ", 1, 42},
        {"\t-7\n", 1, -7},
        {"+8", 1, 8},
        {"007", 1, 7},
        {"2147483647", 1, INT_MAX},
        {"-2147483648", 1, INT_MIN},
        {"2147483648", 0, 777},
        {"-2147483649", 0, 777},
        {"99999999999999999999", 0, 777},
        {"", 0, 777},
        {"   ", 0, 777},
        {"+", 0, 777},
        {"- 5", 0, 777},
        {"+-5", 0, 777},
        {"--5", 0, 777},
        {"5x", 0, 777},
        {"5 6", 0, 777},
        {"0x10", 0, 777},
        {"1.5", 0, 777},
    };
    for (const auto &c : cases) {
        // Set afresh for each text, so a failed call that still wrote its output would show.
        int value = 777;
        EXPECT_EQ(StrToInt(c.text, &value), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(StrToInt(nullptr, nullptr), 0);
}

// What the list builder does with the key: count, then per value enumerate,
// ask the string's size, read it, and take the number after "COM".
struct Entry {
    std::string label;
    int number;
    bool operator==(const Entry &other) const
    {
        return label == other.label && number == other.number;
    }
};

// Lets a failed comparison print an entry as COM1=1 instead of its bytes. It has to be in the
// namespace of Entry, where argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &out, const Entry &entry)
{
    return out << entry.label << "=" << entry.number;
}

// Walks the key as a client would, with every answer free to change between two calls: a value
// that fails at any step is skipped and the loop goes on.
std::vector<Entry> BuildList()
{
    std::vector<Entry> entries;
    int count = 0;
    // The result is not checked because a failed query sets the count to 0, which leaves the loop
    // nothing to do.
    RegQueryInfoOnKey(REGKEY_HKLM, REG_SERIALCOMM_KEY, nullptr, &count, nullptr, nullptr, nullptr);
    for (int index = 0; index < count; ++index) {
        char name[1024];
        // Capacity on the way in, length on the way out, so it has to be set again for each value.
        int nameSize = sizeof name;
        unsigned char data[512];
        int dataSize = sizeof data;
        int type = -1;
        if (RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, index, name, &nameSize, data,
                              &dataSize, &type) != 0 ||
            type != kRegTypeString)
            continue;
        int size = 0;
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, nullptr, 0, &size) != 0)
            continue;
        // One byte more than the data, since a string value may be stored without its NUL: "COM12"
        // with 5 bytes gets 6. The extra byte also keeps data() from being null for an empty
        // value, which would turn the read into another size query.
        std::vector<char> text(static_cast<size_t>(size) + 1);
        // size is passed by value as the capacity and by address as the output. A value that has
        // grown since the size query does not fit and is skipped.
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, text.data(), size, &size) != 0)
            continue;
        text[static_cast<size_t>(size)] = '\0';
        int number = 0;
        // Guards the step of three characters: "CO" has nothing at that position. The number stays
        // 0 here, and also when StrToInt refuses the text.
        if (std::string(text.data()).size() >= 3)
            StrToInt(text.data() + 3, &number);
        entries.push_back({text.data(), number});
    }
    return entries;
}

// The same directory seen through the registry calls: each port is a value whose name is the
// device path and whose data is the port name.
TEST_F(PortSource, SerialCommKeyPresentsTheComDirectory)
{
    TempDir dir;
    Link("/dev/null", dir.path() + "/com10");
    Link("/dev/null", dir.path() + "/com2");
    Link("/dev/null", dir.path() + "/COM1");
    setenv("KORVEX_COM_DIR", dir.path().c_str(), 1);

    EXPECT_EQ(BuildList(), (std::vector<Entry>{{"COM1", 1}, {"COM2", 2}, {"COM10", 10}}));

    // All start at -1, so an output that was not written cannot pass for a 0.
    int subKeys = -1, values = -1, longestSubKey = -1, longestName = -1, longestData = -1;
    // The key name in small letters shows that keys are matched without regard to case.
    EXPECT_EQ(RegQueryInfoOnKey(REGKEY_HKLM, "hardware\\devicemap\\serialcomm", &subKeys, &values,
                                &longestSubKey, &longestName, &longestData),
              0);
    EXPECT_EQ(subKeys, 0);
    EXPECT_EQ(values, 3);
    EXPECT_EQ(longestName, static_cast<int>((dir.path() + "/com10").size()));
    EXPECT_EQ(longestData, 6);  // "COM10" and its NUL

    char name[1024];
    int nameSize = sizeof name;
    char data[512];
    int dataSize = sizeof data;
    int type = -1;
    ASSERT_EQ(RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, 0, name, &nameSize, data,
                                &dataSize, &type),
              0);
    EXPECT_EQ(std::string(name), dir.path() + "/COM1");
    EXPECT_EQ(nameSize, static_cast<int>(std::string(name).size()));
    // The data size counts the NUL. The explicit 5 takes it into the expected string too, where a
    // plain "COM1" would have 4 characters.
    EXPECT_EQ(std::string(data, static_cast<size_t>(dataSize)), std::string("COM1", 5));
    EXPECT_EQ(type, kRegTypeString);

    // A port that vanishes between the enumeration and the read is not read.
    fs::remove(dir.path() + "/COM1");
    int size = 99;
    // name still holds the path found by the enumeration, but the directory is read anew for this
    // call. The result is a negative code and the 99 in size is replaced by 0.
    EXPECT_LT(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 0);

    // No other key exists.
    values = 5;
    EXPECT_EQ(RegQueryInfoOnKey(REGKEY_HKLM, "SOFTWARE\\korvex", nullptr, &values, nullptr, nullptr,
                                nullptr),
              kRegKeyNotFound);
    // The 5 from before is overwritten even though the call failed, which is what lets BuildList
    // ignore the result.
    EXPECT_EQ(values, 0);
    EXPECT_EQ(RegQueryInfoOnKey(REGKEY_HKCU, REG_SERIALCOMM_KEY, nullptr, &values, nullptr, nullptr,
                                nullptr),
              kRegKeyNotFound);

    unsetenv("KORVEX_COM_DIR");
    setenv("KORVEX_COM_DIR", "/nonexistent", 1);
    EXPECT_TRUE(BuildList().empty());
}

// Twelve made-up values, each with name, type and data, cover the types, the buffer limits and
// missing terminators. The two expectation tables below go by the same index.
TEST_F(PortSource, RegistryValuesFollowTheToolboxRules)
{
    // One byte more than the 512-byte buffers used here; "Exact" is the value that just fits.
    const std::string big(513, 'x');
    RegInstallFakeSerialCommKey([&] {
        // Lengths are given where a NUL belongs to the data. Without one the literal ends before
        // its NUL, as "COM12" does on purpose.
        return std::vector<RegFakeValue>{
            {"\\Device\\Serial0", 1, std::string("COM1", 5)},
            {"\\Device\\VCP0", 2, std::string("COM10\0", 6)},
            {"\\Device\\Binary", 3, "COM4"},
            {"\\Device\\Dword", 4, std::string("\x05\0\0\0", 4)},
            {"\\Device\\Multi", 7, std::string("COM5\0\0", 6)},
            {"\\Device\\Weird", 11, "COM6"},
            {"\\Device\\Negative", -3, "COM7"},
            {"\\Device\\Big", 1, big},
            {"\\Device\\Exact", 1, std::string(512, 'y')},
            {"\\Device\\Unterminated", 1, "COM12"},
            {"\\Device\\Short", 1, std::string("CO", 3)},
            {std::string(1024, 'n'), 1, std::string("COM13", 6)},
        };
    });

    // The types 11 and -3 are outside the known range and come back as 0. The two -1 entries are
    // failed calls, which leave the type alone: index 7 has 513 bytes of data, and index 11 has a
    // name of 1024 characters that needs 1025 with its NUL.
    const int expectedTypes[] = {1, 2, 3, 4, 7, 0, 0, -1, 1, 1, 1, -1};
    const int expectedStatus[] = {0, 0, 0, 0, 0, 0, 0, kRegDataTooLarge, 0, 0, 0, kRegDataTooLarge};
    for (int index = 0; index < 12; ++index) {
        char name[1024];
        int nameSize = sizeof name;
        char data[512];
        int dataSize = sizeof data;
        int type = -1;  // stays -1 when the call fails
        EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, index, name, &nameSize, data,
                                    &dataSize, &type),
                  expectedStatus[index])
            << index;
        EXPECT_EQ(type, expectedTypes[index]) << index;
        if (expectedStatus[index] != 0) {
            // A failed call clears the name and the size, so nothing from it can be taken for a
            // value.
            EXPECT_EQ(dataSize, 0);
            EXPECT_EQ(name[0], '\0');
        }
    }
    char name[16];
    int nameSize = sizeof name;
    int type = -1;
    // Index 12 is one past the last of the twelve values. The data pointers may be null when just
    // name and type are wanted.
    EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, 12, name, &nameSize, nullptr,
                                nullptr, &type),
              kRegNoSuchValue);
    // The failed call above has set nameSize to 0, but a negative index is refused before the
    // capacity is compared.
    EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, -1, name, &nameSize, nullptr,
                                nullptr, &type),
              kRegBadArgument);

    // Size query, then the read; only string types are read.
    int size = -1;
    EXPECT_EQ(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "\\Device\\VCP0", nullptr, 0, &size),
              0);
    EXPECT_EQ(size, 6);
    char text[7];
    // The name is found despite its small letters, and a capacity of exactly 6 takes "COM10" with
    // its NUL.
    EXPECT_EQ(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "\\device\\vcp0", text, 6, &size), 0);
    EXPECT_EQ(size, 6);
    EXPECT_STREQ(text, "COM10");
    // One byte too few gives an error and no shortened text.
    EXPECT_EQ(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "\\Device\\VCP0", text, 5, &size),
              kRegDataTooLarge);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "\\Device\\Binary", nullptr, 0, &size),
              kRegNotAString);
    EXPECT_EQ(RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, "\\Device\\None", nullptr, 0, &size),
              kRegNoSuchValue);
    EXPECT_EQ(size, 0);

    // The list builder: strings only, unterminated and short texts included.
    const std::vector<Entry> entries = BuildList();
    // VCP0 is missing although RegReadString can read it: it has type 2, and BuildList takes type
    // 1 alone. Of the type 1 values, the two that did not fit fail in the enumeration.
    EXPECT_EQ(entries, (std::vector<Entry>{
                           {"COM1", 1}, {std::string(512, 'y'), 0}, {"COM12", 12}, {"CO", 0}}));
}

TEST_F(PortSource, AValueThatVanishesDuringTheRefreshIsSkipped)
{
    // The key loses its second value in the middle of a refresh.
    std::atomic<int> calls{0};
    RegInstallFakeSerialCommKey([&] {
        std::vector<RegFakeValue> values = {{"\\Device\\Serial0", 1, std::string("COM1", 5)},
                                            {"\\Device\\VCP1", 1, std::string("COM10", 6)},
                                            {"\\Device\\VCP2", 1, std::string("COM10", 6)},
                                            {"\\Device\\Serial3", 1, std::string("COM3", 5)}};
        // The first five calls see four values, later ones three. The size query for VCP1 is the
        // sixth call and finds nothing. Index 2 is then Serial3, which gives COM3, so VCP2 is
        // passed over. Index 3 is still within the count of 4 taken at the start, but holds no
        // value any more.
        if (calls++ >= 5)
            values.erase(values.begin() + 1);
        return values;
    });
    // Count (1), value 0: enumerate, size, read (2..4), value 1: enumerate (5);
    // then it is gone for its reads: no entry from data that was not read. The
    // values after it move up one index, as in the registry.
    EXPECT_EQ(BuildList(), (std::vector<Entry>{{"COM1", 1}, {"COM3", 3}}));
}

// A path given for a port is the device it leads to: links followed, device
// numbers compared; anything else says what it is instead.
TEST(DevicePath, TheSameDeviceByAnyNameAndWhyAPathIsNone)
{
    TempDir tmp;
    const std::string link = tmp.path() + "/by-id/usb-adapter";
    const std::string file = tmp.path() + "/plain";
    const std::string gone = tmp.path() + "/gone";
    Link("/dev/null", link);
    WriteFile(file, "text");
    struct Case {
        std::string a, b;
        bool same;
    };
    // A path compared with itself is still false for a plain file or a missing one: both sides
    // have to be devices first.
    for (const Case &c : {Case{"/dev/null", "/dev/null", true}, Case{link, "/dev/null", true},
                          Case{"/dev/null", "/dev/zero", false}, Case{file, file, false},
                          Case{gone, gone, false}}) {
        SCOPED_TRACE(c.a + " " + c.b);
        EXPECT_EQ(SameDevice(c.a, c.b), c.same);
    }
    std::string why;
    // The reason is printed if the check fails, since the function fills it in when it refuses a
    // path.
    EXPECT_TRUE(IsDevicePath(link, &why)) << why;
    EXPECT_FALSE(IsDevicePath(file, &why));
    EXPECT_EQ(why, file + " is not a character device");
    EXPECT_FALSE(IsDevicePath(gone, &why));
    EXPECT_EQ(why, gone + ": No such file or directory");

    // The system's own refusal, in its words.
    SystemCalls().stat = [](const char *, struct stat *) {
        errno = EACCES;
        return -1;
    };
    EXPECT_FALSE(IsDevicePath("/dev/null", &why));
    EXPECT_FALSE(SameDevice("/dev/null", "/dev/null"));
    // This test has no fixture to clean up after it, so the real calls are put back here, as soon
    // as the last check that needs the replacement is done.
    ResetSystemCalls();
    EXPECT_EQ(why, "/dev/null: Permission denied");
}
}  // namespace
