// The Intel HEX loader: files written by other tools, the loader's edge cases
// and every way a file is refused, and the hex digit table.
#include "jobs/hex_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the loader from two sides: small texts built by hand, with the exact result, image and
// error known, and files that srec_cat, objcopy and the intelhex package write, compared with a
// binary of the same data. Loaded collects the outputs of one load; loadText feeds a temporary
// file to loadHexImage, and loadPath goes through loadHexFile. record() builds lines with a right
// checksum, so a case can spoil just the part it is about. Image comparisons cover the whole
// address space, which shows stray writes too. The ToolFiles tests run shell commands in a
// directory of their own.
struct Loaded {
    // Starts at a value that is none of the loader's results, like the marks below it, so an
    // output the loader did not write stands out in a comparison.
    int result = 1;
    unsigned highest = 0xDEADBEEF;
    HexFileError error{-1, "untouched"};
    std::vector<unsigned char> image = std::vector<unsigned char>(IMAGE_SIZE, 0xFF);
};

Loaded loadText(const std::string &text, HexLineTable *lines = nullptr)
{
    Loaded loaded;
    FILE *file = tmpfile();
    if (!file) {
        ADD_FAILURE() << "tmpfile failed";
        return loaded;
    }
    fwrite(text.data(), 1, text.size(), file);
    // Goes back to the start, which C also requires between writing and reading one stream.
    // loadHexImage closes the file, so there is no fclose here; a tmpfile is removed when it is
    // closed.
    rewind(file);
    loaded.result = loadHexImage(file, loaded.image.data(), &loaded.highest, &loaded.error, lines);
    return loaded;
}

Loaded loadPath(const fs::path &path, HexLineTable *lines = nullptr)
{
    Loaded loaded;
    loaded.result = loadHexFile(path.string().c_str(), loaded.image.data(), &loaded.highest,
                                &loaded.error, lines);
    return loaded;
}

// One record with a correct checksum.
std::string record(unsigned address, unsigned type, const std::vector<unsigned> &data)
{
    // record(0, 0, {1, 2, 3}) sums 3 + 0 + 0 + 0 here and 1 + 2 + 3 in the loop: 9, which gives
    // checksum 0xF7. Bits of address above the low 16 reach neither the low byte of the sum nor
    // the text.
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()), address & 0xFFFF, type);
    std::string line = text;
    for (unsigned byte : data) {
        snprintf(text, sizeof text, "%02X", byte & 0xFF);
        line += text;
        sum += byte;
    }
    snprintf(text, sizeof text, "%02X", (256 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

// Steps of 7 make neighbouring bytes differ and repeat no value within 256 bytes, so data stored
// at a shifted address does not pass for the right data.
std::vector<unsigned> bytesFrom(unsigned first, unsigned count)
{
    std::vector<unsigned> bytes;
    for (unsigned i = 0; i < count; ++i)
        bytes.push_back((first + i * 7) & 0xFF);
    return bytes;
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return text;
}

// Count 0, address 0 and type 1 sum to 1, hence the checksum 0xFF. It has no line end, so cases
// can put it anywhere.
const std::string END = ":00000001FF";

// ---- the edge cases and the refusals ----------------------------------------

struct Case {
    const char *name;
    std::string text;
    int result;
    // Also checked for a refused file, where it is what the records before the faulty one reached.
    unsigned highest;
    std::vector<std::pair<unsigned, unsigned>> bytes;  // every byte not listed is 0xFF
    int errorLine;
    const char *reason;
};

std::vector<std::pair<unsigned, unsigned>> run(unsigned address, const std::vector<unsigned> &data)
{
    std::vector<std::pair<unsigned, unsigned>> bytes;
    for (size_t i = 0; i < data.size(); ++i)
        bytes.emplace_back(address + unsigned(i), data[i]);
    return bytes;
}

// Appends the further lists in argument order. An address may occur twice; the test writes the
// pairs in order, so the last one counts.
template <typename... More>
std::vector<std::pair<unsigned, unsigned>> join(std::vector<std::pair<unsigned, unsigned>> a,
                                                More... more)
{
    (a.insert(a.end(), more.begin(), more.end()), ...);
    return a;
}

std::vector<Case> cases()
{
    const std::vector<unsigned> three{1, 2, 3};
    const std::vector<unsigned> sixteen = bytesFrom(0x40, 16);
    const std::vector<unsigned> letters{0xAB, 0xCD, 0xEF, 0xFA};
    const std::string threeAtZero = record(0, 0, three);  // :03000000010203F7
    const std::string tooLongToken = ":" + std::string(255, '0');
    // Mark and header 9, data 244, checksum 2: exactly 255 characters.
    const std::string longestRecord = record(0x100, 0, bytesFrom(1, 122));
    std::vector<unsigned> overlaid = sixteen;  // 0x20.., then 1 2 3 at 0x28, 9 at 0x20
    // The record at 0x1E writes 9 to 0x1E, 0x1F and 0x20, so of the sixteen bytes it changes the
    // first one; 1 2 3 replace those at 0x28 to 0x2A.
    overlaid[8] = 1, overlaid[9] = 2, overlaid[10] = 3, overlaid[0] = 9;
    std::string wrongChecksum = threeAtZero;
    wrongChecksum.back() = '8';

    // Some values worked out: 16 bytes at 0xFFF8 run to 0x10007, so the highest address is
    // 0x10008. Segment 0xB7FF gives base 0xB7FF0, and address 0xF lands on the last byte, 0xB7FFF.
    // Base 0xB0000 with 0x7FF1 and 16 bytes ends at 0xB8001, one too far. Base 0xFFFF0000 with
    // 0xFFFF would wrap in 32 bits and seem to fit. The start address record sums 4 + 3 + 0x12 +
    // 0x34 = 0x4D, hence 0xB3 expected. In 010G03 the G counts as 16, so the sum is 23 and the
    // given F7 is wrong.
    return {
        {"three bytes at 0", threeAtZero + "\n" + END + "\n", HEX_LOAD_OK, 3, run(0, three), 0, ""},
        {"lower-case digits", lowerCase(record(0xABC, 0, letters) + "\n" + END) + "\n", HEX_LOAD_OK,
         0xAC0, run(0xABC, letters), 0, ""},
        {"any record mark", "X" + threeAtZero.substr(1) + "\n" + END, HEX_LOAD_OK, 3, run(0, three),
         0, ""},
        {"end record in lower case, without a line end", threeAtZero + "\n:00000001ff", HEX_LOAD_OK,
         3, run(0, three), 0, ""},
        {"no end record", threeAtZero, HEX_LOAD_FILE_ERROR, 3, run(0, three), 0,
         "no end record: the file is incomplete"},
        {"no end record, blank lines after the last record",
         record(0x10, 0, {7}) + "\r\n" + threeAtZero + "\r\n\r\n\n", HEX_LOAD_FILE_ERROR, 0x11,
         join(run(0, three), run(0x10, {7})), 0, "no end record: the file is incomplete"},
        {"segment 0x1000 + address 0x10",
         record(0, 2, {0x10, 0x00}) + "\n" + record(0x10, 0, three) + "\n" + END + "\n",
         HEX_LOAD_OK, 0x10013, run(0x10010, three), 0, ""},
        {"no wrap at 64 KiB", record(0xFFF8, 0, sixteen) + "\n" + END, HEX_LOAD_OK, 0x10008,
         run(0xFFF8, sixteen), 0, ""},
        {"later bytes win",
         record(0x20, 0, sixteen) + "\n" + record(0x28, 0, three) + "\n" +
             record(0x1E, 0, {9, 9, 9}) + "\n" + END,
         HEX_LOAD_OK, 0x30, join(run(0x20, overlaid), run(0x1E, {9, 9, 9})), 0, ""},
        {"several records per line, tabs, blank lines, CR LF",
         "\r\n  " + record(0, 0, three) + " \t" + record(0x10, 0, {7}) + "\r\n\r\n\t" +
             record(0x20, 0, {8}) + "  " + END + "\r\n",
         HEX_LOAD_OK, 0x21, join(run(0, three), run(0x10, {7}), run(0x20, {8})), 0, ""},
        {"nothing after the end record is read, its checksum is not tested",
         threeAtZero + "\n:00000001FE\n" + record(0x10, 0, {7}) + "\ngarbage\n", HEX_LOAD_OK, 3,
         run(0, three), 0, ""},
        {"count 0 raises the highest address",
         threeAtZero + "\n" + record(0x100, 0, {}) + "\n" + END, HEX_LOAD_OK, 0x100, run(0, three),
         0, ""},
        {"longest record (122 bytes)", longestRecord + "\n" + END, HEX_LOAD_OK, 0x100 + 122,
         run(0x100, bytesFrom(1, 122)), 0, ""},
        {"last byte at 0xB7FFF (linear)",
         record(0, 4, {0x00, 0x0B}) + "\n" + record(0x7FF0, 0, sixteen) + "\n" + END, HEX_LOAD_OK,
         0xB8000, run(0xB7FF0, sixteen), 0, ""},
        {"last byte at 0xB7FFF (segment)",
         record(0, 2, {0xB7, 0xFF}) + "\n" + record(0x000F, 0, {0x5A}) + "\n" + END, HEX_LOAD_OK,
         0xB8000, run(0xB7FFF, {0x5A}), 0, ""},
        {"linear address record",
         record(0, 4, {0x00, 0x01}) + "\n" + record(0x10, 0, three) + "\n" + END, HEX_LOAD_OK,
         0x10013, run(0x10010, three), 0, ""},
        {"segment replaces linear and back",
         record(0, 4, {0x00, 0x01}) + "\n" + record(0, 2, {0x20, 0x00}) + "\n" + record(0, 0, {1}) +
             "\n" + record(0, 4, {0x00, 0x03}) + "\n" + record(0, 0, {2}) + "\n" + END,
         HEX_LOAD_OK, 0x30001, join(run(0x20000, {1}), run(0x30000, {2})), 0, ""},
        {"start address records are skipped",
         record(0, 3, {0x12, 0x34, 0x56, 0x78}) + "\n" + record(0, 5, {0x00, 0x01, 0x23, 0x45}) +
             "\n" + threeAtZero + "\n" + END,
         HEX_LOAD_OK, 3, run(0, three), 0, ""},

        {"wrong checksum",
         record(0x10, 0, {7}) + "\n\n" + wrongChecksum + "\n" + record(0x20, 0, {8}),
         HEX_LOAD_FILE_ERROR, 0x11, run(0x10, {7}), 3,
         "checksum error (expected 0xF7, found 0xF8)"},
        {"wrong checksum after CR LF lines and shared lines",
         record(0x10, 0, {7}) + "\r\n" + record(0x11, 0, {7}) + " " + record(0x12, 0, {7}) +
             "\r\n\r\n" + record(0x13, 0, {7}) + "\t" + wrongChecksum + "\r\n",
         HEX_LOAD_FILE_ERROR, 0x14, run(0x10, {7, 7, 7, 7}), 4, "checksum error"},
        {"checksum over all bytes of a start address record",
         ":0400000300001234F9\n" + threeAtZero,
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         1,
         "checksum error (expected 0xB3, found 0xF9)"},
        {"not hex digits", ":03000000010G03F7\n", HEX_LOAD_FILE_ERROR, 0, {}, 1, "checksum error"},
        {"token longer than 255 characters", threeAtZero + "\n" + tooLongToken + "\n",
         HEX_LOAD_FILE_ERROR, 3, run(0, three), 2, "record longer than 255 characters"},
        {"record shorter than its byte count",
         ":0300000001F7\n",
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         1,
         "record shorter than its byte count"},
        {"record with a space inside",
         ":0300000001 0203F7\n",
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         1,
         "record shorter than its byte count"},
        {"stray short token", threeAtZero + "\n\nx\n", HEX_LOAD_FILE_ERROR, 3, run(0, three), 3,
         "record shorter than its byte count"},
        {"record longer than its byte count",
         threeAtZero + record(0x10, 0, {7}) + "\n",
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         1,
         "record longer than its byte count"},
        {"byte at 0xB8000",
         record(0, 4, {0x00, 0x0B}) + "\n" + record(0x7FF1, 0, sixteen),
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         2,
         "record does not fit the 0xB8000-byte image"},
        {"count 0 record beyond the image",
         record(0, 2, {0xB8, 0x00}) + "\n" + record(1, 0, {}),
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         2,
         "record does not fit the 0xB8000-byte image"},
        {"far above the image",
         record(0, 4, {0xFF, 0xFF}) + "\n" + record(0xFFFF, 0, sixteen),
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         2,
         "record does not fit"},
        {"address record with byte count 4",
         record(0, 2, {0, 0, 0x10, 0}) + "\n" + threeAtZero,
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         1,
         "address record with byte count 4 (expected 2)"},
        {"unknown record type", threeAtZero + "\n" + record(0, 6, {1, 2}) + "\n",
         HEX_LOAD_FILE_ERROR, 3, run(0, three), 2, "unknown record type 0x06"},
        {"empty file", "", HEX_LOAD_FILE_ERROR, 0, {}, 0, "no end record: the file is incomplete"},
        {"end record only", "\n" + END + "\n", HEX_LOAD_FILE_ERROR, 0, {}, 0, "no data record"},
        {"byte count 0 still raises the highest address",
         record(0, 2, {0x10, 0}) + "\n" + record(0x10, 0, {}) + "\n" + END,
         HEX_LOAD_OK,
         0x10010,
         {},
         0,
         ""},
        {"only a byte count 0 record at 0x20",
         record(0x20, 0, {}) + "\n" + END,
         HEX_LOAD_OK,
         0x20,
         {},
         0,
         ""},
        {"only a byte count 0 record at 0",
         record(0, 0, {}) + "\n" + END,
         HEX_LOAD_FILE_ERROR,
         0,
         {},
         0,
         "no data record"},
    };
}

// The expected image is built from scratch for each case, so a byte written where no pair names it
// fails as much as a missing one.
TEST(HexLoader, EdgeCasesAndFileErrors)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Loaded loaded = loadText(c.text);
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_EQ(loaded.highest, c.highest);
        std::vector<unsigned char> expected(IMAGE_SIZE, 0xFF);
        for (auto [address, value] : c.bytes)
            expected[address] = static_cast<unsigned char>(value);
        for (unsigned a = 0; a < IMAGE_SIZE; ++a)
            if (loaded.image[a] != expected[a]) {
                ADD_FAILURE() << "image differs first at 0x" << std::hex << a << ": 0x"
                              << unsigned(loaded.image[a]) << " instead of 0x"
                              << unsigned(expected[a]);
                break;
            }
        // Asking for the line table changes nothing of the loading.
        HexLineTable lines;
        // A second load needs a fresh Loaded, since the image of the first one is no longer filled
        // with 0xFF.
        const Loaded withLines = loadText(c.text, &lines);
        EXPECT_EQ(withLines.result, loaded.result);
        EXPECT_EQ(withLines.highest, loaded.highest);
        EXPECT_TRUE(withLines.image == loaded.image);
        EXPECT_EQ(withLines.error.line, loaded.error.line);
        EXPECT_STREQ(withLines.error.reason, loaded.error.reason);
        if (c.result == HEX_LOAD_OK)
            continue;
        EXPECT_EQ(loaded.error.line, c.errorLine);
        // Searched within the loader's text, because some cases give only its start, such as
        // "checksum error".
        EXPECT_NE(std::string(loaded.error.reason).find(c.reason), std::string::npos)
            << "reason: " << loaded.error.reason;
    }
}

// The line table: which line set each byte last, and the first store that
// gives a byte another value than an earlier record gave it.
TEST(HexLoader, LineTableNamesTheFirstOverlap)
{
    const std::vector<unsigned> sixteen = bytesFrom(0x40, 16);  // 0x40, 0x47, ... 0xA9
    const std::string sixteenAt20 = record(0x20, 0, sixteen);
    struct OverlapCase {
        const char *name;
        std::string text;
        HexOverlap overlap;
        std::vector<std::pair<unsigned, int>> lineOf;  // address, line
        // Counted over the whole table, which catches a line noted at an address that lineOf above
        // does not sample.
        size_t bytesSet;                               // entries of lineOf not 0
    };
    const OverlapCase cases[] = {
        {"adjacent records",
         sixteenAt20 + "\n" + record(0x30, 0, {1}) + "\n" + END,
         {},
         {{0x1F, 0}, {0x20, 1}, {0x2F, 1}, {0x30, 2}, {0x31, 0}},
         17},
        {"the same values again are no overlap",
         sixteenAt20 + "\n" + record(0x28, 0, {0x78, 0x7F}) + "\n" + END,
         {},
         {{0x27, 1}, {0x28, 2}, {0x29, 2}, {0x2A, 1}},
         16},
        {"the first differing byte of the first record that differs",
         sixteenAt20 + "\n" + record(0x28, 0, {0x78, 2, 3}) + "\n" + record(0x1E, 0, {9, 9, 9}) +
             "\n" + END,
         {1, 2, 0x29, 3},
         {{0x1E, 3}, {0x20, 3}, {0x21, 1}, {0x28, 2}, {0x2A, 2}, {0x2B, 1}},
         18},
        {"image addresses, past 64 KiB",
         record(0, 4, {0x00, 0x01}) + "\n" + record(0x10, 0, {5}) + "\n" +
             record(0, 2, {0x10, 0x00}) + "\n" + record(0x10, 0, {6}) + "\n" + END,
         {2, 4, 0x10010, 1},
         {{0x10, 0}, {0x10010, 4}},
         1},
        {"a byte changed twice counts once",
         record(5, 0, {1}) + "\n" + record(5, 0, {2}) + "\n" + record(5, 0, {3}) + "\n" + END,
         {1, 2, 5, 1},
         {{5, 3}},
         1},
        {"two records on one line",
         record(5, 0, {1}) + " " + record(5, 0, {2}) + "\n" + END,
         {1, 1, 5, 1},
         {{5, 1}},
         1},
        {"nothing after the end record counts",
         record(5, 0, {1}) + "\n" + END + "\n" + record(5, 0, {2}) + "\n",
         {},
         {{5, 1}},
         1},
    };
    HexLineTable lines;  // one table for all: each load starts it afresh
    for (const OverlapCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = loadText(c.text, &lines);
        ASSERT_EQ(loaded.result, HEX_LOAD_OK) << loaded.error.reason;
        // One entry for each address below the highest one reached.
        ASSERT_EQ(lines.lineOf.size(), size_t(loaded.highest));
        EXPECT_EQ(lines.overlap.earlierLine, c.overlap.earlierLine);
        EXPECT_EQ(lines.overlap.laterLine, c.overlap.laterLine);
        EXPECT_EQ(lines.overlap.address, c.overlap.address);
        EXPECT_EQ(lines.overlap.bytes, c.overlap.bytes);
        // An address past the table counts as set by no line: in the first case the highest
        // address is 0x31, so index 0x31 is already outside.
        for (auto [address, line] : c.lineOf)
            EXPECT_EQ(address < lines.lineOf.size() ? lines.lineOf[address] : 0, line)
                << "at 0x" << std::hex << address;
        EXPECT_EQ(size_t(std::count_if(lines.lineOf.begin(), lines.lineOf.end(),
                                       [](int line) { return line != 0; })),
                  c.bytesSet);
    }
}

TEST(HexLoader, ToleratesNullErrorAndOpenFailure)
{
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    unsigned highest = 7;
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The space cuts the record to 11 characters where count 3 needs 17, which leads the loader to
    // its error report, here with a null error.
    fputs(":0300000001 0203F7\n", file);
    rewind(file);
    EXPECT_EQ(loadHexImage(file, image.data(), &highest, nullptr), HEX_LOAD_FILE_ERROR);

    HexFileError error{};
    EXPECT_EQ(loadHexFile("/nonexistent/dir/firmware.hex", image.data(), &highest, &error),
              HEX_LOAD_OPEN_ERROR);
    EXPECT_EQ(highest, 0u);
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(std::string(error.reason), "");
}

// Whatever stands at the path, the open returns at once and says what it is;
// a named pipe without a writer must not block the loader.
TEST(HexLoader, OnlyARegularFileIsOpened)
{
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/korvex-hex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path fifo = dir / "pipe.hex";
    // No process has the pipe open for writing, so a plain blocking open for reading would wait
    // without end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        fs::path path;
        const char *reason;
    } cases[] = {
        {dir, "is a directory"},
        {fifo, "is a named pipe"},
        {"/dev/zero", "is a device"},
        {"/dev/null", "is a device"},
        {dir / "missing.hex", "does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.string());
        // The load runs in a thread of its own so that this one can stop waiting and report. The
        // lambda holds a reference to c, which stays valid because get() below ends the load
        // before the next turn of the loop.
        auto loading = std::async(std::launch::async, [&c] { return loadPath(c.path); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the open blocks";
            // A writer lets a blocked open of the pipe return.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // O_NONBLOCK makes this open fail at once with -1 when nobody has the pipe open for
            // reading, instead of blocking in turn.
            if (writer >= 0)
                ::close(writer);
        }
        const Loaded loaded = loading.get();
        EXPECT_EQ(loaded.result, HEX_LOAD_OPEN_ERROR);
        EXPECT_EQ(loaded.highest, 0u);
        EXPECT_EQ(loaded.error.line, 0);
        EXPECT_EQ(std::string(loaded.error.reason), c.reason);
    }
    fs::remove_all(dir);
}

TEST(HexLoader, AsciiToHexTable)
{
    // The ranges are sampled at their ends and, for letters, past the hex digits: 'Z' is 90 - 55 =
    // 35, 0x60 is 96 - 55 = 41, 0x80 is 128 - 87 = 41 and 0xFF is 255 - 87 = 168.
    const std::pair<unsigned, unsigned> table[] = {
        {0x00, 0}, {' ', 0},  {'\n', 0}, {0x2F, 0},                           // below '0'
        {'0', 0},  {'9', 9},  {':', 10}, {'@', 16},                           // '0'..0x40
        {'A', 10}, {'F', 15}, {'G', 16}, {'Z', 35}, {0x60, 41},               // 0x41..0x60
        {'a', 10}, {'f', 15}, {'g', 16}, {'z', 35}, {0x80, 41}, {0xFF, 168},  // 0x61 and up
    };
    for (auto [code, value] : table)
        EXPECT_EQ(asciiToHex(static_cast<unsigned char>(code)), value)
            << "code 0x" << std::hex << code;
    EXPECT_EQ(asciiToHex2('3', 'c'), 0x3C);
    EXPECT_EQ(asciiToHex2('F', 'f'), 0xFF);
    EXPECT_EQ(asciiToHex2('g', '0'), 0x00);  // 16 * 16 wraps
    EXPECT_EQ(asciiToHex2(0xFF, 0xFF), (168 * 16 + 168) & 0xFF);
}

// ---- files written by other tools ------------------------------------------------

class ToolFiles : public ::testing::Test {
protected:
    // The process id and the test name keep tests that run at the same time apart. Removing the
    // directory first clears what an aborted run with the same id may have left.
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("korvex-hexloader-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string &name) const { return dir_ / name; }

    static ::testing::AssertionResult shell(const std::string &command)
    {
        if (std::system(command.c_str()) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "failed: " << command;
    }

    // Single quotes keep spaces and shell characters in the path as they are; the path itself must
    // hold no single quote.
    static std::string q(const fs::path &path) { return "'" + path.string() + "'"; }

    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write(const fs::path &path, const std::string &text) const
    {
        // Binary mode keeps CR LF as given. The stream is a temporary that closes at the end of
        // the statement, so a command run next sees the whole file.
        std::ofstream(path, std::ios::binary) << text;
    }

    // Random binary of a given size, the same for every run.
    void randomBinary(const fs::path &path, size_t size, unsigned seed) const
    {
        std::string bytes(size, '\0');
        unsigned state = seed;
        for (char &c : bytes) {
            // A linear congruential step that wraps at 32 bits. The byte comes from bits 16 to 23,
            // because the lowest bits of such a generator repeat after a few steps.
            state = state * 1103515245u + 12345u;
            c = char(state >> 16);
        }
        write(path, bytes);
    }

    // Loads hex and compares the image with the 0xFF-padded image expected.
    static void expectImage(const Loaded &loaded, const std::string &expected, unsigned offset,
                            unsigned highest)
    {
        // An ASSERT here returns from expectImage, not from the test that called it, which carries
        // on with its next check.
        ASSERT_EQ(loaded.result, HEX_LOAD_OK) << loaded.error.line << ": " << loaded.error.reason;
        EXPECT_EQ(loaded.highest, highest);
        std::vector<unsigned char> want(IMAGE_SIZE, 0xFF);
        ASSERT_LE(offset + expected.size(), want.size());
        std::copy(expected.begin(), expected.end(), want.begin() + offset);
        for (unsigned a = 0; a < IMAGE_SIZE; ++a)
            if (loaded.image[a] != want[a]) {
                ADD_FAILURE() << "image differs first at 0x" << std::hex << a;
                break;
            }
    }

    fs::path dir_;
};

// A fixed path, so the search path of the shell plays no part; this interpreter must be able to
// import intelhex, as the scripts need it.
const char *const PYTHON = "/usr/bin/python3";

// Random blocks over the whole image, with gaps and overlaps (intelhex merges
// those itself), written with the given record length and line ends; also
// writes intelhex's own 0xFF-padded binary and the highest address.
const char *const INTELHEX_RANDOM = R"(
import sys, random
from intelhex import IntelHex
seed, byte_count, eol, hex_path, bin_path, top_path = sys.argv[1:7]
r = random.Random(int(seed))
ih = IntelHex()
for _ in range(60):
    start = r.randrange(0, 0xB8000 - 400)
    for i in range(r.randrange(1, 400)):
        ih[start + i] = r.randrange(256)
ih[0xB7FFF] = 0x5A
ih.start_addr = {'EIP': 0x12345}
ih.write_hex_file(hex_path, byte_count=int(byte_count), eolstyle=eol)
ih.padding = 0xFF
open(bin_path, 'wb').write(ih.tobinstr(start=0, end=0xB7FFF))
open(top_path, 'w').write(str(ih.maxaddr() + 1))
)";

TEST_F(ToolFiles, IntelhexRandomImages)
{
    write(file("intelhex_random.py"), INTELHEX_RANDOM);
    // 122 data bytes make the longest record the loader takes, 255 characters, and 1 the shortest
    // with data. CRLF tries the other line end.
    const struct {
        int byteCount;
        const char *eol;
    } variants[] = {{16, "native"}, {32, "CRLF"}, {122, "native"}, {1, "native"}};
    for (const auto &v : variants) {
        SCOPED_TRACE(v.byteCount);
        // The byte count is passed twice, first as the random seed and then as the record length,
        // so a variant has its own blocks and gets the same ones in every run.
        ASSERT_TRUE(shell(std::string(PYTHON) + " " + q(file("intelhex_random.py")) + " " +
                          std::to_string(v.byteCount) + " " + std::to_string(v.byteCount) + " " +
                          v.eol + " " + q(file("r.hex")) + " " + q(file("r.bin")) + " " +
                          q(file("r.top"))));
        // The binary covers the image from 0 to 0xB7FFF with gaps as 0xFF, so the offset is 0. The
        // script sets a byte at 0xB7FFF, which makes the highest address 0xB8000.
        expectImage(loadPath(file("r.hex")), read(file("r.bin")), 0,
                    unsigned(std::stoul(read(file("r.top")))));
    }
}

TEST_F(ToolFiles, IntelhexRecordsTooLongForTheLoader)
{
    write(file("intelhex_random.py"), INTELHEX_RANDOM);
    // 123 data bytes need 9 + 246 + 2 = 257 characters, over the limit of 255.
    ASSERT_TRUE(shell(std::string(PYTHON) + " " + q(file("intelhex_random.py")) + " 5 123 native " +
                      q(file("r.hex")) + " " + q(file("r.bin")) + " " + q(file("r.top"))));
    Loaded loaded = loadPath(file("r.hex"));
    EXPECT_EQ(loaded.result, HEX_LOAD_FILE_ERROR);
    EXPECT_STREQ(loaded.error.reason, "record longer than 255 characters");
    EXPECT_GE(loaded.error.line, 1);
}

TEST_F(ToolFiles, ConcatenatedFilesLaterBytesWin)
{
    write(file("two.py"), R"(
import sys, random
from intelhex import IntelHex
a_path, b_path, bin_path, top_path, overlap_path = sys.argv[1:6]
r = random.Random(7)
def make():
    ih = IntelHex()
    for _ in range(30):
        start = r.randrange(0, 0x30000)
        for i in range(r.randrange(1, 2000)):
            ih[start + i] = r.randrange(256)
    ih[0x2FFFF] = r.randrange(256)
    return ih
a, b = make(), make()
a.write_hex_file(a_path)
b.write_hex_file(b_path)
# b is written in address order: its first byte that differs from a is the
# lowest such address.
in_a = set(a.addresses())
differ = [x for x in b.addresses() if x in in_a and a[x] != b[x]]
open(overlap_path, 'w').write('%d %d' % (min(differ), len(differ)))
a.merge(b, overlap='replace')
a.padding = 0xFF
open(bin_path, 'wb').write(a.tobinstr(start=0, end=0xB7FFF))
open(top_path, 'w').write(str(a.maxaddr() + 1))
)");
    ASSERT_TRUE(shell(std::string(PYTHON) + " " + q(file("two.py")) + " " + q(file("a.hex")) + " " +
                      q(file("b.hex")) + " " + q(file("ab.bin")) + " " + q(file("ab.top")) + " " +
                      q(file("ab.overlap"))));
    std::string first = read(file("a.hex"));
    const std::string second = read(file("b.hex"));
    // The base in force at the end of the first file carries over, so the second must open with an
    // address record that sets it to 0. rfind with position 0 tests the beginning of the text.
    ASSERT_EQ(second.rfind(":020000040000FA", 0), 0u) << "second file must set its own base";
    const size_t end = first.find(END);
    ASSERT_NE(end, std::string::npos);
    // Cuts the end record and what follows it off the first file; the loader would stop there and
    // not see the second.
    first.erase(end);
    write(file("ab.hex"), first + second);
    HexLineTable lines;
    expectImage(loadPath(file("ab.hex"), &lines), read(file("ab.bin")), 0,
                unsigned(std::stoul(read(file("ab.top")))));

    // The overlap is named: a record of the first file, one of the second.
    std::istringstream expected(read(file("ab.overlap")));
    unsigned address = 0;
    unsigned long differing = 0;
    ASSERT_TRUE(expected >> address >> differing);
    ASSERT_GT(differing, 0u);
    // The cut left the line end before the end record in place, so this is the last line number of
    // the first file, and the second file starts on the next line.
    const int linesOfFirst = int(std::count(first.begin(), first.end(), '\n'));
    EXPECT_EQ(lines.overlap.address, address);
    EXPECT_EQ(lines.overlap.bytes, differing);
    EXPECT_GE(lines.overlap.earlierLine, 1);
    EXPECT_LE(lines.overlap.earlierLine, linesOfFirst);
    EXPECT_GT(lines.overlap.laterLine, linesOfFirst);
    // The second file sets an address once, so the record that replaced the byte is also the last
    // to store it.
    EXPECT_EQ(lines.lineOf[address], lines.overlap.laterLine);
}

// A file cut at a line boundary before its end record, as an interrupted
// build leaves it: refused as a whole, however good the records before are.
TEST_F(ToolFiles, FilesCutBeforeTheirEndRecordAreRefused)
{
    randomBinary(file("in.bin"), 0x2345, 17);
    // From 0xFF00 the 0x2345 bytes cross 64 KiB, so srec.hex needs an address record; obj.hex
    // starts at 0 and stays below that.
    ASSERT_TRUE(shell("srec_cat " + q(file("in.bin")) + " -binary -offset 0xFF00 -o " +
                      q(file("srec.hex")) + " -intel -disable=exec-start-address"));
    ASSERT_TRUE(shell("objcopy -I binary -O ihex " + q(file("in.bin")) + " " + q(file("obj.hex"))));
    for (const char *name : {"srec.hex", "obj.hex"}) {
        SCOPED_TRACE(name);
        const Loaded whole = loadPath(file(name));
        ASSERT_EQ(whole.result, HEX_LOAD_OK) << whole.error.reason;
        std::vector<std::string> lines;
        std::istringstream in(read(file(name)));
        // getline takes the LF off and it is put back; a CR before it stays in the line, so the
        // lines joined again give the file byte for byte.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
        ASSERT_EQ(lines.back().substr(0, 11), END);
        // Cuts once in the middle and once just before the end record, where the data is complete
        // and only the missing end record tells.
        for (size_t keep : {lines.size() / 2, lines.size() - 1}) {
            SCOPED_TRACE(keep);
            std::string cut;
            for (size_t k = 0; k < keep; ++k)
                cut += lines[k];
            write(file("cut.hex"), cut);
            const Loaded loaded = loadPath(file("cut.hex"));
            EXPECT_EQ(loaded.result, HEX_LOAD_FILE_ERROR);
            EXPECT_EQ(loaded.error.line, 0);
            EXPECT_STREQ(loaded.error.reason, "no end record: the file is incomplete");
        }
    }
}

TEST_F(ToolFiles, SrecCatSegmentAndLinearRecords)
{
    randomBinary(file("in.bin"), 0x23456, 11);
    const std::string binary = read(file("in.bin"));
    // 0x94BAA + 0x23456 = 0xB8000, so two variants fill the image to its last byte. At 0x1FFF8 the
    // data crosses a 64 KiB boundary after 8 bytes.
    const struct {
        const char *options;
        unsigned offset;
        const char *mustContain;  // the record kind the file is meant to exercise
    } variants[] = {
        {"-intel --address-length=3 -Output_Block_Size 16", 0x12000, ":02000002"},
        {"-intel --address-length=3 -Output_Block_Size 16", 0x94BAA, ":02000002"},
        {"-intel -Output_Block_Size 16", 0x1FFF8, ":02000004"},
        {"-intel -Output_Block_Size 32", 0x94BAA, ":02000004"},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(std::string(v.options) + " at " + std::to_string(v.offset));
        char offset[16];
        snprintf(offset, sizeof offset, "0x%X", v.offset);
        ASSERT_TRUE(shell("srec_cat " + q(file("in.bin")) + " -binary -offset " + offset +
                          " -execution-start-address=0x1234 -o " + q(file("s.hex")) + " " +
                          v.options));
        // Makes sure the options had their effect; a file with the other kind of address record
        // would load too and leave this kind untested.
        EXPECT_NE(read(file("s.hex")).find(v.mustContain), std::string::npos);
        // srec_cat reads its own file back, filled with 0xFF up to the image size, which gives a
        // second reading to compare the loader with.
        ASSERT_TRUE(shell("srec_cat " + q(file("s.hex")) + " -intel -fill 0xFF 0 0xB8000 -o " +
                          q(file("back.bin")) + " -binary"));
        const std::string back = read(file("back.bin"));
        ASSERT_EQ(back.size(), size_t(IMAGE_SIZE));
        Loaded loaded = loadPath(file("s.hex"));
        expectImage(loaded, back, 0, v.offset + unsigned(binary.size()));
        EXPECT_EQ(back.substr(v.offset, binary.size()), binary);
    }
}

TEST_F(ToolFiles, ObjcopyAboveSixtyFourKiB)
{
    randomBinary(file("in.bin"), 0x18000, 23);
    const std::string binary = read(file("in.bin"));
    // 0x18000 bytes are more than 64 KiB, so even from 0 the addresses outgrow 16 bits. From
    // 0x9FFFF they end at 0xB7FFE, one byte short of the image end.
    for (unsigned offset : {0x0u, 0x1FFF8u, 0x9FFFFu}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(shell("objcopy -I binary -O ihex --change-addresses " + std::to_string(offset) +
                          " " + q(file("in.bin")) + " " + q(file("o.hex"))));
        // objcopy writes a binary from the lowest address it holds, not from 0, so the file equals
        // the input and the offset is given to expectImage instead.
        ASSERT_TRUE(
            shell("objcopy -I ihex -O binary " + q(file("o.hex")) + " " + q(file("back.bin"))));
        const std::string back = read(file("back.bin"));
        ASSERT_EQ(back, binary);
        expectImage(loadPath(file("o.hex")), back, offset, offset + unsigned(back.size()));
    }
}

TEST_F(ToolFiles, ObjcopyAtTheImageEnd)
{
    // 0xB7F00 + 0x100 = 0xB8000 fits exactly; from 0xB7F01 on the last byte falls outside.
    randomBinary(file("in.bin"), 0x100, 5);
    ASSERT_TRUE(shell("objcopy -I binary -O ihex --change-addresses 0xB7F00 " + q(file("in.bin")) +
                      " " + q(file("fits.hex"))));
    expectImage(loadPath(file("fits.hex")), read(file("in.bin")), 0xB7F00, IMAGE_SIZE);

    ASSERT_TRUE(shell("objcopy -I binary -O ihex --change-addresses 0xB7F01 " + q(file("in.bin")) +
                      " " + q(file("over.hex"))));
    Loaded loaded = loadPath(file("over.hex"));
    EXPECT_EQ(loaded.result, HEX_LOAD_FILE_ERROR);
    EXPECT_STREQ(loaded.error.reason, "record does not fit the 0xB8000-byte image");
    // The faulty record is the one that crosses 0xB8000: find its line.
    std::istringstream lines(read(file("over.hex")));
    std::string line;
    int number = 0, crossing = 0;
    unsigned base = 0;
    // Follows the records as the loader does: fields at fixed positions, a base from the last
    // address record, and a data record that ends past IMAGE_SIZE. Both kinds of address record
    // are handled, as the tool picks the kind.
    while (std::getline(lines, line) && !crossing) {
        ++number;
        const unsigned count = unsigned(std::stoul(line.substr(1, 2), nullptr, 16));
        const unsigned address = unsigned(std::stoul(line.substr(3, 4), nullptr, 16));
        const unsigned type = unsigned(std::stoul(line.substr(7, 2), nullptr, 16));
        if (type == 2)
            base = unsigned(std::stoul(line.substr(9, 4), nullptr, 16)) << 4;
        if (type == 4)
            base = unsigned(std::stoul(line.substr(9, 4), nullptr, 16)) << 16;
        if (type == 0 && base + address + count > IMAGE_SIZE)
            crossing = number;
    }
    ASSERT_GT(crossing, 1);
    EXPECT_EQ(loaded.error.line, crossing);
}

TEST_F(ToolFiles, ChecksumErrorLineDeepInAToolFile)
{
    // Far past the loader's first read chunk, so the count runs across refills.
    randomBinary(file("in.bin"), 0x40000, 3);
    ASSERT_TRUE(shell("srec_cat " + q(file("in.bin")) + " -binary -o " + q(file("s.hex")) +
                      " -intel -Output_Block_Size 16"));
    std::string text = read(file("s.hex"));
    const int badLine = 9000;
    size_t pos = 0;
    for (int n = 1; n < badLine; ++n)
        pos = text.find('\n', pos) + 1;
    // The character before the LF is the last checksum digit, provided the tool ends lines with LF
    // alone.
    const size_t checksumAt = text.find('\n', pos) - 1;
    // Puts in a digit that differs from whatever stood there, so the checksum is wrong for
    // certain.
    text[checksumAt] = text[checksumAt] == '0' ? '1' : '0';
    write(file("bad.hex"), text);
    Loaded loaded = loadPath(file("bad.hex"));
    EXPECT_EQ(loaded.result, HEX_LOAD_FILE_ERROR);
    EXPECT_EQ(loaded.error.line, badLine);
    EXPECT_NE(std::string(loaded.error.reason).find("checksum error"), std::string::npos);
}

}  // namespace
