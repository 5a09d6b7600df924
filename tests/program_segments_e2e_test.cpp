// A programming run across two 64 KiB boundaries, end to end against
// korvex-sim: the segment records on the wire, the device's memory against
// the image that python3-intelhex wrote, and the pause before every line.
// About 8,200 lines of 8 ms each: the one long run of the suite.

#include "program_fixture.h"

#include "jobs/hex_loader.h"
#include "state/controls.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const double kLinePauseS = 0.008;

// Random bytes below 0x20005, with a hole of 4 KiB that goes out as 0xFF.
const char kImageBody[] = "r = random.Random(20240611)\n"
                          "for a in list(range(0, 0x8000)) + list(range(0x9000, 0x20005)):\n"
                          "    ih[a] = r.randrange(256)\n";

using SegmentedRun = ProgramFixture;

TEST_F(SegmentedRun, SegmentRecordsAfterEach64KiBAndMemoryAsLoaded)
{
    ASSERT_TRUE(startConnected());
    const std::string path = workFile("random.hex");
    const std::string bin = workFile("random.bin");
    ASSERT_TRUE(makeIntelHex(kImageBody, path, bin));

    recordPortIo();
    EXPECT_EQ(program(1, path), ProgramOutcome::Done);
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Done!");

    // Blocks 0..0x2000, a segment record after blocks 0xFFF and 0x1FFF,
    // the data addresses starting again at 0000 after each.
    const std::vector<std::string> lines = recordLines(receivedSinceConnect());
    ASSERT_EQ(lines.size(), 0x2001u + 2u + 1u);
    EXPECT_EQ(lines[0xFFF].substr(0, 9), ":10FFF000");
    EXPECT_EQ(lines[0x1000], ":020000021000EC\n");
    EXPECT_EQ(lines[0x1001].substr(0, 9), ":10000000");
    EXPECT_EQ(lines[0x2000].substr(0, 9), ":10FFF000");
    EXPECT_EQ(lines[0x2001], ":020000022000DC\n");
    EXPECT_EQ(lines[0x2002].substr(0, 9), ":10000000");
    EXPECT_EQ(lines[0x2003], ":00000001FF\n");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (i == 0x1000 || i == 0x2001)
            continue;
        ASSERT_EQ(lines[i].size(), 44u) << "line " << i;
    }
    // The hole: block 0x800 is sixteen bytes of 0xFF, sent all the same.
    EXPECT_EQ(lines[0x800], ":10800000" + std::string(32, 'F') + "80\n");

    // The device holds what intelhex wrote and what the loader made of it.
    const std::string memory = readFileBytes(flashOut());
    EXPECT_TRUE(memory == readFileBytes(bin));
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    unsigned int highest = 0;
    HexFileError error{};
    ASSERT_EQ(loadHexFile(path.c_str(), image.data(), &highest, &error), HEX_LOAD_OK);
    EXPECT_EQ(highest, 0x20005u);
    EXPECT_TRUE(memory == std::string(image.begin(), image.end()));

    // 8 ms at least before every line, from the read that brought the
    // answer before it to the line's write.
    const std::vector<double> pauses = pausesBeforeLineWrites();
    ASSERT_EQ(pauses.size(), lines.size());
    for (std::size_t i = 0; i < pauses.size(); ++i)
        ASSERT_GE(pauses[i], kLinePauseS) << "line " << i;

    // One bar update per whole percentage, up to 100.
    const std::vector<double> progress = progressSteps();
    ASSERT_EQ(progress.size(), 101u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], double(i));
}

}  // namespace
