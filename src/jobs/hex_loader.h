// The Intel HEX loader: a HEX file read into the image that a programming
// run sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
// Any other type is refused, and so is a file that ends before its end
// record: a build cut short must not be programmed as if it were whole.

enum {
    IMAGE_SIZE = 0xB8000
};  // bytes of the target's address space
enum {
    HEX_TOKEN_MAX_CHARS = 255
};  // longest record token (122 data bytes)
enum {
    HEX_ERROR_REASON_SIZE = 256
};

// Results of loadHexImage and loadHexFile.
enum {
    HEX_LOAD_OK = 0,
    HEX_LOAD_FILE_ERROR = -1,  // the file's content cannot be used
    HEX_LOAD_OPEN_ERROR = -2,  // loadHexFile only: the file cannot be opened
};

// Where and why a file was refused. line is the 1-based line of the file on
// which the faulty record starts, 0 when the fault is the file as a whole
// ("no end record: the file is incomplete", "no data record", an open
// failure). reason is a short English text without line end, e.g.
// "checksum error (expected 0x3C, found 0x3D)".
struct HexFileError {
    int line;
    char reason[HEX_ERROR_REASON_SIZE];
};

// Two data records that give different values to the same address: the first
// such store in the file, and how many image bytes were so changed by a later
// record. The later value is the one loaded. Stores of the value a byte
// already holds are no overlap.
struct HexOverlap {
    int earlierLine = 0;  // line of the record whose value was replaced; 0: none
    int laterLine = 0;    // line of the record that replaced it
    unsigned int address = 0;
    unsigned long bytes = 0;  // addresses given a different value at least once
};

// For a caller that wants to know which record set each byte, and whether two
// disagree: the loader fills lineOf with one entry for each address below the
// highest address that a data record reached (highestAddress entries after a
// good load), each the line of the data record that stored the byte last (0:
// no record did), and overlap. Without it the loader does none of this work.
struct HexLineTable {
    std::vector<int> lineOf;
    HexOverlap overlap;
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
// 2, an unknown record type, a read error, a file that ends without an end
// record (line 0, "no end record: the file is incomplete"), and a file whose
// data records reach no address above 0 ("no data record"; a record of byte
// count 0 at address A reaches A). lines, when given, is filled as its type
// describes, also on a file error (up to the faulty record).
int loadHexImage(FILE *file, unsigned char *image, unsigned int *highestAddress,
                 HexFileError *error, HexLineTable *lines = nullptr);

// As loadHexImage, over a file's content already in memory, into an image of
// imageSize bytes (at most IMAGE_SIZE counts for loadHexImage).
int loadHexContent(const unsigned char *content, size_t size, unsigned char *image,
                   uint32_t imageSize, unsigned int *highestAddress, HexFileError *error,
                   HexLineTable *lines = nullptr);

// Opens path for reading as text (only a regular file, without waiting on a
// named pipe) and loads it as loadHexImage does. HEX_LOAD_OPEN_ERROR when it
// cannot be opened: error->reason then says why ("is a directory", "does not
// exist", ...) and line is 0.
int loadHexFile(const char *path, unsigned char *image, unsigned int *highestAddress,
                HexFileError *error, HexLineTable *lines = nullptr);

// The overlap said in a few words for the operator, e.g. "lines 12 and 40
// both set 0x01230 to different values: the later one is used. Were two
// builds merged?"; "" when there is none.
std::string hexOverlapText(const HexOverlap &overlap);
