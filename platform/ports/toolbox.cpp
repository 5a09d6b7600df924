// Registry semantics over a list of values, the test stand-in, and StrToInt.
#include "toolbox_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards gFakeKey, which may be replaced while another thread asks for it.
std::mutex gFakeMutex;
RegFakeKeySource gFakeKey;

// The loop stops at the end of the shorter text, and the last comparison is true when both ended
// there: "COM1" against "COM10" compares NUL with '0' and fails.
bool EqualNoCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// Sizes go out as int. A plain cast of something above INT_MAX could turn negative and look like
// an error code.
int ClampToInt(size_t value)
{
    return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// A fixed set in place of isspace, whose answer depends on the locale.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The one key these functions serve, with its name matched in any case. A null name is simply
// another key.
bool RegIsSerialCommKey(unsigned int rootKey, const char *keyName)
{
    return rootKey == REGKEY_HKLM && keyName != nullptr && EqualNoCase(keyName, REG_SERIALCOMM_KEY);
}

void RegInstallFakeSerialCommKey(RegFakeKeySource source)
{
    std::lock_guard<std::mutex> lock(gFakeMutex);
    gFakeKey = std::move(source);
}

// Returns a copy, so the source is called without the mutex held and may take its time or install
// another.
RegFakeKeySource RegInstalledFakeKey()
{
    std::lock_guard<std::mutex> lock(gFakeMutex);
    return gFakeKey;
}

// Types outside the known range, such as 11 or -3, become kRegTypeUnknown, so a caller gets either
// a listed type or that.
int RegTypeCode(long type)
{
    return type >= kRegTypeString && type <= kRegTypeResourceRequirementsList
               ? static_cast<int>(type)
               : kRegTypeUnknown;
}

// Turns a platform result into a registry code. The result alone is not enough, so the cause is
// taken from the last recorded failure; call this straight after the failure, before another one
// can replace it.
int RegCode(int result, RegStep step)
{
    if (result >= 0)
        return result;
    const PlatformCause cause = PlatformLastFailure().cause;
    // Comes before the switch because RegTooLarge reports kPlatformBadArgument as its result and
    // would otherwise end up as kRegBadArgument.
    if (cause == PlatformCause::kTooLarge)
        return kRegDataTooLarge;
    switch (result) {
    case kPlatformBadArgument:
        return kRegBadArgument;
    case kPlatformNotSupported:
        return kRegNotAString;
    case kPlatformOsFailure:
        // The step tells two cases apart: any system failure in opening means the key is not
        // there, while later on a cause of kNotFound means the value is not.
        if (step == RegStep::kOpenKey)
            return kRegKeyNotFound;
        return cause == PlatformCause::kNotFound ? kRegNoSuchValue : kRegSystemError;
    default:
        return kRegSystemError;
    }
}

// This and the next four functions each record one kind of failure. Their pairs of result and
// cause are chosen to fit the mapping in RegCode, so the two have to change together.
int RegBadArgument()
{
    return PlatformFail(kPlatformBadArgument, "a null name, or a negative index or size");
}

// keyName is joined to the message and must not be null.
int RegNoSuchKey(const char *keyName)
{
    return PlatformFail(kPlatformOsFailure, std::string("the key ") + keyName + " cannot be opened",
                        PlatformCause::kNotFound);
}

int RegNoSuchValue()
{
    // Without the cause, RegCode would give kRegSystemError for this result.
    return PlatformFail(kPlatformOsFailure, "no such value", PlatformCause::kNotFound);
}

int RegNotAString()
{
    return PlatformFail(kPlatformNotSupported, "the value is not a string");
}

int RegTooLarge()
{
    return PlatformFail(kPlatformBadArgument, "the name or data does not fit the buffer given",
                        PlatformCause::kTooLarge);
}

// Sets the outputs to 0 as well as returning the code, so a caller that ignores the result loops
// over no values. Any output may be null.
int RegQueryInfoFailed(int result, RegStep step, int *subKeyCount, int *valueCount,
                       int *longestSubKeyNameLength, int *longestValueNameLength,
                       int *longestValueDataSize)
{
    for (int *output : {subKeyCount, valueCount, longestSubKeyNameLength, longestValueNameLength,
                        longestValueDataSize})
        if (output != nullptr)
            *output = 0;
    return RegCode(result, step);
}

// nameCapacity is the size the caller offered, which has to be saved beforehand because
// *valueNameSize is cleared here. The type is not among the parameters and stays as the caller
// left it.
int RegEnumerateFailed(int result, RegStep step, char *valueName, int nameCapacity,
                       int *valueNameSize, int *valueDataSize)
{
    if (valueName != nullptr && nameCapacity > 0)
        valueName[0] = '\0';
    if (valueNameSize != nullptr)
        *valueNameSize = 0;
    if (valueDataSize != nullptr)
        *valueDataSize = 0;
    return RegCode(result, step);
}

// Leaves an empty text and a size of 0. The failure is already on record when this runs, because
// the call that makes it is evaluated as the first argument.
int RegReadStringFailed(int result, RegStep step, char *buffer, int bufferSize, int *size)
{
    if (buffer != nullptr && bufferSize > 0)
        buffer[0] = '\0';
    if (size != nullptr)
        *size = 0;
    return RegCode(result, step);
}

// Names are counted without a NUL, data with whatever bytes it holds: "COM10" stored with its NUL
// counts 6. A buffer for the longest name therefore needs one more.
int RegListQueryInfo(const std::vector<RegFakeValue> &values, int *subKeyCount, int *valueCount,
                     int *longestSubKeyNameLength, int *longestValueNameLength,
                     int *longestValueDataSize)
{
    size_t longestName = 0;
    size_t longestData = 0;
    for (const RegFakeValue &value : values) {
        longestName = std::max(longestName, value.name.size());
        longestData = std::max(longestData, value.data.size());
    }
    if (subKeyCount != nullptr)
        *subKeyCount = 0;
    if (valueCount != nullptr)
        *valueCount = ClampToInt(values.size());
    if (longestSubKeyNameLength != nullptr)
        *longestSubKeyNameLength = 0;
    if (longestValueNameLength != nullptr)
        *longestValueNameLength = ClampToInt(longestName);
    if (longestValueDataSize != nullptr)
        *longestValueDataSize = ClampToInt(longestData);
    return 0;
}

// All checks come before the first copy, so the caller gets a whole value or a cleared one, not a
// part.
int RegListEnumerate(const std::vector<RegFakeValue> &values, int index, char *valueName,
                     int *valueNameSize, void *valueData, int *valueDataSize, int *valueType)
{
    // Read before anything is written, since the same variable later carries the length out.
    const int nameCapacity = valueNameSize != nullptr ? *valueNameSize : 0;
    if (index < 0 || valueName == nullptr || valueNameSize == nullptr || nameCapacity < 0 ||
        (valueData != nullptr && (valueDataSize == nullptr || *valueDataSize < 0)))
        return RegEnumerateFailed(RegBadArgument(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    if (static_cast<size_t>(index) >= values.size())
        return RegEnumerateFailed(RegNoSuchValue(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    const RegFakeValue &value = values[static_cast<size_t>(index)];
    // The name needs room for its NUL: 1024 characters do not fit a capacity of 1024.
    if (value.name.size() + 1 > static_cast<size_t>(nameCapacity))
        return RegEnumerateFailed(RegTooLarge(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);
    // Data is copied as stored with nothing added, so 512 bytes fit a buffer of 512.
    if (valueData != nullptr && value.data.size() > static_cast<size_t>(*valueDataSize))
        return RegEnumerateFailed(RegTooLarge(), RegStep::kUseKey, valueName, nameCapacity,
                                  valueNameSize, valueDataSize);

    std::memcpy(valueName, value.name.c_str(), value.name.size() + 1);
    *valueNameSize = ClampToInt(value.name.size());
    if (valueData != nullptr && !value.data.empty())
        std::memcpy(valueData, value.data.data(), value.data.size());
    // Reported even when no data buffer was given, so the size can be asked for this way.
    if (valueDataSize != nullptr)
        *valueDataSize = ClampToInt(value.data.size());
    if (valueType != nullptr)
        *valueType = RegTypeCode(value.type);
    return 0;
}

// The first name that matches in any case wins. Without a match, null goes on to
// RegValueReadString, which makes the failure, so the argument checks there still come first.
int RegListReadString(const std::vector<RegFakeValue> &values, const char *valueName, char *buffer,
                      int bufferSize, int *size)
{
    if (valueName == nullptr)
        return RegReadStringFailed(RegBadArgument(), RegStep::kUseKey, buffer, bufferSize, size);
    for (const RegFakeValue &value : values)
        if (EqualNoCase(value.name.c_str(), valueName))
            return RegValueReadString(&value, buffer, bufferSize, size);
    return RegValueReadString(nullptr, buffer, bufferSize, size);
}

// The order of the checks decides which error is seen: bad arguments, then a missing value, then a
// wrong type, and the size last. A size query for a binary value thus fails too.
int RegValueReadString(const RegFakeValue *found, char *buffer, int bufferSize, int *size)
{
    if (size == nullptr || bufferSize < 0)
        return RegReadStringFailed(RegBadArgument(), RegStep::kUseKey, buffer, bufferSize, size);
    if (found == nullptr)
        return RegReadStringFailed(RegNoSuchValue(), RegStep::kUseKey, buffer, bufferSize, size);
    if (found->type != kRegTypeString && found->type != kRegTypeExpandString)
        return RegReadStringFailed(RegNotAString(), RegStep::kUseKey, buffer, bufferSize, size);
    // Either a null buffer or a size of 0 asks for the size alone.
    if (buffer == nullptr || bufferSize == 0) {
        *size = ClampToInt(found->data.size());
        return 0;
    }
    // The text is not cut to fit, and no NUL is added to what is copied. A caller that needs a
    // terminated string has to keep one byte beyond bufferSize and set it.
    if (found->data.size() > static_cast<size_t>(bufferSize))
        return RegReadStringFailed(RegTooLarge(), RegStep::kUseKey, buffer, bufferSize, size);
    if (!found->data.empty())
        std::memcpy(buffer, found->data.data(), found->data.size());
    *size = ClampToInt(found->data.size());
    return 0;
}

// Takes one decimal number with an optional sign and blanks around it. The output is written in
// the last step, so a refused text leaves it as it was.
int StrToInt(const char *text, int *value)
{
    if (text == nullptr || value == nullptr)
        return 0;
    const char *c = text;
    while (IsSpace(*c))
        ++c;
    bool negative = false;
    if (*c == '+' || *c == '-') {
        negative = *c == '-';
        ++c;
    }
    // Needs a digit right after the sign, which refuses "+", "- 5" and "+-5" as well as an empty
    // text.
    if (*c < '0' || *c > '9')
        return 0;
    // Stop once past any int (the magnitude of -2147483648 is one more than INT_MAX).
    long long magnitude = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        magnitude = magnitude * 10 + (*c - '0');
        // Checked after each digit, so the value is at most 2147483648 before the next
        // multiplication, and ten times that is far inside a long long however many digits follow.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return 0;
    }
    while (IsSpace(*c))
        ++c;
    // Anything left after the blanks refuses the whole text: "5 6" stops at the 6 and "0x10" at
    // the x.
    if (*c != '\0')
        return 0;
    const long long result = negative ? -magnitude : magnitude;
    // The loop lets 2147483648 through for either sign. With a minus it is INT_MIN and valid;
    // without one it is refused here.
    if (result > INT_MAX || result < INT_MIN)
        return 0;
    *value = static_cast<int>(result);
    return 1;
}
