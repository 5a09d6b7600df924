// Firmware files for the readers' tests: what a reader made of some content,
// images compared byte by byte, and files made by tools that are not ours
// (python3's intelhex, srec_cat, ld and objcopy) in a fresh directory.
#pragma once

#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"
#include "jobs/image_formats.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace firmware_files {

using test_files::readFile;
using test_files::TempDir;
using test_files::writeFile;

inline const char PYTHON[] = "/usr/bin/python3";
inline const char DASH[] = "\xE2\x80\x93";  // between the first and last address of a span

// What a reader made of some content.
struct Read {
    bool ok = false;
    ImageLoad load;
    std::string image = std::string(IMAGE_SIZE, '\xFF');
};

inline unsigned char *bytesOf(std::string &text)
{
    return reinterpret_cast<unsigned char *>(&text[0]);
}

inline const unsigned char *bytesOf(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

inline Read readWith(ImageReader reader, const std::string &content)
{
    Read read;
    read.ok = reader(bytesOf(content), content.size(), bytesOf(read.image), IMAGE_SIZE, &read.load);
    return read;
}

inline Read readContent(const std::string &content, const uint32_t *address = nullptr)
{
    Read read;
    read.ok = readFirmwareContent(bytesOf(content), content.size(), address, bytesOf(read.image),
                                  IMAGE_SIZE, &read.load);
    return read;
}

inline Read readPath(const std::string &argument)
{
    Read read;
    read.ok = readFirmwareFile(argument, bytesOf(read.image), IMAGE_SIZE, &read.load);
    return read;
}

inline std::string describe(const Read &read)
{
    std::string text = read.ok ? "read" : "refused";
    text += std::string(" as ") + read.load.format;
    if (!read.ok)
        text += ", line " + std::to_string(read.load.error.line) + ": " + read.load.error.reason;
    for (const std::string &notice : read.load.notices)
        text += "\n  notice: " + notice;
    return text;
}

// The first address at which two images differ, or "" when they are equal.
inline std::string firstDifference(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k]) {
            char text[80];
            std::snprintf(text, sizeof text, "first difference at 0x%zX: 0x%02X, expected 0x%02X",
                          k, unsigned(static_cast<unsigned char>(got[k])),
                          unsigned(static_cast<unsigned char>(want[k])));
            return text;
        }
    return "";
}

// Bytes that look random, the same for every run.
inline std::string randomBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

inline std::string span(uint64_t first, uint64_t last)
{
    return hex(first) + DASH + hex(last);
}

// An image of IMAGE_SIZE bytes, 0xFF but for `bytes` at `address`.
inline std::string imageWith(uint32_t address, const std::string &bytes)
{
    std::string image(IMAGE_SIZE, '\xFF');
    image.replace(address, bytes.size(), bytes);
    return image;
}

// Reads a HEX file with python3-intelhex and writes the IMAGE_SIZE-byte
// image it holds below IMAGE_SIZE (0xFF where it sets nothing).
inline const char INTELHEX_TO_IMAGE[] = R"(
import sys
from intelhex import IntelHex
ih = IntelHex(sys.argv[1])
ih.padding = 0xFF
open(sys.argv[2], 'wb').write(ih.tobinstr(start=0, end=int(sys.argv[3]) - 1))
)";

class ToolFiles : public ::testing::Test {
protected:
    static ::testing::AssertionResult shell(const std::string &command)
    {
        if (std::system(command.c_str()) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "failed: " << command;
    }

    static std::string q(const std::string &path) { return "'" + path + "'"; }

    std::string file(const std::string &name) const { return dir_.file(name); }

    // The image that python3-intelhex reads from a HEX file.
    std::string intelhexImage(const std::string &hexPath)
    {
        writeFile(file("to_image.py"), INTELHEX_TO_IMAGE);
        const std::string out = hexPath + ".image";
        EXPECT_TRUE(shell(std::string(PYTHON) + " " + q(file("to_image.py")) + " " + q(hexPath) +
                          " " + q(out) + " " + std::to_string(IMAGE_SIZE)));
        return readFile(out);
    }

    TempDir dir_;
};

// A small S-record file with a correct checksum on every line.
inline std::string srecord(int type, uint32_t address, const std::string &data)
{
    const unsigned addressBytes = type == 2 || type == 6 || type == 8 ? 3
                                  : type == 3 || type == 7            ? 4
                                                                      : 2;
    const unsigned count = addressBytes + unsigned(data.size()) + 1;
    char text[16];
    std::snprintf(text, sizeof text, "S%d%02X", type, count);
    std::string line = text;
    unsigned sum = count;
    for (unsigned k = addressBytes; k-- > 0;) {
        const unsigned byte = (address >> (8 * k)) & 0xFF;
        std::snprintf(text, sizeof text, "%02X", byte);
        line += text;
        sum += byte;
    }
    for (char c : data) {
        std::snprintf(text, sizeof text, "%02X", unsigned(static_cast<unsigned char>(c)));
        line += text;
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(text, sizeof text, "%02X", 0xFF - (sum & 0xFF));
    return line + text + "\n";
}

}  // namespace firmware_files
