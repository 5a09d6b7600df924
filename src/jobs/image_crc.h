// A CRC-32 of the image stored in the image itself, for firmware that checks
// itself at start-up.
#pragma once

#include "jobs/image_source.h"

#include <cstdint>
#include <string>

// Stores the CRC-32 (zlib's crc32: the reflected 0x04C11DB7 polynomial that
// Python's zlib.crc32 and most firmware use) of the image bytes [0, address)
// little-endian at [address, address + 4). Those bytes are the ones a run
// sends: 0xFF where the file sets nothing. load->highestAddress grows to
// address + 4 when that lies past it, and load->ranges gain the four bytes.
// Refused (false, *why, nothing changed): address + 4 beyond memoryBytes,
// and four bytes that overlap the file's own data unless `overwrite` (then
// a notice says so). *crc (if given) is the value stored.
bool storeImageCrc32(unsigned char *image, uint32_t memoryBytes, uint32_t address, bool overwrite,
                     ImageLoad *load, uint32_t *crc, std::string *why);
