// Firmware files through the table of formats: Intel HEX and raw binary
// files made by tools that are not ours (srec_cat, python3's intelhex and
// zlib), what kind a file is, the exported record stream and the stored
// CRC-32.
#include "jobs/binary_reader.h"
#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"
#include "jobs/image_crc.h"
#include "jobs/image_export.h"
#include "jobs/image_formats.h"
#include "jobs/image_kind.h"
#include "jobs/srecord_reader.h"

#include "firmware_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace firmware_files;

// ---- Intel HEX ---------------------------------------------------------------

// srec_cat's Intel HEX, in two pieces with a gap, read through the table
// equals the loader's own image; records that disagree are a notice, not a
// refusal; the loader's refusals keep their line.
TEST_F(ToolFiles, IntelHexThroughTheTable)
{
    // The two pieces will lie at 0x100 to 0x1333 and 0x20000 to 0x202FF. The second is above the
    // first 64 KiB, so the file needs extended address records as well as data records: a data
    // record holds only a 16-bit offset.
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
    // The replacement takes out as many bytes as it puts in, so the wanted image keeps its size
    // and the gap between the pieces keeps its fill.
    std::string want = imageWith(0x100, low);
    want.replace(0x20000, high.size(), high);
    EXPECT_EQ(firstDifference(read.image, want), "");
    // The loader's buffer starts as 0xFF so that the gap, which no record sets, can compare equal
    // to the image read through the table.
    std::string loaded(IMAGE_SIZE, '\xFF');
    unsigned int highest = 0;
    HexFileError error{};
    ASSERT_EQ(loadHexFile(file("out.hex").c_str(), bytesOf(loaded), &highest, &error), HEX_LOAD_OK);
    EXPECT_EQ(read.image, loaded);
    EXPECT_EQ(read.load.highestAddress, highest);
    // The gap must split the coverage in two. Each end is exclusive: the first piece ends at 0x100
    // + 0x1234 = 0x1334.
    ASSERT_EQ(read.load.ranges.size(), 2u);
    EXPECT_EQ(read.load.ranges[0].first, 0x100u);
    EXPECT_EQ(read.load.ranges[0].end, 0x100u + low.size());
    EXPECT_EQ(read.load.ranges[1].first, 0x20000u);
    EXPECT_EQ(read.load.ranges[1].end, 0x20000u + high.size());
    EXPECT_TRUE(read.load.notices.empty()) << describe(read);

    // Both records are valid on their own and set address 0x10. The first sums to 01 + 00 + 10 +
    // 00 + 11 = 0x22, so its checksum is 0x100 - 0x22 = 0xDE; the second sums to 0x33, which gives
    // 0xCD.
    const Read overlap = readContent(":0100100011DE\n:0100100022CD\n:00000001FF\n");
    ASSERT_TRUE(overlap.ok) << describe(overlap);
    ASSERT_EQ(overlap.load.notices.size(), 1u);
    EXPECT_EQ(overlap.load.notices[0],
              "lines 1 and 2 both set 0x00010 to different values: the later one is used. Were "
              "two builds merged?");
    EXPECT_EQ(overlap.image[0x10], '\x22');

    // The second record sums to 0x33 and needs 0xCD, but carries 0xCE. The CR LF line ends must
    // not count twice, or the error would be reported on a later line than 2.
    const Read bad = readContent(":0100100011DE\r\n:0100100022CE\r\n:00000001FF\r\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.load.error.line, 2);
    EXPECT_EQ(bad.load.error.reason, "checksum error (expected 0xCD, found 0xCE)");
    // The data record is good, yet the file is refused: without its end record a file cut short
    // could not be told from a whole one.
    const Read cut = readContent(":0100100011DE\n");
    EXPECT_EQ(cut.load.error.reason, "no end record: the file is incomplete");
}

// ---- raw binary -----------------------------------------------------------------

TEST_F(ToolFiles, RawBinaryAtItsAddress)
{
    const std::string binary = randomBytes(0x1800, 11);
    writeFile(file("app.bin"), binary);
    // 0xFFF8 makes the 0x1800 bytes cross a 64 KiB boundary. 0xB8000 - 0x1800 = 0xB6800 is the
    // last address at which they still fit, ending exactly at the end of the memory.
    for (uint32_t address : {0x0u, 0x4000u, 0xFFF8u, 0xB8000u - 0x1800u}) {
        SCOPED_TRACE(address);
        // Each address is given once in hex and once in decimal, 0x4000 and 16384 for example, and
        // both must lead to the same image.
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
    // One byte further than the last address that fits: 0xB6801 + 0x1800 = 0xB8001. The span
    // helper of these tests takes the last address itself, here 0xB8000, while addressSpan takes
    // one past it.
    const Read over = readPath(file("app.bin") + "@0xB6801");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.load.error.reason, "the file does not fit the memory at 0xB6801 (" +
                                          span(0xB6801, 0xB8000) + ", the memory ends at 0xB7FFF)");
    // In 32 bits 0xFFFFFFFF + 0x1800 wraps to 0x17FF, which would seem to fit, so the range check
    // has to hold without wrapping. Only the start of the message is compared: rfind from position
    // 0 finds a prefix or nothing.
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
    // The path and address columns are compared only in rows that parse, and why only in rows that
    // are refused; the other columns are fillers.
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
    // The argument and the reason are new for each case, so nothing left by an earlier row can
    // make a later one pass.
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
    // ZipFile stores entries uncompressed by default, so the archive holds readable HEX text. It
    // must still be named a ZIP, because recognition goes by how the content starts. A missing
    // tool stops the test here, before the table reads the file.
    ASSERT_TRUE(shell(std::string(PYTHON) + " " + q(file("zip.py")) + " " + q(file("a.zip"))));
    // An empty source assembled and linked is enough for a PE header. Only the linker's messages
    // are discarded; its exit status still decides the result, since the commands are joined with
    // &&.
    ASSERT_TRUE(shell("printf '' > " + q(file("empty.s")) + " && x86_64-w64-mingw32-as " +
                      q(file("empty.s")) + " -o " + q(file("pe.o")) + " && x86_64-w64-mingw32-ld " +
                      q(file("pe.o")) + " -o " + q(file("a.exe")) + " 2>/dev/null"));

    // Zeros with the two opening magic numbers are enough, as isUf2 looks at the first 8 bytes
    // only. The bytes 57 51 5D 9E read as 0x9E5D5157 in little-endian order.
    std::string uf2(512, '\0');
    uf2.replace(0, 8, "UF2\n\x57\x51\x5D\x9E");
    // bcdDevice, idProduct, idVendor, bcdDFU, the signature, its length, a CRC-32.
    const std::string dfu = randomBytes(300, 13) +
                            std::string("\x00\x01\x34\x12\x83\x04\x1A\x01UFD\x10", 12) +
                            std::string("\x01\x02\x03\x04", 4);
    // Tab, CR and LF are control characters that still count as text. The same string is used
    // again below with an address, where it is accepted as a raw binary.
    const std::string exactlyText = "hello\tworld\r\nno records here\n";
    // Every row must fail to read, also the firmware ones: their content is enough to be
    // recognised but holds nothing to load. An empty format stands for a null table entry.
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
        // The kind is asked from memory first, then the same bytes are read from a file, so the
        // recogniser and the reader's refusal are checked against one row.
        const RecognisedImage kind = recogniseImageKind(bytesOf(c.content), c.content.size());
        EXPECT_EQ(int(kind.kind), int(c.kind));
        // EXPECT_STREQ treats a null pointer and an empty string as different, so a null format is
        // turned into "" to match the table.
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
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one. Four bytes are a truncated ELF file, yet the reason is about the address: that
    // is refused before the reader gets to its own checks.
    const Read elf = readContent(std::string("\x7f"
                                             "ELF",
                                             4),
                                 &at);
    EXPECT_EQ(elf.load.error.reason,
              "ELF files carry their own addresses: give the file without @0x100");
    // Without an address this content is refused for having no data record; with one, the refusal
    // of the address comes first.
    EXPECT_EQ(readContent(":00000001FF\n", &at).load.error.reason,
              "Intel HEX files carry their own addresses: give the file without @0x100");
    // An address does not turn a recognised foreign format into a raw binary.
    EXPECT_EQ(readContent(uf2, &at).load.error.reason.rfind("a UF2 file", 0), 0u);
    EXPECT_EQ(readContent("", &at).load.error.reason, "the file is empty");
}

TEST_F(ToolFiles, FilesThatCannotBeOpened)
{
    // notOpened separates a path that could not be opened from a file that was opened and then
    // refused; the return value is false for both.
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
        // The pointers are compared, not the names: both functions must hand out entries of the
        // same static array.
        EXPECT_EQ(findImageFormat(formats[k].name), &formats[k]);
        // The raw binary entry has a null reader and can only be checked by name.
        if (formats[k].read) {
            std::string image(16, '\xFF');
            ImageLoad load;
            // The single byte is no valid file of any format, and the result is ignored. A reader
            // has to set the format name before it refuses, as readIntelHex does, or the name
            // would be missing from failed loads. The buffer and the size passed are both 16
            // bytes.
            formats[k].read(bytesOf(std::string("x")), 1, bytesOf(image), 16, &load);
            EXPECT_STREQ(load.format, formats[k].name);
        }
    }
    // The order is checked too, because recogniseImageKind takes the first entry whose recogniser
    // agrees.
    EXPECT_EQ(names,
              (std::vector<std::string>{"ELF", "Intel HEX", "Motorola S-record", "raw binary"}));
    // A UF2 file is recognised as a kind but has no reader, so it must not appear as a format.
    EXPECT_EQ(findImageFormat("UF2"), nullptr);
}

// ---- the image as files, and its CRC-32 ----------------------------------------------

// The record lines of the run: the example of the protocol word for word.
TEST(RecordStream, LinesAsTheRunSendsThem)
{
    // The end 0x12 covers 18 bytes, which takes two records: the second is filled up to 16 bytes
    // from the image, here with 0xFF. The first record sums to 0x10 + 0x78 = 0x88, so its checksum
    // is 0x78.
    std::string image(IMAGE_SIZE, '\xFF');
    for (int k = 0; k < 16; ++k)
        image[k] = char(k);
    image[16] = '\xAA';
    image[17] = '\x55';
    EXPECT_EQ(imageRecordText(bytesOf(image), 0x12), ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                                     ":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n"
                                                     ":00000001FF\n");
    // An end of 0 means no data at all, and only the end record is left.
    EXPECT_EQ(imageRecordText(bytesOf(image), 0), ":00000001FF\n");

    // A segment record follows the block that closes each 64 KiB, also the last one.
    const std::string text = imageRecordText(bytesOf(image), 0x10000);
    // The lengths count the newline: a data record is 1 + 8 + 32 + 2 + 1 = 44 characters, a
    // segment record 16 and the end record 12. Segment 0x1000 stands for 0x1000 * 16 = 0x10000,
    // the address just after the block.
    EXPECT_EQ(text.substr(text.size() - 44 - 16 - 12),
              ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\n:020000021000EC\n:00000001FF\n");
    const std::string full = imageRecordText(bytesOf(image), IMAGE_SIZE);
    size_t segments = 0;
    for (size_t at = full.find(":02000002"); at != std::string::npos;
         at = full.find(":02000002", at + 1))
        ++segments;
    // The memory of 0xB8000 bytes is eleven and a half times 64 KiB, so eleven boundaries are
    // passed and the last half block closes none.
    EXPECT_EQ(segments, 11u);
    // After segment 0xB000, which stands for address 0xB0000, the record offsets start again at
    // 0000.
    EXPECT_NE(full.find(":02000002B0004C\n:10000000"), std::string::npos);
    // 0xB8000 bytes at 16 a record make 0xB800 data records.
    EXPECT_EQ(full.size(), 0xB800u * 44 + 11 * 16 + 12);
}

// The exported HEX text, read by python3-intelhex, and the raw export are
// the image from 0 to its highest address; a stored CRC-32 is zlib's.
TEST_F(ToolFiles, ExportsAndCrcAgreeWithPython)
{
    // Data across a 64 KiB boundary and a little at the other end.
    const std::string data = randomBytes(0x20010, 21);
    // The single byte lands at 0x1FFF0 + 0x20010 = 0x40000, right behind the data, but its record
    // comes first. The reader must accept records out of address order and still merge them into
    // one range.
    std::string text = srecord(0, 0, "") + srecord(3, 0x1FFF0 + 0x20010, "\x42");
    for (size_t at = 0; at < data.size(); at += 32)
        text += srecord(3, uint32_t(0x1FFF0 + at), data.substr(at, 32));
    // The data length is no multiple of 32, so the last record is shorter: substr stops at the end
    // of the string and leaves 16 bytes.
    text += srecord(7, 0, "");
    Read read = readWith(readSRecord, text);
    ASSERT_TRUE(read.ok) << describe(read);
    ASSERT_EQ(read.load.highestAddress, 0x40001u);

    // The CRC-32 in the gap after the data, and at the very end of the memory.
    for (uint32_t address : {0x40100u, uint32_t(IMAGE_SIZE) - 4}) {
        SCOPED_TRACE(address);
        // Each address starts from a copy without a CRC. Storing both in one image would put the
        // first CRC into the bytes the second one covers and add a third range.
        Read withCrc = read;
        uint32_t crc = 0;
        std::string why;
        // The false forbids overwriting file data. Both addresses lie beyond the data, so neither
        // needs permission.
        ASSERT_TRUE(storeImageCrc32(bytesOf(withCrc.image), IMAGE_SIZE, address, false,
                                    &withCrc.load, &crc, &why))
            << why;
        EXPECT_EQ(withCrc.load.highestAddress, address + 4);
        // The data ends at 0x40001 and both CRC addresses lie beyond that, so the four bytes form
        // a range of their own instead of growing the first.
        ASSERT_EQ(withCrc.load.ranges.size(), 2u);
        EXPECT_EQ(withCrc.load.ranges[1].first, address);

        const uint32_t highest = withCrc.load.highestAddress;
        // Both exports stop at the new highest address, which includes the CRC; with the old one
        // its four bytes would be missing from the files.
        writeFile(file("image.hex"), imageRecordText(bytesOf(withCrc.image), highest));
        writeFile(file("image.bin"), imageBytes(bytesOf(withCrc.image), highest));
        EXPECT_EQ(readFile(file("image.bin")).size(), highest);
        if (highest < 0x80000) {  // python takes a second for the text of the whole memory
            EXPECT_EQ(firstDifference(intelhexImage(file("image.hex")), withCrc.image), "");
        }
        // The script computes the CRC over all bytes before the address, gap fill included, and
        // reads the stored value low byte first. It also wants the file to end right after those
        // four bytes. Its exit status is what shell reports.
        writeFile(file("crc.py"),
                  "import sys, zlib\n"
                  "data = open(sys.argv[1], 'rb').read()\n"
                  "at = int(sys.argv[2])\n"
                  "ok = zlib.crc32(data[:at]) == int.from_bytes(data[at:at + 4], 'little')\n"
                  "sys.exit(0 if ok and len(data) == at + 4 else 1)\n");
        EXPECT_TRUE(shell(std::string(PYTHON) + " " + q(file("crc.py")) + " " +
                          q(file("image.bin")) + " " + std::to_string(address)));
        // The bytes go through unsigned char first: a plain char may be signed, and a byte such as
        // 0xFF would then fill the upper bits of the sum with ones.
        EXPECT_EQ(crc, uint32_t(static_cast<unsigned char>(withCrc.image[address])) |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 1])) << 8 |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 2])) << 16 |
                           uint32_t(static_cast<unsigned char>(withCrc.image[address + 3])) << 24);
    }
}

TEST(ImageCrc, WhereItMayGo)
{
    // The load is written by hand to match the image: data from 0x100 to 0x1FF. Each case below
    // works on its own copy of the load, while the image is shared and keeps what earlier cases
    // stored.
    std::string image(IMAGE_SIZE, '\xFF');
    image.replace(0x100, 0x100, randomBytes(0x100, 3));
    ImageLoad load;
    load.highestAddress = 0x200;
    load.ranges = {{0x100, 0x200}};
    std::string why;

    // Inside the data: refused, and nothing changes; on purpose: a notice.
    ImageLoad inside = load;
    std::string before = image;
    // Four bytes from 0x1FE reach 0x201 and so cover the last two data bytes. A null pointer is
    // passed where the CRC value is not wanted.
    EXPECT_FALSE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x1FE, false, &inside, nullptr, &why));
    EXPECT_EQ(why, "the CRC-32 at " + span(0x1FE, 0x201) + " would overwrite the file's data (" +
                       span(0x100, 0x1FF) +
                       "); choose an address outside it, or overwrite it on purpose");
    EXPECT_EQ(image, before);
    EXPECT_EQ(inside.highestAddress, 0x200u);
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x1FE, true, &inside, nullptr, &why));
    EXPECT_EQ(inside.notices, std::vector<std::string>{"the CRC-32 at " + span(0x1FE, 0x201) +
                                                       " overwrites the file's data"});
    // The CRC runs two bytes past the data, so the range and the highest address both grow from
    // 0x200 to 0x202.
    EXPECT_EQ(inside.highestAddress, 0x202u);
    ASSERT_EQ(inside.ranges.size(), 1u);
    EXPECT_EQ(inside.ranges[0].end, 0x202u);

    // Right after the data: joins its range; below the data: the image
    // before it is all 0xFF, whose CRC-32 it holds.
    ImageLoad after = load;
    // The image still holds the CRC stored at 0x1FE, but this load says that the data ends at
    // 0x200. Whether the place is free is judged from the ranges, not from the bytes.
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0x200, false, &after, nullptr, &why));
    ASSERT_EQ(after.ranges.size(), 1u);
    EXPECT_EQ(after.ranges[0].first, 0x100u);
    EXPECT_EQ(after.ranges[0].end, 0x204u);
    ImageLoad below = load;
    uint32_t crc = 0;
    EXPECT_TRUE(storeImageCrc32(bytesOf(image), IMAGE_SIZE, 4, false, &below, &crc, &why));
    EXPECT_EQ(crc, 0xFFFFFFFFu);  // the CRC-32 of FF FF FF FF
    // The CRC occupies addresses 4 to 7, below the data, so the highest address must stay and the
    // ranges become two.
    EXPECT_EQ(below.highestAddress, 0x200u);
    EXPECT_EQ(below.ranges.size(), 2u);

    // Past the end of the memory.
    ImageLoad past = load;
    // 0xB7FFD is one too far: its fourth byte would be at 0xB8000. The last address that fits is
    // 0xB7FFC.
    EXPECT_FALSE(
        storeImageCrc32(bytesOf(image), IMAGE_SIZE, IMAGE_SIZE - 3, false, &past, nullptr, &why));
    EXPECT_EQ(why, "the CRC-32 at 0xB7FFD (" + span(0xB7FFD, 0xB8000) +
                       ") does not fit the memory (the memory ends at 0xB7FFF)");
    // 0xFFFFFFFF + 4 wraps to 3 in 32 bits and must not pass as an address inside the memory.
    EXPECT_FALSE(
        storeImageCrc32(bytesOf(image), IMAGE_SIZE, 0xFFFFFFFF, false, &past, nullptr, &why));
}

}  // namespace
