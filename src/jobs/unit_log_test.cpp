// The production log: a header widened once to the columns wanted, rows of
// the log's columns, each appended whole.

#include "jobs/unit_log.h"

#include "flash_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::readFile;
using korvex_test::TempDir;

namespace {

const std::string PLAIN = "unit,time,port,bootloader,bytes,seconds,result\n";
const std::string SERIAL = "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n";
const std::string SLOT =
    "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,slot\n";
const std::string OLD_ROW = "1,2026-01-01T00:00:00,COM7,1.0,256,1.00,done\n";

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
        if (c.before != "-")
            std::ofstream(path, std::ios::binary) << c.before;
        UnitLogColumns columns = UnitLogColumns::Plain;
        std::string message;
        ASSERT_TRUE(prepareUnitLog(path, c.wanted, &columns, &message)) << message;
        if (c.before.find(OLD_ROW) != std::string::npos) {
            EXPECT_EQ(readFile(path), c.header + OLD_ROW);  // the rows kept
        }
        EXPECT_EQ(appendUnitRow(path, row(c.slot), columns), "");
        const std::string log = readFile(path);
        EXPECT_EQ(log.substr(0, c.header.size()), c.header);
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
    for (int slot = 1; slot <= WRITERS; ++slot)
        writers.emplace_back([&, slot] {
            UnitRow unit = row(slot);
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
        if (rows == 1)
            continue;
        const int slot = line.back() - '0';
        ASSERT_GT(line.size(), 302u) << line;
        EXPECT_EQ(line.substr(line.size() - 302, 300),
                  std::string(300, static_cast<char>('a' + slot)))
            << line;
    }
    EXPECT_EQ(rows, 1 + WRITERS * ROWS);
}

}  // namespace
