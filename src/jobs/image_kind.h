// What a file is, told from its content rather than its name.
#pragma once

#include "jobs/image_formats.h"

#include <cstddef>
#include <string>

enum class ImageKind {
    Firmware,  // a format of the table reads it
    Empty,     // no bytes at all
    Uf2,       // a UF2 file (USB drag-and-drop bootloaders)
    DfuSe,     // a DfuSe file (its "DfuSe" prefix)
    Dfu,       // binary data with a DFU suffix ("UFD" near its end)
    Zip,       // a ZIP archive
    Pe,        // a Windows program or library
    Binary,    // binary data of no known format: a raw binary, given its address
    Text,      // text of no known format
};

struct RecognisedImage {
    ImageKind kind;
    const ImageFormat *format;  // the reader's entry, for ImageKind::Firmware; null otherwise
};

// Asks the table's recognisers in order, then tells the other kinds apart.
RecognisedImage recogniseImageKind(const unsigned char *content, size_t size);

// Why a file of this kind is not read, naming what it looks like (e.g. "a
// ZIP archive: unpack the firmware file from it"). "" for Firmware.
std::string imageKindRefusal(ImageKind kind);
