// The operator's input to the Win32 view's controls: clicks, choices and
// typing from their notifications, committed to the model with the event
// the control's handler expects, and files dropped on a path field.

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>

namespace korvex {
namespace {

using win32::Narrow;
using win32::Widen;

// A Latin-1 field's characters are its bytes: those above U+00FF have none.
std::string latin1Bytes(const std::wstring &text, bool *dropped)
{
    std::string bytes;
    *dropped = false;
    // For example "A€é" gives the bytes 41 E9 and sets *dropped, since the euro sign is U+20AC.
    for (wchar_t c : text) {
        if (c == 0 || c > 0xFF)
            *dropped = true;
        else
            bytes += static_cast<char>(c);
    }
    return bytes;
}

// The bytes a string field holds, within its capacity.
std::string fieldBytes(const ControlWin &cw, const std::wstring &text)
{
    bool dropped = false;
    if (cw.latin1) {
        std::string bytes = latin1Bytes(text, &dropped);
        // One character is one byte here, so a cut at any place leaves whole characters. A
        // negative maxLength counts as 0.
        if (static_cast<int>(bytes.size()) > cw.maxLength)
            bytes.resize(static_cast<size_t>(std::max(cw.maxLength, 0)));
        return bytes;
    }
    // NULs are taken out first, since one inside the text would end it early wherever it is read
    // as a C string.
    std::wstring kept;
    for (wchar_t c : text)
        if (c != 0)
            kept += c;
    // The limit is in UTF-8 bytes, not characters: "é" uses two of them.
    return CutUtf8(Narrow(kept), static_cast<size_t>(std::max(cw.maxLength, 0)));
}

}  // namespace

// Sees a control's messages before the control does. Returning 0 swallows a message; a break hands
// it on to the control's own procedure at the end.
LRESULT Win32View::controlSubclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ControlWin *cw = controlOf(hwnd);
    if (!cw)
        return DefSubclassProc(hwnd, message, wParam, lParam);
    // Copied out of the control, because a handler run by DispatchCtrlEvent may change controls_
    // and leave cw dangling. After a dispatch only the key is used.
    const Key key{cw->panel, cw->number};
    switch (message) {
    case WM_PAINT:
        if (cw->kind == CTRL_SLIDE) {
            paintProgress(hwnd);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN:
        // A press on the list is a left click of its own, before any choice.
        if (cw->kind == CTRL_LIST)
            DispatchCtrlEvent(key.first, key.second, EVENT_LEFT_CLICK);
        break;
    case WM_CHAR:
        // Stops a typed character at once. Pasted text does not come as WM_CHAR of its characters
        // and is cut back under EN_CHANGE in onCommand.
        if (cw->kind == CTRL_STRING && cw->latin1 && wParam > 0xFF) {
            MessageBeep(MB_OK);
            return 0;
        }
        break;
    case WM_DROPFILES:
        if (cw->kind == CTRL_STRING) {
            // fileDropped releases the drop handle itself, so the message must not travel further.
            fileDropped(key.first, key.second, reinterpret_cast<HDROP>(wParam));
            return 0;
        }
        break;
    default:
        break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

void Win32View::onCommand(HWND parent, int id, int code, HWND ctl)
{
    // The window handle identifies the control when there is one; otherwise the id is looked up
    // within its parent.
    ControlWin *cw = ctl ? controlOf(ctl) : controlById(parent, id);
    // While applying_ is set, the notification comes from the program's own change to a control
    // and must not be taken for the operator's.
    if (!cw || applying_ || (ctl && ctl != cw->hwnd))
        return;
    const Key key{cw->panel, cw->number};
    switch (cw->kind) {
    case CTRL_BUTTON:
        if (code == BN_CLICKED)
            DispatchCtrlEvent(key.first, key.second, EVENT_COMMIT);
        break;
    case CTRL_SWITCH:
    case CTRL_RADIO:
        if (code == BN_CLICKED) {
            // A radio button clicked is on.
            const int value =
                cw->kind == CTRL_RADIO || SendMessageW(cw->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
            // The handler runs only if the model took the value; resync follows in either case.
            if (OperatorSetInt(key.first, key.second, value))
                DispatchCtrlEvent(key.first, key.second, EVENT_COMMIT);
            resync(key.first, key.second);
        }
        break;
    case CTRL_LIST:
        if (code == CBN_SELCHANGE) {
            const int index = static_cast<int>(SendMessageW(cw->hwnd, CB_GETCURSEL, 0, 0));
            ControlState s;
            // Choosing the entry that is already current raises no event, since CBN_SELCHANGE
            // alone does not prove a different index.
            if (GetControlState(key.first, key.second, &s) && index != s.index &&
                OperatorSetIndex(key.first, key.second, index))
                DispatchCtrlEvent(key.first, key.second, EVENT_VAL_CHANGED);
            resync(key.first, key.second);
        }
        break;
    case CTRL_STRING:
        if (code == EN_KILLFOCUS) {
            // Leaving the field commits it; false means that unchanged text raises no event.
            commitString(key.first, key.second, false);
        } else if (code == EN_CHANGE) {
            // Typed or pasted text stays within the field's bytes.
            const std::wstring text = windowText(cw->hwnd);
            // The text goes to bytes and back, so whatever the field cannot hold shows up as a
            // difference. In a Latin-1 field of 4 bytes, "abcde" is cut to four characters.
            const std::wstring kept = shownText(*cw, fieldBytes(*cw, text));
            if (kept != text) {
                MessageBeep(MB_OK);
                // SetWindowTextW sends EN_CHANGE before it returns. Without the flag this branch
                // would be entered again from inside itself.
                applying_ = true;
                SetWindowTextW(cw->hwnd, kept.c_str());
                // Replacing the text moves the caret to the start; this puts it at the end so
                // typing can go on.
                SendMessageW(cw->hwnd, EM_SETSEL, kept.size(), static_cast<LPARAM>(kept.size()));
                applying_ = false;
            }
        }
        break;
    case CTRL_NUMERIC:
        // Checked only when focus leaves, so a half-typed entry such as "-" is left alone
        // meanwhile.
        if (code == EN_KILLFOCUS)
            commitNumeric(key.first, key.second);
        break;
    default:
        break;
    }
}

void Win32View::onNotify(HWND, NMHDR *header)
{
    if (!header)
        return;
    ControlWin *cw = controlOf(header->hwndFrom);
    if (cw && cw->kind == CTRL_TAB && header->code == TCN_SELCHANGE) {
        // TCN_SELCHANGE arrives after the tab has switched, so this reads the new page.
        const int index = static_cast<int>(SendMessageW(cw->hwnd, TCM_GETCURSEL, 0, 0));
        selectPage(cw->panel, cw->number, index);
    }
}

// Reads the field, stores its bytes in the model and then raises the commit event. With
// returnPressed the text is offered to the model even when it is unchanged.
void Win32View::commitString(int panel, int control, bool returnPressed)
{
    if (applying_)
        return;
    auto it = controls_.find({panel, control});
    if (it == controls_.end() || !it->second.hwnd)
        return;
    const std::string bytes = fieldBytes(it->second, windowText(it->second.hwnd));
    ControlState s;
    if (!GetControlState(panel, control, &s))
        return;
    if (!returnPressed && bytes == s.text)
        return;  // focus left an untouched field
    // No reference into controls_ survives the handler: it may run a nested loop.
    if (OperatorSetText(panel, control, bytes))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

void Win32View::commitNumeric(int panel, int control)
{
    if (applying_)
        return;
    auto it = controls_.find({panel, control});
    if (it == controls_.end() || !it->second.hwnd)
        return;
    const std::wstring text = windowText(it->second.hwnd);
    ControlState s;
    if (!GetControlState(panel, control, &s))
        return;
    wchar_t *end = nullptr;
    const long long parsed = std::wcstoll(text.c_str(), &end, 10);
    // Some digits must have been read and nothing may follow them: "12" passes, while "", "abc"
    // and "12a" do not.
    const bool number = end && end != text.c_str() && *end == 0;
    if (number) {
        // Clamped while still a long long, so a huge entry cannot wrap in the cast. With limits 0
        // to 100, "250" becomes 100. The minimum must not exceed the maximum.
        const int value = static_cast<int>(std::clamp<long long>(parsed, s.minimum, s.maximum));
        if (value != s.intValue && OperatorSetInt(panel, control, value))
            DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    }
    // What is not a number, or out of range, shows the value that holds.
    resync(panel, control);
    if (!number || parsed < s.minimum || parsed > s.maximum) {
        // Looked up afresh, because the handler may have removed the control or set another value;
        // the text shown is the one that holds after it ran.
        auto again = controls_.find({panel, control});
        ControlState now;
        if (again != controls_.end() && GetControlState(panel, control, &now))
            setWindowText(again->second.hwnd, std::to_wstring(now.intValue));
    }
}

void Win32View::fileDropped(int panel, int control, HDROP drop)
{
    std::wstring path;
    // Asks for the length of the first file only, without its terminator; further files in the
    // same drop are ignored. The buffer gets one more character for the NUL, which is trimmed off
    // afterwards.
    const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
    if (length > 0 && length < 32768) {
        path.resize(length + 1);
        DragQueryFileW(drop, 0, path.data(), length + 1);
        path.resize(length);
    }
    // Frees the drop handle before any of the returns below, so refused drops are released too.
    // The path has been copied by now.
    DragFinish(drop);
    auto it = controls_.find({panel, control});
    if (path.empty() || it == controls_.end() || !it->second.hwnd ||
        !resourceOf(it->second.resource).acceptsDrops)
        return;
    const std::string bytes = it->second.latin1 ? std::string() : Narrow(path);
    if (bytes.empty() || static_cast<int>(bytes.size()) > it->second.maxLength) {
        // A path that does not fit is not cut short (it would name another
        // file). The word why comes once the drop has ended.
        MessageBeep(MB_ICONWARNING);
        HWND root = GetAncestor(it->second.hwnd, GA_ROOT);
        const std::string title = Narrow(windowText(root));
        const std::string message = "The path of the dropped file is longer than " +
                                    std::to_string(it->second.maxLength) +
                                    " bytes, the most this field holds. The field stays as it was.";
        {
            // The lock covers only the push and is gone before the post, so the job is already
            // queued when the message is handled.
            std::lock_guard<std::mutex> lock(dirtyMutex_);
            // Title and message are captured by value, as the job runs after this function has
            // returned. Whether the loop has ended is tested at that time, not now.
            jobs_.push_back([this, title, message] {
                if (!loopEnded_)
                    win32::ShowMessageBox(dialogOwner(), title, message);
            });
        }
        post(WM_APP + 2, 0, 0);
        return;
    }
    // Keeps the EN_CHANGE from this write out of onCommand. The drop then commits at once, without
    // waiting for focus to leave.
    applying_ = true;
    setWindowText(it->second.hwnd, Widen(bytes));
    applying_ = false;
    if (OperatorSetText(panel, control, bytes))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

}  // namespace korvex
