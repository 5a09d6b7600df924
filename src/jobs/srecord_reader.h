// Motorola S-record files.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>
#include <cstdint>

// Whether the content is S-record text: after white space (and a UTF-8 byte
// order mark), 'S' and a digit.
bool looksLikeSRecord(const unsigned char *content, size_t size);

// Reads S-record text, one record a line (LF, CR LF or CR ends a line; blank
// lines and white space around a record are allowed):
//   S0           header, checked and otherwise ignored
//   S1, S2, S3   data at a 16-, 24- or 32-bit address
//   S5, S6       the count of S1/S2/S3 records before it, checked
//   S7, S8, S9   end (with a start address); nothing after it is read.
//                Required, unless the last record is a count record that
//                matched: the data is then known to be complete.
// Each record's checksum is checked. A byte that an earlier record set is
// overwritten, with a notice. Refused: any malformed line, a record outside
// the memory, a file without an end record or without data.
bool readSRecord(const unsigned char *content, size_t size, unsigned char *image,
                 uint32_t memoryBytes, ImageLoad *out);
