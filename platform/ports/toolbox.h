// Registry access and text-to-number conversion.
//
// The serial ports are listed from the key REGKEY_HKLM, "HARDWARE\DEVICEMAP\SERIALCOMM":
// one value per port, the value's name is the system's device name and its
// data, a string, is the port's name ("COM3"). On Windows this is the real
// registry; elsewhere the same key is presented from the port source
// (ports.h): one string value per port, value name = device path,
// data = "COMn" with its terminating NUL. No other key exists there.
//
// Every call opens the key for reading and closes it again itself.
// Results: 0 on success, a negative kReg... code on failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Root keys.
enum : unsigned int {
    REGKEY_HKCR = 0x80000000u,
    REGKEY_HKCU = 0x80000001u,
    REGKEY_HKLM = 0x80000002u,
    REGKEY_HKU = 0x80000003u,
};

// The key that lists the serial ports.
#define REG_SERIALCOMM_KEY "HARDWARE\\DEVICEMAP\\SERIALCOMM"

// Value type codes, as the registry numbers them. Any other type is
// reported as kRegTypeUnknown.
enum {
    kRegTypeUnknown = 0,
    kRegTypeString = 1,        // REG_SZ
    kRegTypeExpandString = 2,  // REG_EXPAND_SZ
    kRegTypeBinary = 3,
    kRegTypeDword = 4,
    kRegTypeDwordBigEndian = 5,
    kRegTypeLink = 6,
    kRegTypeMultiString = 7,
    kRegTypeResourceList = 8,
    kRegTypeFullResourceDescriptor = 9,
    kRegTypeResourceRequirementsList = 10,
};

// Failure codes.
enum {
    kRegBadArgument = -1,    // null key name, negative index or size
    kRegKeyNotFound = -2,    // the key does not exist or cannot be opened
    kRegNoSuchValue = -3,    // index past the last value, or no value of that name
    kRegNotAString = -4,     // RegReadString on a value that is not of type 1 or 2
    kRegSystemError = -5,    // any other failure of the system's registry
    kRegDataTooLarge = -57,  // name or data does not fit the buffer given
};

// Counts of the key. Each output may be null; every given output is written,
// with 0 when the call fails. Lengths of names are in characters without the
// terminating NUL; the data length is in bytes.
int RegQueryInfoOnKey(unsigned int rootKey, const char *keyName, int *subKeyCount, int *valueCount,
                      int *longestSubKeyNameLength, int *longestValueNameLength,
                      int *longestValueDataSize);

// The value at `index` (0-based, in the key's own order).
//   valueName/valueNameSize: buffer and its size in bytes (in); the name's
//     length without the NUL (out). The name is stored terminated.
//   valueData/valueDataSize: buffer and its size in bytes (in); the number of
//     data bytes stored (out). valueData may be null: then no data is copied
//     and valueDataSize reports the data's size.
//   valueType: the type code (1..10, else 0); written only on success.
// A name or data that does not fit fails with kRegDataTooLarge. On any failure
// the size outputs are set to 0, and the name buffer holds an empty text.
int RegEnumerateValue(unsigned int rootKey, const char *keyName, int index, char *valueName,
                      int *valueNameSize, void *valueData, int *valueDataSize, int *valueType);

// Reads a string value (type 1 or 2) by name.
//   buffer null or bufferSize 0: only the size of the stored string (in bytes,
//     with the NUL when one is stored) goes to *size.
//   otherwise: the stored bytes are copied into buffer (exactly that many; no
//     NUL is added) and *size is that count; kRegDataTooLarge when they do not
//     fit bufferSize.
// On failure *size is 0, so that a caller which terminates the text at *size
// never writes past its buffer.
int RegReadString(unsigned int rootKey, const char *keyName, const char *valueName, char *buffer,
                  int bufferSize, int *size);

// 1 and the number in *value when `text` is: optional leading white space, at
// most one sign directly before the digits, one or more decimal digits,
// optional trailing white space, nothing else, and the value lies in
// -2147483648..2147483647. Otherwise 0, and *value is left untouched.
int StrToInt(const char *text, int *value);

// ---- Tests -------------------------------------------------------------------
// A stand-in for the serial-port key. While installed, every Reg* call on that
// key calls `source` afresh (as each call opens the key) and works on the
// values it returns, in their order; `data` holds the value's raw bytes (put
// the NUL into it for a terminated string). `type` is reported through the
// type code mapping above. An empty function restores the system's key.
struct RegFakeValue {
    std::string name;
    int type;
    std::string data;
};
using RegFakeKeySource = std::function<std::vector<RegFakeValue>()>;
void RegInstallFakeSerialCommKey(RegFakeKeySource source);
