// The Win32 view's controls: one standard window per control (its number as
// the window's ID), built, measured, placed and brought in line with the
// model, and the operator's input from their notifications.

#include "win32_chart_win32.h"
#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>
#include <richedit.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cwchar>

namespace korvex {
namespace {

using win32::Narrow;
using win32::Widen;

constexpr UINT_PTR kSubclassId = 1;

LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                              DWORD_PTR)
{
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, subclassProc, id);
    if (Win32View::current)
        return Win32View::current->controlSubclass(hwnd, message, wParam, lParam);
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

std::wstring windowText(HWND hwnd)
{
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

void setWindowText(HWND hwnd, const std::wstring &text)
{
    if (hwnd && windowText(hwnd) != text)
        SetWindowTextW(hwnd, text.c_str());
}

// A Latin-1 field's characters are its bytes: those above U+00FF have none.
std::string latin1Bytes(const std::wstring &text, bool *dropped)
{
    std::string bytes;
    *dropped = false;
    for (wchar_t c : text) {
        if (c == 0 || c > 0xFF)
            *dropped = true;
        else
            bytes += static_cast<char>(c);
    }
    return bytes;
}

std::wstring shownText(const ControlWin &cw, const std::string &bytes)
{
    return Widen(cw.latin1 ? Latin1ToUtf8(bytes) : bytes);
}

// The bytes a string field holds, within its capacity.
std::string fieldBytes(const ControlWin &cw, const std::wstring &text)
{
    bool dropped = false;
    if (cw.latin1) {
        std::string bytes = latin1Bytes(text, &dropped);
        if (static_cast<int>(bytes.size()) > cw.maxLength)
            bytes.resize(static_cast<size_t>(std::max(cw.maxLength, 0)));
        return bytes;
    }
    std::wstring kept;
    for (wchar_t c : text)
        if (c != 0)
            kept += c;
    return CutUtf8(Narrow(kept), static_cast<size_t>(std::max(cw.maxLength, 0)));
}

bool sameEntries(const std::vector<ListEntry> &a, const std::vector<ListEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].label != b[i].label || a[i].value != b[i].value || a[i].tooltip != b[i].tooltip)
            return false;
    return true;
}

bool valueChanged(unsigned what)
{
    return (what & (CHANGED_VALUE | CHANGED_TEXT | CHANGED_ENTRIES)) != 0;
}

}  // namespace

HWND Win32View::createChild(PanelWin &pw, const wchar_t *cls, const std::string &text, DWORD style,
                            int id, DWORD exStyle)
{
    HWND hwnd = CreateWindowExW(exStyle, cls, Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                                0, 0, 0, pw.hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                instance_, nullptr);
    if (hwnd)
        SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fontsOf(pw.topPanel).message),
                     FALSE);
    return hwnd;
}

void Win32View::setFonts(ControlWin &cw)
{
    const Fonts &fonts = fontsOf(cw.topPanel);
    const ResourceEntry &r = resourceOf(cw.resource);
    HFONT own = r.monospace && (cw.kind == CTRL_STRING || cw.kind == CTRL_TEXTBOX) ? fonts.mono
                                                                                   : fonts.message;
    for (HWND w : {cw.caption, cw.updown, cw.suffix, cw.ledLabel})
        if (w)
            SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.message), TRUE);
    if (cw.hwnd)
        SendMessageW(cw.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(own), TRUE);
}

void Win32View::buildControl(PanelWin &pw, ControlWin &cw, const ControlState &s)
{
    cw.panel = s.panel;
    cw.number = s.number;
    cw.kind = s.kind;
    cw.topPanel = pw.topPanel;
    cw.parent = pw.hwnd;
    cw.resource = s.resource;
    const ResourceEntry &r = resourceOf(s.resource);
    cw.latin1 = r.latin1;
    const int id = s.number;
    const std::string label = DisplayUtf8(s.label);
    switch (s.kind) {
    case CTRL_LIST:
        cw.hwnd = createChild(pw, WC_COMBOBOXW, "",
                              WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_HASSTRINGS, id);
        break;
    case CTRL_SWITCH:
        cw.hwnd = createChild(pw, L"BUTTON", label, WS_TABSTOP | BS_AUTOCHECKBOX, id);
        break;
    case CTRL_RADIO:
        // The handlers set both buttons of a pair; the model decides.
        cw.hwnd = createChild(pw, L"BUTTON", label, WS_TABSTOP | BS_RADIOBUTTON, id);
        break;
    case CTRL_BUTTON:
        cw.hwnd = createChild(pw, L"BUTTON", label, WS_TABSTOP | BS_PUSHBUTTON, id);
        break;
    case CTRL_STRING:
        cw.hwnd = createChild(pw, L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, id, WS_EX_CLIENTEDGE);
        if (!r.placeholder.empty())
            SendMessageW(cw.hwnd, EM_SETCUEBANNER, TRUE,
                         reinterpret_cast<LPARAM>(Widen(r.placeholder).c_str()));
        if (r.acceptsDrops)
            DragAcceptFiles(cw.hwnd, TRUE);
        break;
    case CTRL_NUMERIC:
        cw.hwnd = createChild(pw, L"EDIT", "",
                              WS_TABSTOP | ES_AUTOHSCROLL | (s.minimum >= 0 ? ES_NUMBER : 0), id,
                              WS_EX_CLIENTEDGE);
        cw.updown = createChild(pw, UPDOWN_CLASSW, "",
                                UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS | UDS_HOTTRACK,
                                pw.nextHelperId++);
        SendMessageW(cw.updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(cw.hwnd), 0);
        SendMessageW(cw.updown, UDM_SETRANGE32, static_cast<WPARAM>(s.minimum), s.maximum);
        if (!r.suffix.empty())
            cw.suffix = createChild(pw, L"STATIC", r.suffix, SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE,
                                    pw.nextHelperId++);
        break;
    case CTRL_LED:
        cw.hwnd = createChild(pw, L"STATIC", "off", SS_OWNERDRAW | SS_NOTIFY, id);
        cw.ledLabel = createChild(pw, L"STATIC", "",
                                  SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_CENTERIMAGE | SS_NOTIFY,
                                  pw.nextHelperId++);
        break;
    case CTRL_CHART:
        cw.hwnd = createChild(pw, L"STATIC", "", SS_OWNERDRAW | SS_NOTIFY, id);
        break;
    case CTRL_SLIDE:
        cw.hwnd = createChild(pw, PROGRESS_CLASSW, "", PBS_SMOOTH, id);
        SendMessageW(cw.hwnd, PBM_SETRANGE32, 0, 100);
        break;
    case CTRL_TEXTBOX:
        cw.hwnd = createChild(pw, L"EDIT", "",
                              WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                              id, WS_EX_CLIENTEDGE);
        SendMessageW(cw.hwnd, EM_SETLIMITTEXT, 0, 0);
        break;
    case CTRL_DECORATION:
        if (r.document || r.richText) {
            cw.document = true;
            cw.hwnd = win32::CreateDocumentView(pw.hwnd, id,
                                                WS_CHILD | WS_VISIBLE | WS_VSCROLL |
                                                    (r.document ? WS_TABSTOP | WS_BORDER : 0));
            if (cw.hwnd)
                SendMessageW(cw.hwnd, WM_SETFONT,
                             reinterpret_cast<WPARAM>(fontsOf(pw.topPanel).message), FALSE);
            // A rich label (not a document) stands on the window's own colour.
            if (cw.hwnd && !r.document)
                SendMessageW(cw.hwnd, EM_SETBKGNDCOLOR, 0,
                             static_cast<LPARAM>(GetSysColor(COLOR_BTNFACE)));
        } else if (r.lines > 0) {
            // A fixed area: a long text wraps within it and ends in an ellipsis.
            cw.fitted = true;
            cw.lines = r.lines;
            cw.hwnd = createChild(pw, L"STATIC", "", SS_OWNERDRAW | SS_NOTIFY, id);
        } else {
            cw.wraps = true;
            cw.hwnd = createChild(pw, L"STATIC", "", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, id);
        }
        break;
    case CTRL_TIMER:
        cw.timerId = nextTimerId_++;
        timers_[cw.timerId] = {s.panel, s.number};
        break;
    case CTRL_TAB: {
        cw.hwnd = createChild(pw, WC_TABCONTROLW, "", WS_TABSTOP | WS_CLIPSIBLINGS, id);
        for (size_t i = 0; i < s.pages.size(); ++i) {
            const int page = s.pages[i];
            PanelState pageState;
            if (!GetPanelState(page, &pageState))
                continue;
            const std::string title =
                DisplayUtf8(i < s.pageTitles.size() ? s.pageTitles[i] : pageState.title);
            PanelWin &pagePw = panels_[page];
            pagePw.handle = page;
            pagePw.topPanel = pw.topPanel;
            pagePw.isPage = true;
            pagePw.tabControl = s.number;
            pagePw.hwnd = CreateWindowExW(
                WS_EX_CONTROLPARENT, L"KorvexPage", Widen(title).c_str(),
                WS_CHILD | WS_CLIPSIBLINGS | (i == 0 ? WS_VISIBLE : 0), 0, 0, 0, 0, pw.hwnd,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(pw.nextHelperId++)), instance_,
                nullptr);
            std::wstring wide = Widen(title);
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = wide.data();
            SendMessageW(cw.hwnd, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
            cw.pages.push_back(page);
            pw.pages.push_back(page);
            buildContent(pagePw, pageState);
        }
        // Below its pages, so that it never paints over them.
        SetWindowPos(cw.hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        break;
    }
    }
    for (HWND w : {cw.hwnd, cw.updown, cw.suffix, cw.ledLabel})
        if (w)
            controlWindows_[w] = {s.panel, s.number};
    if (cw.hwnd && (s.kind == CTRL_LIST || s.kind == CTRL_STRING || s.kind == CTRL_SLIDE))
        SetWindowSubclass(cw.hwnd, subclassProc, kSubclassId, 0);
    setFonts(cw);
}

// ---- Measuring and placing ---------------------------------------------------------------------

bool Win32View::measureControl(ControlWin &cw, const ControlState &s)
{
    const int top = cw.topPanel;
    const Fonts &f = fontsOf(top);
    const ResourceEntry &r = resourceOf(cw.resource);
    const int lineH = f.height;
    int minW = 0, prefW = 0, prefH = lineH;
    auto p = [this, top](int v) { return px(top, v); };
    switch (cw.kind) {
    case CTRL_BUTTON: {
        const SIZE t = textSize(f.message, DisplayUtf8(s.label), true);
        prefW = std::max(p(75), int(t.cx) + p(20));
        prefH = std::max(p(23), lineH + p(10));
        minW = prefW;
        break;
    }
    case CTRL_SWITCH:
    case CTRL_RADIO: {
        const SIZE t = textSize(f.message, DisplayUtf8(s.label), true);
        prefW = minW = int(t.cx) + p(13) + p(10);
        prefH = std::max(p(17), lineH + p(4));
        break;
    }
    case CTRL_STRING:
        prefH = lineH + p(9);
        minW = f.averageX * 8 + p(8);
        prefW = f.averageX * 17 + p(8);
        break;
    case CTRL_NUMERIC: {
        const int digits = static_cast<int>(
            std::max(std::to_string(s.maximum).size(), std::to_string(s.minimum).size()));
        const int suffixW = cw.suffix ? int(textSize(f.message, r.suffix, false).cx) + p(4) : 0;
        prefW = minW = f.averageX * std::max(digits + 1, 5) + p(12) + p(17) + suffixW;
        prefH = lineH + p(9);
        break;
    }
    case CTRL_LIST: {
        int widest = f.averageX * 8;
        for (const ListEntry &e : s.entries)
            widest =
                std::max<int>(widest, int(textSize(f.message, DisplayUtf8(e.label), false).cx));
        minW = f.averageX * 8 + p(30);
        prefW = widest + p(30);
        RECT rc{};
        if (cw.hwnd && GetWindowRect(cw.hwnd, &rc) && rc.bottom - rc.top > 0 &&
            rc.bottom - rc.top < lineH * 3)
            prefH = rc.bottom - rc.top;
        else
            prefH = lineH + p(10);
        break;
    }
    case CTRL_LED: {
        const int d = lineH + p(4);
        const int labelW = std::max(int(textSize(f.message, DisplayUtf8(s.label), false).cx),
                                    int(textSize(f.message, "Upload Error  ", false).cx));
        prefW = minW = d + p(6) + labelW;
        prefH = d;
        break;
    }
    case CTRL_SLIDE:
        minW = int(textSize(f.message, "100 %", false).cx) + p(24);
        prefW = p(200);
        prefH = std::max(p(20), lineH + p(8));
        break;
    case CTRL_TEXTBOX:
        minW = p(200);
        prefW = f.averageX * 60;
        prefH = f.lineHeight * 12;
        break;
    case CTRL_DECORATION:
        if (cw.document) {
            minW = p(160);
            prefW = f.averageX * 60;
            prefH = f.lineHeight * (r.document ? 16 : 9);
        } else if (cw.fitted) {
            minW = int(textSize(f.message, "M\xE2\x80\xA6", false).cx);
            prefW = minW;
            prefH = f.lineHeight * std::max(cw.lines, 1) + p(2);
        } else {
            const SIZE t = textSize(f.message, cw.text, false);
            minW = std::min<int>(int(t.cx), f.averageX * 12);
            prefW = std::min<int>(int(t.cx), f.averageX * 40);
            prefH = int(t.cy);
        }
        break;
    case CTRL_CHART:
        minW = f.averageX * 10;
        prefW = f.averageX * 20;
        prefH = lineH * 2;
        break;
    case CTRL_TAB:
    case CTRL_TIMER:
        break;
    }
    if (r.minWidth > 0)
        minW = std::max(minW, f.averageX * r.minWidth);
    prefW = std::max(prefW, minW);
    const bool changed =
        minW != cw.minWidth || prefW != cw.preferredWidth || prefH != cw.preferredHeight;
    cw.minWidth = minW;
    cw.preferredWidth = prefW;
    cw.preferredHeight = prefH;
    return changed;
}

void Win32View::placeControl(ControlWin &cw, const layout::Rect &r)
{
    placeWindow(cw, r);
    placeDimmedTooltip(cw);
}

void Win32View::placeWindow(ControlWin &cw, const layout::Rect &r)
{
    const int top = cw.topPanel;
    switch (cw.kind) {
    case CTRL_NUMERIC: {
        const Fonts &f = fontsOf(top);
        const int suffixW =
            cw.suffix
                ? int(textSize(f.message, resourceOf(cw.resource).suffix, false).cx) + px(top, 4)
                : 0;
        const int updownW = px(top, 17);
        const int editW = std::max(r.width - suffixW - updownW, 0);
        SetWindowPos(cw.hwnd, nullptr, r.x, r.y, editW, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(cw.updown, nullptr, r.x + editW, r.y, updownW, r.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        if (cw.suffix)
            SetWindowPos(cw.suffix, nullptr, r.x + editW + updownW + px(top, 4), r.y,
                         suffixW - px(top, 4), r.height, SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    }
    case CTRL_LED: {
        const int d = std::min(r.height, fontsOf(top).height + px(top, 4));
        SetWindowPos(cw.hwnd, nullptr, r.x, r.y + (r.height - d) / 2, d, d,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(cw.ledLabel, nullptr, r.x + d + px(top, 6), r.y,
                     std::max(r.width - d - px(top, 6), 0), r.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    }
    case CTRL_LIST:
        // A combo box's height includes its drop-down list.
        SetWindowPos(cw.hwnd, nullptr, r.x, r.y, r.width, r.height + px(top, 240),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    case CTRL_TAB: {
        SetWindowPos(cw.hwnd, nullptr, r.x, r.y, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
        RECT area{r.x, r.y, r.x + r.width, r.y + r.height};
        SendMessageW(cw.hwnd, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        const int w = std::max<int>(area.right - area.left, 0);
        const int h = std::max<int>(area.bottom - area.top, 0);
        for (int page : cw.pages) {
            auto p = panels_.find(page);
            if (p == panels_.end())
                continue;
            SetWindowPos(p->second.hwnd, nullptr, area.left, area.top, w, h,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            layout::Place(p->second.root, {0, 0, w, h});
            placeWindows(p->second, p->second.root);
        }
        break;
    }
    default:
        if (cw.hwnd)
            SetWindowPos(cw.hwnd, nullptr, r.x, r.y, r.width, r.height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    }
}

// ---- Applying the model -------------------------------------------------------------------------

void Win32View::applyControl(ControlWin &cw, const ControlState &s, unsigned what)
{
    const bool wasApplying = applying_;
    applying_ = true;
    bool relayoutNeeded = false;
    if (cw.appliedVisible != int(s.visible)) {
        if (cw.appliedVisible != -1 || !s.visible) {
            for (HWND w : {cw.hwnd, cw.caption, cw.updown, cw.suffix, cw.ledLabel})
                if (w)
                    ShowWindow(w, s.visible ? SW_SHOWNA : SW_HIDE);
            relayoutNeeded = true;
        }
        cw.appliedVisible = s.visible;
    }
    if (cw.appliedDimmed != int(s.dimmed)) {
        cw.appliedDimmed = s.dimmed;
        for (HWND w : {cw.hwnd, cw.caption, cw.updown, cw.suffix, cw.ledLabel})
            if (w)
                EnableWindow(w, !s.dimmed);
    }
    // A list shows its entry's own tip (the port's device) after its own.
    std::string tip = DisplayUtf8(s.tooltip);
    if (cw.kind == CTRL_LIST && s.index >= 0 && s.index < static_cast<int>(s.entries.size()) &&
        !s.entries[s.index].tooltip.empty())
        tip += (tip.empty() ? "" : "\n") + DisplayUtf8(s.entries[s.index].tooltip);
    if (cw.fitted) {
        const std::string &whole = s.text.empty() ? s.label : s.text;
        if (!whole.empty())
            tip = DisplayUtf8(whole);  // what may not fit is there in full
    }
    if (tip != cw.tooltip) {
        cw.tooltip = tip;
        for (HWND w : {cw.hwnd, cw.caption, cw.ledLabel})
            setTooltip(cw, w, tip);
    }
    if (cw.caption) {
        const std::string caption = DisplayUtf8(s.label);
        if (caption != cw.captionText) {
            cw.captionText = caption;
            setWindowText(cw.caption, Widen(caption));
            relayoutNeeded = true;
        }
    }
    const std::string label = DisplayUtf8(s.label);
    switch (cw.kind) {
    case CTRL_LIST:
        if (valueChanged(what)) {
            if (!cw.haveEntries || !sameEntries(cw.entries, s.entries)) {
                SendMessageW(cw.hwnd, CB_RESETCONTENT, 0, 0);
                int widest = 0;
                const Fonts &f = fontsOf(cw.topPanel);
                for (const ListEntry &e : s.entries) {
                    const std::string text = DisplayUtf8(e.label);
                    SendMessageW(cw.hwnd, CB_ADDSTRING, 0,
                                 reinterpret_cast<LPARAM>(Widen(text).c_str()));
                    widest = std::max<int>(widest, int(textSize(f.message, text, false).cx));
                }
                SendMessageW(cw.hwnd, CB_SETDROPPEDWIDTH, widest + px(cw.topPanel, 24), 0);
                cw.entries = s.entries;
                cw.haveEntries = true;
            }
            if (SendMessageW(cw.hwnd, CB_GETCURSEL, 0, 0) != s.index)
                SendMessageW(cw.hwnd, CB_SETCURSEL, static_cast<WPARAM>(s.index), 0);
        }
        break;
    case CTRL_SWITCH:
    case CTRL_RADIO:
    case CTRL_BUTTON:
        if (!cw.haveLabel || cw.label != label) {
            setWindowText(cw.hwnd, Widen(label));
            cw.label = label;
            cw.haveLabel = true;
        }
        if (cw.kind != CTRL_BUTTON) {
            const WPARAM check = s.intValue ? BST_CHECKED : BST_UNCHECKED;
            if (static_cast<WPARAM>(SendMessageW(cw.hwnd, BM_GETCHECK, 0, 0)) != check)
                SendMessageW(cw.hwnd, BM_SETCHECK, check, 0);
        }
        break;
    case CTRL_STRING:
        cw.maxLength = s.maxLength;
        SendMessageW(cw.hwnd, EM_SETLIMITTEXT, static_cast<WPARAM>(std::max(s.maxLength, 1)), 0);
        if (valueChanged(what)) {
            // An equal text is left alone, so that the caret stays put.
            setWindowText(cw.hwnd, shownText(cw, s.text));
            cw.text = s.text;
            cw.haveText = true;
        }
        break;
    case CTRL_NUMERIC:
        if (cw.minimum != s.minimum || cw.maximum != s.maximum) {
            cw.minimum = s.minimum;
            cw.maximum = s.maximum;
            SendMessageW(cw.updown, UDM_SETRANGE32, static_cast<WPARAM>(s.minimum), s.maximum);
        }
        if (valueChanged(what)) {
            cw.intValue = s.intValue;
            setWindowText(cw.hwnd, std::to_wstring(s.intValue));
        }
        break;
    case CTRL_LED: {
        if (!cw.haveLabel || cw.label != label) {
            setWindowText(cw.ledLabel, Widen(label));
            cw.label = label;
            cw.haveLabel = true;
        }
        const bool on = s.intValue != 0;
        if (on != cw.on || cw.onColor != s.onColor || cw.offColor != s.offColor || what == ~0u) {
            cw.on = on;
            cw.onColor = s.onColor;
            cw.offColor = s.offColor;
            setWindowText(cw.hwnd, on ? L"on" : L"off");
            InvalidateRect(cw.hwnd, nullptr, TRUE);
        }
        break;
    }
    case CTRL_SLIDE: {
        const int percent = static_cast<int>(std::floor(std::clamp(s.doubleValue, 0.0, 100.0)));
        if (percent != cw.percent) {
            cw.percent = percent;
            SendMessageW(cw.hwnd, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
        }
        const std::string text =
            s.progressBar ? ProgressBarText(s, &cw.rate, std::chrono::steady_clock::now()) : "";
        if (text != cw.progressText || what == ~0u) {
            cw.progressText = text;
            setWindowText(cw.hwnd, Widen(text));
            InvalidateRect(cw.hwnd, nullptr, FALSE);
        }
        break;
    }
    case CTRL_TEXTBOX: {
        if (!(what & (CHANGED_TEXT | CHANGED_VALUE)))
            break;
        uint64_t epoch = cw.epoch;
        size_t end = 0;
        const std::string chunk = GetTextBoxTail(s.panel, s.number, &epoch, cw.offset, &end);
        const bool reset = !cw.haveText || epoch != cw.epoch || cw.offset > end;
        if (reset) {
            cw.pendingCR = false;
            SetWindowTextW(cw.hwnd, Widen(DisplayUtf8(CrLfLineEnds(chunk, &cw.pendingCR))).c_str());
            SendMessageW(cw.hwnd, WM_VSCROLL, SB_BOTTOM, 0);
        } else if (!chunk.empty()) {
            // Follow the newest text unless the operator has scrolled up to read.
            SCROLLINFO si{};
            si.cbSize = sizeof si;
            si.fMask = SIF_ALL;
            const bool scrollable = GetScrollInfo(cw.hwnd, SB_VERT, &si) && si.nMax > 0;
            const bool follow = !scrollable || si.nPos + static_cast<int>(si.nPage) >= si.nMax;
            const LRESULT firstLine = SendMessageW(cw.hwnd, EM_GETFIRSTVISIBLELINE, 0, 0);
            DWORD selStart = 0, selEnd = 0;
            SendMessageW(cw.hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                         reinterpret_cast<LPARAM>(&selEnd));
            const int length = GetWindowTextLengthW(cw.hwnd);
            SendMessageW(cw.hwnd, EM_SETSEL, static_cast<WPARAM>(length), length);
            const std::wstring add = Widen(DisplayUtf8(CrLfLineEnds(chunk, &cw.pendingCR)));
            SendMessageW(cw.hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(add.c_str()));
            if (follow) {
                SendMessageW(cw.hwnd, WM_VSCROLL, SB_BOTTOM, 0);
            } else {
                SendMessageW(cw.hwnd, EM_SETSEL, selStart, static_cast<LPARAM>(selEnd));
                const LRESULT nowFirst = SendMessageW(cw.hwnd, EM_GETFIRSTVISIBLELINE, 0, 0);
                SendMessageW(cw.hwnd, EM_LINESCROLL, 0, firstLine - nowFirst);
            }
        }
        cw.haveText = true;
        cw.epoch = epoch;
        cw.offset = end;
        break;
    }
    case CTRL_DECORATION: {
        const std::string text = DisplayUtf8(s.text.empty() ? s.label : s.text);
        if (cw.haveText && cw.text == text)
            break;
        cw.text = text;
        cw.haveText = true;
        if (cw.document) {
            const ResourceEntry &r = resourceOf(cw.resource);
            if (r.richText)
                win32::SetDocumentHtml(cw.hwnd, text, fontsOf(cw.topPanel).message,
                                       dpiOf(cw.topPanel));
            else
                SetWindowTextW(cw.hwnd, Widen(CrLfLineEnds(text, &cw.pendingCR)).c_str());
        } else {
            SetWindowTextW(cw.hwnd, Widen(text).c_str());
            InvalidateRect(cw.hwnd, nullptr, TRUE);
        }
        break;
    }
    case CTRL_TIMER: {
        const UINT ms =
            static_cast<UINT>(std::lround(std::clamp(s.interval, 0.0, 86400.0) * 1000.0));
        if (ms == 0) {
            if (cw.timerMs)
                KillTimer(messageWindow_, cw.timerId);
        } else if (ms != cw.timerMs) {
            SetTimer(messageWindow_, cw.timerId, ms, nullptr);
        }
        cw.timerMs = ms;
        break;
    }
    case CTRL_CHART:
        if (cw.chart != s.chartValues || cw.chartTop != s.chartTop || cw.onColor != s.onColor ||
            what == ~0u) {
            cw.chart = s.chartValues;
            cw.chartTop = s.chartTop;
            cw.onColor = s.onColor;
            InvalidateRect(cw.hwnd, nullptr, TRUE);
        }
        break;
    case CTRL_TAB:
        break;
    }
    if (measureControl(cw, s))
        relayoutNeeded = true;
    if (relayoutNeeded)
        relayoutSoon(cw.topPanel);
    applying_ = wasApplying;
}

// ---- Drawing
// ---------------------------------------------------------------------------------------

void Win32View::drawItem(DRAWITEMSTRUCT *draw)
{
    ControlWin *cw = draw ? controlOf(draw->hwndItem) : nullptr;
    if (!cw)
        return;
    HDC dc = draw->hDC;
    const RECT rc = draw->rcItem;
    FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
    if (cw->kind == CTRL_LED) {
        win32::PaintLed(dc, rc, cw->on ? cw->onColor : cw->offColor, dpiOf(cw->topPanel));
        return;
    }
    if (cw->kind == CTRL_CHART) {
        win32::PaintChart(dc, rc, cw->chart, cw->chartTop, cw->onColor,
                          IsWindowEnabled(draw->hwndItem) != FALSE);
        return;
    }
    if (!cw->fitted)
        return;
    HGDIOBJ old = SelectObject(dc, fontsOf(cw->topPanel).message);
    const WrappedText wrapped =
        WrapLines(cw->text, rc.right - rc.left, cw->lines, [dc](const std::string &text) {
            const std::wstring wide = Widen(text);
            SIZE size{};
            GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
            return static_cast<int>(size.cx);
        });
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc,
                 GetSysColor(IsWindowEnabled(draw->hwndItem) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    const int step = fontsOf(cw->topPanel).lineHeight;
    for (size_t i = 0; i < wrapped.lines.size(); ++i) {
        const std::wstring line = Widen(wrapped.lines[i]);
        TextOutW(dc, rc.left, rc.top + static_cast<int>(i) * step, line.c_str(),
                 static_cast<int>(line.size()));
    }
    SelectObject(dc, old);
}

// The bar as the system draws it, with its text over it.
void Win32View::paintProgress(HWND hwnd)
{
    ControlWin *cw = controlOf(hwnd);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap =
        CreateCompatibleBitmap(dc, std::max<int>(rc.right, 1), std::max<int>(rc.bottom, 1));
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    FillRect(memory, &rc, GetSysColorBrush(COLOR_BTNFACE));
    DefSubclassProc(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory),
                    PRF_CLIENT | PRF_ERASEBKGND);
    if (cw && !cw->progressText.empty()) {
        HGDIOBJ oldFont = SelectObject(memory, fontsOf(cw->topPanel).message);
        SetBkMode(memory, TRANSPARENT);
        SetTextColor(memory, GetSysColor(COLOR_WINDOWTEXT));
        const std::wstring text = Widen(cw->progressText);
        DrawTextW(memory, text.c_str(), static_cast<int>(text.size()), &rc,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(memory, oldFont);
    }
    BitBlt(dc, 0, 0, rc.right, rc.bottom, memory, 0, 0, SRCCOPY);
    SelectObject(memory, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(memory);
    EndPaint(hwnd, &ps);
}

// ---- Operator input
// -----------------------------------------------------------------------------------

LRESULT Win32View::controlSubclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ControlWin *cw = controlOf(hwnd);
    if (!cw)
        return DefSubclassProc(hwnd, message, wParam, lParam);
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
        if (cw->kind == CTRL_STRING && cw->latin1 && wParam > 0xFF) {
            MessageBeep(MB_OK);
            return 0;
        }
        break;
    case WM_DROPFILES:
        if (cw->kind == CTRL_STRING) {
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
    ControlWin *cw = ctl ? controlOf(ctl) : controlById(parent, id);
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
            if (OperatorSetInt(key.first, key.second, value))
                DispatchCtrlEvent(key.first, key.second, EVENT_COMMIT);
            resync(key.first, key.second);
        }
        break;
    case CTRL_LIST:
        if (code == CBN_SELCHANGE) {
            const int index = static_cast<int>(SendMessageW(cw->hwnd, CB_GETCURSEL, 0, 0));
            ControlState s;
            if (GetControlState(key.first, key.second, &s) && index != s.index &&
                OperatorSetIndex(key.first, key.second, index))
                DispatchCtrlEvent(key.first, key.second, EVENT_VAL_CHANGED);
            resync(key.first, key.second);
        }
        break;
    case CTRL_STRING:
        if (code == EN_KILLFOCUS) {
            commitString(key.first, key.second, false);
        } else if (code == EN_CHANGE) {
            // Typed or pasted text stays within the field's bytes.
            const std::wstring text = windowText(cw->hwnd);
            const std::wstring kept = shownText(*cw, fieldBytes(*cw, text));
            if (kept != text) {
                MessageBeep(MB_OK);
                applying_ = true;
                SetWindowTextW(cw->hwnd, kept.c_str());
                SendMessageW(cw->hwnd, EM_SETSEL, kept.size(), static_cast<LPARAM>(kept.size()));
                applying_ = false;
            }
        }
        break;
    case CTRL_NUMERIC:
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
        const int index = static_cast<int>(SendMessageW(cw->hwnd, TCM_GETCURSEL, 0, 0));
        selectPage(cw->panel, cw->number, index);
    }
}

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
    const bool number = end && end != text.c_str() && *end == 0;
    if (number) {
        const int value = static_cast<int>(std::clamp<long long>(parsed, s.minimum, s.maximum));
        if (value != s.intValue && OperatorSetInt(panel, control, value))
            DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    }
    // What is not a number, or out of range, shows the value that holds.
    resync(panel, control);
    if (!number || parsed < s.minimum || parsed > s.maximum) {
        auto again = controls_.find({panel, control});
        ControlState now;
        if (again != controls_.end() && GetControlState(panel, control, &now))
            setWindowText(again->second.hwnd, std::to_wstring(now.intValue));
    }
}

void Win32View::fileDropped(int panel, int control, HDROP drop)
{
    std::wstring path;
    const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
    if (length > 0 && length < 32768) {
        path.resize(length + 1);
        DragQueryFileW(drop, 0, path.data(), length + 1);
        path.resize(length);
    }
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
            std::lock_guard<std::mutex> lock(dirtyMutex_);
            jobs_.push_back([this, title, message] {
                if (!loopEnded_)
                    win32::ShowMessageBox(dialogOwner(), title, message);
            });
        }
        post(WM_APP + 2, 0, 0);
        return;
    }
    applying_ = true;
    setWindowText(it->second.hwnd, Widen(bytes));
    applying_ = false;
    if (OperatorSetText(panel, control, bytes))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

}  // namespace korvex
