// korvex-flash and the unit store: the store a run takes its numbers from and
// records its units in, and the store's own commands (--init-store, --units).
#pragma once

#include "options.h"

#include "state/outcome.h"
#include "store/unit_store.h"

#include <memory>
#include <string>

// The store of this run (--store, or the counter file of --serial-file);
// null when the run gives no numbers, and in a station's slot.
extern std::shared_ptr<UnitStore> runStore;

// The exit status that a store's refusal means: 64 for a place not built in,
// 3 for anything else.
int storeExitStatus(const StoreStatus &status);

// Who runs, as the store's records name it.
RunInfo runInfoOf(const FlashOptions &options, const std::string &korvexVersion);

// Opens the run's store and begins the run in it, before any port is opened;
// with --serial-reuse, checks that the unit may be programmed again.
// EXIT_DONE, or the exit status with the reason in *message.
int openRunStore(const FlashOptions &options, const std::string &korvexVersion,
                 std::string *message);

// A unit's attempt recorded in the run's store (nothing for a counter file).
// "" when it is committed, else why not: the unit is not done then.
std::string recordRunAttempt(const AttemptRecord &attempt);

// The reason code an attempt records for a unit that ended with `status`.
std::string attemptReasonCode(int status, const Outcome &why);

// --init-store or --units: the exit status.
int runStoreCommand(const FlashOptions &options);
