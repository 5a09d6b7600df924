// The application's three panels loaded from the real resource file, with
// no widgets, as guiMain's start-up loads them. Tests of handlers, rules
// and jobs derive from AppFixture.
#pragma once

#include "handlers/handlers.h"
#include "panel_model.h"
#include "state/config.h"
#include "state/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class AppFixture : public ::testing::Test {
protected:
    // Defaults in config, the panels loaded, the worker pool there; the
    // settings page is filled only by prepare().
    void SetUp() override;
    void TearDown() override;

    // guiMain's preparation of the settings page (port list, baud list,
    // availability, settings shown, progress bar, pre-string).
    void prepare();

    // Waits until the worker has run everything scheduled so far.
    void waitForWorker();

    // Readers of the settings page (tabMainPanelHandle) and of the log.
    static bool dimmed(int control);
    static int intValue(int control);
    static double doubleValue(int control);
    static std::string text(int control);
    static std::string label(int control);
    static int onColour(int control);
    static std::string logText();
    static bool panelVisible(int panel);

    // Lists of the settings page: entries (label, value, tooltip) and the
    // selected position (-1: none).
    static std::vector<korvex::ListEntry> listEntries(int control);
    static int listIndex(int control);
    // The settings-page control served by the handler `callbackName`, or -1.
    static int controlWithHandler(const char *callbackName);

    // The operator's hand, as the views deliver it: the value first, then
    // the event. False when the control ignores the operator (dimmed).
    static bool operatorType(int control, const std::string &text);  // commits
    static bool operatorPress(int control);                          // button, switch, radio
    static bool operatorChoose(int list, int index, int event = EVENT_VAL_CHANGED);
};
