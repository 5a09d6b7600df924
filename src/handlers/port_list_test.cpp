// The serial-port list of the settings page: built from the serial-port key
// (a stand-in key, and a real KORVEX_COM_DIR of pseudo-terminals), refreshed
// by the timer, and read back by the port list's handler.

#include "app_fixture.h"

#include "handlers/handlers.h"
#include "handlers/port_list.h"
#include "panel_model.h"
#include "ports.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "toolbox.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The NUL goes into the data because a registry string normally carries its terminator: "COM1"
// becomes five bytes. Tests that need data without one, or of another type, write the RegFakeValue
// out by hand.
RegFakeValue comPort(const std::string &valueName, const std::string &portName)
{
    return {valueName, kRegTypeString, portName + std::string(1, '\0')};
}

// Keeps the list's order and its duplicates, so a single comparison checks which entries there
// are, how many, and where they stand.
std::vector<std::string> labelsOf(const std::vector<korvex::ListEntry> &entries)
{
    std::vector<std::string> labels;
    for (const korvex::ListEntry &e : entries)
        labels.push_back(e.label);
    return labels;
}

// The number behind each label, in list order: 10 for "COM10", and 0 where the name gives no
// number.
std::vector<int> valuesOf(const std::vector<korvex::ListEntry> &entries)
{
    std::vector<int> values;
    for (const korvex::ListEntry &e : entries)
        values.push_back(e.value);
    return values;
}

// The settings page over a stand-in serial-port key whose values a test
// sets. Every registry call sees the key afresh, as each call opens it; from
// call `vanishFromCall_` on (counted from 1), the value `vanishing_` is gone.
class PortListTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // The closure holds `this` and reads the members at each call. A test can therefore assign
        // values_ between two rebuilds without installing the key again.
        RegInstallFakeSerialCommKey([this] {
            ++calls_;
            // A copy, so that a vanishing value is missing from the answer only, while values_
            // stays as the test set it.
            std::vector<RegFakeValue> values = values_;
            // The counter was raised just above, so the first call is 1, and 0 can mean that
            // nothing vanishes. With >= the change lasts for the later calls too.
            if (vanishFromCall_ > 0 && calls_ >= vanishFromCall_) {
                for (auto v = values.begin(); v != values.end(); ++v) {
                    if (v->name == vanishing_.name) {
                        // kRegTypeUnknown marks removal. Any other type puts vanishing_ in the
                        // value's place, so the index of each value stays the same.
                        if (vanishing_.type == kRegTypeUnknown)
                            values.erase(v);
                        else
                            *v = vanishing_;  // changed rather than gone
                        // Needed after the erase, which invalidates `v`. It also limits the change
                        // to the first value of that name.
                        break;
                    }
                }
            }
            return values;
        });
        // No descriptions from the machine's ports.
        InstallSerialPortSource([] { return std::vector<SerialPortInfo>(); });
    }

    void TearDown() override
    {
        // The installed closure points at this fixture, which is gone after the test, so it must
        // be taken out here.
        RegInstallFakeSerialCommKey(nullptr);
        InstallSerialPortSource(nullptr);
        AppFixture::TearDown();
    }

    // A rebuild as the timer does it.
    void rebuild()
    {
        ClearListCtrl(tabMainPanelHandle, TABPAGE_COMPORT);
        // Reset directly before the builder runs, so that vanishFromCall_ counts from the
        // builder's own first registry call.
        calls_ = 0;
        getAvailableComPorts();
    }

    // What the key reports, in enumeration order.
    std::vector<RegFakeValue> values_;
    // Registry calls since the last rebuild(), or since the fixture was made if there was none.
    int calls_ = 0;
    int vanishFromCall_ = 0;
    // The name picks the value to change; type and data say what becomes of it.
    RegFakeValue vanishing_{};
};

// The stored port is matched by number, not by position. Without a match the first entry is
// selected, and among equal numbers the last one wins: with COM3, COM5, COM3 and 3 stored, index 2
// is expected.
TEST_F(PortListTest, EntriesStandInTheKeysOrderAndTheStoredPortIsSelected)
{
    const RegFakeValue com1 = comPort("\\Device\\Serial0", "COM1");
    const RegFakeValue com10 = comPort("\\Device\\VCP0", "COM10");
    const RegFakeValue com3a = comPort("\\Device\\Serial2", "COM3");
    const RegFakeValue com3b = comPort("\\Device\\USBSER000", "COM3");
    const RegFakeValue com5 = comPort("\\Device\\Serial4", "COM5");
    // `stored` is the configured port before the rebuild, `selected` the list index expected after
    // it, with -1 for an empty list.
    const struct {
        const char *what;
        std::vector<RegFakeValue> values;
        int stored;
        std::vector<std::string> labels;
        std::vector<int> numbers;
        int selected;
    } cases[] = {
        {"stored COM10", {com1, com10}, 10, {"COM1", "COM10"}, {1, 10}, 1},
        {"stored COM1", {com1, com10}, 1, {"COM1", "COM10"}, {1, 10}, 0},
        {"first start, no port stored", {com1, com10}, 0, {"COM1", "COM10"}, {1, 10}, 0},
        {"stored port not reported", {com1, com10}, 7, {"COM1", "COM10"}, {1, 10}, 0},
        {"never sorted", {com10, com1}, 1, {"COM10", "COM1"}, {10, 1}, 1},
        {"same number twice: the later",
         {com3a, com5, com3b},
         3,
         {"COM3", "COM5", "COM3"},
         {3, 5, 3},
         2},
        {"no ports", {}, 3, {}, {}, -1},
    };
    // All cases run on the same panel, so each also shows that the entries of the case before are
    // gone; the last one goes from three entries to none.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        values_ = c.values;
        config.selectedComPort = c.stored;
        rebuild();
        // Every value in these cases yields an entry, so entry i belongs to value i, which the
        // tooltip check below relies on.
        const std::vector<korvex::ListEntry> entries = listEntries(TABPAGE_COMPORT);
        EXPECT_EQ(labelsOf(entries), c.labels);
        EXPECT_EQ(valuesOf(entries), c.numbers);
        EXPECT_EQ(listIndex(TABPAGE_COMPORT), c.selected);
        EXPECT_EQ(config.selectedComPort, c.stored);  // the builder never writes it
        // Without a description from the port source, the tooltip names the device.
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].tooltip, c.values[i].name);
    }
}

// A value that is skipped must not end the enumeration: COM6 stands last in the key, behind all
// the rejected ones, and still has to appear.
TEST_F(PortListTest, OnlyStringValuesThatWereReadGetAnEntry)
{
    // Most of the rejected data reads like a port name, so a builder that ignored the type would
    // list it. The explicit lengths keep the NULs inside the data, where a plain literal would
    // stop at the first one.
    values_ = {
        comPort("\\Device\\Serial0", "COM1"),
        {"\\Device\\Dword", kRegTypeDword, std::string("\x05\0\0\0", 4)},
        {"\\Device\\Expand", kRegTypeExpandString, std::string("COM2\0", 5)},
        {"\\Device\\Multi", kRegTypeMultiString, std::string("COM3\0\0", 6)},
        {"\\Device\\Binary", kRegTypeBinary, "COM4"},
        {"\\Device\\Odd", 42, std::string("COM5\0", 5)},  // a type the registry does not number
        // Data beyond the 512-byte enumeration buffer: the enumeration fails.
        {"\\Device\\Huge", kRegTypeString, "COM8" + std::string(600, ' ') + std::string(1, '\0')},
        // A name beyond the 1024-character name buffer.
        {std::string(1100, 'n'), kRegTypeString, std::string("COM9\0", 5)},
        comPort("\\Device\\Serial5", "COM6"),
    };
    config.selectedComPort = 6;
    rebuild();
    const std::vector<korvex::ListEntry> entries = listEntries(TABPAGE_COMPORT);
    EXPECT_EQ(labelsOf(entries), (std::vector<std::string>{"COM1", "COM6"}));
    EXPECT_EQ(valuesOf(entries), (std::vector<int>{1, 6}));
    // Positions count entries, not registry values: COM6 is the ninth value of the key but the
    // second entry.
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 1);
}

// The stored port is the one that is disturbed, so the selection must also fall back to COM1 at
// index 0.
TEST_F(PortListTest, AValueThatChangesOrVanishesWhileBeingReadGetsNoEntry)
{
    // Registry calls of a rebuild over two values: 1 count; 2, 3, 4 enumerate,
    // size and read value 0; 5, 6, 7 the same for value 1.
    const struct {
        const char *what;
        int fromCall;
        RegFakeValue then;
    } cases[] = {
        {"gone before its size is asked", 6, {"\\Device\\VCP0", kRegTypeUnknown, ""}},
        {"gone before it is read", 7, {"\\Device\\VCP0", kRegTypeUnknown, ""}},
        {"grown before it is read", 7, comPort("\\Device\\VCP0", "COM777")},
        {"no longer a string", 6, {"\\Device\\VCP0", kRegTypeDword, std::string("\x07\0\0\0", 4)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        values_ = {comPort("\\Device\\Serial0", "COM1"), comPort("\\Device\\VCP0", "COM7")};
        vanishFromCall_ = c.fromCall;
        vanishing_ = c.then;
        config.selectedComPort = 7;
        rebuild();
        EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), std::vector<std::string>{"COM1"});
        EXPECT_EQ(listIndex(TABPAGE_COMPORT), 0);
    }
}

// The number is read from what follows the first three characters: blanks around it and a sign are
// accepted, while no digits or a number too large give 0. The label is the text up to the first
// NUL, so "COM8" followed by junk is listed as COM8.
TEST_F(PortListTest, NamesThatGiveNoNumberAreListedWithZero)
{
    values_ = {
        comPort("a", "COM2"),
        {"b", kRegTypeString, "CO"},  // stored without its NUL, shorter than "COM"
        comPort("c", "COM"),
        comPort("d", ""),
        comPort("e", "COMx"),
        comPort("f", "COM 12 "),
        comPort("g", "COM+4"),
        comPort("h", "COM-3"),
        comPort("i", "COM99999999999"),
        {"j", kRegTypeString, std::string("COM8\0junk", 9)},  // data past the string's NUL
    };
    // Five entries carry the value 0. If 0 were matched like a port number, the last of them, at
    // index 8, would be selected instead of index 0.
    config.selectedComPort = 0;
    rebuild();
    const std::vector<korvex::ListEntry> entries = listEntries(TABPAGE_COMPORT);
    EXPECT_EQ(labelsOf(entries),
              (std::vector<std::string>{"COM2", "CO", "COM", "", "COMx", "COM 12 ", "COM+4",
                                        "COM-3", "COM99999999999", "COM8"}));
    EXPECT_EQ(valuesOf(entries), (std::vector<int>{2, 0, 0, 0, 0, 12, 4, -3, 0, 8}));
    // 0 is "no port": an entry without a number is not taken for it.
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 0);
}

TEST_F(PortListTest, TheTimerRebuildsOnlyWhileNoConnectionIsOpen)
{
    values_ = {comPort("a", "COM1"), comPort("b", "COM4")};
    config.selectedComPort = 4;
    // Builds the page from the configuration and the key as they stand, so both are set first.
    prepare();
    const int timer = controlWithHandler("timer2secs");
    ASSERT_GT(timer, 0);
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), (std::vector<std::string>{"COM1", "COM4"}));
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 1);

    // COM6 is put ahead of COM4, so a rebuild shows in the labels and also moves the stored port
    // from index 1 to 2.
    values_ = {comPort("a", "COM1"), comPort("c", "COM6"), comPort("b", "COM4")};
    config.flagConnected = 1;  // a connect attempt runs, or a connection is open
    EXPECT_TRUE(korvex::DispatchTimerTick(tabMainPanelHandle, timer));
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), (std::vector<std::string>{"COM1", "COM4"}));

    config.flagConnected = 0;
    // Called directly with the flag already lowered, so the kind of event is the only thing left
    // that can hold the rebuild back.
    timer2secs(tabMainPanelHandle, timer, EVENT_COMMIT, nullptr, 0, 0);  // not a tick
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), (std::vector<std::string>{"COM1", "COM4"}));

    EXPECT_TRUE(korvex::DispatchTimerTick(tabMainPanelHandle, timer));
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)),
              (std::vector<std::string>{"COM1", "COM6", "COM4"}));
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 2);
    // Ticks replace the entries; they never pile up.
    EXPECT_TRUE(korvex::DispatchTimerTick(tabMainPanelHandle, timer));
    EXPECT_EQ(listEntries(TABPAGE_COMPORT).size(), 3u);
}

// The list falls back to COM1 while the port is away, but the configuration keeps 4. If a rebuild
// stored what it shows, 4 would be lost at the first tick and COM4 could not be selected again.
TEST_F(PortListTest, AnUnpluggedStoredPortKeepsItsNumberAndIsSelectedAgainWhenBack)
{
    values_ = {comPort("a", "COM1"), comPort("b", "COM4"), comPort("c", "COM6")};
    config.selectedComPort = 4;
    prepare();
    const int timer = controlWithHandler("timer2secs");
    ASSERT_GT(timer, 0);
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 1);

    values_ = {comPort("a", "COM1"), comPort("c", "COM6")};
    korvex::DispatchTimerTick(tabMainPanelHandle, timer);
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), (std::vector<std::string>{"COM1", "COM6"}));
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 0);
    EXPECT_EQ(config.selectedComPort, 4);

    // COM4 returns at the end of the key, so finding it at index 2 shows that it is looked up by
    // number and not by its old position.
    values_ = {comPort("a", "COM1"), comPort("c", "COM6"), comPort("b", "COM4")};
    korvex::DispatchTimerTick(tabMainPanelHandle, timer);
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 2);
    EXPECT_EQ(config.selectedComPort, 4);
}

// A rebuild only shows a port; a click stores it. Until then the list can show COM1 while the
// configuration holds 0 and the connect and rate controls are dimmed.
TEST_F(PortListTest, AClickOnTheListStoresPortAndRateAndAppliesTheFourRules)
{
    values_ = {comPort("a", "COM1"), comPort("b", "COM4")};
    config.selectedComPort = 0;
    config.selectedBaudrate = 250000;  // not shown with the switch off: the list shows 230400
    // Both file names are in place from the start, so they are not what changes between the dimmed
    // program buttons after the first click and the undimmed ones later.
    std::snprintf(config.pathToFlashHexfile, TEXT_FIELD_SIZE, "%s", "/tmp/a.hex");
    std::snprintf(config.pathToEepromHexfile, TEXT_FIELD_SIZE, "%s", "/tmp/a.eep");
    prepare();
    for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
        EXPECT_TRUE(dimmed(control)) << control;

    // A left click that leaves the selection as it is still stores both choices.
    ASSERT_TRUE(operatorChoose(TABPAGE_COMPORT, 0, EVENT_LEFT_CLICK));
    EXPECT_EQ(config.selectedComPort, 1);
    EXPECT_EQ(config.selectedBaudrate, 230400);
    for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
        EXPECT_FALSE(dimmed(control)) << control;
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));  // not connected
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_EEPROM));

    // With a connection the two program rules undim; the start button has no
    // rule of the four.
    config.flagConnected = 1;
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 3));  // 57600
    ASSERT_TRUE(operatorChoose(TABPAGE_COMPORT, 1));
    // The number of the entry is stored, not its position: index 1 is COM4.
    EXPECT_EQ(config.selectedComPort, 4);
    EXPECT_EQ(config.selectedBaudrate, 57600);
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_FLASH));
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_EEPROM));
    EXPECT_TRUE(dimmed(TABPAGE_START_APPLICATION));

    // Other events change nothing.
    config.selectedComPort = 99;
    korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_COMPORT, EVENT_COMMIT);
    EXPECT_EQ(config.selectedComPort, 99);

    // A dimmed list ignores the operator.
    uiMaySelectComport(0);
    // The 99 set above still serves as the mark: it is no listed port, so any store by the handler
    // would replace it.
    EXPECT_FALSE(operatorChoose(TABPAGE_COMPORT, 0, EVENT_LEFT_CLICK));
    EXPECT_EQ(config.selectedComPort, 99);
}

// Unlike a rebuild over an empty key, which leaves the stored number alone, a click replaces it: 5
// becomes 0. The rate is still stored from its own list.
TEST_F(PortListTest, AClickOnAnEmptyListStoresNoPort)
{
    values_ = {};
    config.selectedComPort = 5;
    config.selectedBaudrate = 9600;
    prepare();
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), -1);
    // Dispatched directly, since an empty list has no index to choose.
    ASSERT_TRUE(korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_COMPORT, EVENT_LEFT_CLICK));
    EXPECT_EQ(config.selectedComPort, 0);  // no number that the list does not show
    EXPECT_EQ(config.selectedBaudrate, 9600);
}

// ---- A real KORVEX_COM_DIR --------------------------------------------------------

// A pseudo-terminal whose slave device exists while this object lives.
class Pty {
public:
    // If any step fails, slave_ stays empty, which the tests check before they use the device.
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            slave_ = ptsname(master_);
    }
    ~Pty() { close(); }
    // A copy would close the same descriptor a second time.
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // Can be called again without effect, because master_ goes back to -1. The leading :: in the
    // body reaches the system call instead of this method.
    void close()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }
    const std::string &slave() const { return slave_; }

private:
    int master_ = -1;
    std::string slave_;
};

class ComDirPortListTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        RegInstallFakeSerialCommKey(nullptr);
        InstallSerialPortSource(nullptr);
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/korvex-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *previous = std::getenv("KORVEX_COM_DIR");
        // Kept apart from the text, so that a variable that was set but empty is restored as such
        // and not removed.
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_)
            previous_ = previous;
        setenv("KORVEX_COM_DIR", dir_.c_str(), 1);
    }

    void TearDown() override
    {
        if (hadPrevious_)
            setenv("KORVEX_COM_DIR", previous_.c_str(), 1);
        else
            unsetenv("KORVEX_COM_DIR");
        // Removes the links themselves, not the devices they point to.
        std::system(("rm -rf '" + dir_ + "'").c_str());
        AppFixture::TearDown();
    }

    // The target comes first, as in symlink(), and need not exist. A failed assertion leaves only
    // this helper; the calling test goes on.
    void link(const std::string &target, const std::string &entry)
    {
        ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + entry).c_str()), 0) << entry;
    }

    std::string dir_;
    bool hadPrevious_ = false;
    std::string previous_;
};

TEST_F(ComDirPortListTest, PortsOfTheDirectoryAreListedWithTheirDevicesAsTooltips)
{
    Pty three;
    // Held by pointer so that the test can destroy it halfway, while `three` lives to the end.
    auto twelve = std::make_unique<Pty>();
    ASSERT_FALSE(three.slave().empty());
    ASSERT_FALSE(twelve->slave().empty());
    link(three.slave(), "com3");
    link("/dev/null", "COM5");
    link(twelve->slave(), "com12");
    // From here on come the entries that must be left out: a dangling link, a name without a
    // number, a leading zero, a foreign name and a plain file.
    link(dir_ + "/nothing-there", "com7");  // a vanished port
    link("/dev/null", "comx");
    link("/dev/null", "com05");
    link("/dev/null", "tty1");
    std::system(("touch '" + dir_ + "/com9'").c_str());  // not a device

    config.selectedComPort = 12;
    prepare();
    std::vector<korvex::ListEntry> entries = listEntries(TABPAGE_COMPORT);
    // Ordered by number: as text, "com12" would come before "com3". Labels are in upper case
    // whatever the case of the link.
    EXPECT_EQ(labelsOf(entries), (std::vector<std::string>{"COM3", "COM5", "COM12"}));
    EXPECT_EQ(valuesOf(entries), (std::vector<int>{3, 5, 12}));
    ASSERT_EQ(entries.size(), 3u);
    // The tooltip is the path of the link with its own spelling, then the device it leads to on a
    // second line.
    EXPECT_EQ(entries[0].tooltip, dir_ + "/com3\n" + three.slave());
    EXPECT_EQ(entries[1].tooltip, dir_ + "/COM5\n/dev/null");
    EXPECT_EQ(entries[2].tooltip, dir_ + "/com12\n" + twelve->slave());
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 2);

    // The adapter goes: its device disappears, the link dangles.
    const int timer = controlWithHandler("timer2secs");
    ASSERT_GT(timer, 0);
    twelve.reset();
    korvex::DispatchTimerTick(tabMainPanelHandle, timer);
    EXPECT_EQ(labelsOf(listEntries(TABPAGE_COMPORT)), (std::vector<std::string>{"COM3", "COM5"}));
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 0);
    EXPECT_EQ(config.selectedComPort, 12);

    // It comes back as another device under the same name.
    Pty again;
    // The dangling link is still in the directory, and symlink() fails on a name that exists.
    ASSERT_EQ(unlink((dir_ + "/com12").c_str()), 0);
    link(again.slave(), "com12");
    korvex::DispatchTimerTick(tabMainPanelHandle, timer);
    entries = listEntries(TABPAGE_COMPORT);
    EXPECT_EQ(labelsOf(entries), (std::vector<std::string>{"COM3", "COM5", "COM12"}));
    EXPECT_EQ(listIndex(TABPAGE_COMPORT), 2);
    ASSERT_EQ(entries.size(), 3u);
    // Compared with the new device's own name, because the system may hand out the number of the
    // closed one again.
    EXPECT_EQ(entries[2].tooltip, dir_ + "/com12\n" + again.slave());
}

}  // namespace
