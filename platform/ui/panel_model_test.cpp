// The panel model without widgets: panels from resource files, controls,
// lists, text boxes, the progress bar, and changes from another thread.

#include "panel_model.h"
#include "progressbar.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the panel model through its calls alone, with no view involved. Each test writes a JSON
// resource into a temporary directory, loads a panel from it, then changes controls by number and
// reads them back. The fixture resets the model, names the directory and registers the handler
// before a load, because a resource that names an unknown handler is refused. Handler calls are
// recorded in two variables shared by the tests, which the fixture clears each time.
int lastEvent;
int eventCount;

// Controls 1 and 3 of the fixture panel both name this handler, so the count covers both and does
// not tell them apart.
int recordEvent(int, int, int event, void *, int, int)
{
    lastEvent = event;
    ++eventCount;
    return 0;
}

class PanelModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset runs first, so it cannot undo the directory and the handler set below.
        korvex::ResetPanelModel();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/korvex-model-XXXXXX";
        // A fatal failure here leaves SetUp, and GoogleTest then skips the test body.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        korvex::SetResourceDirectory(dir_);
        RegisterCtrlCallback("recordEvent", recordEvent);
        lastEvent = 0;
        eventCount = 0;
    }

    void TearDown() override
    {
        korvex::ResetPanelModel();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before LoadPanel reads it. A second call replaces the earlier content.
    void writeResource(const std::string &json) { std::ofstream(dir_ + "/test.uir") << json; }

    int loadFixture()
    {
        // Number 2 is used twice on purpose: a text box on the panel and a switch on the tab page.
        // That is no duplicate, since a page numbers its controls separately.
        writeResource(R"({"panels": [{"id": 7, "title": "T", "controls": [
            {"number": 1, "kind": "list", "callback": "recordEvent"},
            {"number": 2, "kind": "textbox"},
            {"number": 3, "kind": "string", "maxLength": 8, "callback": "recordEvent"},
            {"number": 4, "kind": "slide"},
            {"number": 5, "kind": "led", "label": "Status"},
            {"number": 6, "kind": "tab", "pages": [
                {"title": "A", "controls": [{"number": 2, "kind": "switch", "value": 1}]}]}
        ]}]})");
        return LoadPanel(0, "test.uir", 7);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. The buffer
    // must hold the longest text a test reads, which is the 2000 characters of the thread test.
    std::string text(int panel, int control)
    {
        char buffer[4096];
        EXPECT_EQ(GetCtrlVal(panel, control, buffer, sizeof buffer), 0);
        return buffer;
    }

    std::string dir_;
};

TEST_F(PanelModelTest, LoadPanelRefusesBadResourceFilesAndSaysWhere)
{
    const struct {
        const char *json;
        const char *where;
    } cases[] = {
        {"{\"panels\": [\n  {\"id\": 7,,}]}", "test.uir:2:"},
        {R"({"panels": [{"id": 7, "controls": [{"number": 1, "kind": "dial"}]}]})",
         "control 1: unknown kind \"dial\""},
        {R"({"panels": [{"id": 7, "controls": [{"number": 1, "kind": "button", "callback": "nope"}]}]})",
         "unknown handler \"nope\""},
        {R"({"panels": [{"id": 7, "callback": "nopeCB"}]})", "unknown panel handler \"nopeCB\""},
        {R"({"panels": [{"id": 7, "controls": [{"number": 1, "kind": "led"}, {"number": 1, "kind": "led"}]}]})",
         "number used twice"},
        {R"({"panels": [{"id": 8}]})", "no panel with resource id 7"},
        {R"([1, 2])", "\"panels\" array"},
    };
    for (const auto &c : cases) {
        writeResource(c.json);
        EXPECT_LT(LoadPanel(0, "test.uir", 7), 0) << c.json;
        EXPECT_NE(GetLastUiErrorText().find(c.where), std::string::npos)
            << GetLastUiErrorText() << " should name " << c.where;
    }
    // No file of this name was written, so the error has to come from opening it, and must still
    // name it.
    EXPECT_LT(LoadPanel(0, "missing.uir", 7), 0);
    EXPECT_NE(GetLastUiErrorText().find("missing.uir"), std::string::npos);
}

TEST_F(PanelModelTest, TabPagesArePanelsOfTheirOwn)
{
    const int panel = loadFixture();
    ASSERT_GE(panel, 0);
    int page = -1;
    ASSERT_EQ(GetPanelHandleFromTabPage(panel, 6, 0, &page), 0);
    EXPECT_NE(page, panel);
    int value = 0;
    // Number 2 read through the page handle is the switch with value 1; through the parent's
    // handle it would be the text box.
    EXPECT_EQ(GetCtrlVal(page, 2, &value), 0);
    EXPECT_EQ(value, 1);
    // The tab has one page, so index 1 is already past the end.
    EXPECT_LT(GetPanelHandleFromTabPage(panel, 6, 1, &page), 0);
    // A second load gives fresh handles; discarding removes the pages too.
    const int second = LoadPanel(0, "test.uir", 7);
    EXPECT_NE(second, panel);
    EXPECT_EQ(DiscardPanel(panel), 0);
    // The page handle was taken before the discard and must no longer resolve. The null state
    // pointer asks only whether the control exists.
    EXPECT_FALSE(korvex::GetControlState(page, 2, nullptr));
}

TEST_F(PanelModelTest, ListEntriesKeepTheirSelection)
{
    const int panel = loadFixture();
    int value = -1, index = -1, count = -1;
    EXPECT_LT(GetCtrlVal(panel, 1, &value), 0) << "an empty list has no value";
    InsertListItem(panel, 1, -1, "COM3", 3);
    InsertListItem(panel, 1, -1, "COM10", 10);
    GetCtrlIndex(panel, 1, &index);
    EXPECT_EQ(index, 0) << "the first entry of an empty list is selected";
    EXPECT_EQ(SetCtrlIndex(panel, 1, 1), 0);
    // The list becomes COM1, COM3, COM10, so the selected COM10 moves from index 1 to index 2.
    InsertListItem(panel, 1, 0, "COM1", 1);
    GetCtrlVal(panel, 1, &value);
    EXPECT_EQ(value, 10) << "inserting before the selection keeps the entry selected";
    // A refused index must leave the selection alone, which the next read confirms.
    EXPECT_LT(SetCtrlIndex(panel, 1, 5), 0);
    GetCtrlVal(panel, 1, &value);
    EXPECT_EQ(value, 10);
    // The 3 is the value stored with COM3, not a position; that entry now stands at index 1.
    EXPECT_EQ(SetCtrlVal(panel, 1, 3), 0) << "a value selects its entry";
    GetCtrlIndex(panel, 1, &index);
    EXPECT_EQ(index, 1);
    // A count of -1 deletes from the start index to the end of the list.
    EXPECT_EQ(DeleteListItem(panel, 1, 0, -1), 0);
    GetNumListItems(panel, 1, &count);
    EXPECT_EQ(count, 0);
    GetCtrlIndex(panel, 1, &index);
    EXPECT_EQ(index, -1);
    char label[8];
    InsertListItem(panel, 1, -1, "a-very-long-label", 1);
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_EQ(GetLabelFromIndex(panel, 1, 0, label, sizeof label), 0);
    EXPECT_STREQ(label, "a-very-") << "labels are cut to the buffer";
}

TEST_F(PanelModelTest, TextBoxAppendsTextAndLines)
{
    const int panel = loadFixture();
    InsertTextBoxLine(panel, 2, -1, "Trying to open port COM3 with 19200 baud...");
    SetCtrlVal(panel, 2, "Found korvex bootloader version 1.0\r\n");
    SetCtrlVal(panel, 2, "+\r\nUpload");
    // The text ends in "Upload" without a line end, so the line call first adds a newline, then
    // "next" and its own newline. SetCtrlVal appends text as it is and keeps "\r\n".
    InsertTextBoxLine(panel, 2, -1, "next");
    EXPECT_EQ(text(panel, 2), "Trying to open port COM3 with 19200 baud...\n"
                              "Found korvex bootloader version 1.0\r\n+\r\nUpload\nnext\n");

    uint64_t epoch = 0;
    size_t end = 0;
    // Reading from offset 0 fetches the present epoch and the end offset, from which a later call
    // can ask for new text only.
    korvex::GetTextBoxTail(panel, 2, &epoch, 0, &end);
    SetCtrlVal(panel, 2, "more");
    // The call may write to the epoch it is given, so a copy goes in and the first value stays for
    // the comparison below.
    uint64_t sameEpoch = epoch;
    EXPECT_EQ(korvex::GetTextBoxTail(panel, 2, &sameEpoch, end, nullptr), "more");
    ResetTextBox(panel, 2, "");
    EXPECT_EQ(text(panel, 2), "");
    uint64_t oldEpoch = epoch;
    // The offset belongs to the text before the reset. With the old epoch it no longer counts, and
    // the call reports the new epoch.
    EXPECT_EQ(korvex::GetTextBoxTail(panel, 2, &oldEpoch, end, nullptr), "");
    EXPECT_NE(oldEpoch, epoch) << "a reset changes the epoch so views redraw";
}

TEST_F(PanelModelTest, StringFieldsAndOperatorInputStayWithinCapacity)
{
    const int panel = loadFixture();
    // With maxLength 8, ten digits are cut to the first eight. Operator input below is cut the
    // same way, from eleven letters to eight.
    SetCtrlVal(panel, 3, "0123456789");
    EXPECT_EQ(text(panel, 3), "01234567");
    EXPECT_TRUE(korvex::OperatorSetText(panel, 3, "abcdefghijk"));
    EXPECT_EQ(text(panel, 3), "abcdefgh");
    EXPECT_TRUE(korvex::DispatchCtrlEvent(panel, 3, EVENT_COMMIT));
    EXPECT_EQ(lastEvent, EVENT_COMMIT);

    // A dimmed control ignores the operator entirely.
    SetCtrlAttribute(panel, 3, ATTR_DIMMED, 1);
    EXPECT_FALSE(korvex::OperatorSetText(panel, 3, "typed"));
    EXPECT_FALSE(korvex::DispatchCtrlEvent(panel, 3, EVENT_COMMIT));
    EXPECT_EQ(text(panel, 3), "abcdefgh");
    // The one event is the commit sent before dimming: neither the operator's text nor the refused
    // commit called the handler.
    EXPECT_EQ(eventCount, 1);
    // The program still changes it.
    EXPECT_EQ(SetCtrlVal(panel, 3, "prog"), 0);
    EXPECT_EQ(text(panel, 3), "prog");
}

TEST_F(PanelModelTest, ProgressBarRefusesPercentagesOutsideItsScale)
{
    const int panel = loadFixture();
    EXPECT_LT(ProgressBar_SetPercentage(panel, 4, 50.0, ""), 0) << "not converted yet";
    ASSERT_EQ(ProgressBar_ConvertFromSlide(panel, 4), 0);
    ASSERT_EQ(ProgressBar_Start(panel, 4, ""), 0);
    EXPECT_EQ(ProgressBar_SetAttribute(panel, 4, ATTR_PROGRESSBAR_UPDATE_MODE,
                                       VAL_PROGRESSBAR_MANUAL_MODE),
              0);
    // The cases share one bar and run in order, so a refused percentage must show the value
    // accepted before it: 100.5 and -1 leave 100, NaN leaves 0.
    const struct {
        double percentage;
        bool accepted;
        double shown;
    } cases[] = {
        {42.0, true, 42.0},   {100.0, true, 100.0}, {100.5, false, 100.0},
        {-1.0, false, 100.0}, {0.0, true, 0.0},     {std::nan(""), false, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ProgressBar_SetPercentage(panel, 4, c.percentage, "") >= 0, c.accepted)
            << c.percentage;
        // Starting at -1, outside the scale, keeps a failed read from passing as a shown value.
        double shown = -1;
        GetCtrlVal(panel, 4, &shown);
        EXPECT_EQ(shown, c.shown) << c.percentage;
    }
}

TEST_F(PanelModelTest, AChartKeepsItsBarsAndOnlyAChartTakesThem)
{
    writeResource(R"({"panels": [{"id": 7, "title": "T", "controls": [
        {"number": 1, "kind": "chart", "onColor": 255},
        {"number": 2, "kind": "label", "value": "x"}
    ]}]})");
    const int panel = LoadPanel(0, "test.uir", 7);
    ASSERT_GT(panel, 0) << GetLastUiErrorText();
    korvex::ControlState s;
    ASSERT_TRUE(korvex::GetControlState(panel, 1, &s));
    EXPECT_EQ(s.kind, CTRL_CHART);
    EXPECT_EQ(s.onColor, 255);
    EXPECT_TRUE(s.chartValues.empty());
    // A bar below 0 or of no number is drawn as none; so is a top that is no number.
    ASSERT_EQ(SetChartValues(panel, 1, {3.5, -2, std::nan(""), 7}, 10), 0);
    ASSERT_TRUE(korvex::GetControlState(panel, 1, &s));
    // Bars that cannot be drawn become 0 in place, so four values stay four and the later ones
    // keep their positions.
    EXPECT_EQ(s.chartValues, (std::vector<double>{3.5, 0, 0, 7}));
    EXPECT_EQ(s.chartTop, 10);
    ASSERT_EQ(SetChartValues(panel, 1, {}, std::nan("")), 0);
    ASSERT_TRUE(korvex::GetControlState(panel, 1, &s));
    EXPECT_TRUE(s.chartValues.empty());
    EXPECT_EQ(s.chartTop, 0);
    // A control of the wrong kind and a number that does not exist give different errors.
    EXPECT_EQ(SetChartValues(panel, 2, {1}, 0), UIE_BAD_VALUE);
    EXPECT_EQ(SetChartValues(panel, 9, {1}, 0), UIE_BAD_CONTROL);
    EXPECT_EQ(SetCtrlVal(panel, 1, "text"), UIE_BAD_VALUE);
}

TEST_F(PanelModelTest, ChangesFromAnotherThreadAreVisibleAtOnce)
{
    const int panel = loadFixture();
    std::atomic<bool> mismatch{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            // Only this thread writes the label, so each read must return the number just written,
            // even while the main thread changes the same control's value.
            SetCtrlAttribute(panel, 5, ATTR_LABEL_TEXT, std::to_string(i).c_str());
            char label[16];
            GetCtrlAttribute(panel, 5, ATTR_LABEL_TEXT, label, sizeof label);
            if (std::to_string(i) != label)
                mismatch = true;
            SetCtrlVal(panel, 2, "x");
        }
    });
    // Reads and writes the LED's value meanwhile, so both threads compete for control 5.
    for (int i = 0; i < 2000; ++i) {
        int on;
        GetCtrlVal(panel, 5, &on);
        SetCtrlVal(panel, 5, i & 1);
    }
    worker.join();
    EXPECT_FALSE(mismatch);
    // Read after the join, when the 2000 appends are done; a shorter text would mean that one was
    // lost.
    EXPECT_EQ(text(panel, 2).size(), 2000u);
}

}  // namespace
