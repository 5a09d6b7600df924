// ELF files made by ld and objcopy of several classes and byte orders: read
// into the image and compared with what objcopy makes of the same file; the
// layouts and the damaged files that are refused.

#include "firmware_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace firmware_files;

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

}  // namespace
