// The counter file as a store: numbers from the file (under its lock), no
// unit records. Runs, attempts and their ends need nothing here.

#include "store/store_places.h"

namespace {

// Forwards numbers to the serial counter functions. Calls that would need unit records are refused
// rather than answered with an empty result, so a caller can't mistake this store for one that
// holds no units yet.
class CounterFileStore final : public UnitStore {
public:
    explicit CounterFileStore(const StoreRequest &request) : request_(request) {}

    std::string describe() const override { return "counter file " + request_.location; }

    StoreStatus initProduct(const std::string &, uint64_t, std::string *) override
    {
        return storeFailure(StoreError::Refused,
                            "a counter file has no products: --init-store needs --store");
    }
    StoreStatus importProduct(const std::string &, uint64_t, const std::vector<ImportedUnit> &,
                              std::string *) override
    {
        return storeFailure(StoreError::Refused, "a counter file has no products to import into");
    }
    StoreStatus beginRun(const RunInfo &) override { return StoreStatus(); }

    // Reads the counter without advancing it. Two failures are kept apart: Missing when the
    // counter can't be read, Refused when it was read but its number doesn't fit the format.
    StoreStatus peekNumber(const SerialFormat &format, uint64_t *next) override
    {
        std::string why;
        if (!readSerialCounter(request_.location, next, &why))
            return storeFailure(StoreError::Missing, why);
        std::string bytes;
        // Called for its verdict only; the bytes it makes are dropped.
        if (!serialBytes(*next, format, &bytes, &why))
            return storeFailure(StoreError::Refused, "serial number " + why + ": " +
                                                         request_.location +
                                                         " has no number left for this format");
        return StoreStatus();
    }

    // Reading, format check and advance are left to one takeSerialNumber call, which gets the wait
    // last set through setWait. Splitting it into a peek and a write here would let two programs
    // get the same number.
    StoreStatus takeNumber(const SerialFormat &format, uint64_t *number) override
    {
        std::string why;
        if (!takeSerialNumber(request_.location, format, wait_, number, &why))
            return storeFailure(StoreError::Failed, why);
        return StoreStatus();
    }

    void setWait(const LockWait &wait) override { wait_ = wait; }

    StoreStatus reuseNumber(uint64_t, const SerialFormat &) override
    {
        return storeFailure(StoreError::Refused,
                            "--serial-reuse needs a store (--store): a counter file keeps no "
                            "units to program again");
    }
    StoreStatus recordAttempt(const AttemptRecord &) override { return StoreStatus(); }
    StoreStatus endRun() override { return StoreStatus(); }
    bool keepsUnits() const override { return false; }

    StoreStatus units(const UnitQuery &, std::vector<UnitView> *) override { return noUnits(); }
    StoreStatus check(const std::string &, CheckReport *) override { return noUnits(); }
    StoreStatus backup(const std::string &) override { return noUnits(); }

private:
    // The one answer for units, check and backup, so the three refuse in the same words.
    StoreStatus noUnits() const
    {
        return storeFailure(StoreError::Refused, "a counter file keeps no unit records");
    }

    StoreRequest request_;
    // Default-made until setWait is called; takeNumber is its only reader.
    LockWait wait_;
};

}  // namespace

std::unique_ptr<UnitStore> openCounterFileStore(const StoreRequest &request, StoreStatus *status)
{
    *status = StoreStatus();
    // Nothing is opened here, so the status stays OK even for a missing file; that shows at the
    // first peek or take.
    return std::make_unique<CounterFileStore>(request);
}
