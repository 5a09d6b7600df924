// The registry semantics of toolbox.h over a plain list of values, shared by
// the Linux key (made from the port source) and by the test stand-in.
#pragma once

#include "toolbox.h"

#include <vector>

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

// The failure form of each call: every given output zeroed, as toolbox.h says.
int RegQueryInfoFailed(int status, int *subKeyCount, int *valueCount, int *longestSubKeyNameLength,
                       int *longestValueNameLength, int *longestValueDataSize);
int RegEnumerateFailed(int status, char *valueName, int nameCapacity, int *valueNameSize,
                       int *valueDataSize);
int RegReadStringFailed(int status, char *buffer, int bufferSize, int *size);
