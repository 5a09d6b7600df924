// The pre-string editor: the bytes of the pre-string committed and shown in
// its two forms, text and hex digits, and a pre-string too long for the hex
// form.

#include "app_fixture.h"

#include "handlers/prestring_editor.h"
#include "state/config.h"
#include "state/controls.h"

#include "panel_model.h"
#include "ports.h"
#include "recording_view.h"
#include "toolbox.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The settings page over two ports, COM1 and COM4, and no others.
class PreStringPageTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        RegInstallFakeSerialCommKey([] {
            return std::vector<RegFakeValue>{
                {"\\Device\\Serial0", kRegTypeString, std::string("COM1\0", 5)},
                {"\\Device\\Serial3", kRegTypeString, std::string("COM4\0", 5)},
            };
        });
        InstallSerialPortSource([] { return std::vector<SerialPortInfo>(); });
    }

    void TearDown() override
    {
        RegInstallFakeSerialCommKey(nullptr);
        InstallSerialPortSource(nullptr);
        AppFixture::TearDown();
    }
};

// ---- Pre-string ----------------------------------------------------------------------------

class PreStringTest : public PreStringPageTest {
protected:
    void SetUp() override
    {
        PreStringPageTest::SetUp();
        config.flagSendPreString = 1;
        view_ = std::make_shared<RecordingView>();
        korvex::InstallView(view_);
    }

    static std::string stored() { return config.preString; }

    std::shared_ptr<RecordingView> view_;
};

const char kTooLongForHex[] = "its hex form (two digits a byte) holds at most 511 bytes";

TEST_F(PreStringTest, HexDigitsCommittedInHexFormBecomeBytes)
{
    const struct {
        const char *typed;
        std::string bytes;
        const char *shownAgain;  // the hex form of the stored bytes
    } cases[] = {
        {"55aa0D", "\x55\xAA\x0D", "55aa d"},
        {"4142004344", "AB", "4142"},  // a zero byte ends the pre-string
        {"0A 5FF", "\x0A\x05\xFF", " a 5ff"},
        {"0a0B0c", "\x0A\x0B\x0C", " a b c"},
        {"41424", "AB\x04", "4142 4"},  // a lone last digit is a byte of its own
        {"7", "\x07", " 7"},
        {"410", "A", "41"},
        {"g1", "\x01", " 1"},  // no digit check: 'g' is 16, high half 0
        {"\xC1"
         "1",
         "\x11", "11"},  // a code of 0x80 or more takes the digit rule
        {"", "", ""},
    };
    prepare();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, c.typed));
        EXPECT_EQ(stored(), c.bytes);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.typed);  // the field keeps what was typed
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.bytes);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.shownAgain);
        EXPECT_EQ(stored(), c.bytes);
    }
}

TEST_F(PreStringTest, TextCommittedInTextFormIsStoredAsItsBytes)
{
    const struct {
        const char *typed;
        const char *hex;
    } cases[] = {
        {"boot", "626f6f74"},       {"\xFF", "ff"}, {"\x80\x7F", "807f"},
        {"\x01\t\r\n", " 1 9 d a"}, {" ", "20"},
    };
    prepare();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, c.typed));
        EXPECT_EQ(stored(), c.typed);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        EXPECT_EQ(config.flagPreStringIsHex, 1);
        EXPECT_EQ(config.flagPreStringIsAscii, 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), 1);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.hex);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        EXPECT_EQ(config.flagPreStringIsAscii, 1);
        EXPECT_EQ(config.flagPreStringIsHex, 0);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.typed);
    }
}

TEST_F(PreStringTest, StartUpShowsThePreStringInItsForm)
{
    const std::string longest(511, 'x');
    const std::string tooLong(512, 'x');
    const std::string full(1023, '\xFE');
    const struct {
        const char *what;
        int hexForm;
        std::string bytes;
        std::string shown;
        bool shownAsHex;
    } cases[] = {
        {"hex", 1, "\x55\xAA\x0D", "55aa d", true},
        {"text", 0, "boot\r", "boot\r", false},
        {"511 bytes in hex", 1, longest,
         [&] {
             std::string hex;
             for (size_t i = 0; i < longest.size(); ++i)
                 hex += "78";
             return hex;
         }(),
         true},
        // Too long for the hex form: shown as text, with a word why; the
        // stored form stays as the settings gave it.
        {"512 bytes", 1, tooLong, tooLong, false},
        {"1023 bytes", 1, full, full, false},
    };
    size_t boxes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config.flagPreStringIsHex = c.hexForm;
        config.flagPreStringIsAscii = c.hexForm ? 0 : 1;
        std::snprintf(config.preString, TEXT_FIELD_SIZE, "%s", c.bytes.c_str());
        prepare();
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.shown);
        EXPECT_EQ(stored(), c.bytes);
        EXPECT_EQ(config.flagPreStringIsHex, c.hexForm);
        EXPECT_EQ(config.flagPreStringIsAscii, c.hexForm ? 0 : 1);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), c.shownAsHex ? 1 : 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), c.shownAsHex ? 0 : 1);
        const bool told = c.hexForm == 1 && !c.shownAsHex;
        ASSERT_EQ(view_->popups().size(), boxes + (told ? 1 : 0));
        if (told) {
            EXPECT_NE(view_->popups().back().find(kTooLongForHex), std::string::npos)
                << view_->popups().back();
            EXPECT_NE(view_->popups().back().find(std::to_string(c.bytes.size()) + " bytes"),
                      std::string::npos);
            ++boxes;
        }
    }

    // What the field shows is what a commit reads: text, not digits, while
    // the stored form stays hex.
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, "4142"));
    EXPECT_EQ(stored(), "4142");
    EXPECT_EQ(config.flagPreStringIsHex, 1);
}

TEST_F(PreStringTest, TheHexFormIsRefusedForAPreStringTooLongForIt)
{
    prepare();
    const std::string tooLong(600, 'x');
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, tooLong));
    ASSERT_EQ(stored(), tooLong);
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    EXPECT_EQ(config.flagPreStringIsAscii, 1);
    EXPECT_EQ(config.flagPreStringIsHex, 0);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), 1);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), 0);
    EXPECT_EQ(text(TABPAGE_PRESTRING), tooLong);
    EXPECT_EQ(stored(), tooLong);
    // The refusal is explained.
    ASSERT_EQ(view_->popups().size(), 1u);
    EXPECT_EQ(view_->popups()[0],
              "korvex GUI Message|The pre-string has 600 bytes: its hex form (two digits a byte) "
              "holds at most 511 bytes, so it is shown as text.");

    // 1023 digits typed in hex form make 512 bytes: kept whole, shown as text.
    const std::string longest(511, 'A');
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, longest));
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    std::string digits;
    for (int i = 0; i < 511; ++i)
        digits += "41";
    EXPECT_EQ(text(TABPAGE_PRESTRING), digits);
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, digits + "4"));
    EXPECT_EQ(stored(), longest + "\x04");
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
    EXPECT_EQ(text(TABPAGE_PRESTRING), longest + "\x04");
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    EXPECT_EQ(config.flagPreStringIsHex, 0);
    EXPECT_EQ(text(TABPAGE_PRESTRING), longest + "\x04");
    EXPECT_EQ(view_->popups().size(), 2u);
}

}  // namespace
