// Talking to the korvex bootloader: connection, application start, the
// Intel HEX loader and the programming run. The jobs run on the worker.
#pragma once

#include <cstddef>
#include <cstdio>

// The longest a connection attempt sends synchronisation bytes (after the
// pre-string and its wait) before it gives up.
constexpr double BOOTLOADER_SYNC_LIMIT_S = 15.0;

int bootloaderConnect(void *functionData);
int bootloaderStartApp(void *functionData);
int bootloaderProgram(void *functionData);

// Results of uploadHexLine below 0; 0..255 is the low byte of the count of
// answer bytes read before the XON.
enum {
    UPLOAD_LINE_TIMEOUT = -3,           // no XON within the port time-out
    UPLOAD_LINE_PORT_ERROR = -4,        // the port failed (device gone, closed)
};

// Sends one NUL-terminated record line to the bootloader 8 ms after the
// call and waits for its XON. Logs (and prints) the failure itself.
int uploadHexLine(const char *line);

// Where uploadHexLine prints: standard output unless set otherwise (a
// front-end whose standard output is the log itself passes stderr).
void setUploadDebugStream(FILE *stream);

// ---- Connection reply ---------------------------------------------------------
//
// What the bootloader answers to the synchronisation, read up to its '>':
// any NUL bytes, "kvxbl", one character, the version, two trailing bytes.
enum { BOOTLOADER_REPLY_MAX_BYTES = 20 };  // most bytes read before the '>'

enum {
    BOOTLOADER_REPLY_NONE = 0,    // nothing came, the read timed out, or the port failed
    BOOTLOADER_REPLY_WRONG = 1,   // not a korvex bootloader; text: its first 5 characters
    BOOTLOADER_REPLY_KORVEX = 2,  // text: the version (from the 7th character on)
};

// Classifies a reply: `count` is what ComRdTerm returned for `reply` (a
// count of 1 counts as 2, more than BOOTLOADER_REPLY_MAX_BYTES as that many;
// a negative count is no reply). The two bytes before the '>' are dropped
// and leading NULs skipped. `text` (textSize bytes, always terminated)
// receives the version or the wrong name.
int parseBootloaderReply(const char *reply, int count, char *text, size_t textSize);

// ---- Intel HEX image loader -------------------------------------------------
//
// A HEX file is read into a flat image of IMAGE_SIZE bytes, one byte per
// target address 0x00000..0xB7FFF, which the caller has filled with 0xFF.
// Records are white-space separated tokens (as fscanf "%s" reads them, so
// several may share a line and LF or CR LF both end a line); each is decoded
// at fixed character positions: mark (any character), byte count, address,
// type, data, checksum, hex digits in either case. Types understood:
//   00 data                     stored at base + address + k, no 64 KiB wrap;
//                               a later byte overwrites an earlier one
//   01 end of file              loading stops, nothing after it is read;
//                               its checksum is not tested
//   02 extended segment address base = segment * 16
//   04 extended linear address  base = upper * 65536 (replaces a 02 and back)
//   03, 05 start addresses      checksum tested, otherwise ignored
// Any other type is refused.

enum { IMAGE_SIZE = 0xB8000 };          // bytes of the target's address space
enum { HEX_TOKEN_MAX_CHARS = 255 };     // longest record token (122 data bytes)
enum { HEX_ERROR_REASON_SIZE = 128 };

// Results of loadHexImage and loadHexFile.
enum {
    HEX_LOAD_OK = 0,
    HEX_LOAD_FILE_ERROR = -1,           // the file's content cannot be used
    HEX_LOAD_OPEN_ERROR = -2,           // loadHexFile only: the file cannot be opened
};

// Where and why a file was refused. line is the 1-based line of the file on
// which the faulty record starts, 0 when the fault is the file as a whole
// ("no data record", an open or read failure). reason is a short English
// text without line end, e.g. "checksum error (expected 0x3C, found 0x3D)".
struct HexFileError {
    int line;
    char reason[HEX_ERROR_REASON_SIZE];
};

// The value of one hex digit character. Any code maps to something, with no
// check: 'a' and above -> c - 87, 'A'..0x60 -> c - 55, '0'..'@' -> c - 48,
// below '0' -> 0; all modulo 256.
unsigned char asciiToHex(unsigned char c);

// Two hex digit characters, high digit first, as one byte.
unsigned char asciiToHex2(unsigned char high, unsigned char low);

// Reads the open file into image (IMAGE_SIZE bytes, already 0xFF) and always
// closes the file with fclose, whatever the outcome. On HEX_LOAD_OK,
// *highestAddress is one past the highest image address that a data record
// reached (at least 1, at most IMAGE_SIZE). On HEX_LOAD_FILE_ERROR, *error
// (if not null) says where and why; the image and *highestAddress then hold
// what the records before the faulty one left, and nothing should be
// programmed from them. File errors: a wrong checksum, a record that does not
// fit the image, a token longer than HEX_TOKEN_MAX_CHARS, a token shorter or
// longer than its byte count says, an address record whose byte count is not
// 2, an unknown record type, a read error, and a file whose data records
// reach no address above 0 ("no data record"; a record of byte count 0 at
// address A reaches A).
int loadHexImage(FILE *file, unsigned char *image, unsigned int *highestAddress,
                 HexFileError *error);

// Opens path for reading as text (only a regular file, without waiting on a
// named pipe) and loads it as loadHexImage does. HEX_LOAD_OPEN_ERROR when it
// cannot be opened: error->reason then says why ("is a directory", "does not
// exist", ...) and line is 0.
int loadHexFile(const char *path, unsigned char *image, unsigned int *highestAddress,
                HexFileError *error);
