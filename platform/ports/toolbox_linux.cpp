// The serial-port key on Linux, presented from the port source: one string
// value per port, value name = device path, data = "COMn" and its NUL.
//
// Counting the values lists the ports afresh; enumerating by index works on
// that listing for a moment (a list refresh counts, then enumerates every
// index), and reading a value tests afresh that its device is still there,
// so a port that vanishes between enumeration and read is not read.
#include "ports.h"
#include "toolbox_internal.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace {

// How long an enumeration may use the listing that the last count made.
constexpr double kListingLifetimeSeconds = 1.0;

struct Listing {
    std::vector<SerialPortInfo> ports;
    std::vector<RegFakeValue> values;
    std::chrono::steady_clock::time_point takenAt;
};

std::mutex gListingMutex;
std::shared_ptr<const Listing> gListing;

std::vector<RegFakeValue> AsValues(const std::vector<SerialPortInfo> &ports)
{
    std::vector<RegFakeValue> values;
    values.reserve(ports.size());
    for (const SerialPortInfo &port : ports)
        values.push_back({port.device, kRegTypeString, port.name + std::string(1, '\0')});
    return values;
}

// The current listing; taken afresh when `fresh` or when it is too old.
std::shared_ptr<const Listing> CurrentListing(bool fresh)
{
    std::lock_guard<std::mutex> lock(gListingMutex);
    const auto now = std::chrono::steady_clock::now();
    if (fresh || !gListing ||
        now - gListing->takenAt > std::chrono::duration<double>(kListingLifetimeSeconds)) {
        auto listing = std::make_shared<Listing>();
        listing->ports = ListSerialPorts();
        listing->values = AsValues(listing->ports);
        listing->takenAt = now;
        gListing = std::move(listing);
    }
    return gListing;
}

}  // namespace

int RegQueryInfoOnKey(unsigned int rootKey, const char *keyName, int *subKeyCount, int *valueCount,
                      int *longestSubKeyNameLength, int *longestValueNameLength,
                      int *longestValueDataSize)
{
    if (keyName == nullptr)
        return RegQueryInfoFailed(RegBadArgument(), RegStep::kUseKey, subKeyCount, valueCount,
                                  longestSubKeyNameLength, longestValueNameLength,
                                  longestValueDataSize);
    if (!RegIsSerialCommKey(rootKey, keyName))
        return RegQueryInfoFailed(RegNoSuchKey(keyName), RegStep::kOpenKey, subKeyCount, valueCount,
                                  longestSubKeyNameLength, longestValueNameLength,
                                  longestValueDataSize);
    if (RegFakeKeySource fake = RegInstalledFakeKey())
        return RegListQueryInfo(fake(), subKeyCount, valueCount, longestSubKeyNameLength,
                                longestValueNameLength, longestValueDataSize);
    return RegListQueryInfo(CurrentListing(true)->values, subKeyCount, valueCount,
                            longestSubKeyNameLength, longestValueNameLength, longestValueDataSize);
}

int RegEnumerateValue(unsigned int rootKey, const char *keyName, int index, char *valueName,
                      int *valueNameSize, void *valueData, int *valueDataSize, int *valueType)
{
    const int nameCapacity = valueNameSize != nullptr ? *valueNameSize : 0;
    if (keyName == nullptr)
        return RegEnumerateFailed(RegBadArgument(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    if (!RegIsSerialCommKey(rootKey, keyName))
        return RegEnumerateFailed(RegNoSuchKey(keyName), RegStep::kOpenKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    if (RegFakeKeySource fake = RegInstalledFakeKey())
        return RegListEnumerate(fake(), index, valueName, valueNameSize, valueData, valueDataSize,
                                valueType);
    return RegListEnumerate(CurrentListing(false)->values, index, valueName, valueNameSize,
                            valueData, valueDataSize, valueType);
}

int RegReadString(unsigned int rootKey, const char *keyName, const char *valueName, char *buffer,
                  int bufferSize, int *size)
{
    if (keyName == nullptr)
        return RegReadStringFailed(RegBadArgument(), RegStep::kUseKey, buffer, bufferSize, size);
    if (!RegIsSerialCommKey(rootKey, keyName))
        return RegReadStringFailed(RegNoSuchKey(keyName), RegStep::kOpenKey, buffer, bufferSize,
                                   size);
    if (RegFakeKeySource fake = RegInstalledFakeKey())
        return RegListReadString(fake(), valueName, buffer, bufferSize, size);

    if (valueName == nullptr)
        return RegReadStringFailed(RegBadArgument(), RegStep::kUseKey, buffer, bufferSize, size);
    const std::shared_ptr<const Listing> listing = CurrentListing(false);
    for (size_t i = 0; i < listing->ports.size(); ++i) {
        if (listing->ports[i].device == valueName)
            return RegValueReadString(
                SerialPortStillPresent(listing->ports[i]) ? &listing->values[i] : nullptr, buffer,
                bufferSize, size);
    }
    return RegValueReadString(nullptr, buffer, bufferSize, size);
}
