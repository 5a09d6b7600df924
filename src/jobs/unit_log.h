// The production log: a CSV row per unit, appended with one write each, so
// that a row is in the file whole or not at all, whoever shares the file.
// Every writer of a log that is a file holds the lock on FILE.lock beside it
// while it appends a row or widens the header, so that none is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct UnitRow {
    int number = 0;
    std::string port;
    std::string version;
    long long bytes = 0;
    double seconds = 0.0;
    std::string result;
    bool hasSerial = false;  // a serial number was taken for the unit
    uint64_t serial = 0;
    uint32_t crc32 = 0;      // of the image sent (the one with the number)
    bool crc32Known = true;  // not for a unit whose program ended under way
    std::string reason;      // why it failed
    int slot = 0;            // the station's slot (1-based); 0: a loop of its own
};

// The columns a log has, each set adding to the one before:
// unit,time,port,bootloader,bytes,seconds,result; then serial,crc32,reason;
// then slot.
enum class UnitLogColumns {
    Plain,
    Serial,
    Slot,
};

// Before the first unit: the log opened (created when missing) to see that it
// takes rows, and its header widened to `wanted` when it has fewer columns
// (rewritten in one step, its rows kept). *columns: what its rows carry from
// now on (a log with more columns than wanted keeps them). false with the
// reason in *message.
bool prepareUnitLog(const std::string &path, UnitLogColumns wanted, UnitLogColumns *columns,
                    std::string *message);

// The unit's row appended, after the names of the columns when the file is
// new. Empty, or what went wrong ("units.csv cannot be written: No space
// left on device"). `stop`, when given, ends a wait for another writer's
// lock (the row is not written then).
std::string appendUnitRow(const std::string &path, const UnitRow &row, UnitLogColumns columns,
                          const std::function<bool()> &stop = nullptr);

// "0x1A2B3C4D".
std::string crc32Text(uint32_t crc);

// A CSV field as the log writes it: quoted (quotes doubled) when it holds a
// comma, a quote or a line end.
std::string csvField(const std::string &text);
