// The registry semantics of toolbox.h over a plain list of values, shared by
// the Linux key (made from the port source) and by the test stand-in.
#pragma once

#include "platform_result.h"
#include "toolbox.h"

#include <vector>

// What a registry call was doing when it failed.
enum class RegStep {
    kOpenKey,  // opening the key: any refusal means the key cannot be had
    kUseKey,   // reading the open key's values
};

// The one place where the platform's results become the kReg codes: a
// result >= 0 stays as it is.
int RegCode(int result, RegStep step);

// The failures that the calls share, left for the thread with their words.
int RegBadArgument();
int RegNoSuchKey(const char *keyName);
int RegNoSuchValue();
int RegNotAString();
int RegTooLarge();

// True for the key that lists the serial ports (names compare without case).
bool RegIsSerialCommKey(unsigned int rootKey, const char *keyName);

// The installed stand-in for that key, or an empty function.
RegFakeKeySource RegInstalledFakeKey();

// Registry type number -> type code (1..10 unchanged, anything else 0).
int RegTypeCode(long type);

int RegListQueryInfo(const std::vector<RegFakeValue> &values, int *subKeyCount, int *valueCount,
                     int *longestSubKeyNameLength, int *longestValueNameLength,
                     int *longestValueDataSize);
int RegListEnumerate(const std::vector<RegFakeValue> &values, int index, char *valueName,
                     int *valueNameSize, void *valueData, int *valueDataSize, int *valueType);
int RegListReadString(const std::vector<RegFakeValue> &values, const char *valueName, char *buffer,
                      int bufferSize, int *size);
// RegReadString on a value already found (null: there is no such value).
int RegValueReadString(const RegFakeValue *value, char *buffer, int bufferSize, int *size);

// The failure form of each call: every given output zeroed, as toolbox.h says,
// and the failure `result` of `step` returned as its kReg code.
int RegQueryInfoFailed(int result, RegStep step, int *subKeyCount, int *valueCount,
                       int *longestSubKeyNameLength, int *longestValueNameLength,
                       int *longestValueDataSize);
int RegEnumerateFailed(int result, RegStep step, char *valueName, int nameCapacity,
                       int *valueNameSize, int *valueDataSize);
int RegReadStringFailed(int result, RegStep step, char *buffer, int bufferSize, int *size);
