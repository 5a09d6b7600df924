/*
 * Checks the text helpers against fixed inputs and expected bytes, mostly as tables of cases run
 * through one loop. Widths and times come from the tests themselves, through a measure lambda and
 * explicit time points, so no window, font or waiting is involved. The progress bar test is one
 * sequence on a shared ControlState and ProgressRate, so the order of its steps matters.
 */
#include "view_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

TEST(ViewText, BytesAreShownAsUtf8OrOneCharacterPerByte)
{
    struct Case {
        std::string bytes, shown;
    };
    const std::vector<Case> cases = {
        {"COM3", "COM3"},
        {"C:\\Firmware\\f\xC3\xBCr.hex", "C:\\Firmware\\f\xC3\xBCr.hex"},  // valid UTF-8 stays
        {"\xFF\x55", "\xC3\xBF"
                     "U"},                             // a stray byte
        {"\xC3", "\xC3\x83"},                          // a cut sequence
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate
        {"\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C"},      // beyond U+FFFF
    };
    for (const Case &c : cases)
        EXPECT_EQ(DisplayUtf8(c.bytes), c.shown) << c.bytes;
}

TEST(ViewText, EveryByteButNulRoundTripsThroughLatin1)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::string back;
    // Bytes 1 to 127 stay single and 128 to 255 become two bytes each, 383 in total, so both
    // lengths that Utf8ToLatin1 decodes are used.
    ASSERT_TRUE(Utf8ToLatin1(Latin1ToUtf8(all), &back));
    EXPECT_EQ(back, all);
    EXPECT_FALSE(Utf8ToLatin1("\xE2\x82\xAC", &back));  // the euro sign has no byte
    EXPECT_FALSE(Utf8ToLatin1("\xFF", &back));
}

TEST(ViewText, Utf8IsCutBetweenCharacters)
{
    EXPECT_EQ(CutUtf8("abc", 5), "abc");
    // The literal is split because "b" is a hex digit and would be read as part of the escape
    // before it.
    EXPECT_EQ(CutUtf8("a\xC3\xBC"
                      "b",
                      2),
              "a");
    EXPECT_EQ(CutUtf8("a\xC3\xBC"
                      "b",
                      3),
              "a\xC3\xBC");
    // The first character alone needs four bytes, so nothing is left.
    EXPECT_EQ(CutUtf8("\xF0\x9F\x94\x8C", 3), "");
}

TEST(ViewText, LogLineEndsBecomeCrLfAcrossChunks)
{
    struct Case {
        std::vector<std::string> chunks;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{"+\r\nUpload successful!\r\n"}, "+\r\nUpload successful!\r\n"},
        {{"a\nb\rc"}, "a\r\nb\r\nc"},
        {{"line\r", "\nnext"}, "line\r\nnext"},  // a CR at the end waits for its LF
        {{"line\r", "next"}, "line\r\nnext"},
        {{"\r", "\r", "\n"}, "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        // One flag spans the chunks of a case. For CR, CR, LF the first call returns nothing, the
        // second a line end for the first CR, the third a line end for the second CR with its LF.
        bool pending = false;
        std::string shown;
        for (const std::string &chunk : c.chunks)
            shown += CrLfLineEnds(chunk, &pending);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(ViewText, ALabelWrapsIntoItsLinesAndEndsInAnEllipsis)
{
    // 10 pixels a character; the ellipsis is one character.
    const auto measure = [](const std::string &text) {
        int chars = 0;
        // Continuation bytes are not counted, so the three-byte ellipsis is 10 pixels wide.
        for (unsigned char c : text)
            chars += (c & 0xC0) != 0x80;
        return chars * 10;
    };
    struct Case {
        std::string text;
        int width, lines;
        std::vector<std::string> shown;
        bool elided;
    };
    const std::vector<Case> cases = {
        {"Timeout", 100, 3, {"Timeout"}, false},
        {"no answer from the device", 100, 3, {"no answer", "from the", "device"}, false},
        {"abcdefghijklmnop", 60, 3, {"abcdef", "ghijkl", "mnop"}, false},  // broken anywhere
        {"one two three four five", 90, 2, {"one two", "three fo\xE2\x80\xA6"}, true},
        {"Connected! bootloader 2.1", 120, 1, {"Connected! \xE2\x80\xA6"}, true},
        {"", 100, 2, {}, false},
    };
    for (const Case &c : cases) {
        const WrappedText wrapped = WrapLines(c.text, c.width, c.lines, measure);
        EXPECT_EQ(wrapped.lines, c.shown) << c.text;
        EXPECT_EQ(wrapped.elided, c.elided) << c.text;
        for (const std::string &line : wrapped.lines)
            EXPECT_LE(measure(line), c.width) << c.text;
    }
}

TEST(ViewText, TheProgressBarTellsPercentWorkAndTimeLeft)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    ControlState s;
    s.progressBar = true;
    ProgressRate rate;
    s.doubleValue = 42.9;
    EXPECT_EQ(ProgressBarText(s, &rate, t0), "42 %");
    s.progressText = "Flash";
    EXPECT_EQ(ProgressBarText(s, &rate, t0), "Flash  42 %");
    s.progressText.clear();
    s.progressDone = 100;
    s.progressTotal = 4100;
    s.progressUnit = "records";
    // This call starts the rate at 100 records and t0; no time has passed, so no time left is
    // told.
    EXPECT_EQ(ProgressBarText(s, &rate, t0), "42 %  (100 of 4100 records)");
    // After a second: 1000 records a second from the start of this work.
    s.progressDone = 1100;
    // Exactly one second is enough, as the limit is inclusive. 1000 records since the start and
    // 3000 to go give 3 s.
    EXPECT_EQ(ProgressBarText(s, &rate, t0 + std::chrono::seconds(1)),
              "42 %  (1100 of 4100 records, 3 s left)");
    // Finished work shows no time left, although the counts and the elapsed time would give a
    // rate.
    s.progressDone = 4100;
    s.doubleValue = 100.0;
    EXPECT_EQ(ProgressBarText(s, &rate, t0 + std::chrono::seconds(4)),
              "100 %  (4100 of 4100 records)");
    EXPECT_EQ(DurationText(187.4), "3 min 07 s");
    EXPECT_EQ(DurationText(0.2), "1 s");
}

}  // namespace
}  // namespace korvex
