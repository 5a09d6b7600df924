// The firmware file formats, in one table: a new format is one reader in a
// file of its own and one entry here.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>

struct ImageFormat {
    const char *name;  // as ImageLoad::format names it
    // Whether a file's content is of this format, judged from its bytes;
    // null for a format that is chosen by the operator, never recognised.
    bool (*recognise)(const unsigned char *content, size_t size);
    // Reads it; null when it needs more than the content (a raw binary
    // needs its address: readBinaryAt).
    ImageReader read;
    // Whether the file carries its own addresses (and so takes none from the
    // operator).
    bool addressed;
};

// Every format, in the order their recognisers are asked; *count entries.
const ImageFormat *imageFormats(size_t *count);

// The entry of that name (ImageLoad::format), or null.
const ImageFormat *findImageFormat(const char *name);
