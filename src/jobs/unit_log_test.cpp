// The production log: a header widened once to the columns wanted, rows of
// the log's columns, each appended whole.

#include "jobs/unit_log.h"

#include "flash_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::readFile;
using korvex_test::TempDir;

namespace {

// The headers are spelled out again because those in unit_log.cpp are private to that file; a
// changed column has to be changed in both places.
const std::string PLAIN = "unit,time,port,bootloader,bytes,seconds,result\n";
const std::string SERIAL = "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n";
const std::string SLOT =
    "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,slot\n";
// Seven fields, as a plain log has them. Widening replaces the header alone, so this row must come
// through byte for byte, shorter than the new header.
const std::string OLD_ROW = "1,2026-01-01T00:00:00,COM7,1.0,256,1.00,done\n";

// Every field is filled, whatever columns the log has, so that a plain log shows that it leaves
// the extra ones out. The comma in the reason makes the CSV quoting visible.
UnitRow row(int slot)
{
    UnitRow unit;
    unit.number = 4;
    unit.port = "COM5";
    unit.version = "1.0";
    unit.bytes = 272;
    unit.seconds = 2.5;
    unit.result = "programming failed";
    unit.hasSerial = true;
    unit.serial = 1002;
    unit.crc32 = 0x1A2B3C4D;
    unit.reason = "Timeout, no XON";
    unit.slot = slot;
    return unit;
}

// The row without its time.
std::string withoutTime(const std::string &line)
{
    // Keeps the text through the first comma and goes on at the second:
    // "4,2026-01-01T00:00:00,COM5" becomes "4,,COM5". A line with fewer than two commas would make
    // substr throw.
    const size_t first = line.find(',');
    return line.substr(0, first + 1) + line.substr(line.find(',', first + 1));
}

TEST(UnitLog, AHeaderIsWidenedOnceAndRowsCarryTheLogsColumns)
{
    struct Case {
        const char *name;
        std::string before;  // the log's content; "-": no file
        UnitLogColumns wanted;
        int slot;
        std::string header;  // after prepareUnitLog
        std::string row;     // the appended row, without its time
    };
    // The expected rows build on each other as the column sets do. A slot of 0 is written as 1 in
    // a log with the slot column.
    const std::string plainRow = "4,,COM5,1.0,272,2.50,programming failed";
    const std::string serialRow = plainRow + ",1002,0x1A2B3C4D,\"Timeout, no XON\"";
    const Case cases[] = {
        {"new, plain", "-", UnitLogColumns::Plain, 0, PLAIN, plainRow},
        {"new, station", "-", UnitLogColumns::Slot, 2, SLOT, serialRow + ",2"},
        {"plain gains the serial columns", PLAIN + OLD_ROW, UnitLogColumns::Serial, 0, SERIAL,
         serialRow},
        {"plain gains the slot", PLAIN + OLD_ROW, UnitLogColumns::Slot, 3, SLOT, serialRow + ",3"},
        {"serial gains the slot", SERIAL + OLD_ROW, UnitLogColumns::Slot, 1, SLOT,
         serialRow + ",1"},
        {"a station's log stays wide for a loop of its own", SLOT + OLD_ROW, UnitLogColumns::Plain,
         0, SLOT, serialRow + ",1"},
        {"a header not ours is left alone", "when,what\n", UnitLogColumns::Slot, 2, "when,what\n",
         serialRow + ",2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp.file("units.csv");
        // Without a file, prepareUnitLog creates the log but leaves it empty; the header arrives
        // with the first row.
        if (c.before != "-")
            std::ofstream(path, std::ios::binary) << c.before;
        UnitLogColumns columns = UnitLogColumns::Plain;
        std::string message;
        ASSERT_TRUE(prepareUnitLog(path, c.wanted, &columns, &message)) << message;
        if (c.before.find(OLD_ROW) != std::string::npos) {
            EXPECT_EQ(readFile(path), c.header + OLD_ROW);  // the rows kept
        }
        // The columns that came back are passed on, not those wanted: a log with the slot column
        // stays wide when only plain is asked for, and its rows have to match.
        EXPECT_EQ(appendUnitRow(path, row(c.slot), columns), "");
        const std::string log = readFile(path);
        EXPECT_EQ(log.substr(0, c.header.size()), c.header);
        // The search starts before the final line end, so it finds the one that closes the line
        // above the last row.
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_EQ(withoutTime(last), c.row + "\n");
    }
}

// Writers at once, as a station's slots: every row is in the log whole.
TEST(UnitLog, RowsWrittenAtOnceStayWhole)
{
    TempDir tmp;
    const std::string path = tmp.file("units.csv");
    UnitLogColumns columns = UnitLogColumns::Plain;
    std::string message;
    ASSERT_TRUE(prepareUnitLog(path, UnitLogColumns::Slot, &columns, &message)) << message;
    ASSERT_EQ(appendUnitRow(path, row(1), columns), "");  // the header with the first row
    constexpr int WRITERS = 4;
    constexpr int ROWS = 200;
    std::vector<std::thread> writers;
    // The slot is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int slot = 1; slot <= WRITERS; ++slot)
        writers.emplace_back([&, slot] {
            UnitRow unit = row(slot);
            // A run of one letter per writer, 'b' for slot 1 up to 'e' for slot 4, so that a piece
            // of another writer's row inside it would show.
            unit.reason = std::string(300, static_cast<char>('a' + slot));
            for (int k = 0; k < ROWS; ++k)
                EXPECT_EQ(appendUnitRow(path, unit, columns), "");
        });
    for (std::thread &writer : writers)
        writer.join();
    std::istringstream log(readFile(path));
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line + "\n", SLOT);
    int rows = 0;
    while (std::getline(log, line)) {
        ++rows;
        // The row written before the threads started has the ordinary reason, not a run of
        // letters.
        if (rows == 1)
            continue;
        // The slot is read from a single digit, which holds while WRITERS is at most 9.
        const int slot = line.back() - '0';
        // The 302 characters at the end are the 300 letters, a comma and the slot digit. The check
        // also keeps the subtraction below from wrapping on a short line.
        ASSERT_GT(line.size(), 302u) << line;
        EXPECT_EQ(line.substr(line.size() - 302, 300),
                  std::string(300, static_cast<char>('a' + slot)))
            << line;
    }
    EXPECT_EQ(rows, 1 + WRITERS * ROWS);
}

// The third field of a row.
std::string portOf(const std::string &line)
{
    // Starts after the second comma and runs to the third. Quoted fields are not understood, so
    // the first three must hold no comma.
    const size_t begin = line.find(',', line.find(',') + 1) + 1;
    return line.substr(begin, line.find(',', begin) - begin);
}

// Processes that share one log, as several korvex-flash runs on a line do:
// each starts when the gate opens (the pipe's end), does its part and exits
// 0 when every call succeeded.
class SharedLog : public ::testing::Test {
protected:
    ~SharedLog() override
    {
        // Children remain only when a test stopped before open() had collected them. All are
        // killed before any is waited for, since one still held at the gate would never exit.
        for (const pid_t pid : children_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : children_)
            ::waitpid(pid, nullptr, 0);
    }

    template <typename Part>
    void child(Part part)
    {
        // The child must close its own copy of the pipe's write end, or its read would never see
        // the end of the pipe. It leaves by _exit, so it never returns into the test body that the
        // parent is running.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate_[1]);
            char byte;
            while (::read(gate_[0], &byte, 1) > 0) {}
            ::_exit(part() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children_.push_back(pid);
    }

    // Closing the parent's write end, the last one open, releases all children at once. Both ends
    // are gone afterwards, so another round needs a new pipe first.
    void open()
    {
        ::close(gate_[0]);
        ::close(gate_[1]);
        for (const pid_t pid : children_) {
            int status = -1;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // These processes have been reaped; their numbers must not be signalled by the destructor,
        // as the system may reuse them.
        children_.clear();
    }

    void SetUp() override { ASSERT_EQ(::pipe(gate_), 0); }

    // Must stay before path_, whose initial value is made from it.
    TempDir tmp_;
    std::string path_ = tmp_.file("units.csv");
    int gate_[2] = {-1, -1};
    std::vector<pid_t> children_;
};

// Two writers append while a third widens the header of a long log (read,
// rewritten, renamed): no row is lost, none is there twice, and the log has
// one header.
TEST_F(SharedLog, WritersAndAWideningLoseNoRowAndWriteOneHeader)
{
    // 20000 rows of 45 bytes make 900,000 bytes, so the widening takes many reads of its 64 KiB
    // buffer and the writers have time to get in its way.
    std::string old = PLAIN;
    constexpr int OLD_ROWS = 20000;
    for (int k = 0; k < OLD_ROWS; ++k)
        old += OLD_ROW;
    std::ofstream(path_, std::ios::binary) << old;
    constexpr int ROWS = 400;
    for (int writer = 1; writer <= 2; ++writer)
        child([this, writer] {
            bool all = true;
            for (int k = 0; k < ROWS; ++k) {
                UnitRow unit = row(writer);
                // A name for each row, "W1-0" to "W2-399", by which lost and doubled rows are
                // found below.
                unit.port = "W" + std::to_string(writer) + "-" + std::to_string(k);
                // The append stands before && all, so that the remaining rows are still written
                // after one has failed.
                all = appendUnitRow(path_, unit, UnitLogColumns::Plain).empty() && all;
            }
            return all;
        });
    child([this] {
        UnitLogColumns columns = UnitLogColumns::Plain;
        std::string message;
        // Two widenings in a row, plain to serial and serial to slot, so the log is replaced twice
        // while the writers append.
        return prepareUnitLog(path_, UnitLogColumns::Serial, &columns, &message) &&
               prepareUnitLog(path_, UnitLogColumns::Slot, &columns, &message);
    });
    open();

    std::istringstream log(readFile(path_));
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line + "\n", SLOT);
    int oldRows = 0;
    std::map<std::string, int> rows;
    while (std::getline(log, line)) {
        EXPECT_NE(line.rfind("unit,", 0), 0u) << "a second header";
        if (line + "\n" == OLD_ROW)
            ++oldRows;
        else
            ++rows[portOf(line)];
    }
    EXPECT_EQ(oldRows, OLD_ROWS);
    // 800 different names show that no row is missing; the count of 1 for each shows that none was
    // written twice.
    EXPECT_EQ(rows.size(), 2u * ROWS);
    for (const auto &[port, count] : rows)
        EXPECT_EQ(count, 1) << port;

    // Two first rows of a new log: the header goes in once.
    for (int round = 0; round < 20; ++round) {
        // A new name each round, because only an empty log is given a header.
        const std::string fresh = tmp_.file("new" + std::to_string(round) + ".csv");
        ASSERT_EQ(::pipe(gate_), 0);
        for (int writer = 1; writer <= 2; ++writer)
            child([&fresh, writer] {
                return appendUnitRow(fresh, row(writer), UnitLogColumns::Slot).empty();
            });
        open();
        const std::string text = readFile(fresh);
        EXPECT_EQ(text.rfind(SLOT, 0), 0u) << text;
        EXPECT_EQ(text.find("unit,", 1), std::string::npos) << text;
    }
    // A device is no file: its writers take no lock.
    EXPECT_EQ(appendUnitRow("/dev/null", row(1), UnitLogColumns::Slot), "");
    EXPECT_NE(::access("/dev/null.lock", F_OK), 0);
    EXPECT_EQ(::access((path_ + ".lock").c_str(), F_OK), 0);
}

}  // namespace
