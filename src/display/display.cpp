// The display operations on the log panel and the settings page.

#include "display/display.h"

#include "state/controls.h"

#include "progressbar.h"
#include "userint.h"

// The text goes in as it is given, so a caller that wants a line break has to send it;
// logAppendLine adds a whole line instead.
void logAppendText(const char *text)
{
    SetCtrlVal(panelLogHandle, LOG_TEXTBOX, text);
}

void logAppendLine(const char *text)
{
    // Index -1 puts the line after the last one.
    InsertTextBoxLine(panelLogHandle, LOG_TEXTBOX, -1, text);
}

void logClear(void)
{
    ResetTextBox(panelLogHandle, LOG_TEXTBOX, "");
}

// Colour and label are set before the LED is switched on, so that it never lights with those of
// the state before.
void statusSet(int onColour, const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_ON_COLOR, onColour);
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, label);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, 1);
}

void statusLabel(const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, label);
}

void statusLed(int on)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, on);
}

void connectButtonLabel(const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_CONNECT, ATTR_LABEL_TEXT, label);
}

// The slide has to become a progress bar before the other ProgressBar calls can use it. Manual
// mode leaves the bar's position to progressSet; the bar starts at 0 %.
void progressSetup(void)
{
    ProgressBar_ConvertFromSlide(tabMainPanelHandle, TABPAGE_PROGRESS);
    ProgressBar_Start(tabMainPanelHandle, TABPAGE_PROGRESS, "");
    ProgressBar_SetAttribute(tabMainPanelHandle, TABPAGE_PROGRESS, ATTR_PROGRESSBAR_UPDATE_MODE,
                             VAL_PROGRESSBAR_MANUAL_MODE);
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 0.0, "");
}

void progressSet(double percentage)
{
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, percentage, "");
}

void progressSetCounts(long long done, long long total, const char *unit)
{
    ProgressBar_SetCounts(tabMainPanelHandle, TABPAGE_PROGRESS, done, total, unit);
}

void progressReset(void)
{
    // The null unit goes with counts of 0 of 0; the percentage is set apart from the counts, so
    // both need clearing.
    ProgressBar_SetCounts(tabMainPanelHandle, TABPAGE_PROGRESS, 0, 0, nullptr);
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 0.0, "");
}
