/*
 * Checks that the texts and codes of an outcome agree with what is kept outside the program. One
 * test builds an outcome for a pair of reason and step, takes its remedy and looks for it in the
 * README's troubleshooting row for that status, then checks how the failure text joins reason and
 * remedy. The other turns reasons into codes and back. The outcomes tested are filled with the
 * same sample details, so only reason and step vary.
 */
#include "state/outcome.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string lowered(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The row of the README's troubleshooting table whose first cell begins with `status`.
std::string troubleshootingRow(const std::string &readme, const std::string &status)
{
    // Starting at the heading keeps a like-named cell earlier in the README from being taken. An
    // empty result means no heading or no row.
    const size_t table = readme.find("## Troubleshooting");
    if (table == std::string::npos)
        return std::string();
    const size_t row = readme.find("\n| " + status, table);
    if (row == std::string::npos)
        return std::string();
    // The row begins after the newline found: with newlines at 100 and 150 this takes 49
    // characters from 101. On a last line without a newline the count is huge, and substr stops at
    // the end of the text.
    return readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
}

Outcome outcome(Reason reason, Step step)
{
    Outcome o;
    o.reason = reason;
    o.step = step;
    // Port 3 and this device give the "COM3 (/dev/ttyUSB0)" that the PortGone case looks for in
    // the README.
    o.port = 3;
    o.device = "/dev/ttyUSB0";
    o.file = "app.hex";
    o.line = 7;
    o.text = "no end record: the file is incomplete";
    o.seconds = 15;
    return o;
}

}  // namespace

// The table the operator reads and the line the program shows say the same:
// each failure's remedy stands in the row of the status it shows.
TEST(Outcome, EveryRemedyStandsInTheReadmeRowOfItsStatus)
{
    std::ifstream file(std::string(KORVEX_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(file) << "README.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    struct Case {
        Reason reason;
        Step step;
        const char *status;  // how the row's first cell begins
    };
    // The step counts as much as the reason: PortFailure belongs to the Timeout row at Connect but
    // to Mode Fail at Mode. A closing bar in the status makes the whole first cell match.
    const Case cases[] = {
        {Reason::NoPort, Step::Connect, "No Port |"},
        {Reason::Timeout, Step::Connect, "Timeout |"},
        {Reason::PortFailure, Step::Connect, "Timeout |"},
        {Reason::Stopped, Step::Connect, "Stopped |"},
        {Reason::WrongBootloader, Step::Connect, "Failed |"},
        {Reason::PortGone, Step::Upload, "any, with \"COM3 (/dev/ttyUSB0) disappeared"},
        {Reason::XoffTimeout, Step::Xoff, "XOFF Error |"},
        {Reason::PortFailure, Step::Xoff, "XOFF Error |"},
        {Reason::ModeTimeout, Step::Mode, "Mode Fail |"},
        {Reason::ModeRefused, Step::Mode, "Mode Fail |"},
        {Reason::PortFailure, Step::Mode, "Mode Fail |"},
        {Reason::XonTimeout, Step::Xon, "XON Error |"},
        {Reason::PortFailure, Step::Xon, "XON Error |"},
        {Reason::UploadTimeout, Step::Upload, "Upload Error |"},
        {Reason::PortFailure, Step::Upload, "Upload Error |"},
        {Reason::FileNotOpened, Step::File, "File Error |"},
        {Reason::FileUnusable, Step::File, "File Error |"},
        {Reason::OutOfMemory, Step::File, "File Error |"},
        {Reason::PortFailure, Step::Start, "Status, with \"The application was not started"},
        {Reason::EchoMismatch, Step::Xoff, "XOFF Error |"},
        {Reason::EchoMismatch, Step::Mode, "Mode Fail |"},
        {Reason::EchoMismatch, Step::Xon, "XON Error |"},
        {Reason::EchoMismatch, Step::Upload, "Upload Error |"},
    };
    for (const Case &c : cases) {
        const Outcome o = outcome(c.reason, c.step);
        std::string remedy = remedyText(o);
        SCOPED_TRACE(c.status + (" " + remedy));
        // back() below needs a text that is not empty.
        ASSERT_FALSE(remedy.empty());
        const std::string row = troubleshootingRow(readme, c.status);
        ASSERT_FALSE(row.empty()) << "no row for the status";
        // Its sentences, without the last full stop (a table cell may go on).
        if (remedy.back() == '.')
            remedy.pop_back();
        EXPECT_NE(lowered(row).find(lowered(remedy)), std::string::npos) << row;
        // Told after the reason, as a sentence of its own.
        const std::string told = failureText(o);
        // The remedy is asked for again because the copy above may have lost its full stop. Its
        // last occurrence must end the text.
        EXPECT_EQ(told.rfind(remedyText(o)), told.size() - remedyText(o).size()) << told;
        EXPECT_NE(told.find(reasonText(o)), std::string::npos) << told;
        EXPECT_NE(told.find(". " + remedyText(o)), std::string::npos) << told;
    }
    EXPECT_EQ(failureText(outcome(Reason::Done, Step::Upload)),
              reasonText(outcome(Reason::Done, Step::Upload)));
}

// Stored records name reasons by code: every reason has its own, and the code
// reads back as that reason.
TEST(Outcome, EveryReasonHasItsOwnCodeThatReadsBack)
{
    std::set<std::string> seen;
    // A reason numbered after EchoMismatch is not visited until this bound is moved.
    for (int r = static_cast<int>(Reason::Done); r <= static_cast<int>(Reason::EchoMismatch); ++r) {
        const Reason reason = static_cast<Reason>(r);
        const std::string code = reasonCode(reason);
        EXPECT_NE(code, "unknown");
        EXPECT_TRUE(seen.insert(code).second) << code;
        Reason back = Reason::Done;
        ASSERT_TRUE(reasonFromCode(code, &back)) << code;
        EXPECT_EQ(back, reason);
    }
    // Starts at a value other than Done, so a refused code that still wrote Done would show.
    Reason untouched = Reason::Timeout;
    EXPECT_FALSE(reasonFromCode("Upload_Timeout", &untouched));
    EXPECT_FALSE(reasonFromCode("", &untouched));
    EXPECT_EQ(untouched, Reason::Timeout);
}
