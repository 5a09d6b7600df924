#include "app_fixture.h"

#include "display/status_detail.h"
#include "panel_model.h"
#include "state/session.h"
#include "userint.h"
#include "utility.h"

void AppFixture::SetUp()
{
    korvex::ResetPanelModel();
    korvex::InstallView(nullptr);
    korvex::SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    setConfigDefaults();
    // What a failed run left incomplete lasts as long as the program.
    setMemoryIncomplete(MEMORY_FLASH, false);
    setMemoryIncomplete(MEMORY_EEPROM, false);
    flashOrEeprom = 0;  // none chosen
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    registerGuiCallbacks();
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
    ASSERT_GE(panelHandle, 0) << GetLastUiErrorText();
    ASSERT_GE(panelLogHandle, 0) << GetLastUiErrorText();
    ASSERT_GE(panelHelpHandle, 0) << GetLastUiErrorText();
    ASSERT_EQ(GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle), 0);
    if (poolHandle <= 0) {
        ASSERT_GE(CmtNewThreadPool(1, &poolHandle), 0);
    }
}

void AppFixture::TearDown()
{
    waitForWorker();
    korvex::ResetPanelModel();
}

void AppFixture::prepare()
{
    prepareSettingsPage();
}

void AppFixture::waitForWorker()
{
    if (poolHandle > 0)
        CmtWaitForThreadPoolIdle(poolHandle);
}

bool AppFixture::dimmed(int control)
{
    int value = -1;
    EXPECT_EQ(GetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, &value), 0) << control;
    return value != 0;
}

int AppFixture::intValue(int control)
{
    int value = -1;
    EXPECT_EQ(GetCtrlVal(tabMainPanelHandle, control, &value), 0) << control;
    return value;
}

double AppFixture::doubleValue(int control)
{
    double value = -1;
    EXPECT_EQ(GetCtrlVal(tabMainPanelHandle, control, &value), 0) << control;
    return value;
}

std::string AppFixture::text(int control)
{
    char buffer[TEXT_FIELD_SIZE] = "";
    EXPECT_EQ(GetCtrlVal(tabMainPanelHandle, control, buffer, sizeof buffer), 0) << control;
    return buffer;
}

std::string AppFixture::label(int control)
{
    char buffer[256] = "";
    EXPECT_EQ(GetCtrlAttribute(tabMainPanelHandle, control, ATTR_LABEL_TEXT, buffer, sizeof buffer),
              0)
        << control;
    return buffer;
}

int AppFixture::onColour(int control)
{
    int value = -1;
    EXPECT_EQ(GetCtrlAttribute(tabMainPanelHandle, control, ATTR_ON_COLOR, &value), 0) << control;
    return value;
}

std::string AppFixture::logText()
{
    korvex::ControlState state;
    EXPECT_TRUE(korvex::GetControlState(panelLogHandle, LOG_TEXTBOX, &state));
    return state.text;
}

bool AppFixture::panelVisible(int panel)
{
    korvex::PanelState state;
    EXPECT_TRUE(korvex::GetPanelState(panel, &state));
    return state.visible;
}

std::vector<korvex::ListEntry> AppFixture::listEntries(int control)
{
    korvex::ControlState state;
    EXPECT_TRUE(korvex::GetControlState(tabMainPanelHandle, control, &state)) << control;
    return state.entries;
}

int AppFixture::listIndex(int control)
{
    int index = -2;
    EXPECT_EQ(GetCtrlIndex(tabMainPanelHandle, control, &index), 0) << control;
    return index;
}

int AppFixture::controlWithHandler(const char *callbackName)
{
    korvex::PanelState page;
    if (!korvex::GetPanelState(tabMainPanelHandle, &page))
        return -1;
    for (int number : page.controls) {
        korvex::ControlState state;
        if (korvex::GetControlState(tabMainPanelHandle, number, &state) &&
            state.callbackName == callbackName)
            return number;
    }
    return -1;
}

bool AppFixture::operatorType(int control, const std::string &text)
{
    return korvex::OperatorSetText(tabMainPanelHandle, control, text) &&
           korvex::DispatchCtrlEvent(tabMainPanelHandle, control, EVENT_COMMIT);
}

bool AppFixture::operatorPress(int control)
{
    korvex::ControlState state;
    if (!korvex::GetControlState(tabMainPanelHandle, control, &state))
        return false;
    if (state.kind == CTRL_SWITCH &&
        !korvex::OperatorSetInt(tabMainPanelHandle, control, state.intValue == 0 ? 1 : 0))
        return false;
    if (state.kind == CTRL_RADIO && !korvex::OperatorSetInt(tabMainPanelHandle, control, 1))
        return false;
    return korvex::DispatchCtrlEvent(tabMainPanelHandle, control, EVENT_COMMIT);
}

bool AppFixture::operatorChoose(int list, int index, int event)
{
    return korvex::OperatorSetIndex(tabMainPanelHandle, list, index) &&
           korvex::DispatchCtrlEvent(tabMainPanelHandle, list, event);
}
