// Panels, controls, pop-ups and the event loop.
//
// The panel model is the single source of truth for what the windows show.
// Any thread may read and change it; a change is visible to GetCtrlVal at
// once and is announced to the installed view (Qt widgets, a console, or
// nothing at all). Handlers run on the thread that runs the event loop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Events delivered to handlers.
enum {
    EVENT_COMMIT = 1,
    EVENT_VAL_CHANGED = 2,
    EVENT_LEFT_CLICK = 3,
    EVENT_CLOSE = 11,
    EVENT_TIMER_TICK = 15,
};

// Control attributes.
enum {
    ATTR_DIMMED = 1,
    ATTR_LABEL_TEXT = 2,
    ATTR_ON_COLOR = 3,
    ATTR_OFF_COLOR = 4,
    ATTR_CTRL_INDEX = 5,  // selected entry of a list, 0-based
    ATTR_VISIBLE = 6,
    ATTR_MAX_ENTRY_LENGTH = 7,
    ATTR_TOOLTIP_TEXT = 8,  // the text shown when the pointer rests on the control
};

// Colours are 0xRRGGBB.
enum {
    VAL_RED = 0xFF0000,
    VAL_GREEN = 0x00FF00,
    VAL_YELLOW = 0xFFFF00,
    VAL_BLACK = 0x000000,
    VAL_WHITE = 0xFFFFFF,
    VAL_GRAY = 0x808080,
};

// Negative results of the panel and control operations.
enum {
    UIE_NOT_INITIALIZED = -1,
    UIE_BAD_PANEL = -2,
    UIE_BAD_CONTROL = -3,
    UIE_BAD_ATTRIBUTE = -4,
    UIE_BAD_VALUE = -5,
    UIE_RESOURCE_FILE = -6,  // missing or malformed resource file
    UIE_UNKNOWN_CALLBACK = -7,
    UIE_INDEX_OUT_OF_RANGE = -8,
    UIE_NO_EVENT_LOOP = -9,
    UIE_PATH_TOO_LONG = -10,  // the chosen path does not fit the caller's buffer
};

typedef int (*CtrlCallbackPtr)(int panel, int control, int event, void *callbackData,
                               int eventData1, int eventData2);
typedef int (*PanelCallbackPtr)(int panel, int event, void *callbackData, int eventData1,
                                int eventData2);

// Kinds of control, as named in the resource file.
enum CtrlKind {
    CTRL_LIST,        // "list": entries with a label and an integer value
    CTRL_SWITCH,      // "switch": on/off, integer 0 or 1
    CTRL_STRING,      // "string": one-line text field
    CTRL_NUMERIC,     // "numeric": integer field
    CTRL_BUTTON,      // "button": command button
    CTRL_RADIO,       // "radio": radio button, integer 0 or 1
    CTRL_LED,         // "led": lamp with a label, integer 0 (off) or 1 (on)
    CTRL_SLIDE,       // "slide": 0..100 double; turned into a progress bar
    CTRL_TEXTBOX,     // "textbox": many lines; SetCtrlVal appends
    CTRL_TIMER,       // "timer": ticks every interval seconds while enabled
    CTRL_TAB,         // "tab": pages, each a panel of its own
    CTRL_DECORATION,  // "label": fixed text, no value
    CTRL_CHART,       // "chart": a row of bars, one per value (SetChartValues)
};

// ---- Callback registry -----------------------------------------------------
// Handlers named in the resource file are bound through this registry. Names
// must be registered before LoadPanel; an unknown name fails LoadPanel.
void RegisterCtrlCallback(const char *name, CtrlCallbackPtr fn);
void RegisterPanelCallback(const char *name, PanelCallbackPtr fn);

// ---- Start, panels, event loop ----------------------------------------------
int InitCVIRTEEx(int hInstance, char *argv[], void *reserved);         // 0 = failure
int LoadPanel(int parentPanel, const char *fileName, int resourceId);  // handle or < 0
int DiscardPanel(int panel);
int DisplayPanel(int panel);
int HidePanel(int panel);
int DefaultPanel(int panel);
int GetPanelHandleFromTabPage(int panel, int tabControl, int pageIndex, int *pagePanel);
int RunUserInterface(void);
int QuitUserInterface(int result);

// The text of the last LoadPanel failure: which file, where, and why.
std::string GetLastUiErrorText();

// ---- Controls ------------------------------------------------------------------
// Values: integer kinds take int, the slide takes double, text kinds take
// const char * (SetCtrlVal) / char * of at least the field's capacity + 1
// (GetCtrlVal). On a text box SetCtrlVal appends.
int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, double value);
int SetCtrlVal(int panel, int control, const char *value);
int GetCtrlVal(int panel, int control, int *value);
int GetCtrlVal(int panel, int control, double *value);
// Copies at most bufferSize - 1 bytes and always terminates.
int GetCtrlVal(int panel, int control, char *value, size_t bufferSize = 1024);
// A chart's bars, oldest first: each from 0 at the bottom to `top` at the top
// (top <= 0: the largest value), in the chart's on colour.
int SetChartValues(int panel, int control, const std::vector<double> &values, double top);
int SetCtrlAttribute(int panel, int control, int attribute, int value);
int SetCtrlAttribute(int panel, int control, int attribute, const char *value);
int GetCtrlAttribute(int panel, int control, int attribute, int *value);
int GetCtrlAttribute(int panel, int control, int attribute, char *value, size_t bufferSize = 1024);

int InsertListItem(int panel, int control, int index, const char *label, int value);  // -1 appends
int DeleteListItem(int panel, int control, int index, int count);  // count -1: to the end
int ClearListCtrl(int panel, int control);
int SetCtrlIndex(int panel, int control, int index);
int GetCtrlIndex(int panel, int control, int *index);
int GetNumListItems(int panel, int control, int *count);
int GetLabelFromIndex(int panel, int control, int index, char *label, size_t bufferSize = 1024);
int GetValueFromIndex(int panel, int control, int index, int *value);
int SetListItemTooltip(int panel, int control, int index, const char *tooltip);

int InsertTextBoxLine(int panel, int control, int index, const char *text);  // -1 appends
int ResetTextBox(int panel, int control, const char *text);

// ---- Pop-ups ---------------------------------------------------------------------
// Blocks the calling thread until the operator closes it; returns at once
// once the event loop has ended. From a worker it never deadlocks the UI.
int MessagePopup(const char *title, const char *message);
// An error that ends the program before its windows are up, for an operator
// who may see no terminal (started from a menu): a box where windows are
// really shown (not offscreen), nothing otherwise. Returns when closed.
int StartupErrorPopup(const char *title, const char *message);
// 1 when windows and pop-ups are really shown (an initialised view on a
// display, not offscreen), else 0: a notice that needs no answer is shown in
// a box only then (a box nobody sees would hold the program up).
int PopupsAreSeen(void);

enum {
    VAL_OK_BUTTON = 0,
    VAL_SELECT_BUTTON = 1,
    VAL_LOAD_BUTTON = 2,
    VAL_SAVE_BUTTON = 3
};
enum {
    VAL_NO_FILE_SELECTED = 0,
    VAL_EXISTING_FILE_SELECTED = 1,
    VAL_NEW_FILE_SELECTED = 2
};
// Writes the chosen path into pathBuffer. On cancel, and for a path longer
// than pathBufferSize - 1 bytes (UIE_PATH_TOO_LONG: a cut path would name
// another file), the buffer is left as it was.
int FileSelectPopup(const char *defaultDirectory, const char *defaultFileSpec,
                    const char *fileTypeList, const char *title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char *pathBuffer, size_t pathBufferSize = 1024);
// A file to write: the operator may name a new one, and agrees before an
// existing one is replaced. Results and buffer as FileSelectPopup's.
int FileSaveSelectPopup(const char *defaultDirectory, const char *defaultFileName,
                        const char *fileTypeList, const char *title, char *pathBuffer,
                        size_t pathBufferSize = 1024);
// A question answered Yes (1) or No (0). Blocks like MessagePopup. Where
// nobody can be asked (no windows, the event loop has ended) the answer is 1.
int ConfirmPopup(const char *title, const char *message);
