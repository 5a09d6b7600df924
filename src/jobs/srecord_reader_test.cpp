// Motorola S-record files made by srec_cat and objcopy, read into the image;
// the records that are refused and what a file may hold beside its data.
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

// ---- Motorola S-record ---------------------------------------------------------

TEST_F(ToolFiles, SrecCatRecordsOfEachAddressWidth)
{
    // The sizes probe the ends of the address widths and of the memory: 0xFFFF bytes from 0 stay
    // just inside 16 bits, 0x1FFF0 + 0x20031 = 0x40021 crosses several 64 KiB borders, and both
    // 0x9FFF0 + 0x18010 and 0xB7F00 + 0x100 give 0xB8000, so their last byte is the last one of
    // the memory, 0xB7FFF.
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
        // The line end in the pattern ties the type to the start of a record; a record on the very
        // first line has none before it and cannot match.
        EXPECT_NE(text.find(std::string("\n") + c.dataType), std::string::npos);
        // One comparison covers both kinds of case: a given end type must be found, and for a null
        // one the search is for S9, which must be absent.
        EXPECT_EQ(text.find(c.endType ? c.endType : "S9") != std::string::npos,
                  c.endType != nullptr);

        // Without an end record, as in the first and last cases, the read can succeed only because
        // the text closes with a count record that matches.
        const Read read = readPath(file("out.srec"));
        ASSERT_TRUE(read.ok) << describe(read);
        EXPECT_STREQ(read.load.format, "Motorola S-record");
        EXPECT_EQ(firstDifference(read.image, imageWith(c.offset, binary)), "");
        // The highest address is one past the last byte: 0x100 + 0x8000 = 0x8100, while the last
        // byte lies at 0x80FF.
        EXPECT_EQ(read.load.highestAddress, c.offset + c.size);
        // The data is split over many records, but they adjoin, so they must be merged into a
        // single range.
        ASSERT_EQ(read.load.ranges.size(), 1u);
        EXPECT_EQ(read.load.ranges[0].first, c.offset);
        EXPECT_TRUE(read.load.notices.empty()) << describe(read);
    }
}

// objcopy's S-records (S1 or S3, an end record, no count record), with CR LF
// line ends, and in lower case: the same image.
TEST_F(ToolFiles, ObjcopyRecordsWithEitherLineEnd)
{
    // The data ends at 0x2345 + 0x12345 = 0x1468A, so it also runs past the last 16-bit address.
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
            // Only the hex digits A to F change case; the 'S' that opens each record must stay a
            // capital.
            lower += (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
        }
        for (const std::string &text : {lf, crlf, lower}) {
            const Read read = readWith(readSRecord, text);
            ASSERT_TRUE(read.ok) << describe(read);
            EXPECT_EQ(firstDifference(read.image, imageWith(0x2345, binary)), "");
        }
    }
}

TEST(SRecord, RecordsThatAreRefused)
{
    const std::string header = srecord(0, 0, "hdr");
    const std::string one = srecord(1, 0x1000, "\x01\x02\x03\x04");
    const std::string two = srecord(2, 0x12000, "\x05\x06");
    const std::string end = srecord(9, 0, "");
    // Cuts the two checksum digits and the line end. The right sum is the complement of the low
    // byte of 07+10+00+01+02+03+04 = 0x21, hence 0xDE.
    const std::string badSum = one.substr(0, one.size() - 3) + "00\n";  // was 0xDE
    // Each text has one thing wrong. The record at 0xB7FF8 ends 8 bytes past the memory; the one
    // at 0xFFFFFFF0 ends exactly at 2^32, where a 32-bit end address would wrap to 0 and seem to
    // fit. The S3 record with byte count 3 has a correct checksum, but 4 address bytes and the
    // checksum already need 5.
    const struct {
        const char *what;
        std::string text;
        // Counted from 1; 0 when the complaint is about the file as a whole, such as a missing end
        // record or no data.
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
        // The reason is compared word for word, so a change to a message in the reader has to be
        // made in the table too.
        EXPECT_EQ(read.load.error.reason, c.reason) << describe(read);
    }
}

TEST(SRecord, WhatAFileMayHoldBesideItsData)
{
    // Four bytes at 0x1000 to 0x1003; the S2 record further down starts at 0x1002 and so replaces
    // the last two.
    const std::string one = srecord(1, 0x1000, "\x01\x02\x03\x04");
    // Blank lines, blanks around records, a byte order mark, a count record
    // that matches, a later record overwriting an earlier one, text after
    // the end record.
    const std::string text = "\xEF\xBB\xBF" + srecord(0, 0, "x") + "\n  " + one + "\r\n" +
                             srecord(2, 0x1002, "\xAA\xBB\xCC") + srecord(5, 2, "") +
                             srecord(7, 0x1000, "") + "\nanything\nS1 more\n";
    const Read read = readWith(readSRecord, text);
    // "S1 more" would be refused as a malformed record, so success also shows that nothing after
    // the end record is parsed.
    ASSERT_TRUE(read.ok) << describe(read);
    EXPECT_EQ(firstDifference(read.image, imageWith(0x1000, "\x01\x02\xAA\xBB\xCC")), "");
    // 0xAA and 0xBB replace the bytes at 0x1002 and 0x1003, and 0xCC adds one at 0x1004, which
    // moves the end from 0x1004 to 0x1005.
    EXPECT_EQ(read.load.highestAddress, 0x1005u);
    ASSERT_EQ(read.load.notices.size(), 2u);
    EXPECT_EQ(read.load.notices[0], "line 5 overwrites data of an earlier record (from 0x1002)");
    EXPECT_EQ(read.load.notices[1], "text after the end record (from line 9) is ignored");
}

}  // namespace
