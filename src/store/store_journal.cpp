/*
 * Keeps unit records as lines of JSON, one file per store, until a callback accepts them. A change
 * covers the whole file: append and replay take the lock, read the records, alter the list in
 * memory and write it back before the lock goes, since another station's record could be lost
 * between the read and the write. Failures come back as false, null or -1 with a text in *why.
 * Where the environment gives no absolute folder, path_ stays empty: append then fails, while
 * replay and count report nothing waiting.
 */
#include "store/store_journal.h"

#include "file_lock.h"
#include "paths.h"
#include "readable_file.h"
#include "safe_write.h"

#include <nlohmann/json.hpp>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A journal holds the records of a store's outage: a few per unit, never
// near this.
constexpr long long JOURNAL_MAX_BYTES = 256LL * 1024 * 1024;

using json = nlohmann::json;

// The journal's lock is held for a read and a rewrite of a few records.
const LockWait JOURNAL_WAIT = {10.0, 60.0, nullptr, nullptr};

// The names here must match those in fromJson. The product is written once, from r.product;
// r.run.product is not stored.
json toJson(const JournalRecord &r)
{
    const AttemptRecord &a = r.attempt;
    return json{{"key", r.key},
                {"product", r.product},
                {"run_id", r.runId},
                {"station", r.run.station},
                {"operator", r.run.operatorName},
                {"job_sha256", r.run.jobSha256},
                {"korvex_version", r.run.korvexVersion},
                {"serial", a.serial},
                {"slot", a.slot},
                {"port", a.port},
                {"bootloader", a.bootloaderVersion},
                {"flash_crc32", a.flashCrc32},
                {"eeprom_crc32", a.eepromCrc32},
                {"started", a.startedUtc},
                {"ended", a.endedUtc},
                {"bytes", a.bytes},
                {"seconds", a.seconds},
                {"done", a.done},
                {"reason_code", a.reasonCode},
                {"reason_text", a.reasonText}};
}

// at() throws on a missing name and get() on a wrong type, which readAll turns into an unreadable
// journal. A field added here with at() would therefore refuse journals written before it.
JournalRecord fromJson(const json &j)
{
    JournalRecord r;
    r.key = j.at("key").get<std::string>();
    r.product = j.at("product").get<std::string>();
    r.runId = j.at("run_id").get<std::string>();
    // Restores the run's copy of the product, which toJson leaves out.
    r.run.product = r.product;
    r.run.station = j.at("station").get<std::string>();
    r.run.operatorName = j.at("operator").get<std::string>();
    r.run.jobSha256 = j.at("job_sha256").get<std::string>();
    r.run.korvexVersion = j.at("korvex_version").get<std::string>();
    AttemptRecord &a = r.attempt;
    a.serial = j.at("serial").get<uint64_t>();
    a.slot = j.at("slot").get<int>();
    a.port = j.at("port").get<std::string>();
    a.bootloaderVersion = j.at("bootloader").get<std::string>();
    a.flashCrc32 = j.at("flash_crc32").get<std::string>();
    a.eepromCrc32 = j.at("eeprom_crc32").get<std::string>();
    a.startedUtc = j.at("started").get<std::string>();
    a.endedUtc = j.at("ended").get<std::string>();
    a.bytes = j.at("bytes").get<long long>();
    a.seconds = j.at("seconds").get<double>();
    a.done = j.at("done").get<bool>();
    a.reasonCode = j.at("reason_code").get<std::string>();
    a.reasonText = j.at("reason_text").get<std::string>();
    return r;
}

}  // namespace

// Held while the journal is read or written, by any station of the machine.
class JournalLock {
public:
    JournalLock(const std::string &journal, std::string *why)
        : descriptor_(LockFile((journal + ".lock").c_str(), JOURNAL_WAIT, why))
    {
    }
    ~JournalLock()
    {
        if (descriptor_ >= 0)
            UnlockFile(descriptor_);
    }
    // A copy would unlock the same descriptor a second time.
    JournalLock(const JournalLock &) = delete;
    JournalLock &operator=(const JournalLock &) = delete;
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_;
};

std::string storeJournalFolder()
{
    // A relative $XDG_STATE_HOME is invalid and ignored, as for the settings.
    const char *xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/korvex";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/korvex";
    return std::string();
}

StoreJournal::StoreJournal(const std::string &storeIdentity)
{
    // One journal per store; the name tells which without holding its words.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(storeIdentity.data()),
                            static_cast<uInt>(storeIdentity.size()));
    // The longest name takes 8 + 8 + 6 characters and the ending null, 23 of the 32 bytes, as a
    // CRC-32 has at most 8 hex digits.
    char name[32];
    std::snprintf(name, sizeof name, "journal-%08lx.jsonl", static_cast<unsigned long>(crc));
    const std::string folder = storeJournalFolder();
    if (!folder.empty())
        path_ = folder + "/" + name;
}

bool StoreJournal::readAll(std::vector<JournalRecord> *records, std::string *why)
{
    // replay reads twice into one vector; without this the second read would double the records.
    records->clear();
    std::string reason;
    std::FILE *file = OpenFileToRead(path_.c_str(), "rb", JOURNAL_MAX_BYTES, &reason);
    if (file == nullptr) {
        // A missing file is an empty journal, the normal state before the first append.
        if (reason == "does not exist")
            return true;
        *why = "the journal " + path_ + " " + reason;
        return false;
    }
    std::string content;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, n);
    std::fclose(file);
    size_t begin = 0;
    int line = 0;
    while (begin < content.size()) {
        size_t end = content.find('\n', begin);
        // A last line without a newline still counts as a record; begin then lands one past the
        // end and the loop stops.
        if (end == std::string::npos)
            end = content.size();
        // Counted before blank lines are skipped, so the number in the message is the line's place
        // in the file.
        ++line;
        const std::string text = content.substr(begin, end - begin);
        begin = end + 1;
        if (text.empty())
            continue;
        try {
            records->push_back(fromJson(json::parse(text)));
        } catch (const std::exception &e) {
            // Written whole and synced, a record never reads like this: the
            // journal was changed by hand. Nothing of it is dropped.
            *why = "the journal " + path_ + " cannot be read at line " + std::to_string(line) +
                   ": " + e.what();
            return false;
        }
    }
    return true;
}

bool StoreJournal::writeAll(const std::vector<JournalRecord> &records, std::string *why)
{
    std::string content;
    // dump() without an indent escapes newlines inside strings, so a record stays on one line, as
    // readAll needs.
    for (const JournalRecord &record : records)
        content += toJson(record).dump() + "\n";
    IniStep step{};
    if (WriteFileSafely(path_.c_str(), content, &step) != 0) {
        *why = "the journal " + path_ + " cannot be written: " + PlatformLastErrorMessage();
        return false;
    }
    return true;
}

std::unique_ptr<JournalLock> StoreJournal::lock(std::string *why)
{
    if (path_.empty()) {
        *why = "no folder for the store's journal (neither XDG_STATE_HOME nor HOME is set)";
        return nullptr;
    }
    std::string reason;
    // The lock file lies beside the journal, so the folder has to exist before the lock can be
    // taken.
    if (MakeFolderFor(path_, &reason) != 0) {
        *why = "the journal " + path_ + ": " + reason;
        return nullptr;
    }
    auto held = std::make_unique<JournalLock>(path_, &reason);
    if (!held->held()) {
        *why = "the journal " + path_ + ".lock " + reason;
        return nullptr;
    }
    return held;
}

bool StoreJournal::append(const JournalRecord &record, std::string *why)
{
    // Held until the function returns, which is after writeAll has finished.
    const std::unique_ptr<JournalLock> held = lock(why);
    std::vector<JournalRecord> records;
    if (!held || !readAll(&records, why))
        return false;
    records.push_back(record);
    return writeAll(records, why);
}

// The callback runs under the lock, so a slow one keeps other stations waiting. If the rewrite
// fails after records were taken, they stay in the file and are handed over again; the callback
// must accept a key it has already seen.
bool StoreJournal::replay(const std::function<bool(const JournalRecord &)> &replay,
                          std::string *why)
{
    // Most of the time nothing waits: then no folder is made and no lock taken.
    if (path_.empty())
        return true;
    std::vector<JournalRecord> records;
    if (!readAll(&records, why))
        return false;
    if (records.empty())
        return true;
    // The first read was made without the lock, and another station may have appended or replayed
    // since, so only this second read is acted on.
    const std::unique_ptr<JournalLock> held = lock(why);
    if (!held || !readAll(&records, why))
        return false;
    std::vector<JournalRecord> left;
    // With three records and the second refused, the third is not offered: left holds the second
    // and third, and two lines are written back.
    for (const JournalRecord &record : records)
        if (!left.empty() || !replay(record))
            left.push_back(record);  // in order: the first that fails keeps the rest
    // Equal sizes mean the very first record was refused, so the file is already right.
    if (left.size() == records.size())
        return true;
    return writeAll(left, why);
}

// Reads without the lock, so the number may be out of date once another station appends or
// replays.
long StoreJournal::count(std::string *why)
{
    std::vector<JournalRecord> records;
    if (path_.empty())
        return 0;
    if (!readAll(&records, why))
        return -1;
    return static_cast<long>(records.size());
}
