// Firmware files of every format, made by tools that are not ours (ld and
// objcopy for several ELF classes and byte orders, srec_cat, python3's
// intelhex and zlib), read into the image and compared with what those tools
// make of the same file; the refusals; the exported record stream and the
// stored CRC-32.
#include "jobs/binary_reader.h"
#include "jobs/elf_reader.h"
#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"
#include "jobs/image_crc.h"
#include "jobs/image_export.h"
#include "jobs/image_formats.h"
#include "jobs/image_kind.h"
#include "jobs/srecord_reader.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_files::readFile;
using test_files::TempDir;
using test_files::writeFile;

const char PYTHON[] = "/usr/bin/python3";
const char DASH[] = "\xE2\x80\x93";  // between the first and last address of a span

// What a reader made of some content.
struct Read {
    bool ok = false;
    ImageLoad load;
    std::string image = std::string(IMAGE_SIZE, '\xFF');
};

unsigned char *bytesOf(std::string &text)
{
    return reinterpret_cast<unsigned char *>(&text[0]);
}

const unsigned char *bytesOf(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

Read readWith(ImageReader reader, const std::string &content)
{
    Read read;
    read.ok = reader(bytesOf(content), content.size(), bytesOf(read.image), IMAGE_SIZE, &read.load);
    return read;
}

Read readContent(const std::string &content, const uint32_t *address = nullptr)
{
    Read read;
    read.ok = readFirmwareContent(bytesOf(content), content.size(), address, bytesOf(read.image),
                                  IMAGE_SIZE, &read.load);
    return read;
}

Read readPath(const std::string &argument)
{
    Read read;
    read.ok = readFirmwareFile(argument, bytesOf(read.image), IMAGE_SIZE, &read.load);
    return read;
}

std::string describe(const Read &read)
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
std::string firstDifference(const std::string &got, const std::string &want)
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
std::string randomBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string span(uint64_t first, uint64_t last)
{
    return hex(first) + DASH + hex(last);
}

// An image of IMAGE_SIZE bytes, 0xFF but for `bytes` at `address`.
std::string imageWith(uint32_t address, const std::string &bytes)
{
    std::string image(IMAGE_SIZE, '\xFF');
    image.replace(address, bytes.size(), bytes);
    return image;
}

// Reads a HEX file with python3-intelhex and writes the IMAGE_SIZE-byte
// image it holds below IMAGE_SIZE (0xFF where it sets nothing).
const char INTELHEX_TO_IMAGE[] = R"(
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

// ---- ELF ---------------------------------------------------------------------

// A linker, its objcopy and an emulation: 32- and 64-bit, both byte orders.
struct Linker {
    const char *ld;
    const char *objcopy;
    const char *emulation;
};
const Linker LINKERS[] = {
    {"ld", "objcopy", "elf_i386"},                                   // 32-bit, little
    {"ld", "objcopy", "elf_x86_64"},                                 // 64-bit, little
    {"mips-linux-gnu-ld", "mips-linux-gnu-objcopy", "elf32btsmip"},  // 32-bit, big
    {"mips-linux-gnu-ld", "mips-linux-gnu-objcopy", "elf64btsmip"},  // 64-bit, big
};

class ElfFiles : public ToolFiles {
protected:
    // Makes NAME.o holding `bytes` in its .data with the linker's emulation.
    ::testing::AssertionResult blob(const Linker &linker, const std::string &name,
                                    const std::string &bytes)
    {
        writeFile(file(name + ".bin"), bytes);
        // ld -b binary names the section after the input path: run it in the directory.
        return shell("cd " + q(dir_.path()) + " && " + linker.ld + " -m " + linker.emulation +
                     " -r -b binary " + name + ".bin -o " + name + ".o");
    }

    ::testing::AssertionResult link(const Linker &linker, const std::string &script,
                                    const std::string &objects, const std::string &output,
                                    const std::string &options = "")
    {
        writeFile(file(output + ".ld"), script);
        return shell("cd " + q(dir_.path()) + " && " + linker.ld + " -m " + linker.emulation + " " +
                     options + " -T " + output + ".ld " + objects + " -o " + output);
    }

    // The image that objcopy -O ihex makes of an ELF file, as intelhex reads it.
    std::string objcopyImage(const Linker &linker, const std::string &elf)
    {
        EXPECT_TRUE(shell(std::string(linker.objcopy) + " -O ihex " + q(file(elf)) + " " +
                          q(file(elf + ".hex"))));
        return intelhexImage(file(elf + ".hex"));
    }
};

// Firmware as a linker script lays it out: code across two 64 KiB boundaries
// loaded at another address than it runs (with the ELF headers in front of
// it in its segment), a sparse block, a block that ends the memory, memory
// cleared at start-up, and EEPROM contents at a high load address.
const char FIRMWARE_SCRIPT[] = R"(
SECTIONS {
  .text 0x80001000 : AT(0xFFF8) { code.o(.data) }
  .rodata 0x80100000 : AT(0x40000) { table.o(.data) }
  .top 0x80200000 : AT(0xB7FF0) { top.o(.data) }
  .bss 0x80300000 (NOLOAD) : { . += 0x100; }
  .eeprom 0x80810000 : AT(0x810000) { eeprom.o(.data) }
  /DISCARD/ : { *(.note*) *(.comment) *(.MIPS.*) *(.reginfo) *(.gnu.attributes) }
}
)";

TEST_F(ElfFiles, LinkedFirmwareEqualsObjcopysImage)
{
    const std::string code = randomBytes(100000, 1);
    const std::string table = randomBytes(0x123, 2);
    const std::string top = randomBytes(16, 3);
    for (const Linker &linker : LINKERS) {
        SCOPED_TRACE(linker.emulation);
        ASSERT_TRUE(blob(linker, "code", code));
        ASSERT_TRUE(blob(linker, "table", table));
        ASSERT_TRUE(blob(linker, "top", top));
        ASSERT_TRUE(blob(linker, "eeprom", randomBytes(16, 4)));
        const std::string elf = std::string("fw_") + linker.emulation;
        ASSERT_TRUE(link(linker, FIRMWARE_SCRIPT, "code.o table.o top.o eeprom.o", elf));

        const Read read = readPath(file(elf));
        ASSERT_TRUE(read.ok) << describe(read);
        EXPECT_STREQ(read.load.format, "ELF");
        const std::string want = objcopyImage(linker, elf);
        EXPECT_EQ(firstDifference(read.image, want), "");
        // objcopy's image is the same as ours by construction of the script.
        std::string expected = imageWith(0xFFF8, code);
        expected.replace(0x40000, table.size(), table);
        expected.replace(0xB7FF0, top.size(), top);
        EXPECT_EQ(firstDifference(want, expected), "");

        EXPECT_EQ(read.load.highestAddress, uint32_t(IMAGE_SIZE));
        ASSERT_EQ(read.load.ranges.size(), 3u);
        EXPECT_EQ(read.load.ranges[0].first, 0xFFF8u);
        EXPECT_EQ(read.load.ranges[0].end, 0xFFF8u + code.size());
        EXPECT_EQ(read.load.ranges[1].first, 0x40000u);
        EXPECT_EQ(read.load.ranges[2].end, uint32_t(IMAGE_SIZE));
        ASSERT_EQ(read.load.notices.size(), 1u) << describe(read);
        EXPECT_NE(read.load.notices[0].find("(" + span(0x810000, 0x81000F) + ") lies outside " +
                                            "the memory (" + span(0, 0xB7FFF) + "): left out"),
                  std::string::npos)
            << read.load.notices[0];
    }
}

// Without section headers the segments are all there is: each is written
// whole at its load address, the ELF headers in the first one included, as
// readelf lists them.
TEST_F(ElfFiles, WithoutSectionHeadersWholeSegmentsAreWritten)
{
    const Linker &linker = LINKERS[1];
    ASSERT_TRUE(blob(linker, "code", randomBytes(100000, 1)));
    ASSERT_TRUE(blob(linker, "table", randomBytes(0x123, 2)));
    ASSERT_TRUE(blob(linker, "top", randomBytes(16, 3)));
    ASSERT_TRUE(blob(linker, "eeprom", randomBytes(16, 4)));
    ASSERT_TRUE(link(linker, FIRMWARE_SCRIPT, "code.o table.o top.o eeprom.o", "fw"));
    std::string elf = readFile(file("fw"));
    ASSERT_GT(elf.size(), 64u);
    std::memset(&elf[40], 0, 8);  // e_shoff
    std::memset(&elf[60], 0, 4);  // e_shnum, e_shstrndx
    writeFile(file("fw_nosections"), elf);

    ASSERT_TRUE(shell("readelf -lW " + q(file("fw_nosections")) + " > " + q(file("segments"))));
    std::istringstream lines(readFile(file("segments")));
    std::string expected(IMAGE_SIZE, '\xFF');
    int loads = 0;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long offset, vaddr, paddr, filesz;
        if (std::sscanf(line.c_str(), " LOAD 0x%llx 0x%llx 0x%llx 0x%llx", &offset, &vaddr, &paddr,
                        &filesz) != 4)
            continue;
        ++loads;
        if (filesz > 0 && paddr < IMAGE_SIZE)
            expected.replace(paddr, filesz, elf.substr(offset, filesz));
    }
    EXPECT_EQ(loads, 5);
    const Read read = readPath(file("fw_nosections"));
    ASSERT_TRUE(read.ok) << describe(read);
    EXPECT_EQ(firstDifference(read.image, expected), "");
    EXPECT_EQ(read.image.substr(0xFFF8 - 0x1000, 4), "\x7f"
                                                     "ELF");
}

// Refused: segments that overlap, none in the memory, one that runs past its
// end.
TEST_F(ElfFiles, LayoutsThatCannotBeProgrammed)
{
    const struct {
        const char *script;
        const char *options;
        std::string reason;
    } cases[] = {
        {"PHDRS { one PT_LOAD; two PT_LOAD; }\n"
         "SECTIONS { .one 0x1000 : AT(0x1000) { a.o(.data) } :one\n"
         "           .two 0x8000 : AT(0x1080) { b.o(.data) } :two }\n",
         "--no-check-sections", "segments 0 and 1 overlap (" + span(0x1080, 0x10FF) + ")"},
        {"PHDRS { zero PT_LOAD; one PT_LOAD; }\n"
         "SECTIONS { .one 0x08000000 : { a.o(.data) } :zero\n"
         "           .two 0x08010000 : { b.o(.data) } :one }\n",
         "",
         "none of its loadable segments lies in the memory (" + span(0, 0xB7FFF) +
             "): segment 0 (" + span(0x08000000, 0x080000FF) + "), segment 1 (" +
             span(0x08010000, 0x080100FF) + ")"},
        {"PHDRS { one PT_LOAD; two PT_LOAD; }\n"
         "SECTIONS { .one 0x1000 : AT(0x1000) { a.o(.data) } :one\n"
         "           .two 0x8000 : AT(0xB7F80) { b.o(.data) } :two }\n",
         "",
         "segment 1 (" + span(0xB7F80, 0xB807F) + ") does not fit the memory (the memory ends at " +
             "0xB7FFF)"},
    };
    for (const Linker &linker : {LINKERS[0], LINKERS[3]}) {
        SCOPED_TRACE(linker.emulation);
        ASSERT_TRUE(blob(linker, "a", randomBytes(0x100, 5)));
        ASSERT_TRUE(blob(linker, "b", randomBytes(0x100, 6)));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.script);
            ASSERT_TRUE(link(linker, c.script, "a.o b.o", "bad", c.options));
            const Read read = readPath(file("bad"));
            EXPECT_FALSE(read.ok);
            EXPECT_EQ(read.load.error.reason, c.reason) << describe(read);
            EXPECT_EQ(read.load.error.line, 0);
        }
    }
}

// Files that are ELF but no linked firmware, or damaged ones.
TEST_F(ElfFiles, DamagedAndUnlinkedFilesAreRefused)
{
    const Linker &linker = LINKERS[1];
    ASSERT_TRUE(blob(linker, "a", randomBytes(0x100, 5)));
    ASSERT_TRUE(blob(linker, "b", randomBytes(0x3000, 6)));
    ASSERT_TRUE(link(linker,
                     "PHDRS { one PT_LOAD; two PT_LOAD; }\n"
                     "SECTIONS { .one 0x1000 : { a.o(.data) } :one\n"
                     "           .two 0x8000 : { b.o(.data) } :two }\n",
                     "a.o b.o", "good"));
    const std::string good = readFile(file("good"));
    ASSERT_TRUE(readContent(good).ok);
    std::string noSections = good;
    std::memset(&noSections[40], 0, 8);
    ASSERT_TRUE(readContent(noSections).ok);
    ASSERT_TRUE(shell("objcopy -I binary -O elf32-i386 " + q(file("a.bin")) + " " +
                      q(file("from_binary.o"))));

    auto patched = [&](size_t at, std::vector<unsigned char> bytes) {
        std::string content = good;
        for (size_t k = 0; k < bytes.size(); ++k)
            content[at + k] = char(bytes[k]);
        return content;
    };
    const std::string object =
        "an object file without loadable segments, not firmware (link it first)";
    const struct {
        const char *what;
        std::string content;
        std::string reason;
    } cases[] = {
        {"ld -r", readFile(file("a.o")), object},
        {"objcopy -I binary", readFile(file("from_binary.o")), object},
        {"no program headers", patched(56, {0, 0}), object},
        {"identification cut", good.substr(0, 10),
         "truncated ELF file: the identification ends beyond the file"},
        {"header cut", good.substr(0, 40),
         "truncated ELF file: the ELF header ends beyond the file"},
        {"program headers cut", good.substr(0, 64 + 56 + 20),
         "truncated ELF file: the program headers lie beyond the file"},
        {"section headers cut", good.substr(0, good.size() - 1),
         "truncated ELF file: the section headers lie beyond the file"},
        {"segment data cut", noSections.substr(0, noSections.size() - 0x1000), "truncated"},
        {"class 3", patched(4, {3}), "unknown ELF class 3"},
        {"byte order 0", patched(5, {0}), "unknown ELF byte order 0"},
        {"short program header entries", patched(54, {8, 0}),
         "program header entries of 8 bytes (at least 56 expected)"},
        {"core dump", patched(16, {4, 0}), "a core dump, not firmware"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readContent(c.content);
        EXPECT_FALSE(read.ok);
        if (c.reason == "truncated")
            EXPECT_EQ(read.load.error.reason.rfind("truncated ELF file: segment 1 (12288 bytes", 0),
                      0u)
                << describe(read);
        else
            EXPECT_EQ(read.load.error.reason, c.reason) << describe(read);
    }
}

// ---- Intel HEX ---------------------------------------------------------------

// srec_cat's Intel HEX, in two pieces with a gap, read through the table
// equals the loader's own image; records that disagree are a notice, not a
// refusal; the loader's refusals keep their line.
TEST_F(ToolFiles, IntelHexThroughTheTable)
{
    const std::string low = randomBytes(0x1234, 21);
    const std::string high = randomBytes(0x300, 22);
    writeFile(file("low.bin"), low);
    writeFile(file("high.bin"), high);
    ASSERT_TRUE(shell("srec_cat " + q(file("low.bin")) + " -binary -offset 0x100 " +
                      q(file("high.bin")) + " -binary -offset 0x20000 -o " + q(file("out.hex")) +
                      " -intel"));
    const Read read = readPath(file("out.hex"));
    ASSERT_TRUE(read.ok) << describe(read);
    EXPECT_STREQ(read.load.format, "Intel HEX");
    std::string want = imageWith(0x100, low);
    want.replace(0x20000, high.size(), high);
    EXPECT_EQ(firstDifference(read.image, want), "");
    std::string loaded(IMAGE_SIZE, '\xFF');
    unsigned int highest = 0;
    HexFileError error{};
    ASSERT_EQ(loadHexFile(file("out.hex").c_str(), bytesOf(loaded), &highest, &error), HEX_LOAD_OK);
    EXPECT_EQ(read.image, loaded);
    EXPECT_EQ(read.load.highestAddress, highest);
    ASSERT_EQ(read.load.ranges.size(), 2u);
    EXPECT_EQ(read.load.ranges[0].first, 0x100u);
    EXPECT_EQ(read.load.ranges[0].end, 0x100u + low.size());
    EXPECT_EQ(read.load.ranges[1].first, 0x20000u);
    EXPECT_EQ(read.load.ranges[1].end, 0x20000u + high.size());
    EXPECT_TRUE(read.load.notices.empty()) << describe(read);

    const Read overlap = readContent(":0100100011DE\n:0100100022CD\n:00000001FF\n");
    ASSERT_TRUE(overlap.ok) << describe(overlap);
    ASSERT_EQ(overlap.load.notices.size(), 1u);
    EXPECT_EQ(overlap.load.notices[0],
              "lines 1 and 2 both set 0x00010 to different values: the later one is used. Were "
              "two builds merged?");
    EXPECT_EQ(overlap.image[0x10], '\x22');

    const Read bad = readContent(":0100100011DE\r\n:0100100022CE\r\n:00000001FF\r\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.load.error.line, 2);
    EXPECT_EQ(bad.load.error.reason, "checksum error (expected 0xCD, found 0xCE)");
    const Read cut = readContent(":0100100011DE\n");
    EXPECT_EQ(cut.load.error.reason, "no end record: the file is incomplete");
}

// ---- Motorola S-record ---------------------------------------------------------

TEST_F(ToolFiles, SrecCatRecordsOfEachAddressWidth)
{
    const struct {
        const char *options;
        uint32_t offset;
        size_t size;
        const char *dataType;  // the data record the file must consist of
        const char *endType;   // its end record; null: none (no start address given)
    } cases[] = {
        {"--address-length=2", 0x0100, 0x8000, "S1", nullptr},
        {"--address-length=2 -execution-start-address=0x100", 0x0000, 0xFFFF, "S1", "S9"},
        {"--address-length=3 -Output_Block_Size 16 -execution-start-address=0", 0x1FFF0, 0x20031,
         "S2", "S8"},
        {"--address-length=4 -Output_Block_Size 64 -execution-start-address=0", 0x9FFF0, 0x18010,
         "S3", "S7"},
        {"--address-length=4", 0xB7F00, 0x100, "S3", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const std::string binary = randomBytes(c.size, c.offset + 7);
        writeFile(file("in.bin"), binary);
        ASSERT_TRUE(shell("srec_cat " + q(file("in.bin")) + " -binary -offset " + hex(c.offset) +
                          " -o " + q(file("out.srec")) + " -motorola " + c.options));
        const std::string text = readFile(file("out.srec"));
        EXPECT_NE(text.find(std::string("\n") + c.dataType), std::string::npos);
        EXPECT_EQ(text.find(c.endType ? c.endType : "S9") != std::string::npos,
                  c.endType != nullptr);

        const Read read = readPath(file("out.srec"));
        ASSERT_TRUE(read.ok) << describe(read);
        EXPECT_STREQ(read.load.format, "Motorola S-record");
        EXPECT_EQ(firstDifference(read.image, imageWith(c.offset, binary)), "");
        EXPECT_EQ(read.load.highestAddress, c.offset + c.size);
        ASSERT_EQ(read.load.ranges.size(), 1u);
        EXPECT_EQ(read.load.ranges[0].first, c.offset);
        EXPECT_TRUE(read.load.notices.empty()) << describe(read);
    }
}

// objcopy's S-records (S1 or S3, an end record, no count record), with CR LF
// line ends, and in lower case: the same image.
TEST_F(ToolFiles, ObjcopyRecordsWithEitherLineEnd)
{
    const std::string binary = randomBytes(0x12345, 9);
    writeFile(file("in.bin"), binary);
    for (const char *force : {"", "--srec-forceS3"}) {
        SCOPED_TRACE(force);
        ASSERT_TRUE(shell(std::string("objcopy -I binary -O srec ") + force +
                          " --change-addresses 0x2345 " + q(file("in.bin")) + " " +
                          q(file("o.srec"))));
        const std::string lf = readFile(file("o.srec"));
        std::string crlf, lower;
        for (char c : lf) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
            lower += (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
        }
        for (const std::string &text : {lf, crlf, lower}) {
            const Read read = readWith(readSRecord, text);
            ASSERT_TRUE(read.ok) << describe(read);
            EXPECT_EQ(firstDifference(read.image, imageWith(0x2345, binary)), "");
        }
    }
}

// A small S-record file with a correct checksum on every line.
std::string srecord(int type, uint32_t address, const std::string &data)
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

TEST(SRecord, RecordsThatAreRefused)
{
    const std::string header = srecord(0, 0, "hdr");
    const std::string one = srecord(1, 0x1000, "\x01\x02\x03\x04");
    const std::string two = srecord(2, 0x12000, "\x05\x06");
    const std::string end = srecord(9, 0, "");
    const std::string badSum = one.substr(0, one.size() - 3) + "00\n";  // was 0xDE
    const struct {
        const char *what;
        std::string text;
        int line;
        std::string reason;
    } cases[] = {
        {"checksum", header + badSum + end, 2, "checksum error (expected 0xDE, found 0x00)"},
        {"no end record", header + one + two, 0, "no end record: the file is incomplete"},
        {"cut in the data", header + one, 0, "no end record: the file is incomplete"},
        {"count too high", header + one + two + srecord(5, 3, "") + end, 4,
         "count record says 3 data records, the file has 2 before it"},
        {"count too low", header + one + srecord(6, 0, "") + two + end, 3,
         "count record says 0 data records, the file has 1 before it"},
        {"past the memory", header + srecord(3, 0xB7FF8, std::string(16, 'x')) + end, 2,
         "record does not fit the memory (" + span(0xB7FF8, 0xB8007) +
             ", the memory ends at 0xB7FFF)"},
        {"far past the memory", srecord(3, 0xFFFFFFF0, std::string(16, 'x')) + end, 1,
         "record does not fit the memory (" + span(0xFFFFFFF0, 0xFFFFFFFF) +
             ", the memory ends at 0xB7FFF)"},
        {"not hex", header + "S1071000010G0304E1\n" + end, 2, "not a hex digit: 'G'"},
        {"line too short", header + one.substr(0, one.size() - 3) + "\n" + end, 2,
         "record length does not match its byte count (7 bytes, the line holds 6)"},
        {"odd digits", header + one.substr(0, one.size() - 2) + "\n" + end, 2,
         "record length does not match its byte count (7 bytes, the line holds an odd number of "
         "digits)"},
        {"count below the address", header + "S3030000FC\n" + end, 2,
         "byte count 3 too small for an S3 record"},
        {"S4", header + "S4030000FC\n" + end, 2, "unknown record type S4"},
        {"no type", header + "S\n" + end, 2, "not an S-record: no record type after 'S'"},
        {"another line", header + one + ":00000001FF\n" + end, 3,
         "not an S-record: the line starts with ':'"},
        {"no data", header + end, 0, "no data record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readWith(readSRecord, c.text);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.load.error.line, c.line);
        EXPECT_EQ(read.load.error.reason, c.reason) << describe(read);
    }
}

TEST(SRecord, WhatAFileMayHoldBesideItsData)
{
    const std::string one = srecord(1, 0x1000, "\x01\x02\x03\x04");
    // Blank lines, blanks around records, a byte order mark, a count record
    // that matches, a later record overwriting an earlier one, text after
    // the end record.
    const std::string text = "\xEF\xBB\xBF" + srecord(0, 0, "x") + "\n  " + one + "\r\n" +
                             srecord(2, 0x1002, "\xAA\xBB\xCC") + srecord(5, 2, "") +
                             srecord(7, 0x1000, "") + "\nanything\nS1 more\n";
    const Read read = readWith(readSRecord, text);
    ASSERT_TRUE(read.ok) << describe(read);
    EXPECT_EQ(firstDifference(read.image, imageWith(0x1000, "\x01\x02\xAA\xBB\xCC")), "");
    EXPECT_EQ(read.load.highestAddress, 0x1005u);
    ASSERT_EQ(read.load.notices.size(), 2u);
    EXPECT_EQ(read.load.notices[0], "line 5 overwrites data of an earlier record (from 0x1002)");
    EXPECT_EQ(read.load.notices[1], "text after the end record (from line 9) is ignored");
}

// ---- raw binary -----------------------------------------------------------------

TEST_F(ToolFiles, RawBinaryAtItsAddress)
{
    const std::string binary = randomBytes(0x1800, 11);
    writeFile(file("app.bin"), binary);
    for (uint32_t address : {0x0u, 0x4000u, 0xFFF8u, 0xB8000u - 0x1800u}) {
        SCOPED_TRACE(address);
        for (const std::string &written : {hex(address), std::to_string(address)}) {
            const Read read = readPath(file("app.bin") + "@" + written);
            ASSERT_TRUE(read.ok) << describe(read);
            EXPECT_STREQ(read.load.format, "raw binary");
            EXPECT_EQ(firstDifference(read.image, imageWith(address, binary)), "");
            EXPECT_EQ(read.load.highestAddress, address + binary.size());
            ASSERT_EQ(read.load.ranges.size(), 1u);
            EXPECT_EQ(read.load.ranges[0].first, address);
        }
    }
    const Read over = readPath(file("app.bin") + "@0xB6801");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.load.error.reason, "the file does not fit the memory at 0xB6801 (" +
                                          span(0xB6801, 0xB8000) + ", the memory ends at 0xB7FFF)");
    const Read far = readPath(file("app.bin") + "@0xFFFFFFFF");
    EXPECT_FALSE(far.ok);
    EXPECT_EQ(far.load.error.reason.rfind("the file does not fit the memory at 0xFFFFFFFF (", 0),
              0u);

    // Without an address the same bytes are no firmware of any known kind.
    const Read bare = readPath(file("app.bin"));
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.load.error.reason,
              "binary data of no known format: a raw binary needs its address: -f FILE@0x0000");
}

TEST(FirmwareArgument, PathAndAddress)
{
    const struct {
        const char *text;
        bool ok;
        const char *path;
        bool hasAddress;
        uint32_t address;
        const char *why;
    } cases[] = {
        {"app.hex", true, "app.hex", false, 0, ""},
        {"app.bin@0x4000", true, "app.bin", true, 0x4000, ""},
        {"app.bin@0XbeeF", true, "app.bin", true, 0xBEEF, ""},
        {"app.bin@16384", true, "app.bin", true, 16384, ""},
        {"app.bin@0", true, "app.bin", true, 0, ""},
        {"app.bin@0xFFFFFFFF", true, "app.bin", true, 0xFFFFFFFF, ""},
        {"a@b.bin@0x10", true, "a@b.bin", true, 0x10, ""},
        {"/home/me@host/app.hex", true, "/home/me@host/app.hex", false, 0, ""},
        {"fw@v2.hex", true, "fw@v2.hex", false, 0, ""},
        {"C:\\fw@2\\app.hex", true, "C:\\fw@2\\app.hex", false, 0, ""},
        {"app.bin@0x40zz", false, "", false, 0,
         "0x40zz is not an address (decimal, or hex with 0x)"},
        {"app.bin@12ab", false, "", false, 0, "12ab is not an address (decimal, or hex with 0x)"},
        {"app.bin@0x", false, "", false, 0, "0x is not an address (decimal, or hex with 0x)"},
        {"app.bin@1 ", false, "", false, 0, "1  is not an address (decimal, or hex with 0x)"},
        {"app.bin@0x100000000", false, "", false, 0,
         "0x100000000 is too large for an address (at most 0xFFFFFFFF)"},
        {"app.bin@99999999999999999999999", false, "", false, 0,
         "99999999999999999999999 is too large for an address (at most 0xFFFFFFFF)"},
        {"app.bin@", false, "", false, 0, "no address after '@' in app.bin@ (FILE@0x4000)"},
        {"@0x10", false, "", false, 0, "no file named"},
        {"", false, "", false, 0, "no file named"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FirmwareArgument argument;
        std::string why;
        EXPECT_EQ(parseFirmwareArgument(c.text, &argument, &why), c.ok);
        if (c.ok) {
            EXPECT_EQ(argument.path, c.path);
            EXPECT_EQ(argument.hasAddress, c.hasAddress);
            EXPECT_EQ(argument.address, c.address);
        } else {
            EXPECT_EQ(why, c.why);
        }
    }
}

// ---- what a file is ---------------------------------------------------------------

TEST_F(ToolFiles, EveryKindOfFileIsNamed)
{
    // A real ZIP archive and a real Windows program, from tools that make them.
    writeFile(file("zip.py"), "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                              "    z.writestr('app.hex', ':00000001FF\\n')\n");
    ASSERT_TRUE(shell(std::string(PYTHON) + " " + q(file("zip.py")) + " " + q(file("a.zip"))));
    ASSERT_TRUE(shell("printf '' > " + q(file("empty.s")) + " && x86_64-w64-mingw32-as " +
                      q(file("empty.s")) + " -o " + q(file("pe.o")) + " && x86_64-w64-mingw32-ld " +
                      q(file("pe.o")) + " -o " + q(file("a.exe")) + " 2>/dev/null"));

    std::string uf2(512, '\0');
    uf2.replace(0, 8, "UF2\n\x57\x51\x5D\x9E");
    // bcdDevice, idProduct, idVendor, bcdDFU, the signature, its length, a CRC-32.
    const std::string dfu = randomBytes(300, 13) +
                            std::string("\x00\x01\x34\x12\x83\x04\x1A\x01UFD\x10", 12) +
                            std::string("\x01\x02\x03\x04", 4);
    const std::string exactlyText = "hello\tworld\r\nno records here\n";
    const struct {
        const char *what;
        std::string content;
        ImageKind kind;
        const char *format;
        std::string reason;
    } cases[] = {
        {"Intel HEX", " \r\n:00000001FF\n", ImageKind::Firmware, "Intel HEX", "no data record"},
        {"S-record", "\n\nS9030000FC\n", ImageKind::Firmware, "Motorola S-record",
         "no data record"},
        {"ELF",
         std::string("\x7f"
                     "ELF\x01\x01\x01",
                     7),
         ImageKind::Firmware, "ELF", "truncated ELF file: the identification ends beyond the file"},
        {"UF2", uf2, ImageKind::Uf2, "",
         "a UF2 file (for USB drag-and-drop bootloaders), not a file this programmer reads: use "
         "the "
         "build's Intel HEX, S-record, ELF or binary file"},
        {"DfuSe", "DfuSe\x01" + randomBytes(100, 3), ImageKind::DfuSe, "",
         "a DfuSe file (for USB DFU bootloaders), not a file this programmer reads: use the "
         "build's Intel HEX, S-record, ELF or binary file"},
        {"DFU suffix", dfu, ImageKind::Dfu, "",
         "a DFU file (binary data with a DFU suffix), not a file this programmer reads: use the "
         "build's Intel HEX, S-record, ELF or binary file"},
        {"ZIP", readFile(file("a.zip")), ImageKind::Zip, "",
         "a ZIP archive: unpack the firmware file from it"},
        {"PE", readFile(file("a.exe")), ImageKind::Pe, "", "a Windows program (PE), not firmware"},
        {"binary", std::string("\x12\x34\x00\x56", 4), ImageKind::Binary, "",
         "binary data of no known format: a raw binary needs its address: -f FILE@0x0000"},
        {"text", exactlyText, ImageKind::Text, "",
         "text, but no Intel HEX or Motorola S-record records"},
        {"S without a digit", "SOMETHING\n", ImageKind::Text, "",
         "text, but no Intel HEX or Motorola S-record records"},
        {"empty", "", ImageKind::Empty, "", "the file is empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecognisedImage kind = recogniseImageKind(bytesOf(c.content), c.content.size());
        EXPECT_EQ(int(kind.kind), int(c.kind));
        EXPECT_STREQ(kind.format ? kind.format->name : "", c.format);
        writeFile(file("f"), c.content);
        const Read read = readPath(file("f"));
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.load.error.reason, c.reason) << describe(read);
        EXPECT_EQ(read.load.error.line, 0);
    }

    // With an address: binary data and text are raw binaries; files with
    // addresses of their own or of another kind are not.
    const uint32_t at = 0x100;
    EXPECT_TRUE(readContent(exactlyText, &at).ok);
    const Read elf = readContent(std::string("\x7f"
                                             "ELF",
                                             4),
                                 &at);
    EXPECT_EQ(elf.load.error.reason,
              "ELF files carry their own addresses: give the file without @0x100");
    EXPECT_EQ(readContent(":00000001FF\n", &at).load.error.reason,
              "Intel HEX files carry their own addresses: give the file without @0x100");
    EXPECT_EQ(readContent(uf2, &at).load.error.reason.rfind("a UF2 file", 0), 0u);
    EXPECT_EQ(readContent("", &at).load.error.reason, "the file is empty");
}

TEST_F(ToolFiles, FilesThatCannotBeOpened)
{
    bool notOpened = false;
    std::string image(IMAGE_SIZE, '\xFF');
    ImageLoad load;
    EXPECT_FALSE(readFirmwareFile(dir_.path(), bytesOf(image), IMAGE_SIZE, &load, &notOpened));
    EXPECT_TRUE(notOpened);
    EXPECT_EQ(load.error.reason, "is a directory");
    EXPECT_FALSE(
        readFirmwareFile(file("missing.s19"), bytesOf(image), IMAGE_SIZE, &load, &notOpened));
    EXPECT_TRUE(notOpened);
    EXPECT_EQ(load.error.reason, "does not exist");
    writeFile(file("bad.s19"), "S1\n");
    EXPECT_FALSE(readFirmwareFile(file("bad.s19"), bytesOf(image), IMAGE_SIZE, &load, &notOpened));
    EXPECT_FALSE(notOpened);
    EXPECT_EQ(load.error.line, 1);
}

// Every readable format is in the table, under the name its reader gives.
TEST(FormatTable, NamesMatchTheReaders)
{
    size_t count = 0;
    const ImageFormat *formats = imageFormats(&count);
    std::vector<std::string> names;
    for (size_t k = 0; k < count; ++k) {
        names.push_back(formats[k].name);
        EXPECT_EQ(findImageFormat(formats[k].name), &formats[k]);
        if (formats[k].read) {
            std::string image(16, '\xFF');
            ImageLoad load;
            formats[k].read(bytesOf(std::string("x")), 1, bytesOf(image), 16, &load);
            EXPECT_STREQ(load.format, formats[k].name);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"ELF", "Intel HEX", "Motorola S-record", "raw binary"}));
    EXPECT_EQ(findImageFormat("UF2"), nullptr);
}

// ---- the image as files, and its CRC-32 ----------------------------------------------

// The record lines of the run: the example of the protocol word for word.
TEST(RecordStream, LinesAsTheRunSendsThem)
{
    std::string image(IMAGE_SIZE, '\xFF');
    for (int k = 0; k < 16; ++k)
        image[k] = char(k);
    image[16] = '\xAA';
    image[17] = '\x55';
    EXPECT_EQ(imageRecordText(bytesOf(image), 0x12), ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                                     ":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n"
                                                     ":00000001FF\n");
    EXPECT_EQ(imageRecordText(bytesOf(image), 0), ":00000001FF\n");

    // A segment record follows the block that closes each 64 KiB, also the last one.
    const std::string text = imageRecordText(bytesOf(image), 0x10000);
    EXPECT_EQ(text.substr(text.size() - 44 - 16 - 12),
              ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\n:020000021000EC\n:00000001FF\n");
    const std::string full = imageRecordText(bytesOf(image), IMAGE_SIZE);
    size_t segments = 0;
    for (size_t at = full.find(":02000002"); at != std::string::npos;
         at = full.find(":02000002", at + 1))
        ++segments;
    EXPECT_EQ(segments, 11u);
    EXPECT_NE(full.find(":02000002B0004C\n:10000000"), std::string::npos);
    EXPECT_EQ(full.size(), 0xB800u * 44 + 11 * 16 + 12);
}

// The exported HEX text, read by python3-intelhex, and the raw export are
// the image from 0 to its highest address; a stored CRC-32 is zlib's.
TEST_F(ToolFiles, ExportsAndCrcAgreeWithPython)
{
    // Data across a 64 KiB boundary and a little at the other end.
    const std::string data = randomBytes(0x20010, 21);
    std::string text = srecord(0, 0, "") + srecord(3, 0x1FFF0 + 0x20010, "\x42");
    for (size_t at = 0; at < data.size(); at += 32)
        text += srecord(3, uint32_t(0x1FFF0 + at), data.substr(at, 32));
    text += srecord(7, 0, "");
    Read read = readWith(readSRecord, text);
    ASSERT_TRUE(read.ok) << describe(read);
    ASSERT_EQ(read.load.highestAddress, 0x40001u);

    // The CRC-32 in the gap after the data, and at the very end of the memory.
    for (uint32_t address : {0x40100u, uint32_t(IMAGE_SIZE) - 4}) {
        SCOPED_TRACE(address);
        Read withCrc = read;
        uint32_t crc = 0;
        std::string why;
        ASSERT_TRUE(storeImageCrc32(bytesOf(withCrc.image), IMAGE_SIZE, address, false,
                                    &withCrc.load, &crc, &why))
            << why;
        EXPECT_EQ(withCrc.load.highestAddress, address + 4);
        ASSERT_EQ(withCrc.load.ranges.size(), 2u);
        EXPECT_EQ(withCrc.load.ranges[1].first, address);

        const uint32_t highest = withCrc.load.highestAddress;
        writeFile(file("image.hex"), imageRecordText(bytesOf(withCrc.image), highest));
        writeFile(file("image.bin"), imageBytes(bytesOf(withCrc.image), highest));
        EXPECT_EQ(readFile(file("image.bin")).size(), highest);
        if (highest < 0x80000) {  // python takes a second for the text of the whole memory
            EXPECT_EQ(firstDifference(intelhexImage(file("image.hex")), withCrc.image), "");
        }
        writeFile(file("crc.py"),
                  "import sys, zlib\n"
                  "data = open(sys.argv[1], 'rb').read()\n"
                  "at = int(sys.argv[2])\n"
                  "ok = zlib.crc32(data[:at]) == int.from_bytes(data[at:at + 4], 'little')\n"
                  "sys.exit(0 if ok and len(data) == at + 4 else 1)\n");
        EXPECT_TRUE(shell(std::string(PYTHON) + " " + q(file("crc.py")) + " " +
                          q(file("image.bin")) + " " + std::to_string(address)));
        EXPECT_EQ(crc, uint32_t(static_cast<unsigned char>(withCrc.image[address])) |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 1])) << 8 |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 2])) << 16 |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 3])) << 24);
    }
}

TEST(ImageCrc, WhereItMayGo)
{
    std::string image(IMAGE_SIZE, '\xFF');
    image.replace(0x100, 0x100, randomBytes(0x100, 3));
    ImageLoad load;
    load.highestAddress = 0x200;
    load.ranges = {{0x100, 0x200}};
    std::string why;

    // Inside the data: refused, and nothing changes; on purpose: a notice.
    ImageLoad inside = load;
    std::string before = image;
    EXPECT_FALSE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x1FE, false, &inside, nullptr, &why));
    EXPECT_EQ(why, "the CRC-32 at " + span(0x1FE, 0x201) + " would overwrite the file's data (" +
                       span(0x100, 0x1FF) +
                       "); choose an address outside it, or overwrite it on purpose");
    EXPECT_EQ(image, before);
    EXPECT_EQ(inside.highestAddress, 0x200u);
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x1FE, true, &inside, nullptr, &why));
    EXPECT_EQ(inside.notices, std::vector<std::string>{"the CRC-32 at " + span(0x1FE, 0x201) +
                                                       " overwrites the file's data"});
    EXPECT_EQ(inside.highestAddress, 0x202u);
    ASSERT_EQ(inside.ranges.size(), 1u);
    EXPECT_EQ(inside.ranges[0].end, 0x202u);

    // Right after the data: joins its range; below the data: the image
    // before it is all 0xFF, whose CRC-32 it holds.
    ImageLoad after = load;
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x200, false, &after, nullptr, &why));
    ASSERT_EQ(after.ranges.size(), 1u);
    EXPECT_EQ(after.ranges[0].first, 0x100u);
    EXPECT_EQ(after.ranges[0].end, 0x204u);
    ImageLoad below = load;
    uint32_t crc = 0;
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 4, false, &below, &crc, &why));
    EXPECT_EQ(crc, 0xFFFFFFFFu);  // the CRC-32 of FF FF FF FF
    EXPECT_EQ(below.highestAddress, 0x200u);
    EXPECT_EQ(below.ranges.size(), 2u);

    // Past the end of the memory.
    ImageLoad past = load;
    EXPECT_FALSE(
        storeImageCrc32(bytesOf(image), IMAGE_SIZE, IMAGE_SIZE - 3, false, &past, nullptr, &why));
    EXPECT_EQ(why, "the CRC-32 at 0xB7FFD (" + span(0xB7FFD, 0xB8000) +
                       ") does not fit the memory (the memory ends at 0xB7FFF)");
    EXPECT_FALSE(
        storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0xFFFFFFFF, false, &past, nullptr, &why));
}

}  // namespace
