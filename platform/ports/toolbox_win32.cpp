// The registry functions on the Win32 registry API (ANSI forms). Every call
// opens the key for reading and closes it again.
#include "toolbox_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>
#include <string>

namespace {

// The kReg root numbers are turned into the system's own handles here, so a number outside the
// four listed, such as 0x80000005, gives null. OpenKey then makes no attempt to open anything.
HKEY RootHandle(unsigned int rootKey)
{
    switch (rootKey) {
    case REGKEY_HKCR:
        return HKEY_CLASSES_ROOT;
    case REGKEY_HKCU:
        return HKEY_CURRENT_USER;
    case REGKEY_HKLM:
        return HKEY_LOCAL_MACHINE;
    case REGKEY_HKU:
        return HKEY_USERS;
    default:
        return nullptr;
    }
}

// Owns one opened key for the length of a call. Each function below holds it as a local, so the
// handle is closed on every return path, early failures included. A null get() is the one sign
// that there is no key; failure() is meant for that case only.
class OpenKey {
public:
    OpenKey(unsigned int rootKey, const char *keyName)
    {
        const HKEY root = RootHandle(rootKey);
        if (root != nullptr && keyName != nullptr) {
            error_ = RegOpenKeyExA(root, keyName, 0, KEY_READ, &key_);
            // The handle is forced back to null after a refusal, because both get() and the
            // destructor judge by the handle and not by error_.
            if (error_ != ERROR_SUCCESS)
                key_ = nullptr;
        }
    }
    ~OpenKey()
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    // Not copyable: two objects holding the same handle would close it twice.
    OpenKey(const OpenKey &) = delete;
    OpenKey &operator=(const OpenKey &) = delete;
    HKEY get() const { return key_; }
    // The key that would not open, with the system's words when it gave any.
    int failure(const char *keyName) const
    {
        // With no key in hand, error_ is still ERROR_SUCCESS only when no open was tried, as for
        // an unknown root. The system then has no words to give, so the plain "no such key"
        // failure is used.
        if (error_ == ERROR_SUCCESS)
            return RegNoSuchKey(keyName);
        return PlatformFail(kPlatformOsFailure,
                            std::string("the key ") + keyName +
                                " cannot be opened: " + PlatformOsText(static_cast<long>(error_)),
                            PlatformCause::kNotFound, static_cast<long>(error_));
    }

private:
    HKEY key_ = nullptr;
    LONG error_ = ERROR_SUCCESS;
};

// Counts and sizes are unsigned 32-bit here but int in the interface. A plain cast would turn
// 2147483648 into a negative number, which callers could take for a failure code; it becomes
// 2147483647 instead.
int ClampToInt(DWORD value)
{
    return value > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// What a refusal of a value tells: it did not fit, or there is no such value.
PlatformCause CauseOf(LONG error)
{
    switch (error) {
    case ERROR_MORE_DATA:
        return PlatformCause::kTooLarge;
    // Enumerating past the last index gives ERROR_NO_MORE_ITEMS, and asking for a name that is not
    // there gives ERROR_FILE_NOT_FOUND. Both mean that the value does not exist.
    case ERROR_NO_MORE_ITEMS:
    case ERROR_FILE_NOT_FOUND:
        return PlatformCause::kNotFound;
    default:
        return PlatformCause::kOther;
    }
}

// The registry refused with `error`: the failure left for the thread.
int SystemFailure(LONG error, PlatformCause cause)
{
    return PlatformFail(kPlatformOsFailure,
                        "the registry refused: " + PlatformOsText(static_cast<long>(error)), cause,
                        static_cast<long>(error));
}

}  // namespace

int RegQueryInfoOnKey(unsigned int rootKey, const char *keyName, int *subKeyCount, int *valueCount,
                      int *longestSubKeyNameLength, int *longestValueNameLength,
                      int *longestValueDataSize)
{
    // Tested first, since the name is used by the key comparison and in the words of a failed
    // open.
    if (keyName == nullptr)
        return RegQueryInfoFailed(RegBadArgument(), RegStep::kUseKey, subKeyCount, valueCount,
                                  longestSubKeyNameLength, longestValueNameLength,
                                  longestValueDataSize);
    if (RegIsSerialCommKey(rootKey, keyName)) {
        if (RegFakeKeySource fake = RegInstalledFakeKey())
            return RegListQueryInfo(fake(), subKeyCount, valueCount, longestSubKeyNameLength,
                                    longestValueNameLength, longestValueDataSize);
    }
    const OpenKey key(rootKey, keyName);
    if (key.get() == nullptr)
        return RegQueryInfoFailed(key.failure(keyName), RegStep::kOpenKey, subKeyCount, valueCount,
                                  longestSubKeyNameLength, longestValueNameLength,
                                  longestValueDataSize);
    DWORD subKeys = 0, longestSubKey = 0, values = 0, longestName = 0, longestData = 0;
    const LONG error =
        RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, &longestSubKey, nullptr,
                         &values, &longestName, &longestData, nullptr, nullptr);
    // The cause is always kOther: no single value is asked for, so none can be missing or too
    // large.
    if (error != ERROR_SUCCESS)
        return RegQueryInfoFailed(SystemFailure(error, PlatformCause::kOther), RegStep::kUseKey,
                                  subKeyCount, valueCount, longestSubKeyNameLength,
                                  longestValueNameLength, longestValueDataSize);
    if (subKeyCount != nullptr)
        *subKeyCount = ClampToInt(subKeys);
    if (valueCount != nullptr)
        *valueCount = ClampToInt(values);
    if (longestSubKeyNameLength != nullptr)
        *longestSubKeyNameLength = ClampToInt(longestSubKey);
    // The NUL is not counted, so a longest name of 15 single-byte characters needs a buffer of 16
    // in RegEnumerateValue.
    if (longestValueNameLength != nullptr)
        *longestValueNameLength = ClampToInt(longestName);
    if (longestValueDataSize != nullptr)
        *longestValueDataSize = ClampToInt(longestData);
    return 0;
}

int RegEnumerateValue(unsigned int rootKey, const char *keyName, int index, char *valueName,
                      int *valueNameSize, void *valueData, int *valueDataSize, int *valueType)
{
    // Taken before anything is written: *valueNameSize is both input and output, and the failure
    // form needs the buffer's original size.
    const int nameCapacity = valueNameSize != nullptr ? *valueNameSize : 0;
    // A data buffer without a size is refused, since nothing would bound the copy. A size without
    // a buffer is allowed and asks only how large the data is.
    if (keyName == nullptr || index < 0 || valueName == nullptr || valueNameSize == nullptr ||
        nameCapacity < 0 ||
        (valueData != nullptr && (valueDataSize == nullptr || *valueDataSize < 0)))
        return RegEnumerateFailed(RegBadArgument(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    if (RegIsSerialCommKey(rootKey, keyName)) {
        if (RegFakeKeySource fake = RegInstalledFakeKey())
            return RegListEnumerate(fake(), index, valueName, valueNameSize, valueData,
                                    valueDataSize, valueType);
    }
    const OpenKey key(rootKey, keyName);
    if (key.get() == nullptr)
        return RegEnumerateFailed(key.failure(keyName), RegStep::kOpenKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);

    // Goes in as the buffer's size with room for the NUL and comes out as the length without it.
    // For "\Device\Serial0", 16 goes in and 15 comes back; with 15 the call gives ERROR_MORE_DATA,
    // which CauseOf reports as kTooLarge.
    DWORD nameLength = static_cast<DWORD>(nameCapacity);
    DWORD dataLength = valueDataSize != nullptr ? static_cast<DWORD>(*valueDataSize) : 0;
    DWORD type = REG_NONE;
    // The data size is passed only when the caller gave one. With a null data buffer the system
    // copies nothing and puts the data's full size into dataLength.
    const LONG error = RegEnumValueA(key.get(), static_cast<DWORD>(index), valueName, &nameLength,
                                     nullptr, &type, static_cast<LPBYTE>(valueData),
                                     valueDataSize != nullptr ? &dataLength : nullptr);
    if (error != ERROR_SUCCESS)
        return RegEnumerateFailed(SystemFailure(error, CauseOf(error)), RegStep::kUseKey, valueName,
                                  nameCapacity, valueNameSize, valueDataSize);
    *valueNameSize = ClampToInt(nameLength);
    if (valueDataSize != nullptr)
        *valueDataSize = ClampToInt(dataLength);
    // Numbers beyond 10 are reported as 0, for example REG_QWORD, which is 11.
    if (valueType != nullptr)
        *valueType = RegTypeCode(static_cast<long>(type));
    return 0;
}

int RegReadString(unsigned int rootKey, const char *keyName, const char *valueName, char *buffer,
                  int bufferSize, int *size)
{
    // A null size is refused here because the success paths below write through it untested. A
    // null buffer is no error: it asks for the size.
    if (keyName == nullptr || valueName == nullptr || size == nullptr || bufferSize < 0)
        return RegReadStringFailed(RegBadArgument(), RegStep::kUseKey, buffer, bufferSize, size);
    if (RegIsSerialCommKey(rootKey, keyName)) {
        if (RegFakeKeySource fake = RegInstalledFakeKey())
            return RegListReadString(fake(), valueName, buffer, bufferSize, size);
    }
    const OpenKey key(rootKey, keyName);
    if (key.get() == nullptr)
        return RegReadStringFailed(key.failure(keyName), RegStep::kOpenKey, buffer, bufferSize,
                                   size);

    // The type first, so that no other kind of value is copied.
    DWORD type = REG_NONE;
    DWORD length = 0;
    // With a null data pointer this fetches only the type and the stored size.
    LONG error = RegQueryValueExA(key.get(), valueName, nullptr, &type, nullptr, &length);
    if (error != ERROR_SUCCESS)
        return RegReadStringFailed(SystemFailure(error, CauseOf(error)), RegStep::kUseKey, buffer,
                                   bufferSize, size);
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return RegReadStringFailed(RegNotAString(), RegStep::kUseKey, buffer, bufferSize, size);
    // "COM3" stored with its NUL reports 5. The value may change before the caller's next call, so
    // that call can still fail as too large.
    if (buffer == nullptr || bufferSize == 0) {
        *size = ClampToInt(length);
        return 0;
    }
    // length holds the stored size from the first query and must become the buffer's size, or the
    // system would be told that the buffer is as large as the value. With 5 bytes stored and a
    // buffer of 4, the second query then fails instead of writing past the end.
    length = static_cast<DWORD>(bufferSize);
    error = RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                             &length);
    if (error != ERROR_SUCCESS)
        return RegReadStringFailed(SystemFailure(error, CauseOf(error)), RegStep::kUseKey, buffer,
                                   bufferSize, size);
    // Another program can replace the value between the two queries, so the type that came with
    // the copied bytes is tested again.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return RegReadStringFailed(RegNotAString(), RegStep::kUseKey, buffer, bufferSize, size);
    *size = ClampToInt(length);
    return 0;
}
