// Serial numbers: the formats and what does not fit them, the placement in
// the image, and the counter file.

#include "jobs/serial_number.h"

#include "jobs/hex_loader.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// One row of the table below. A size of 0 marks a number that must be refused, and only then is
// refusal read, which the loop compares with the reason as a whole.
struct FormatCase {
    const char *given;
    uint64_t number;
    const char *bytes;  // empty: the number does not fit
    size_t size;
    const char *refusal;  // a part of the reason when it does not fit
};

TEST(SerialNumber, EachFormatWritesItsBytesOrSaysWhyTheNumberDoesNotFit)
{
    // The limits come in pairs around the largest number of a format: 65535 fits u16le and 70000
    // does not, 999 fits ascii:3 and 1000 does not. 0x12345678 has four different bytes, so a
    // wrong byte order cannot pass unnoticed.
    const FormatCase cases[] = {
        {"0:u32le", 0x12345678, "\x78\x56\x34\x12", 4, ""},
        {"0:u32be", 0x12345678, "\x12\x34\x56\x78", 4, ""},
        {"0:u32le", 0xFFFFFFFFull, "\xFF\xFF\xFF\xFF", 4, ""},
        {"0:u32le", 0x100000000ull, "", 0, "4294967296 does not fit u32le (at most 4294967295)"},
        {"0:u16le", 0x1234, "\x34\x12", 2, ""},
        {"0:u16le", 65535, "\xFF\xFF", 2, ""},
        {"0:u16le", 70000, "", 0, "70000 does not fit u16le (at most 65535)"},
        {"0:ascii:3", 7, "007", 3, ""},
        {"0:ascii:3", 999, "999", 3, ""},
        {"0:ascii:3", 1000, "", 0, "1000 does not fit ascii:3 (at most 999)"},
        {"0:ascii:1", 0, "0", 1, ""},
        {"0:hex:4", 0xBEEF, "BEEF", 4, ""},
        {"0:hex:6", 0xab, "0000AB", 6, ""},
        {"0:hex:2", 256, "", 0, "256 does not fit hex:2 (at most 0xFF)"},
    };
    for (const FormatCase &c : cases) {
        // All rows share the same expectations, so a failure has to name its row.
        SCOPED_TRACE(std::string(c.given) + " " + std::to_string(c.number));
        SerialPlacement placement;
        std::string why;
        // The format is taken from a parsed placement, so each row also runs the parser; the
        // address 0 plays no part here.
        ASSERT_TRUE(parseSerialPlacement(c.given, &placement, &why)) << why;
        std::string bytes;
        const bool fits = serialBytes(c.number, placement.format, &bytes, &why);
        EXPECT_EQ(fits, c.size > 0) << why;
        if (fits) {
            // The length is passed explicitly, so the comparison does not depend on where a
            // terminating zero stands.
            EXPECT_EQ(bytes, std::string(c.bytes, c.size));
        } else {
            EXPECT_EQ(why, c.refusal);
        }
    }
}

TEST(SerialNumber, PlacementsThatAreNotAddressAndFormatAreRefused)
{
    // The widths 16 and 20 are the widest accepted, as 17 and 21 are refused further down. They
    // are just enough for any uint64_t: 16 hex digits, or the 20 decimal digits of
    // 18446744073709551615.
    struct {
        const char *given;
        uint32_t address;  // of a good placement
        const char *format;
    } good[] = {{"0x1F00:u32le", 0x1F00, "u32le"},
                {"256:ascii:8", 256, "ascii:8"},
                {"0X10:hex:16", 0x10, "hex:16"},
                {"0:ascii:20", 0, "ascii:20"}};
    for (const auto &c : good) {
        SerialPlacement placement;
        std::string why;
        ASSERT_TRUE(parseSerialPlacement(c.given, &placement, &why)) << c.given << ": " << why;
        EXPECT_EQ(placement.address, c.address) << c.given;
        // The name made from the parsed format has to give back the text after the address, so
        // parser and naming stay in step.
        EXPECT_EQ(serialFormatName(placement.format), c.format) << c.given;
    }
    // Each text breaks one rule: a missing address or format, an unknown format, digits that are
    // none, a width that is missing, zero, too large or no number, or a width given to a format of
    // fixed size.
    for (const char *bad :
         {"", "0x100", "0x100:", "0x100:u64le", "zz:u32le", "0x100:ascii", "0x100:ascii:0",
          "0x100:ascii:21", "0x100:hex:17", "0x100:hex:x", "0x100:u32le:4", ":u32le"}) {
        SerialPlacement placement;
        std::string why;
        EXPECT_FALSE(parseSerialPlacement(bad, &placement, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// An image of 0x100 file bytes at 0x1000, as a reader leaves it.
HexImageSummary sampleImage()
{
    auto prepared = std::make_shared<PreparedImage>();
    // The fill value differs from what the tests patch in, so an untouched byte can be told from a
    // patched one.
    prepared->bytes.assign(IMAGE_SIZE, 0xFF);
    for (uint32_t k = 0; k < 0x100; ++k)
        prepared->bytes[0x1000 + k] = static_cast<unsigned char>(k);
    // Addresses of an end are exclusive here: 0x100 bytes from 0x1000 occupy 0x1000 to 0x10FF, and
    // the end is 0x1100.
    prepared->highestAddress = 0x1100;
    HexImageSummary summary;
    summary.ranges.push_back({0x1000, 0x1100});
    summary.dataBytes = 0x100;
    summary.highestAddress = 0x1100;
    summary.prepared = prepared;
    return summary;
}

TEST(SerialNumber, PlacementOverTheFilesDataOrPastTheMemoryIsRefused)
{
    const HexImageSummary image = sampleImage();
    // Rows sit on both sides of each border. Four bytes at 0x0FFC end just below the data, while
    // at 0x0FFD the last one lands on 0x1000. Four bytes at 0xB7FFC end at 0xB8000 and still fit;
    // one address higher they do not, and overwrite makes no difference to that.
    struct {
        const char *given;
        bool overwrite;
        const char *refusal;  // empty: accepted
    } cases[] = {
        {"0x0FFC:u32le", false, ""},
        {"0x1100:u32le", false, ""},
        {"0x0FFD:u32le", false, "at 0xFFD–0x1000 would overwrite the file's data (0x1000–0x10FF)"},
        {"0x10FF:u16le", false, "at 0x10FF–0x1100 would overwrite the file's data (0x1000–0x10FF)"},
        {"0x1080:u32le", true, ""},
        {"0xB7FFC:u32le", false, ""},
        {"0xB7FFD:u32le", true, "does not fit the memory"},
        {"0xB7FF0:ascii:20", false, "does not fit the memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        SerialPlacement placement;
        std::string why;
        ASSERT_TRUE(parseSerialPlacement(c.given, &placement, &why));
        // The flag is not part of the ADDR:FORMAT text, so it is set after parsing.
        placement.overwrite = c.overwrite;
        const bool ok = checkSerialPlacement(placement, image, &why);
        EXPECT_EQ(ok, *c.refusal == '\0') << why;
        if (!ok) {
            // Only a part is looked for, since some rows give just the part of the reason that
            // tells the two refusals apart.
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
}

TEST(SerialNumber, ThePatchedImageIsSummedUpAgainAndTheBaseStaysAsItWas)
{
    const HexImageSummary base = sampleImage();
    SerialPlacement placement;
    std::string why;
    // The number starts exactly where the file's data ends, which is the case where two ranges
    // must become one and the highest address must move by four.
    ASSERT_TRUE(parseSerialPlacement("0x1100:u32be", &placement, &why));
    HexImageSummary patched;
    ASSERT_TRUE(patchSerial(base, placement, 0x01020304, &patched, &why)) << why;
    ASSERT_TRUE(patched.prepared);
    const std::vector<unsigned char> &bytes = patched.prepared->bytes;
    EXPECT_EQ(std::string(bytes.begin() + 0x1100, bytes.begin() + 0x1104),
              std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(patched.highestAddress, 0x1104u);
    EXPECT_EQ(patched.prepared->highestAddress, 0x1104u);
    ASSERT_EQ(patched.ranges.size(), 1u);  // merged with the file's data
    EXPECT_EQ(patched.ranges[0].first, 0x1000u);
    EXPECT_EQ(patched.ranges[0].end, 0x1104u);
    // The CRC runs from address 0, not from the first data byte, so the fill below 0x1000 counts
    // as well.
    EXPECT_EQ(patched.crc32, uint32_t(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), uInt(0x1104))));
    // The summary holds its image through a shared pointer, so patching has to work on a copy.
    // Otherwise the number of one unit would show up in the base used for the next.
    EXPECT_EQ(base.prepared->bytes[0x1100], 0xFF);
    EXPECT_EQ(base.highestAddress, 0x1100u);

    // A CRC-32 stored above the number covers the number too.
    HexImageSummary withCrc = sampleImage();
    auto image = std::make_shared<PreparedImage>(*withCrc.prepared);
    // The bytes at 0x2000 are still fill at this point, so the check below passes only if
    // patchSerial writes the CRC itself.
    withCrc.crcStored = true;
    withCrc.crcAddress = 0x2000;
    withCrc.prepared = image;
    ASSERT_TRUE(patchSerial(withCrc, placement, 7, &patched, &why)) << why;
    const std::vector<unsigned char> &sent = patched.prepared->bytes;
    // The sum stops at 0x2000, because the four bytes there hold the CRC and cannot be part of it.
    const uint32_t below = uint32_t(::crc32(::crc32(0L, Z_NULL, 0), sent.data(), uInt(0x2000)));
    EXPECT_EQ(patched.storedCrc, below);
    // The CRC is stored low byte first. The top byte is widened to uint32_t before the shift,
    // since a value of 0x80 or more shifted by 24 does not fit an int.
    EXPECT_EQ(sent[0x2000] | sent[0x2001] << 8 | sent[0x2002] << 16 | uint32_t(sent[0x2003]) << 24,
              below);
    EXPECT_TRUE(patched.crcStored);

    // A number that does not fit leaves nothing patched.
    ASSERT_TRUE(parseSerialPlacement("0x1100:ascii:2", &placement, &why));
    EXPECT_FALSE(patchSerial(base, placement, 100, &patched, &why));
    EXPECT_EQ(why, "100 does not fit ascii:2 (at most 99)");
}

class SerialCounter : public ::testing::Test {
protected:
    void write(const std::string &text) { test_files::writeFile(path_, text); }
    std::string read() const { return test_files::readFile(path_); }

    // Must stay declared before path_, whose initializer calls dir_.file(): members are
    // initialized in the order of their declaration.
    test_files::TempDir dir_;
    std::string path_ = dir_.file("next.txt");
};

// A sequence begins only where one is started on purpose: a missing counter
// file is never taken for a new one.
TEST_F(SerialCounter, AMissingFileIsRefusedUntilASequenceIsStartedOnPurpose)
{
    const SerialFormat format;
    const LockWait wait;
    uint64_t next = 0;
    std::string why;
    EXPECT_FALSE(readSerialCounter(path_, &next, &why));
    EXPECT_NE(why.find("next.txt does not exist: a serial sequence never starts over by itself; "
                       "to start a new one deliberately, give --serial-start N"),
              std::string::npos)
        << why;
    // Cleared so that the next check cannot pass on the reason left by readSerialCounter.
    why.clear();
    EXPECT_FALSE(takeSerialNumber(path_, format, wait, &next, &why));
    EXPECT_NE(why.find("does not exist: a serial sequence never starts over"), std::string::npos)
        << why;
    EXPECT_EQ(read(), "");

    bool created = false;
    ASSERT_TRUE(startSerialCounter(path_, 500, wait, &created, &next, &why)) << why;
    EXPECT_TRUE(created);
    EXPECT_EQ(next, 500u);
    EXPECT_EQ(read(), "500\n");
    // The number handed out is the one the file held, 500, and the file moves on to 501 for the
    // next taker.
    ASSERT_TRUE(takeSerialNumber(path_, format, wait, &next, &why)) << why;
    EXPECT_EQ(next, 500u);
    EXPECT_EQ(read(), "501\n");
    // An existing file goes on: a start given again changes nothing.
    ASSERT_TRUE(startSerialCounter(path_, 7, wait, &created, &next, &why)) << why;
    EXPECT_FALSE(created);
    EXPECT_EQ(next, 501u);
    EXPECT_EQ(read(), "501\n");
    // A file that is no counter is not started over either.
    write("x\n");
    // The file exists, so the start value 7 must not replace its text, even though no number can
    // be read from it.
    EXPECT_FALSE(startSerialCounter(path_, 7, wait, &created, &next, &why));
    EXPECT_NE(why.find("does not hold one decimal number"), std::string::npos) << why;
    EXPECT_EQ(read(), "x\n");
}

TEST_F(SerialCounter, OnlyOneDecimalNumberAndALineEndIsACounter)
{
    // The line end may be missing or be CR LF, but nothing else may surround the digits: no sign,
    // blank, prefix or second line. The last row is all digits and fails because it exceeds the
    // range of uint64_t.
    struct {
        const char *text;
        bool good;
        uint64_t value;
    } cases[] = {{"42\n", true, 42},
                 {"42", true, 42},
                 {"42\r\n", true, 42},
                 {"0\n", true, 0},
                 {"\n", false, 0},
                 {"", false, 0},
                 {"-1\n", false, 0},
                 {" 42\n", false, 0},
                 {"42 \n", false, 0},
                 {"4x2\n", false, 0},
                 {"42\n43\n", false, 0},
                 {"0x10\n", false, 0},
                 {"99999999999999999999999\n", false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        uint64_t next = 0;
        std::string why;
        EXPECT_EQ(readSerialCounter(path_, &next, &why), c.good) << why;
        if (c.good) {
            EXPECT_EQ(next, c.value);
        } else {
            // An empty file and a number out of range get the same reason as plain garbage.
            EXPECT_NE(why.find("does not hold one decimal number"), std::string::npos) << why;
        }
    }
}

}  // namespace
