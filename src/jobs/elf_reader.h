// ELF files: what a linker leaves, 32- or 64-bit, either byte order.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>
#include <cstdint>

// Whether the content starts with the ELF magic "\x7fELF".
bool looksLikeElf(const unsigned char *content, size_t size);

// Reads the loadable segments (PT_LOAD with file contents) at their load
// (physical) addresses, as objcopy -O ihex places them: where the file has
// section headers, only the bytes of the allocated sections with contents
// inside a segment are written, so the ELF and program headers that a
// linker may put at the start of the first segment are left out; without
// section headers a segment's file contents are written whole.
//
// A segment wholly outside the memory (EEPROM or fuse contents at high load
// addresses) is left out with a notice naming it. Refused: an object file or
// any ELF without program headers, a truncated file (a header, a table or a
// segment's contents beyond its end), a segment that reaches past the end of
// the memory, segments that overlap, and a file none of whose segments lies
// in the memory. Every offset and size is checked against the file size, so
// any content may be passed.
bool readElf(const unsigned char *content, size_t size, unsigned char *image, uint32_t memoryBytes,
             ImageLoad *out);
