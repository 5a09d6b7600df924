// The Win32 view's windows: a top-level window per panel and a page window
// per tab page, made, shown, hidden and discarded, their tooltips, and the
// window procedure that turns the controls' notifications into input. Their
// layout is in win32_layout_win32.cpp.

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>

namespace korvex {

using win32::Widen;

// ---- Panels ------------------------------------------------------------------------------------

PanelWin *Win32View::panelOf(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    // A window without an entry gives null. That is the case while CreateWindowExW is still
    // running and after destroyPanel has erased the record, and panelProc relies on it for both.
    for (auto &p : panels_)
        if (p.second.hwnd == hwnd)
            return &p.second;
    return nullptr;
}

// Goes from the window to its key and from there to the control. Caption windows are registered
// under their control's key too, so they lead to the same ControlWin.
ControlWin *Win32View::controlOf(HWND hwnd)
{
    auto it = controlWindows_.find(hwnd);
    if (it == controlWindows_.end())
        return nullptr;
    auto c = controls_.find(it->second);
    return c == controls_.end() ? nullptr : &c->second;
}

ControlWin *Win32View::controlById(HWND parent, int id)
{
    PanelWin *pw = panelOf(parent);
    if (!pw)
        return nullptr;
    auto it = controls_.find({pw->handle, id});
    return it == controls_.end() ? nullptr : &it->second;
}

// The order matters when one event carries several flags: buildPanel ignores a handle it already
// knows, so the old panel has to go before a new one is built, and visibility needs the window to
// exist.
void Win32View::applyPanelEvent(int panel, unsigned what)
{
    if (what & CHANGED_PANEL_DISCARDED)
        destroyPanel(panel);
    if (what & CHANGED_PANEL_LOADED)
        buildPanel(panel);
    if (what & (CHANGED_PANEL_SHOWN | CHANGED_PANEL_HIDDEN))
        applyVisibility(panel, what);
}

void Win32View::buildPanel(int panel)
{
    PanelState state;
    if (panels_.count(panel) || !GetPanelState(panel, &state) || state.isTabPage)
        return;
    if (!firstPanel_)
        firstPanel_ = panel;
    PanelWin &pw = panels_[panel];
    pw.handle = panel;
    pw.topPanel = panel;
    // A provisional value for the time until the window exists. It is replaced by the window's own
    // DPI below, before anything is measured.
    pw.dpi = systemDpi();
    // Not WS_CLIPCHILDREN: a group box draws only its frame and title, so the
    // panel must paint the background under it.
    const DWORD style = WS_OVERLAPPEDWINDOW;
    pw.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"KorvexPanel",
                              Widen(DisplayUtf8(state.title)).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, 200, 100, nullptr, nullptr, instance_, nullptr);
    // The entry is removed again, so a later load event for the same panel can try afresh instead
    // of finding a record without a window.
    if (!pw.hwnd) {
        panels_.erase(panel);
        return;
    }
    pw.dpi = windowDpi(pw.hwnd);
    pw.tooltip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, pw.hwnd, nullptr, instance_, nullptr);
    // The tooltip has to exist before buildContent, because setTooltip does nothing for a panel
    // without one. Setting a maximum width lets long tips wrap, and a tip stays up for 30 seconds.
    if (pw.tooltip) {
        SendMessageW(pw.tooltip, TTM_SETMAXTIPWIDTH, 0, px(panel, 420));
        SendMessageW(pw.tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
    }
    buildContent(pw, state);
    // Sizes the window to its content before it is shown, so the 200 by 100 used at creation is
    // not seen.
    relayout(panel, true);
    if (state.visible)
        applyVisibility(panel, CHANGED_PANEL_SHOWN);
}

void Win32View::destroyPanel(int panel)
{
    if (panel == firstPanel_)
        firstPanel_ = 0;  // the next panel made is the main window
    // Collects the panel and its pages, including pages of tab controls that sit on pages, before
    // anything is erased; once a record is gone, its list of pages is gone too.
    std::vector<int> pending{panel};
    std::vector<int> gone;
    while (!pending.empty()) {
        const int h = pending.back();
        pending.pop_back();
        auto it = panels_.find(h);
        if (it == panels_.end())
            continue;
        gone.push_back(h);
        pending.insert(pending.end(), it->second.pages.begin(), it->second.pages.end());
    }
    HWND window = nullptr;
    for (int h : gone) {
        for (auto it = controls_.begin(); it != controls_.end();) {
            if (it->first.first == h) {
                // The timer runs on the message window, not on the panel's, so it would go on
                // firing after the panel's window is destroyed.
                if (it->second.timerId) {
                    KillTimer(messageWindow_, it->second.timerId);
                    timers_.erase(it->second.timerId);
                }
                it = controls_.erase(it);
            } else {
                ++it;
            }
        }
        auto p = panels_.find(h);
        // Only the top-level window is kept for destruction, since Windows destroys child windows
        // with their parent.
        if (h == panel && !p->second.isPage)
            window = p->second.hwnd;
        panels_.erase(p);
    }
    for (auto it = controlWindows_.begin(); it != controlWindows_.end();) {
        if (std::find(gone.begin(), gone.end(), it->second.first) != gone.end())
            it = controlWindows_.erase(it);
        else
            ++it;
    }
    if (window) {
        // The discard may come from a handler inside one of this window's
        // notifications: hidden now, destroyed when the loop is back.
        ShowWindow(window, SW_HIDE);
        // The record is already erased, so panelProc finds no panel for this window when the
        // message arrives and destroys it. If the message cannot be posted, the window is
        // destroyed here.
        if (!PostMessageW(window, kDestroyLaterMessage, 0, 0))
            DestroyWindow(window);
        // After the loop has ended nobody fetches posted messages, so waiting for one would leave
        // the window behind.
        if (loopEnded_)
            DestroyWindow(window);
    }
}

void Win32View::applyVisibility(int panel, unsigned what)
{
    auto it = panels_.find(panel);
    if (it == panels_.end() || it->second.isPage || !it->second.hwnd)
        return;
    PanelState state;
    // The panel's present state counts, not the event, which may be outdated by now; the flag
    // decides only if the state cannot be read. A shown event also raises a window that was
    // already visible.
    const bool visible =
        GetPanelState(panel, &state) ? state.visible : (what & CHANGED_PANEL_SHOWN) != 0;
    HWND w = it->second.hwnd;
    if (visible) {
        if (!IsWindowVisible(w))
            ShowWindow(w, SW_SHOW);
        if (what & CHANGED_PANEL_SHOWN) {
            SetForegroundWindow(w);
            BringWindowToTop(w);
        }
    } else if (IsWindowVisible(w)) {
        ShowWindow(w, SW_HIDE);
    }
}

void Win32View::closePanelWindow(int panel)
{
    // A close handler that returns nonzero has dealt with the request. Otherwise the panel is
    // hidden and not discarded, so it can be shown again.
    if (!DispatchPanelEvent(panel, EVENT_CLOSE))
        HidePanel(panel);
}

void Win32View::selectPage(int tabPanel, int tabControl, int index)
{
    auto it = controls_.find({tabPanel, tabControl});
    if (it == controls_.end() || !it->second.hwnd)
        return;
    ControlWin &cw = it->second;
    if (SendMessageW(cw.hwnd, TCM_GETCURSEL, 0, 0) != index)
        SendMessageW(cw.hwnd, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    HWND shownPage = nullptr;
    // Pages are in the order of the tabs. The others are hidden before the chosen one is shown, so
    // two pages do not overlap; an index without a page hides them all.
    for (size_t i = 0; i < cw.pages.size(); ++i) {
        auto p = panels_.find(cw.pages[i]);
        if (p == panels_.end())
            continue;
        if (static_cast<int>(i) == index)
            shownPage = p->second.hwnd;
        else
            ShowWindow(p->second.hwnd, SW_HIDE);
    }
    if (shownPage) {
        ShowWindow(shownPage, SW_SHOWNA);
        // IsWindowVisible also takes the parents into account, so a control on a hidden page
        // counts as invisible although it was not hidden itself.
        HWND focus = GetFocus();
        // Focus left on a page that is now hidden goes to the tab control.
        if (focus && !IsWindowVisible(focus))
            SetFocus(cw.hwnd);
    }
}

// ---- Tooltips
// ------------------------------------------------------------------------------------

void Win32View::setTooltip(ControlWin &cw, HWND window, const std::string &text)
{
    auto top = panels_.find(cw.topPanel);
    if (!window || top == panels_.end() || !top->second.tooltip)
        return;
    HWND tooltip = top->second.tooltip;
    const std::wstring wide = Widen(text);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = GetParent(window);
    ti.uId = reinterpret_cast<UINT_PTR>(window);
    ti.lpszText = const_cast<wchar_t *>(wide.c_str());
    // A dimmed window takes no mouse input: its parent does, and a second
    // tool over the control's place on the parent shows the same tip.
    TOOLINFOW place = ti;
    place.uFlags = TTF_SUBCLASS;
    // The number is given out once per control and kept, so later calls update or delete the same
    // tool instead of adding another. A control's other windows, such as its caption, get no
    // second tool.
    if (window == cw.hwnd && !cw.dimmedTipId)
        cw.dimmedTipId = nextTipId_++;
    place.uId = cw.dimmedTipId;
    const bool withPlace = window == cw.hwnd;
    if (text.empty()) {
        SendMessageW(tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        if (withPlace)
            SendMessageW(tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&place));
        return;
    }
    for (TOOLINFOW *tool : {&ti, withPlace ? &place : nullptr}) {
        if (!tool)
            continue;
        // Asks whether the tool exists, to choose between updating and adding. The text pointer is
        // cleared because the tooltip would otherwise write the present text into that buffer.
        TOOLINFOW probe = *tool;
        probe.lpszText = nullptr;
        if (SendMessageW(tooltip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&probe))) {
            SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(tool));
        } else {
            if (tool == &place) {
                GetWindowRect(window, &place.rect);
                MapWindowPoints(HWND_DESKTOP, place.hwnd, reinterpret_cast<POINT *>(&place.rect),
                                2);
            }
            SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(tool));
        }
    }
}

// Has to follow a move of the control: the second tool is a fixed rectangle in the parent's client
// coordinates and does not follow the window. The parent and the id identify the tool, so nothing
// happens before setTooltip has given out an id.
void Win32View::placeDimmedTooltip(ControlWin &cw)
{
    auto top = panels_.find(cw.topPanel);
    if (!cw.hwnd || !cw.dimmedTipId || top == panels_.end() || !top->second.tooltip)
        return;
    TOOLINFOW place{};
    place.cbSize = sizeof place;
    place.hwnd = GetParent(cw.hwnd);
    place.uId = cw.dimmedTipId;
    GetWindowRect(cw.hwnd, &place.rect);
    MapWindowPoints(HWND_DESKTOP, place.hwnd, reinterpret_cast<POINT *>(&place.rect), 2);
    SendMessageW(top->second.tooltip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&place));
}

// ---- The window procedure of panels and pages ---------------------------------------------------

LRESULT Win32View::panelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    PanelWin *pw = panelOf(hwnd);
    if (message == kDestroyLaterMessage) {
        if (!pw)
            DestroyWindow(hwnd);  // a discarded panel's window
        return 0;
    }
    if (!pw)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    // Copied because a handler called below may discard the panel and erase its record; after such
    // a call pw must not be used.
    const int handle = pw->handle;
    switch (message) {
    case WM_CLOSE:
        closePanelWindow(handle);
        return 0;
    case WM_COMMAND:
        onCommand(hwnd, LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_NOTIFY:
        onNotify(hwnd, reinterpret_cast<NMHDR *>(lParam));
        return 0;
    case WM_VSCROLL:
        // A nonzero lParam means the message comes from a control, not from the panel's own scroll
        // bar. The value is committed when the scrolling stops or settles on a position, and the
        // key is copied so the call does not depend on cw staying in place.
        if (lParam) {
            ControlWin *cw = controlOf(reinterpret_cast<HWND>(lParam));
            if (cw && cw->kind == CTRL_NUMERIC && !applying_ &&
                (LOWORD(wParam) == SB_THUMBPOSITION || LOWORD(wParam) == SB_ENDSCROLL)) {
                const Key key{cw->panel, cw->number};
                commitNumeric(key.first, key.second);
            }
            return 0;
        }
        break;
    case WM_DRAWITEM:
        drawItem(reinterpret_cast<DRAWITEMSTRUCT *>(lParam));
        return TRUE;
    case WM_CTLCOLORSTATIC: {
        // The log reads as text, on the window colour, though it is read-only.
        ControlWin *cw = controlOf(reinterpret_cast<HWND>(lParam));
        if (cw && cw->kind == CTRL_TEXTBOX) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    }
    case WM_SIZE:
        // A minimised window has an empty client area; laying out for that would push it back to
        // its minimum size.
        if (!pw->isPage && wParam != SIZE_MINIMIZED) {
            relayout(handle, false);
        }
        return 0;
    case WM_GETMINMAXINFO:
        // Zero until the first relayout, so the messages sent during creation get the default
        // limits. The stored size is for the client area and has to be grown by the frame, since
        // the system expects the outer size.
        if (!pw->isPage && pw->minClientWidth > 0) {
            RECT r{0, 0, pw->minClientWidth, pw->minClientHeight};
            adjustForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                         static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), pw->dpi);
            auto *info = reinterpret_cast<MINMAXINFO *>(lParam);
            info->ptMinTrackSize.x = r.right - r.left;
            info->ptMinTrackSize.y = r.bottom - r.top;
            return 0;
        }
        break;
    case 0x02E0: {  // WM_DPICHANGED
        if (!pw->isPage)
            dpiChanged(handle, HIWORD(wParam), reinterpret_cast<const RECT *>(lParam));
        return 0;
    }
    case WM_ACTIVATE:
        if (!pw->isPage) {
            // The focused control is remembered when the window loses activation and gets the
            // focus back on return. If it has since been destroyed, hidden or disabled, the first
            // control in tab order takes it.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus && IsChild(hwnd, focus))
                    pw->lastFocus = focus;
            } else {
                HWND focus = pw->lastFocus;
                if (!focus || !IsWindow(focus) || !IsWindowVisible(focus) ||
                    !IsWindowEnabled(focus))
                    focus = GetNextDlgTabItem(hwnd, nullptr, FALSE);
                if (focus)
                    SetFocus(focus);
            }
            // DefWindowProcW would put the focus on the panel window itself and undo the choice
            // made above.
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace korvex
