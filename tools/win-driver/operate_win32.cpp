// korvex-drive: the messages a person's clicks, choices and typing send to
// another program's windows, sent so that a handler that opens a dialog
// cannot hold the driver.

#include "driver_win32.h"

#include <algorithm>
#include <cwchar>

namespace drive {

namespace {

// Kept small: how long a message may take to be handled before the driver
// looks for a dialog that the handler opened instead of returning.
constexpr DWORD kSendSliceMs = 20;

std::set<HWND> dialogsOf(DWORD thread)
{
    std::set<HWND> dialogs;
    for (HWND window : topLevelWindows())
        if (className(window) == L"#32770" && GetWindowThreadProcessId(window, nullptr) == thread)
            dialogs.insert(window);
    return dialogs;
}

}  // namespace

// Sends the messages from a thread of their own and returns once they were
// handled, or once the window's thread has opened a dialog (a message box
// or file dialog that waits for the next command), so that a handler that
// asks something cannot hold the driver.
void deliver(HWND target, const std::function<void()> &send)
{
    const DWORD thread = GetWindowThreadProcessId(target, nullptr);
    const std::set<HWND> before = dialogsOf(thread);
    auto *job = new std::function<void()>(send);
    HANDLE worker = CreateThread(
        nullptr, 0,
        [](LPVOID data) -> DWORD {
            auto *call = static_cast<std::function<void()> *>(data);
            (*call)();
            delete call;
            return 0;
        },
        job, 0, nullptr);
    if (!worker) {
        delete job;
        throw Failure{"no thread to send from"};
    }
    const ULONGLONG until = GetTickCount64() + kDefaultWaitMs;
    for (;;) {
        if (WaitForSingleObject(worker, kSendSliceMs) == WAIT_OBJECT_0)
            break;
        bool asked = false;
        for (HWND dialog : dialogsOf(thread))
            if (!before.count(dialog) && IsWindowVisible(dialog))
                asked = true;
        if (asked)
            break;
        if (GetTickCount64() >= until) {
            CloseHandle(worker);
            throw Failure{"the window's thread did not handle the message"};
        }
    }
    CloseHandle(worker);
}

// The control once it can be used: shown and not dimmed (a list being
// filled again, a button a job dims for a moment), as a person would wait.
HWND usableControl(const std::string &panel, const std::string &which)
{
    return waitFor(kDefaultWaitMs,
                   "control " + which + " of \"" + panel + "\" stays dimmed or hidden", [&] {
                       HWND found = control(panel, which);
                       return IsWindowEnabled(found) && IsWindowVisible(found) ? found : nullptr;
                   });
}

namespace {

void requireEnabled(HWND window, const std::string &what)
{
    if (!IsWindowEnabled(window) || !IsWindowVisible(window))
        throw Failure{what + " is dimmed or hidden"};
}

}  // namespace

void click(HWND button)
{
    requireEnabled(button, "the button");
    deliver(button, [button] { SendMessageW(button, BM_CLICK, 0, 0); });
}

// What a choice in a drop-down list sends: the press that opens it (a left
// click of its own), the selection with CBN_SELCHANGE to its parent, and
// the list closed again.
void selectEntry(HWND combo, const std::string &label)
{
    const std::wstring wide = widen(label);
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    LRESULT index = CB_ERR;
    for (LRESULT i = 0; i < count && index == CB_ERR; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(i), 0);
        std::wstring entry(size_t(std::max<LRESULT>(length, 0)) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(&entry[0]));
        entry.resize(wcslen(entry.c_str()));
        if (entry == wide)
            index = i;
    }
    if (index == CB_ERR)
        throw Failure{"the list has no entry \"" + label + "\""};
    const int id = int(GetWindowLongPtrW(combo, GWLP_ID));
    HWND parent = GetParent(combo);
    deliver(combo, [=] {
        const LPARAM inside = MAKELPARAM(4, 4);
        SendMessageW(combo, WM_LBUTTONDOWN, MK_LBUTTON, inside);
        SendMessageW(combo, WM_LBUTTONUP, 0, inside);
        SendMessageW(combo, CB_SETCURSEL, WPARAM(index), 0);
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(combo));
        SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
    });
}

// Typing and leaving the field: the text, then EN_KILLFOCUS to its parent.
void setField(HWND edit, const std::string &text)
{
    requireEnabled(edit, "the field");
    const std::wstring wide = widen(text);
    const int id = int(GetWindowLongPtrW(edit, GWLP_ID));
    HWND parent = GetParent(edit);
    deliver(edit, [=] {
        SendMessageW(edit, WM_SETTEXT, 0, LPARAM(wide.c_str()));
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), LPARAM(edit));
    });
}

void answer(const std::string &title, const std::string &buttonName, DWORD ms)
{
    static const struct {
        const char *name;
        int id;
    } kButtons[] = {{"yes", IDYES}, {"no", IDNO}, {"ok", IDOK}, {"cancel", IDCANCEL}};
    int id = 0;
    for (const auto &b : kButtons)
        if (buttonName == b.name)
            id = b.id;
    if (id == 0)
        throw UsageError{"answer: the button is yes, no, ok or cancel, not \"" + buttonName + "\""};
    HWND dialog = waitDialog(title, ms);
    printLine(messageText(dialog));
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        throw Failure{"the box \"" + title + "\" has no button " + buttonName};
    click(button);
    waitGone(dialog, ms, "the box \"" + title + "\"");
}

void fileDialog(const std::string &title, const std::string &path, DWORD ms)
{
    constexpr int kFileNameCombo = 0x47C;
    constexpr int kFileNameEdit = 0x480;
    HWND dialog = waitDialog(title, ms);
    HWND name = waitFor(ms, "no file-name field in \"" + title + "\"", [&] {
        HWND field = findDescendant(dialog, kFileNameCombo);
        return field ? field : findDescendant(dialog, kFileNameEdit);
    });
    const std::wstring wide = widen(path);
    SendMessageW(name, WM_SETTEXT, 0, LPARAM(wide.c_str()));
    HWND ok = findDescendant(dialog, IDOK);
    if (!ok)
        throw Failure{"the dialog \"" + title + "\" has no OK button"};
    // What Enter in the file-name field sends; Wine's dialog ignores a
    // BM_CLICK on its OK button while it is not the active window.
    deliver(dialog,
            [=] { SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(ok)); });
    waitGone(dialog, ms, "the dialog \"" + title + "\"");
}

void closeWindow(HWND window)
{
    deliver(window, [window] { SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); });
}

void moveWindow(HWND window, int x, int y)
{
    SetWindowPos(window, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

void pause(DWORD ms)
{
    Sleep(ms);
}

}  // namespace drive
