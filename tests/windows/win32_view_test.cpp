// The Win32 view on a real desktop (Wine with an X display): a worker's
// flood of changes reaches the window thread as one posted message at a
// time and the last state is drawn; a worker's pop-up runs on the window
// thread; the windows carry the numbers and classes a driver finds them by.

#include "handlers/handlers.h"
#include "panel_model.h"
#include "progressbar.h"
#include "resource_file.h"
#include "userint.h"
#include "win32_view_win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvex;

constexpr int kBar = 1, kLog = 2, kLed = 3, kDetail = 4, kTick = 5, kName = 6;

std::atomic<bool> workerDone{false};
std::atomic<bool> sawBoxOnWindowThread{false};
std::atomic<int> ticks{0};
unsigned long mostPendingWhileRunning = 0;
int panelHandle = 0;
std::atomic<int> commits{0};

// Drops `path` on a window as Explorer does.
void dropFile(HWND target, const std::wstring &path)
{
    const size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    auto *drop = static_cast<DROPFILES *>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto *names = reinterpret_cast<wchar_t *>(drop + 1);
    path.copy(names, path.size());
    GlobalUnlock(memory);
    SendMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
}

HWND findControl(HWND top, int id)
{
    struct Search {
        int id;
        HWND found;
    } search{id, nullptr};
    EnumChildWindows(
        top,
        [](HWND child, LPARAM data) -> BOOL {
            auto *s = reinterpret_cast<Search *>(data);
            if (GetDlgCtrlID(child) == s->id && !s->found)
                s->found = child;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring textOf(HWND hwnd)
{
    wchar_t buffer[4096] = L"";
    GetWindowTextW(hwnd, buffer, 4096);
    return buffer;
}

HWND mainWindow()
{
    return FindWindowW(L"KorvexPanel", L"Flood \u00fcber alles");
}

// Every 20 ms on the window thread: closes the worker's box, and ends the
// loop once the worker is done and its last state is shown.
int tick(int, int, int event, void *, int, int)
{
    if (event != EVENT_TIMER_TICK)
        return 0;
    ++ticks;
    HWND box = FindWindowW(L"#32770", L"From the worker");
    if (box) {
        sawBoxOnWindowThread = GetWindowThreadProcessId(box, nullptr) == GetCurrentThreadId();
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    HWND top = mainWindow();
    const bool drawn = top && textOf(findControl(top, kBar)) == L"100 %" &&
                       textOf(findControl(top, kDetail)) == L"done";
    if ((workerDone && drawn) || ticks > 3000) {
        mostPendingWhileRunning = Win32ViewMostPendingPosts();
        QuitUserInterface(0);
    }
    return 0;
}

TEST(Win32View, AWorkersFloodOfChangesPostsOneMessageAtATimeAndTheLastStateIsShown)
{
    UseWin32View();
    char name[] = "win32_view_test";
    char *argv[] = {name, nullptr};
    ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0) << "no desktop";
    RegisterCtrlCallback("tick", tick);
    RegisterCtrlCallback("committed", [](int, int, int event, void *, int, int) {
        commits += event == EVENT_COMMIT;
        return 0;
    });
    PanelDescription d;
    d.id = 1;
    d.title = "Flood \xC3\xBC"
              "ber alles";
    auto control = [](int number, const char *kind) {
        ControlDescription c;
        c.number = number;
        c.kind = kind;
        c.constant = std::string("C") + std::to_string(number);
        return c;
    };
    d.controls.push_back(control(kBar, "slide"));
    d.controls.push_back(control(kLog, "textbox"));
    d.controls.push_back(control(kLed, "led"));
    d.controls.back().label = "Status";
    d.controls.push_back(control(kDetail, "label"));
    ControlDescription timer = control(kTick, "timer");
    timer.callback = "tick";
    timer.interval = 0.02;
    d.controls.push_back(timer);
    ControlDescription field = control(kName, "string");
    field.label = "Path";
    field.callback = "committed";
    field.maxLength = 40;
    auto dropTarget = std::make_shared<ResourceEntry>();
    dropTarget->acceptsDrops = true;
    field.resource = dropTarget;
    d.controls.push_back(field);
    panelHandle = LoadPanelFromDescription(0, d, "test panel");
    ASSERT_GE(panelHandle, 0) << GetLastUiErrorText();
    ProgressBar_ConvertFromSlide(panelHandle, kBar);
    ProgressBar_Start(panelHandle, kBar, "");
    SetCtrlVal(panelHandle, kName, "C:\\Daten\\f\xC3\xBCr \xE2\x82\xAC.hex");
    DisplayPanel(panelHandle);

    constexpr int kChanges = 100000;
    std::thread worker([] {
        for (int i = 0; i < kChanges; ++i) {
            ProgressBar_SetPercentage(panelHandle, kBar, i * 99.0 / kChanges, "");
            SetCtrlAttribute(panelHandle, kLed, ATTR_LABEL_TEXT,
                             i % 2 ? "Uploading" : "Reading...");
            if (i % 1000 == 0)
                SetCtrlVal(panelHandle, kLog, "+\r\n");
        }
        MessagePopup("From the worker", "The window thread shows this.");
        ProgressBar_SetPercentage(panelHandle, kBar, 100.0, "");
        SetCtrlVal(panelHandle, kDetail, "done");
        workerDone = true;
    });
    EXPECT_GE(RunUserInterface(), 0);
    worker.join();
    EXPECT_TRUE(workerDone);
    EXPECT_LT(ticks.load(), 3000) << "the last state was never shown";
    EXPECT_EQ(mostPendingWhileRunning, 1u);
    EXPECT_TRUE(sawBoxOnWindowThread);
    EXPECT_LT(Win32ViewRefreshCount(), static_cast<unsigned long>(kChanges / 10));

    // The window tree a driver relies on.
    HWND top = mainWindow();
    ASSERT_TRUE(top);
    EXPECT_EQ(textOf(findControl(top, kLed)), L"off");
    EXPECT_EQ(textOf(findControl(top, kName)), L"C:\\Daten\\f\u00fcr \u20ac.hex");
    const std::wstring log = textOf(findControl(top, kLog));
    EXPECT_EQ(log.size(), 100u * 3);  // "+\r\n" a hundred times
    wchar_t cls[64] = L"";
    GetClassNameW(findControl(top, kBar), cls, 64);
    EXPECT_STREQ(cls, L"msctls_progress32");

    // A file dropped on the path field fills it and commits it; one whose
    // path does not fit is refused whole.
    HWND path = findControl(top, kName);
    const int before = commits;
    dropFile(path, L"C:\\Firmware\\\u00e9t\u00e9\\app.hex");
    char value[64] = "";
    GetCtrlVal(panelHandle, kName, value, sizeof value);
    EXPECT_STREQ(value, "C:\\Firmware\\\xC3\xA9t\xC3\xA9\\app.hex");
    EXPECT_EQ(commits, before + 1);
    dropFile(path, L"C:\\a folder whose name is far too long\\app.hex");
    GetCtrlVal(panelHandle, kName, value, sizeof value);
    EXPECT_STREQ(value, "C:\\Firmware\\\xC3\xA9t\xC3\xA9\\app.hex");
    EXPECT_EQ(commits, before + 1);

    // After the loop a worker's pop-up returns at once.
    std::thread late([] { MessagePopup("After the loop", "nobody sees this"); });
    late.join();
    DiscardPanel(panelHandle);
}

// The program's own windows, from its resource file: at their minimum size
// (the smallest the system lets them be) every control lies within its
// window, none overlaps another, and no label is cut.
TEST(Win32View, AtTheMinimumSizeNothingIsCutOrOverlaps)
{
    char name[] = "win32_view_test";
    char *argv[] = {name, nullptr};
    if (!CurrentView())
        UseWin32View();
    ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0) << "no desktop";
    registerGuiCallbacks();
    const int panels[] = {LoadPanel(0, "korvex_gui.uir", 3), LoadPanel(0, "korvex_gui.uir", 2),
                          LoadPanel(0, "korvex_gui.uir", 1)};
    for (int p : panels) {
        ASSERT_GE(p, 0) << GetLastUiErrorText();
        DisplayPanel(p);
    }
    // The windows are made by the loop's first refresh.
    SetTimer(nullptr, 0, 400, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        QuitUserInterface(0);
    });
    RunUserInterface();
    const auto fontHeight = [](HWND top) {
        HWND exit = findControl(top, 34);  // a button of the settings page
        HDC dc = GetDC(exit);
        HGDIOBJ old =
            SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(exit, WM_GETFONT, 0, 0)));
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        ReleaseDC(exit, dc);
        return static_cast<int>(tm.tmHeight);
    };
    const int heightBefore = fontHeight(Win32ViewPanelWindow(panels[0]));
    HDC screen = GetDC(nullptr);
    const WORD doubled = static_cast<WORD>(2 * GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
    // Then as on a monitor of twice the pixels per inch: the system's new
    // size is taken, the fonts follow, and the minimum holds all again.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            for (int p : panels) {
                HWND top = Win32ViewPanelWindow(p);
                RECT now{};
                GetWindowRect(top, &now);
                RECT suggested{now.left, now.top, now.left + 2 * (now.right - now.left),
                               now.top + 2 * (now.bottom - now.top)};
                SendMessageW(top, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(doubled, doubled),
                             reinterpret_cast<LPARAM>(&suggested));
            }
            EXPECT_GE(fontHeight(Win32ViewPanelWindow(panels[0])), heightBefore * 3 / 2);
        }
        for (int p : panels) {
            HWND top = Win32ViewPanelWindow(p);
            ASSERT_TRUE(top);
            SetWindowPos(top, nullptr, 0, 0, 1, 1, SWP_NOMOVE | SWP_NOZORDER);
            RECT window{};
            GetWindowRect(top, &window);
            EXPECT_GT(window.right - window.left, 100) << "no minimum size";
            struct Check {
                HWND top;
                std::vector<HWND> controls;
            } check{top, {}};
            EnumChildWindows(
                top,
                [](HWND child, LPARAM data) -> BOOL {
                    auto *c = reinterpret_cast<Check *>(data);
                    wchar_t cls[64] = L"";
                    GetClassNameW(child, cls, 64);
                    const LONG style = GetWindowLongW(child, GWL_STYLE);
                    const bool frame =
                        !lstrcmpiW(cls, L"KorvexPage") || !lstrcmpiW(cls, WC_TABCONTROLW) ||
                        (!lstrcmpiW(cls, L"BUTTON") && (style & 0x0F) == BS_GROUPBOX);
                    if (IsWindowVisible(child) && !frame)
                        c->controls.push_back(child);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&check));
            ASSERT_FALSE(check.controls.empty());
            for (HWND c : check.controls) {
                RECT r{}, parent{};
                GetWindowRect(c, &r);
                HWND up = GetParent(c);
                GetClientRect(up, &parent);
                MapWindowPoints(up, HWND_DESKTOP, reinterpret_cast<POINT *>(&parent), 2);
                const int id = GetDlgCtrlID(c);
                EXPECT_TRUE(r.left >= parent.left && r.top >= parent.top &&
                            r.right <= parent.right && r.bottom <= parent.bottom)
                    << "panel " << p << ": control " << id << " leaves its window";
                wchar_t cls[64] = L"";
                GetClassNameW(c, cls, 64);
                const std::wstring text = textOf(c);
                const LONG style = GetWindowLongW(c, GWL_STYLE);
                const bool ownerDrawn =
                    !lstrcmpiW(cls, L"STATIC") && (style & SS_TYPEMASK) == SS_OWNERDRAW;
                if ((!lstrcmpiW(cls, L"BUTTON") || !lstrcmpiW(cls, L"STATIC")) && !text.empty() &&
                    !ownerDrawn && !(style & SS_NOPREFIX)) {
                    HDC dc = GetDC(c);
                    HGDIOBJ old = SelectObject(
                        dc, reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)));
                    RECT t{0, 0, 0, 0};
                    DrawTextW(dc, text.c_str(), -1, &t, DT_CALCRECT | DT_SINGLELINE);
                    SelectObject(dc, old);
                    ReleaseDC(c, dc);
                    EXPECT_LE(t.right - t.left, r.right - r.left)
                        << "panel " << p << ": the text of " << id << " is cut";
                }
                for (HWND o : check.controls) {
                    if (o == c || GetParent(o) != up)
                        continue;
                    RECT other{}, both{};
                    GetWindowRect(o, &other);
                    EXPECT_FALSE(IntersectRect(&both, &r, &other))
                        << "panel " << p << ": " << id << " overlaps " << GetDlgCtrlID(o);
                }
            }
        }
    }
    for (int p : panels)
        DiscardPanel(p);
}

// The keyboard of a dialog: Escape hides every window but the main one,
// Enter commits the focused field even when its text is unchanged, and
// Alt+F4 is the main window's close event also when a drop-down list has
// the focus (a list takes F4 as its own key).
std::atomic<int> mainCloses{0};

TEST(Win32View, EscapeClosesAllButTheMainWindowEnterCommitsAndAltF4ClosesOverAList)
{
    char name[] = "win32_view_test";
    char *argv[] = {name, nullptr};
    if (!CurrentView())
        UseWin32View();
    ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0) << "no desktop";
    RegisterCtrlCallback("entered", [](int, int, int event, void *, int, int) {
        commits += event == EVENT_COMMIT;
        return 0;
    });
    RegisterPanelCallback("mainClosed", [](int, int event, void *, int, int) {
        mainCloses += event == EVENT_CLOSE;
        return 0;
    });
    static int mainPanel = 0, otherPanel = 0;
    PanelDescription main;
    main.id = 1;
    main.title = "Main";
    main.callback = "mainClosed";
    ControlDescription field;
    field.number = 2;
    field.kind = "string";
    field.constant = "FIELD";
    field.callback = "entered";
    main.controls.push_back(field);
    ControlDescription list;
    list.number = 3;
    list.kind = "list";
    list.constant = "LIST";
    list.entries = {{"COM1", 1, ""}, {"COM2", 2, ""}};
    main.controls.push_back(list);
    PanelDescription other = main;
    other.title = "Other";
    other.callback.clear();
    other.controls.clear();
    mainPanel = LoadPanelFromDescription(0, main, "main");
    otherPanel = LoadPanelFromDescription(0, other, "other");
    ASSERT_GE(mainPanel, 0) << GetLastUiErrorText();
    ASSERT_GE(otherPanel, 0);
    DisplayPanel(mainPanel);
    DisplayPanel(otherPanel);
    commits = 0;
    mainCloses = 0;
    SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        HWND edit = Win32ViewControlWindow(mainPanel, 2);
        SetFocus(edit);
        PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
        PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(Win32ViewPanelWindow(otherPanel), WM_KEYDOWN, VK_ESCAPE, 0);
        SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR next, DWORD) {
            KillTimer(nullptr, next);
            // Alt+F4 as the keyboard sends it: the Alt bit set in the key data.
            HWND combo = Win32ViewControlWindow(mainPanel, 3);
            SetFocus(combo);
            PostMessageW(combo, WM_SYSKEYDOWN, VK_F4, LPARAM(1) << 29);
            SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR last, DWORD) {
                KillTimer(nullptr, last);
                QuitUserInterface(0);
            });
        });
    });
    RunUserInterface();
    PanelState state;
    ASSERT_TRUE(GetPanelState(otherPanel, &state));
    EXPECT_FALSE(state.visible) << "Escape leaves the other window open";
    ASSERT_TRUE(GetPanelState(mainPanel, &state));
    EXPECT_TRUE(state.visible) << "Escape closed the main window";
    EXPECT_EQ(commits, 1) << "Enter did not commit the field";
    EXPECT_EQ(mainCloses, 1) << "Alt+F4 over the list did not close the main window once";
    DiscardPanel(otherPanel);
    DiscardPanel(mainPanel);
}

// A dialog's loop that ends may take a posted message off the queue and drop
// it. What a worker changed while a question was open is still drawn once
// the question is answered, and a worker's pop-up asked for then still runs.
std::atomic<bool> sawWorkersBox{false};
bool changeDrawn = false;
int askedPanel = 0;

// On the window thread, inside the question's loop: a worker changes the
// label and asks for a pop-up, the loop takes both messages and drops them
// as it ends.
void CALLBACK changeThenDropThenAnswer(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    std::thread([] { SetCtrlVal(askedPanel, kDetail, "changed while asked"); }).join();
    std::thread([] { MessagePopup("From the worker", "shown"); }).detach();
    Sleep(200);  // its job is posted
    MSG dropped;
    while (PeekMessageW(&dropped, nullptr, WM_APP, 0xBFFF, PM_REMOVE)) {}
    if (HWND box = FindWindowW(L"#32770", L"Question"))
        EndDialog(box, IDNO);
}

void CALLBACK lookForTheChange(HWND, UINT, UINT_PTR id, DWORD)
{
    static int ticksLeft = 150;
    if (HWND box = FindWindowW(L"#32770", L"From the worker")) {
        sawWorkersBox = true;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    HWND top = FindWindowW(L"KorvexPanel", L"Asked");
    changeDrawn = top && textOf(findControl(top, kDetail)) == L"changed while asked";
    if ((changeDrawn && sawWorkersBox) || --ticksLeft == 0) {
        KillTimer(nullptr, id);
        QuitUserInterface(0);
    }
}

TEST(Win32View, WhatWasPostedWhileAQuestionWasOpenIsNotLostWithItsLoop)
{
    char name[] = "win32_view_test";
    char *argv[] = {name, nullptr};
    if (!CurrentView())
        UseWin32View();
    ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0) << "no desktop";
    PanelDescription d;
    d.id = 1;
    d.title = "Asked";
    ControlDescription label;
    label.number = kDetail;
    label.kind = "label";
    label.constant = "DETAIL";
    d.controls.push_back(label);
    askedPanel = LoadPanelFromDescription(0, d, "test panel");
    ASSERT_GE(askedPanel, 0) << GetLastUiErrorText();
    SetCtrlVal(askedPanel, kDetail, "before");
    DisplayPanel(askedPanel);
    SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        SetTimer(nullptr, 0, 300, changeThenDropThenAnswer);
        SetTimer(nullptr, 0, 20, lookForTheChange);
        EXPECT_EQ(ConfirmPopup("Question", "Go on?"), 0);
    });
    RunUserInterface();
    EXPECT_TRUE(changeDrawn) << "the change made while the question was open was never drawn";
    EXPECT_TRUE(sawWorkersBox) << "the worker's pop-up never ran";
    DiscardPanel(askedPanel);
}

}  // namespace
