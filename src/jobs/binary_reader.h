// Raw binary files: bytes without addresses, placed where the operator says.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Puts the whole content at [address, address + size). Refused: an empty
// file, and one that does not fit the memory.
bool readBinaryAt(const unsigned char *content, size_t size, uint32_t address, unsigned char *image,
                  uint32_t memoryBytes, ImageLoad *out);

// An address as the operator writes it: decimal ("16384") or hex with 0x
// ("0x4000", either case), nothing else around it. false with *why (e.g.
// "0x40zz is not an address (decimal, or hex with 0x)") otherwise.
bool parseImageAddress(const std::string &text, uint32_t *address, std::string *why);
