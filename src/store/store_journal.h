// A station's journal of unit records that its store could not take yet.
//
// When the database cannot be reached at a unit's end, the record goes here,
// synced to the disk before the unit is shown done, and is replayed into the
// store once it is back. Each record carries an idempotency key, so a record
// that reached the database after all (its commit's answer lost) is not
// counted twice. One journal per store, in $XDG_STATE_HOME/korvex/ (on
// Linux ~/.local/state/korvex/), shared by the stations of this machine
// under a lock.
#pragma once

#include "store/unit_store.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A unit record as the journal keeps it: the attempt and who made it.
struct JournalRecord {
    std::string key;  // the idempotency key
    std::string product;
    std::string runId;
    RunInfo run;
    AttemptRecord attempt;
};

class JournalLock;

class StoreJournal {
public:
    // The journal of the store named by `storeIdentity` (a text that names
    // the database without any secret: host, port, database).
    explicit StoreJournal(const std::string &storeIdentity);

    const std::string &path() const { return path_; }

    // Adds a record and syncs it to the disk. false: *why says why.
    bool append(const JournalRecord &record, std::string *why);

    // Hands every record to `replay` in order; those it takes (true) leave
    // the journal, the rest stay for the next time. false: the journal could
    // not be read or rewritten (*why).
    bool replay(const std::function<bool(const JournalRecord &)> &replay, std::string *why);

    // How many records wait; -1 when the journal cannot be read (*why).
    long count(std::string *why);

private:
    // The journal's lock, its folder made first; null with the reason in *why.
    std::unique_ptr<JournalLock> lock(std::string *why);
    bool readAll(std::vector<JournalRecord> *records, std::string *why);
    bool writeAll(const std::vector<JournalRecord> &records, std::string *why);

    std::string path_;
};

// The folder of journals: $XDG_STATE_HOME/korvex, else ~/.local/state/korvex;
// "" when the environment names no home.
std::string storeJournalFolder();
