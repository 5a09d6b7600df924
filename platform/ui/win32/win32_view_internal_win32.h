// The Win32 view's class, shared by the files that implement it: life
// cycle, the refresh and the message loop (win32_view_win32.cpp), windows,
// tooltips and the window procedure (win32_panels_win32.cpp), their
// layout, fonts and DPI (win32_layout_win32.cpp), the controls of each kind
// built, measured and placed (win32_controls_win32.cpp), brought in line
// with the model and drawn (win32_apply_win32.cpp), and the operator's input
// to them (win32_input_win32.cpp).
//
// Everything but the dirty sets, the pending flag and the pop-up hand-over
// belongs to the window thread.
#pragma once

#include "box_layout.h"
#include "panel_model.h"
#include "resource_file.h"
#include "view_text.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

// Helper windows of a control (captions, up-down buddies, group boxes) have
// IDs from here on, clear of the control numbers.
constexpr int kHelperIdBase = 0x8000;

// Posted to the window of a discarded panel: destroyed once the loop is back.
constexpr UINT kDestroyLaterMessage = WM_APP + 16;

struct Fonts {
    UINT dpi = 96;
    HFONT message = nullptr;
    HFONT mono = nullptr;
    int height = 13;      // tmHeight of the message font
    int lineHeight = 13;  // with the external leading
    int averageX = 6;     // width of an "x"
};

struct ControlWin {
    int panel = 0, number = 0;
    CtrlKind kind = CTRL_DECORATION;
    int topPanel = 0;
    HWND parent = nullptr;   // page or panel window
    HWND hwnd = nullptr;     // the control's main window
    HWND caption = nullptr;  // its form caption
    HWND updown = nullptr;   // numeric field
    HWND suffix = nullptr;   // numeric field's unit
    HWND ledLabel = nullptr;
    std::shared_ptr<const ResourceEntry> resource;
    bool latin1 = false;
    bool document = false;  // a label shown as a rich document
    bool fitted = false;    // a label of a fixed number of lines
    bool wraps = false;     // a plain label that wraps
    int lines = 0;

    // What was last applied.
    int appliedDimmed = -1, appliedVisible = -1;
    std::string label, tooltip, captionText;
    bool haveLabel = false;
    std::vector<ListEntry> entries;
    bool haveEntries = false;
    std::string text;  // string field, label: the text shown
    bool haveText = false;
    int intValue = 0;
    int minimum = 0, maximum = 0;
    int maxLength = 1023;
    uint64_t epoch = 0;
    size_t offset = 0;
    bool pendingCR = false;
    ProgressRate rate;
    std::string progressText;
    int percent = -1;
    bool on = false;
    int onColor = VAL_GREEN, offColor = VAL_GRAY;
    UINT_PTR timerId = 0;
    UINT timerMs = 0;
    UINT_PTR dimmedTipId = 0;   // the tip over its place, for when it is dimmed
    std::vector<int> pages;     // tab
    std::vector<double> chart;  // chart: its bars
    double chartTop = 0;

    // Measured at the window's DPI.
    int minWidth = 0, preferredWidth = 0, preferredHeight = 0;
};

// What a layout leaf stands for.
struct LayoutItem {
    enum Role {
        Control,
        Caption,  // a form caption of a control or of a row
        Group,    // a group box
    } role = Control;
    int control = 0;
    HWND hwnd = nullptr;  // caption, group box
    std::string text;     // caption of a row
};

struct PanelWin {
    int handle = 0;
    int topPanel = 0;  // the top-level panel whose window this is in
    bool isPage = false;
    HWND hwnd = nullptr;
    HWND tooltip = nullptr;  // top-level only
    UINT dpi = 96;           // top-level only
    layout::Node root;
    std::vector<LayoutItem> items;  // by leaf id
    std::vector<int> pages;         // page panels in this window
    int tabControl = 0;             // the tab control the page belongs to
    int minClientWidth = 0, minClientHeight = 0;
    int nextHelperId = kHelperIdBase;
    HWND lastFocus = nullptr;  // top-level only: where the focus was when it went
};

// The DPI of the screen and of a window (where Windows can tell it), and
// a window's outer size for a client size at a DPI.
UINT systemDpi();
UINT windowDpi(HWND hwnd);
void adjustForDpi(RECT *rect, DWORD style, DWORD exStyle, UINT dpi);

// A window's text, and a text set only when it differs (an edit keeps its caret).
std::wstring windowText(HWND hwnd);
void setWindowText(HWND hwnd, const std::wstring &text);
// A string field's bytes as it shows them (Latin-1 or UTF-8).
std::wstring shownText(const ControlWin &cw, const std::string &bytes);

class Win32View final : public View {
public:
    ~Win32View() override;

    int init(char *argv[]) override;
    int run() override;
    void quit(int result) override;
    void messagePopup(const char *title, const char *message) override;
    void startupErrorPopup(const char *title, const char *message) override;
    bool windowsAreSeen() const override;
    int fileSelectPopup(const char *directory, const char *defaultSpec, const char *typeList,
                        const char *title, bool allowCancel, std::string *path) override;
    int fileSavePopup(const char *directory, const char *defaultName, const char *typeList,
                      const char *title, std::string *path) override;
    int confirmPopup(const char *title, const char *message) override;
    void panelChanged(int panel, unsigned what) override;
    void controlChanged(int panel, int control, unsigned what) override;

    HWND panelWindow(int panel) const;
    HWND controlWindow(int panel, int control) const;
    unsigned long refreshCount() const { return refreshCount_.load(); }
    unsigned long mostPendingPosts() const { return mostPending_.load(); }

    // Window procedures (static entry points find the view through this).
    static Win32View *current;
    LRESULT panelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT messageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT controlSubclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<int, int>;

    // win32_view_win32.cpp
    bool onUiThread() const;
    void post(UINT message, WPARAM wParam, LPARAM lParam);
    void scheduleRefresh();
    void refreshWhenDue();
    void refresh();
    bool runOnUiThread(std::function<void()> fn);
    void runJobs();
    int fileDialog(bool save, const char *directory, const char *name, const char *typeList,
                   const char *title, std::string *path);
    void relayoutPendingPanels();
    // After a modal pop-up of the window thread: what was posted meanwhile.
    void catchUpAfterModal();
    bool handleKey(MSG &msg);
    HWND dialogOwner() const;

    // win32_panels_win32.cpp
    void applyPanelEvent(int panel, unsigned what);
    void buildPanel(int panel);
    void destroyPanel(int panel);
    void applyVisibility(int panel, unsigned what);
    void selectPage(int tabPanel, int tabControl, int index);
    PanelWin *panelOf(HWND hwnd);
    ControlWin *controlOf(HWND hwnd);
    ControlWin *controlById(HWND parent, int id);
    void setTooltip(ControlWin &cw, HWND window, const std::string &text);
    void placeDimmedTooltip(ControlWin &cw);
    void closePanelWindow(int panel);

    // win32_layout_win32.cpp
    void buildContent(PanelWin &pw, const PanelState &state);
    layout::Node buildNode(PanelWin &pw, const LayoutNode &node,
                           std::map<int, ControlState> &states, std::vector<int> &placed,
                           int depth);
    layout::Node buildBox(PanelWin &pw, const LayoutNode &node, std::map<int, ControlState> &states,
                          std::vector<int> &placed, int depth);
    layout::Node buildForm(PanelWin &pw, const LayoutNode &node,
                           std::map<int, ControlState> &states, std::vector<int> &placed,
                           int depth);
    layout::Node buildGrid(PanelWin &pw, const LayoutNode &node,
                           std::map<int, ControlState> &states, std::vector<int> &placed,
                           int depth);
    layout::Node controlLeaf(PanelWin &pw, int number, std::map<int, ControlState> &states,
                             std::vector<int> &placed);
    int addItem(PanelWin &pw, LayoutItem item);
    void relayout(int topPanel, bool fitWindow);
    void measure(PanelWin &pw, layout::Node &node);
    void placeWindows(PanelWin &pw, layout::Node &node);
    void dpiChanged(int topPanel, UINT dpi, const RECT *suggested);
    const Fonts &fontsFor(UINT dpi);
    const Fonts &fontsOf(int topPanel);
    UINT dpiOf(int topPanel) const;
    int px(int topPanel, int pixels96) const;
    SIZE textSize(HFONT font, const std::string &utf8, bool prefix) const;
    int textHeight(HFONT font, const std::string &utf8, int width) const;

    // win32_controls_win32.cpp
    void buildControl(PanelWin &pw, ControlWin &cw, const ControlState &s);
    void buildDecoration(PanelWin &pw, ControlWin &cw, int id);
    void buildTabPages(PanelWin &pw, ControlWin &cw, const ControlState &s);
    HWND createChild(PanelWin &pw, const wchar_t *cls, const std::string &text, DWORD style, int id,
                     DWORD exStyle = 0);
    bool measureControl(ControlWin &cw, const ControlState &s);
    void placeControl(ControlWin &cw, const layout::Rect &r);
    void placeWindow(ControlWin &cw, const layout::Rect &r);
    void setFonts(ControlWin &cw);

    // win32_apply_win32.cpp
    void applyControl(ControlWin &cw, const ControlState &s, unsigned what);
    bool applyShared(ControlWin &cw, const ControlState &s);
    void applyList(ControlWin &cw, const ControlState &s, unsigned what);
    void applyDecoration(ControlWin &cw, const ControlState &s);
    void applyTimer(ControlWin &cw, const ControlState &s);
    void applyChart(ControlWin &cw, const ControlState &s, unsigned what);
    void drawItem(DRAWITEMSTRUCT *draw);
    void paintProgress(HWND hwnd);

    // win32_input_win32.cpp
    void onCommand(HWND parent, int id, int code, HWND ctl);
    void onNotify(HWND parent, NMHDR *header);
    void commitString(int panel, int control, bool returnPressed);
    void commitNumeric(int panel, int control);
    void fileDropped(int panel, int control, HDROP drop);
    void resync(int panel, int control) { controlChanged(panel, control, CHANGED_VALUE); }
    void relayoutSoon(int topPanel);

    // Start-up and the loop.
    HINSTANCE instance_ = nullptr;
    HWND messageWindow_ = nullptr;
    DWORD uiThread_ = 0;
    std::atomic<bool> initialised_{false};
    std::atomic<bool> loopEnded_{false};
    std::atomic<unsigned long> refreshCount_{0};
    std::atomic<unsigned long> mostPending_{0};
    std::atomic<long> pending_{0};
    int firstPanel_ = 0;  // the program's main window: Escape never closes it

    // Guards the dirty sets, the pending flag and the jobs.
    std::mutex dirtyMutex_;
    bool alive_ = true;
    bool quitPending_ = false;
    bool loopStarted_ = false;
    std::atomic<unsigned> loopGeneration_{0};
    int pendingResult_ = 0;
    bool quitPosted_ = false;  // a quit message is on its way to the loop
    int quitPostedResult_ = 0;
    unsigned quitPostedGeneration_ = 0;
    bool refreshPosted_ = false;
    std::vector<std::pair<int, unsigned>> panelEvents_;
    std::map<Key, unsigned> dirtyControls_;
    std::deque<std::function<void()>> jobs_;

    std::mutex popupMutex_;
    std::condition_variable popupWake_;

    // Window thread only.
    std::map<int, PanelWin> panels_;
    std::map<Key, ControlWin> controls_;
    std::map<HWND, Key> controlWindows_;  // every window of a control -> its key
    std::map<UINT_PTR, Key> timers_;
    UINT_PTR nextTimerId_ = 100;
    UINT_PTR nextTipId_ = 1;
    std::map<UINT, Fonts> fonts_;
    std::vector<int> relayoutPending_;
    HDC measureDc_ = nullptr;
    Clock::time_point lastRefresh_{};
    bool applying_ = false;
    bool inRelayout_ = false;
    bool inRefresh_ = false;
    std::string lastDirectory_;
};

}  // namespace korvex
