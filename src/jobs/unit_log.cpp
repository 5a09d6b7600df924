// The production log's rows and header.

#include "jobs/unit_log.h"

#include "appendable_file.h"
#include "file_lock.h"
#include "local_time.h"
#include "platform_result.h"
#include "readable_file.h"
#include "safe_write.h"

#include <cstdio>
#include <ctime>

namespace {

// Each wider header begins with the narrower one, so that readers of the
// first columns still find theirs.
const char *const HEADERS[] = {
    "unit,time,port,bootloader,bytes,seconds,result\n",
    "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason\n",
    "unit,time,port,bootloader,bytes,seconds,result,serial,crc32,reason,slot\n",
};
constexpr size_t HEADER_MAX_BYTES = 128;

// How long a row waits for another writer of the log; a writer holds the
// lock only while it appends a row or widens the header.
constexpr double LOG_LOCK_GIVE_UP_S = 10.0;

// The lock on FILE.lock beside a log that is a file, held for the life of
// the object; none for /dev/null and other devices.
class LogLock {
public:
    LogLock(const std::string &path, const std::function<bool()> &stop)
    {
        if (!LockableFile(path.c_str()))
            return;
        const std::string lockPath = path + ".lock";
        LockWait wait;
        wait.noticeSeconds = LOG_LOCK_GIVE_UP_S;
        wait.giveUpSeconds = LOG_LOCK_GIVE_UP_S;
        wait.stop = stop;
        std::string reason;
        descriptor_ = LockFile(lockPath.c_str(), wait, &reason);
        if (descriptor_ < 0)
            failure_ = "cannot be written: its lock " + lockPath + " " + reason;
    }
    ~LogLock() { UnlockFile(descriptor_); }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;
    // Empty, or what kept the lock from being taken (words after the log's path).
    const std::string &failure() const { return failure_; }

private:
    int descriptor_ = -1;
    std::string failure_;
};

const char *headerOf(UnitLogColumns columns)
{
    return HEADERS[static_cast<int>(columns)];
}

}  // namespace

std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string crc32Text(uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", crc);
    return text;
}

bool prepareUnitLog(const std::string &path, UnitLogColumns wanted, UnitLogColumns *columns,
                    std::string *message)
{
    // Tried now, so that a path that cannot take rows is told before the
    // first unit rather than after it.
    std::string reason;
    const int log = OpenFileToAppend(path.c_str(), nullptr, &reason);
    if (log < 0) {
        *message = "--log-csv: " + path + " " + reason;
        return false;
    }
    CloseAppendedFile(log);
    *columns = wanted;
    // Another program's row appended while the log is read and written anew
    // would be lost: the rows wait for the widening.
    const LogLock lock(path, nullptr);
    if (!lock.failure().empty()) {
        *message = "--log-csv: " + path + " " + lock.failure();
        return false;
    }
    std::FILE *file = OpenFileToRead(path.c_str(), "rb", 0, &reason);
    if (file == nullptr)
        return true;  // a character device, say: rows only
    // The header first; the whole log only when it is rewritten.
    std::string content(HEADER_MAX_BYTES, '\0');
    content.resize(std::fread(&content[0], 1, content.size(), file));
    const std::string firstLine = content.substr(0, content.find('\n') + 1);
    int has = -1;
    for (int k = 0; k < 3; ++k)
        if (firstLine == HEADERS[k])
            has = k;
    if (has < 0 || has >= static_cast<int>(wanted)) {
        // Unknown to us (or empty): rows as wanted; wider: kept wide.
        if (has > static_cast<int>(wanted))
            *columns = static_cast<UnitLogColumns>(has);
        std::fclose(file);
        return true;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    std::fclose(file);
    content.replace(0, firstLine.size(), headerOf(wanted));
    IniStep step{};
    if (WriteFileSafely(path.c_str(), content, &step) != 0) {
        const std::string what =
            wanted == UnitLogColumns::Slot ? "the slot column" : "the serial number's columns";
        *message =
            "--log-csv: " + path + ": " + what + " cannot be added: " + PlatformLastErrorMessage();
        return false;
    }
    return true;
}

std::string appendUnitRow(const std::string &path, const UnitRow &unit, UnitLogColumns columns,
                          const std::function<bool()> &stop)
{
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (LocalTime(now, &local))
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", unit.seconds);
    std::string row = std::to_string(unit.number) + "," + when + "," + csvField(unit.port) + "," +
                      csvField(unit.version) + "," + std::to_string(unit.bytes) + "," + seconds +
                      "," + csvField(unit.result);
    if (columns != UnitLogColumns::Plain)
        row += "," + (unit.hasSerial ? std::to_string(unit.serial) : std::string()) + "," +
               (unit.crc32Known ? crc32Text(unit.crc32) : std::string()) + "," +
               csvField(unit.reason);
    // A loop of its own in a station's log is its slot 1.
    if (columns == UnitLogColumns::Slot)
        row += "," + std::to_string(unit.slot > 0 ? unit.slot : 1);
    row += "\n";

    // One writer at a time: the header goes into a new log once, and no row
    // goes into a log that another writer is replacing.
    const LogLock lock(path, stop);
    if (!lock.failure().empty())
        return path + " " + lock.failure();
    bool empty = false;
    std::string reason;
    const int log = OpenFileToAppend(path.c_str(), &empty, &reason);
    if (log < 0)
        return path + " " + reason;
    // One write: the row is there whole or not at all.
    const bool written = AppendToFile(log, empty ? headerOf(columns) + row : row, &reason);
    CloseAppendedFile(log);
    return written ? std::string() : path + " " + reason;
}
