// The panel model as seen by views (Qt widgets, console) and tests.
//
// Views read snapshots of panels and controls, are told about changes on the
// thread that made them, and feed operator input back as events. The model's
// lock is never held while a view or a handler is called.
#pragma once

#include "userint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

// What a view draws from a panel's or a control's entry in the resource file
// beyond the model's own state (resource_file.h).
struct ResourceEntry;

struct ListEntry {
    std::string label;
    int value = 0;
    std::string tooltip;
};

struct ControlState {
    int panel = 0;
    int number = 0;
    CtrlKind kind = CTRL_DECORATION;
    std::string constant;      // name in the resource file, for messages
    std::string callbackName;  // empty: no handler
    std::string label;
    std::string tooltip;
    int intValue = 0;          // list: value of the selected entry
    double doubleValue = 0.0;  // slide / progress bar
    std::string text;          // string field, text box, fixed label
    uint64_t textEpoch = 0;    // bumped whenever a text box is reset
    std::vector<ListEntry> entries;
    int index = -1;  // list: selected entry, -1 none
    bool dimmed = false;
    bool visible = true;
    int onColor = VAL_GREEN;
    int offColor = VAL_GRAY;
    int maxLength = 1023;                   // string field capacity, in bytes
    int minimum = 0, maximum = 0x7fffffff;  // numeric field range
    double interval = 0.0;                  // timer, seconds
    bool progressBar = false;               // slide converted into a progress bar
    std::string progressText;               // progress bar description
    long long progressDone = 0;             // the work behind the bar, when known:
    long long progressTotal = 0;            // done of total units; total 0 = unknown
    std::string progressUnit;
    std::vector<double> chartValues;  // chart: the bars, oldest first
    double chartTop = 0;              // chart: the value at the top; <= 0: the largest
    std::vector<int> pages;           // tab: page panel handles
    std::vector<std::string> pageTitles;
    std::shared_ptr<const ResourceEntry> resource;  // may be null
};

struct PanelState {
    int handle = 0;
    int resourceId = 0;
    int parent = 0;  // 0: top-level window; else the owning panel
    bool isTabPage = false;
    std::string title;
    std::string callbackName;
    bool visible = false;
    std::vector<int> controls;                      // control numbers in resource order
    std::shared_ptr<const ResourceEntry> resource;  // may be null
};

// A panel described in code (or read from a resource file): what LoadPanel
// builds the model's panel and controls from.
struct PanelDescription;

struct ControlDescription {
    int number = 0;
    std::string kind;  // "list", "switch", "string", "numeric", "button", "radio", "led",
                       // "slide", "textbox", "timer", "tab", "label", "chart"
    std::string constant;
    std::string callback;  // empty: no handler
    std::string label;
    std::string tooltip;
    bool dimmed = false;
    bool visible = true;
    int onColor = VAL_GREEN;
    int offColor = VAL_GRAY;
    int maxLength = 1023;
    int minimum = 0, maximum = 0x7fffffff;
    double interval = 0.0;
    std::string text;       // initial text of the text kinds
    double value = 0.0;     // initial value of the others
    bool hasValue = false;  // a list selects the entry of that value only when given
    std::vector<ListEntry> entries;
    std::vector<PanelDescription> pages;  // tab control
    std::shared_ptr<const ResourceEntry> resource;
};

struct PanelDescription {
    int id = 0;
    std::string title;     // a tab page's title
    std::string callback;  // empty: no handler
    std::vector<ControlDescription> controls;
    std::shared_ptr<const ResourceEntry> resource;
};

// Builds a panel (and the page panels of its tabs) from a description; the
// handler names must be bound. Returns the panel handle, or < 0 with the
// error text (prefixed by `where`) kept for GetLastUiErrorText.
int LoadPanelFromDescription(int parentPanel, const PanelDescription &description,
                             const std::string &where);

// Keeps a load error's text for GetLastUiErrorText (resource file readers).
void SetLastUiErrorText(const std::string &text);

// The directory a resource file named without a directory is looked up in.
std::string ResourceDirectory();

// What changed about a control or a panel.
enum ChangeFlag : unsigned {
    CHANGED_VALUE = 1u << 0,
    CHANGED_ATTRIBUTES = 1u << 1,
    CHANGED_ENTRIES = 1u << 2,
    CHANGED_TEXT = 1u << 3,  // text box content grew or was reset
    CHANGED_PANEL_SHOWN = 1u << 4,
    CHANGED_PANEL_HIDDEN = 1u << 5,
    CHANGED_PANEL_LOADED = 1u << 6,
    CHANGED_PANEL_DISCARDED = 1u << 7,
};

// A front-end: draws the model and runs the event loop. Exactly one is
// installed; without one the model runs headless (no windows, MessagePopup
// writes to stderr, RunUserInterface waits for QuitUserInterface).
class View {
public:
    virtual ~View() = default;
    virtual int init(char *argv[]) = 0;  // InitCVIRTEEx; 0 = failure
    virtual int run() = 0;               // RunUserInterface
    virtual void quit(int result) = 0;   // QuitUserInterface; any thread
    virtual void messagePopup(const char *title, const char *message) = 0;
    // StartupErrorPopup: only a view that shows real windows shows it.
    virtual void startupErrorPopup(const char *, const char *) {}
    // Whether its windows and pop-ups are really shown to someone (not offscreen).
    virtual bool windowsAreSeen() const { return false; }
    virtual int fileSelectPopup(const char *directory, const char *defaultSpec,
                                const char *typeList, const char *title, bool allowCancel,
                                std::string *path) = 0;
    // FileSaveSelectPopup and ConfirmPopup; a view that cannot ask saves
    // nothing and takes the answer yes.
    virtual int fileSavePopup(const char *, const char *, const char *, const char *, std::string *)
    {
        return VAL_NO_FILE_SELECTED;
    }
    virtual int confirmPopup(const char *, const char *) { return 1; }
    // Called on the changing thread, with no lock held. Keep it cheap.
    virtual void panelChanged(int panel, unsigned what) = 0;
    virtual void controlChanged(int panel, int control, unsigned what) = 0;
};

// A view that draws nothing and runs no loop: it only watches the changes
// (headless front-ends, tests, benchmarks). Pop-ups are answered at once.
class ObserverView : public View {
public:
    int init(char *[]) override { return 1; }
    int run() override { return 0; }
    void quit(int) override {}
    void messagePopup(const char *, const char *) override {}
    int fileSelectPopup(const char *, const char *, const char *, const char *, bool,
                        std::string *) override
    {
        return VAL_NO_FILE_SELECTED;
    }
    void panelChanged(int, unsigned) override {}
    void controlChanged(int, int, unsigned) override {}
};

void InstallView(std::shared_ptr<View> view);
std::shared_ptr<View> CurrentView();

// Snapshots; false when the handle or number is unknown.
bool GetPanelState(int panel, PanelState *out);
bool GetControlState(int panel, int control, ControlState *out);
std::vector<int> GetPanelHandles();

// A text box's content from byte offset `from`, when `epoch` is still its
// epoch; otherwise (it was reset) the whole content. `*epoch` and `*end`
// receive the current epoch and length.
std::string GetTextBoxTail(int panel, int control, uint64_t *epoch, size_t from, size_t *end);

// Operator input from a view. Values are stored as the operator left them
// (the view calls these before delivering the event). Dimmed or invisible
// controls ignore the operator: nothing is stored and no event is delivered.
bool OperatorSetInt(int panel, int control, int value);
bool OperatorSetText(int panel, int control, const std::string &text);
bool OperatorSetIndex(int panel, int control, int index);
// Delivers an event to the control's handler; returns false when there is
// none or the control ignores the operator.
bool DispatchCtrlEvent(int panel, int control, int event, int eventData1 = 0, int eventData2 = 0);
bool DispatchPanelEvent(int panel, int event, int eventData1 = 0, int eventData2 = 0);
// Timer ticks bypass the dimmed test (timers are not operated by hand).
bool DispatchTimerTick(int panel, int control);

// Where LoadPanel looks for a resource file named without a directory:
// the program's directory unless set here (tests point it at the source tree).
void SetResourceDirectory(const std::string &directory);

// Drops every panel and resets the model (tests).
void ResetPanelModel();

}  // namespace korvex
