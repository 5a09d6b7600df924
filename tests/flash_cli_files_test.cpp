// korvex-flash and its HEX files: every file is checked before the port is
// opened, and --info tells what a run will send.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using korvex_test::commandOutput;
using korvex_test::contains;
using korvex_test::FlashResult;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

const char PYTHON[] = "/usr/bin/python3";

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The value of "Label:" in --info's output, up to the line end.
std::string field(const std::string &out, const std::string &label)
{
    const size_t at = out.find(label + ":");
    if (at == std::string::npos)
        return std::string();
    size_t start = at + label.size() + 1;
    while (start < out.size() && out[start] == ' ')
        ++start;
    return out.substr(start, out.find('\n', start) - start);
}

class FlashFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim_.start({})) << sim_.error(); }

    FlashResult run(const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {
            "-p", "COM" + std::to_string(sim_.port()), "-b", "115200", "--settings", "/dev/null"};
        args.insert(args.end(), more.begin(), more.end());
        return runFlash(args, sim_.comDir());
    }

    SimProcess sim_;
    TempDir tmp_;
};

TEST_F(FlashFiles, AFileThatCannotBeUsedEndsTheRunBeforeThePortIsOpened)
{
    const std::string good = makeHex(tmp_, "good.hex", 64, false);
    ASSERT_FALSE(good.empty());
    // An object file as objcopy makes it from raw bytes: nothing linked.
    const std::string elf = tmp_.file("app.elf");
    ASSERT_EQ(std::system(("objcopy -I binary -O elf64-x86-64 '" + tmp_.file("good.hex.bin") +
                           "' '" + elf + "'")
                              .c_str()),
              0);
    const std::string corrupt = tmp_.file("corrupt.hex");
    // The third record's checksum should be 0xEA.
    writeText(corrupt, ":0400000001020304F2\r\n:0400040001020304EE\r\n:0400080001020304EB\r\n"
                       ":00000001FF\r\n");
    const std::string tooHigh = tmp_.file("too-high.hex");
    writeText(tooHigh, ":020000040010EA\n:0100000000FF\n:00000001FF\n");  // 0x100000
    // The first half of a good file, cut at a line end: no end record.
    const std::string cut = tmp_.file("cut.hex");
    const std::string goodText = readFile(good);
    size_t half = 0;
    for (int lines = std::count(goodText.begin(), goodText.end(), '\n') / 2; lines > 0; --lines)
        half = goodText.find('\n', half) + 1;
    ASSERT_GT(half, 0u);
    writeText(cut, goodText.substr(0, half));
    const std::string unreadable = tmp_.file("unreadable.hex");
    std::filesystem::copy_file(good, unreadable);
    ::chmod(unreadable.c_str(), 0);
    const bool rootReads = ::access(unreadable.c_str(), R_OK) == 0;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"-f", tmp_.file("nope.hex")},
         tmp_.file("nope.hex") +
             ": does not exist. Check the path and that you may read the file.\n"},
        {{"-f", tmp_.path()}, tmp_.path() + ": is a directory"},
        {{"-f", elf}, elf + ": an object file without loadable segments, not firmware"},
        {{"-f", tmp_.file("good.hex.bin")},
         tmp_.file("good.hex.bin") +
             ": binary data of no known format: a raw binary needs its address"},
        {{"-f", tmp_.file("good.hex.bin") + "@0xB8000"},
         tmp_.file("good.hex.bin") + "@0xB8000: the file does not fit the memory at 0xB8000"},
        {{"-f", good, "--crc32-at", "0x10"},
         good + ": the CRC-32 at 0x10\xE2\x80\x93"
                "0x13 would overwrite the file's data"},
        {{"-f", corrupt}, corrupt + ", line 3: checksum error (expected 0xEA, found 0xEB)"},
        {{"-e", tooHigh}, tooHigh + ", line 2: record does not fit"},
        // With what to do, on the same line.
        {{"-f", cut},
         cut + ": no end record: the file is incomplete. Check that it is an Intel HEX file for "
               "this device and memory; build it again if it is incomplete.\n"},
        {{"--info", cut}, cut + ": no end record: the file is incomplete\n"},
        // The second file is checked before the first is programmed.
        {{"-f", good, "-e", corrupt, "--start"}, corrupt + ", line 3: checksum error"},
    };
    if (!rootReads)
        cases.push_back({{"-f", unreadable}, unreadable + ": cannot be opened: Permission denied"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const FlashResult r = run(c.args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(contains(r.err, "korvex-flash: " + c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "status:")) << r.err;
    }
    // Not one byte went to the device.
    EXPECT_EQ(sim_.received(), "");
}

// A file with gaps, several segments and a byte set to 0xFF, made by
// python3-intelhex; what --info says is checked against what a run sends.
TEST_F(FlashFiles, InfoTellsWhatARunWillSend)
{
    const std::string hex = tmp_.file("gaps.hex");
    const std::string script = tmp_.file("make.py");
    writeText(script, "import sys, zlib\n"
                      "from intelhex import IntelHex\n"
                      "ih = IntelHex()\n"
                      "for a in range(0x100, 0x10010): ih[a] = (a * 13) & 0xFF\n"
                      "for a in range(0x20000, 0x20021): ih[a] = 0xFF\n"
                      "ih.write_hex_file(sys.argv[1])\n"
                      "print('0x%08X' % zlib.crc32(ih.tobinstr(start=0, end=0x20020)))\n"
                      "small = IntelHex()\n"
                      "for a in range(0x100, 0x910): small[a] = a & 0xFF\n"
                      "for a in range(0x1000, 0x1021): small[a] = 0x5A\n"
                      "small.write_hex_file(sys.argv[2])\n");
    const std::string small = tmp_.file("small.hex");
    std::string crc;
    ASSERT_EQ(
        commandOutput(std::string(PYTHON) + " '" + script + "' '" + hex + "' '" + small + "' 2>&1",
                      &crc),
        0)
        << crc;
    crc.erase(crc.find_last_not_of("\n") + 1);

    const FlashResult info =
        runFlash({"--info", hex, "-b", "9600", "--settings", "/dev/null"}, sim_.comDir());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "Address ranges:   0x00100-0x1000F  65296 bytes\n"
                                   "                  0x20000-0x20020  33 bytes\n"))
        << info.out;
    EXPECT_EQ(field(info.out, "Data bytes"), "65329");
    EXPECT_EQ(field(info.out, "Overlap"), "");
    EXPECT_EQ(field(info.out, "Highest address"), "0x20020");
    EXPECT_EQ(field(info.out, "CRC-32 of image"), crc);
    // 0x20021 bytes: 8195 data records, a segment record after each 64 KiB,
    // the end record; 44, 16 and 12 characters.
    EXPECT_EQ(field(info.out, "Record lines"), "8198 (8195 data, 2 segment, 1 end), 360624 bytes");
    // 8198 x 8 ms + 360624 x 10 bits / 9600 baud = 65.584 + 375.65 s
    EXPECT_EQ(field(info.out, "Upload time"),
              "441.2 s (about 7 min 22 s) at 9600 baud, plus the device's write time");
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(sim_.received(), "");

    // A run sends exactly the lines --info counts (a smaller file: every
    // line waits 8 ms).
    const FlashResult small_info =
        runFlash({"--info", small, "--settings", "/dev/null"}, sim_.comDir());
    ASSERT_EQ(small_info.status, 0) << small_info.err;
    // 0x1021 bytes: 259 data records and the end record.
    EXPECT_EQ(field(small_info.out, "Record lines"),
              "260 (259 data, 0 segment, 1 end), 11408 bytes");
    const FlashResult r = run({"-f", small});
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary counts the image bytes of the data records, not the lines' text.
    EXPECT_TRUE(contains(r.out, "Sent 4144 bytes of firmware in 260 records in ")) << r.out;
    EXPECT_EQ(sim_.received().size() - sim_.received().find(":10000000"), 11408u);
}

// Two builds' files joined: records that disagree on bytes are programmed as
// written (the later wins), and named once per file, before anything is sent.
TEST_F(FlashFiles, OverlappingRecordsAreNamed)
{
    const std::string first = makeHex(tmp_, "first.hex", 64, false);
    ASSERT_FALSE(first.empty());
    writeText(tmp_.file("patch.bin"), std::string(8, '\xEE'));
    ASSERT_EQ(std::system(("srec_cat '" + tmp_.file("patch.bin") + "' -binary -offset 0x24 -o '" +
                           tmp_.file("patch.hex") + "' -intel -disable=exec-start-address")
                              .c_str()),
              0);
    std::string text = readFile(first);
    const std::string patch = readFile(tmp_.file("patch.hex"));
    text.erase(text.find(":00000001FF"));
    // The record of the first file that covers 0x24, and the patch's record.
    const auto lineOf = [](const std::string &in, const std::string &head) {
        return 1 + int(std::count(in.begin(), in.begin() + long(in.find(head)), '\n'));
    };
    ASSERT_NE(text.find(":20002000"), std::string::npos) << text;
    ASSERT_NE(patch.find(":08002400"), std::string::npos) << patch;
    const int earlier = lineOf(text, ":20002000");
    const int later = lineOf(text + patch, ":08002400");
    const std::string joined = tmp_.file("joined.hex");
    writeText(joined, text + patch);
    // The first file holds (k * 7 + 3) & 0xFF at k: none of 0x24..0x2B is 0xEE.
    const std::string overlap = "lines " + std::to_string(earlier) + " and " +
                                std::to_string(later) +
                                " both set 0x00024 to different values (8 such bytes in the "
                                "file): the later one is used. Were two builds merged?";

    const FlashResult info = runFlash({"--info", joined, "--settings", "/dev/null"}, sim_.comDir());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(field(info.out, "Overlap"), overlap) << info.out;
    EXPECT_EQ(field(info.out, "Data bytes"), "64");

    const FlashResult r = run({"-f", joined, "-e", first});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t notice = r.err.find("korvex-flash: " + joined + ": " + overlap + "\n");
    ASSERT_NE(notice, std::string::npos) << r.err;
    EXPECT_LT(notice, r.err.find("status: ")) << "said when the files are checked";
    EXPECT_EQ(r.err.find("both set"), r.err.rfind("both set")) << "once, for the one file";
    // The later record's bytes are the ones sent.
    EXPECT_TRUE(contains(sim_.received(), ":10002000E3EAF1F8EEEEEEEEEEEEEEEE373E454C"))
        << sim_.received();
}

TEST_F(FlashFiles, InfoEstimatesAtTheChosenRate)
{
    // 4 KiB: 256 data records + the end record, 256 x 44 + 12 characters.
    const std::string hex = makeHex(tmp_, "four.hex", 4096, true);
    ASSERT_FALSE(hex.empty());
    const std::string settings = tmp_.file("korvex_gui.ini");
    writeText(settings, "[basic_configuration]\r\nselectedBaudrate = 57600\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"-b", "9600", "--settings", "/dev/null"}, "13.8 s (about 14 s) at 9600 baud"},
        {{"-b", "115200", "--settings", "/dev/null"}, "3.0 s (about 4 s) at 115200 baud"},
        {{"--settings", "/dev/null"}, "7.9 s (about 8 s) at 19200 baud"},  // the default rate
        {{"--settings", settings}, "4.0 s (about 5 s) at 57600 baud"},     // the stored one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args = {"--info", hex};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const FlashResult r = runFlash(args, sim_.comDir());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(field(r.out, "Record lines"), "257 (256 data, 0 segment, 1 end), 11276 bytes");
        EXPECT_TRUE(contains(field(r.out, "Upload time"), c.expected)) << r.out;
    }
    const FlashResult bad = runFlash({"--info", tmp_.file("four.hex.bin")}, sim_.comDir());
    EXPECT_EQ(bad.status, 3);
    EXPECT_TRUE(contains(bad.err, "binary data of no known format")) << bad.err;
}

}  // namespace

namespace {

constexpr size_t MEMORY_BYTES = 0xB8000;

// The whole memory as python3-intelhex reads a HEX file: 0xFF where it sets nothing.
const char TO_MEMORY[] = "import sys\n"
                         "from intelhex import IntelHex\n"
                         "ih = IntelHex(sys.argv[1])\n"
                         "ih.padding = 0xFF\n"
                         "open(sys.argv[2], 'wb').write(ih.tobinstr(start=0, end=0xB7FFF))\n";

bool shell(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

std::string q(const std::string &path)
{
    return "'" + path + "'";
}

std::string someBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Each format as another tool makes it, programmed through korvex-sim: the
// device's flash equals the image those tools make of the same file; --info
// names the format; a CRC-32 stored by --crc32-at is zlib's over the same
// bytes, reaches the device, and --export / --export-bin write that image.
TEST(FlashFormats, TheDeviceHoldsTheImageThatOtherToolsMake)
{
    TempDir tmp;
    const std::string code = someBytes(0x300, 5);
    writeText(tmp.file("code.bin"), code);
    writeText(tmp.file("to_memory.py"), TO_MEMORY);
    // Firmware linked to run elsewhere than it is loaded.
    writeText(tmp.file("fw.ld"), "SECTIONS {\n"
                                 "  .text 0x80001000 : AT(0x200) { code.o(.data) }\n"
                                 "  .bss 0x80300000 (NOLOAD) : { . += 0x100; }\n"
                                 "  /DISCARD/ : { *(.note*) *(.comment) }\n"
                                 "}\n");
    const std::string in = "cd " + q(tmp.path()) + " && ";
    ASSERT_TRUE(shell(in + "ld -m elf_i386 -r -b binary code.bin -o code.o"));
    ASSERT_TRUE(shell(in + "ld -m elf_i386 -N -T fw.ld code.o -o fw.elf"));
    ASSERT_TRUE(shell(in + "objcopy -O ihex fw.elf fw.elf.hex"));
    ASSERT_TRUE(shell(in + "srec_cat code.bin -binary -offset 0x345 -o fw.srec -motorola " +
                      "--address-length=3"));
    ASSERT_TRUE(shell(in + "srec_cat fw.srec -motorola -o fw.srec.hex -intel"));
    ASSERT_TRUE(shell(in + "srec_cat code.bin -binary -offset 0x500 -o fw.bin.hex -intel"));

    const struct {
        const char *format;
        std::string argument;   // as -f takes it
        std::string reference;  // the same image, as another tool writes it
        std::vector<std::string> more;
    } cases[] = {
        {"ELF", tmp.file("fw.elf"), tmp.file("fw.elf.hex"), {}},
        {"Motorola S-record", tmp.file("fw.srec"), tmp.file("fw.srec.hex"), {}},
        {"raw binary",
         tmp.file("code.bin") + "@0x500",
         tmp.file("fw.bin.hex"),
         {"--crc32-at", "0x800"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_TRUE(shell("/usr/bin/python3 " + q(tmp.file("to_memory.py")) + " " + q(c.reference) +
                          " " + q(c.reference + ".mem")));
        std::string want = readFile(c.reference + ".mem");
        ASSERT_EQ(want.size(), MEMORY_BYTES);
        std::string crcNotice;
        std::string crcStored;
        if (!c.more.empty()) {
            // zlib's CRC-32 of the bytes below 0x800, as python computes it.
            std::string crc;
            ASSERT_EQ(commandOutput("/usr/bin/python3 -c \"import sys, zlib; print('%08X' % "
                                    "zlib.crc32(open(sys.argv[1], 'rb').read()[:0x800]))\" " +
                                        q(c.reference + ".mem"),
                                    &crc),
                      0);
            crc = crc.substr(0, 8);
            const unsigned long value = std::stoul(crc, nullptr, 16);
            for (int k = 0; k < 4; ++k)
                want[0x800 + k] = static_cast<char>(value >> (8 * k));
            crcNotice = "CRC-32 0x" + crc + " stored at 0x00800";
            crcStored = "0x" + crc + " at 0x00800 (of the bytes below it)";
        }

        std::vector<std::string> info = {"--info", c.argument, "--settings", "/dev/null"};
        info.insert(info.end(), c.more.begin(), c.more.end());
        const FlashResult described = runFlash(info, "");
        EXPECT_EQ(described.status, 0) << described.err;
        EXPECT_EQ(field(described.out, "Format"), c.format);
        EXPECT_EQ(field(described.out, "CRC-32 stored"), crcStored);

        if (!c.more.empty()) {
            // Without a device: the record lines and the raw image.
            std::vector<std::string> exported = {
                "-f",           c.argument,          "--export",   tmp.file("out.hex"),
                "--export-bin", tmp.file("out.bin"), "--settings", "/dev/null"};
            exported.insert(exported.end(), c.more.begin(), c.more.end());
            const FlashResult e = runFlash(exported, "");
            ASSERT_EQ(e.status, 0) << e.err;
            ASSERT_TRUE(shell("/usr/bin/python3 " + q(tmp.file("to_memory.py")) + " " +
                              q(tmp.file("out.hex")) + " " + q(tmp.file("out.hex.mem"))));
            const std::string fromExport = readFile(tmp.file("out.hex.mem"));
            EXPECT_TRUE(fromExport == want) << "the exported records differ";
            EXPECT_TRUE(readFile(tmp.file("out.bin")) == want.substr(0, 0x804))
                << "the exported image differs";
        }

        SimProcess sim;
        ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
        std::vector<std::string> args = {"-p",         "COM" + std::to_string(sim.port()),
                                         "-b",         "115200",
                                         "--settings", "/dev/null",
                                         "-f",         c.argument};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const FlashResult r = runFlash(args, sim.comDir());
        ASSERT_EQ(r.status, 0) << r.err;
        if (!crcNotice.empty()) {
            EXPECT_TRUE(contains(r.err, crcNotice)) << r.err;
        }
        EXPECT_EQ(sim.stop(), 0);
        const std::string device = readFile(sim.path("flash.bin"));
        ASSERT_EQ(device.size(), MEMORY_BYTES);
        size_t first = 0;
        while (first < MEMORY_BYTES && device[first] == want[first])
            ++first;
        EXPECT_EQ(first, MEMORY_BYTES) << "the device's flash differs first at " << first;
    }
}

}  // namespace
