// The Win32 view's controls brought in line with the model (what changed
// is applied, an equal value left alone), and the controls it draws itself.

#include "win32_chart_win32.h"
#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

using win32::Widen;

// Order counts, and so do value and tooltip: a list with unchanged labels is still refilled when
// one of these differs.
bool sameEntries(const std::vector<ListEntry> &a, const std::vector<ListEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].label != b[i].label || a[i].value != b[i].value || a[i].tooltip != b[i].tooltip)
            return false;
    return true;
}

// A mask of ~0u has these bits set too, so a full apply counts as a changed value.
bool valueChanged(unsigned what)
{
    return (what & (CHANGED_VALUE | CHANGED_TEXT | CHANGED_ENTRIES)) != 0;
}

void applyButton(ControlWin &cw, const ControlState &s)
{
    const std::string label = DisplayUtf8(s.label);
    if (!cw.haveLabel || cw.label != label) {
        setWindowText(cw.hwnd, Widen(label));
        cw.label = label;
        cw.haveLabel = true;
    }
    if (cw.kind != CTRL_BUTTON) {
        const WPARAM check = s.intValue ? BST_CHECKED : BST_UNCHECKED;
        // The mark is asked of the control, not of a copy in cw, so one that differs from the
        // model is set right whatever changed it.
        if (static_cast<WPARAM>(SendMessageW(cw.hwnd, BM_GETCHECK, 0, 0)) != check)
            SendMessageW(cw.hwnd, BM_SETCHECK, check, 0);
    }
}

void applyString(ControlWin &cw, const ControlState &s, unsigned what)
{
    cw.maxLength = s.maxLength;
    // A limit of 0 would mean the largest one an edit control allows, hence at least 1.
    SendMessageW(cw.hwnd, EM_SETLIMITTEXT, static_cast<WPARAM>(std::max(s.maxLength, 1)), 0);
    if (valueChanged(what)) {
        // An equal text is left alone, so that the caret stays put.
        setWindowText(cw.hwnd, shownText(cw, s.text));
        cw.text = s.text;
        cw.haveText = true;
    }
}

// The range goes to the up-down control and the number to cw.hwnd. The range has its own
// comparison, so it is applied even when the value has not changed.
void applyNumeric(ControlWin &cw, const ControlState &s, unsigned what)
{
    if (cw.minimum != s.minimum || cw.maximum != s.maximum) {
        cw.minimum = s.minimum;
        cw.maximum = s.maximum;
        SendMessageW(cw.updown, UDM_SETRANGE32, static_cast<WPARAM>(s.minimum), s.maximum);
    }
    if (valueChanged(what)) {
        cw.intValue = s.intValue;
        setWindowText(cw.hwnd, std::to_wstring(s.intValue));
    }
}

void applyLed(ControlWin &cw, const ControlState &s, unsigned what)
{
    const std::string label = DisplayUtf8(s.label);
    if (!cw.haveLabel || cw.label != label) {
        setWindowText(cw.ledLabel, Widen(label));
        cw.label = label;
        cw.haveLabel = true;
    }
    const bool on = s.intValue != 0;
    // drawItem paints the lamp later from these fields of cw, so a redraw must go with a change of
    // them; ~0u forces one even when nothing differs.
    if (on != cw.on || cw.onColor != s.onColor || cw.offColor != s.offColor || what == ~0u) {
        cw.on = on;
        cw.onColor = s.onColor;
        cw.offColor = s.offColor;
        setWindowText(cw.hwnd, on ? L"on" : L"off");
        InvalidateRect(cw.hwnd, nullptr, TRUE);
    }
}

void applyProgress(ControlWin &cw, const ControlState &s, unsigned what)
{
    // Rounded down as in ProgressBarText, so the bar and its number agree: 42.9 gives 42 in both.
    const int percent = static_cast<int>(std::floor(std::clamp(s.doubleValue, 0.0, 100.0)));
    if (percent != cw.percent) {
        cw.percent = percent;
        SendMessageW(cw.hwnd, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
    }
    // Worked out even when the percentage stands still, since the time left may have changed and
    // the call keeps cw.rate up to date.
    const std::string text =
        s.progressBar ? ProgressBarText(s, &cw.rate, std::chrono::steady_clock::now()) : "";
    if (text != cw.progressText || what == ~0u) {
        cw.progressText = text;
        setWindowText(cw.hwnd, Widen(text));
        // No erase is needed, as paintProgress copies a complete picture over the client area.
        InvalidateRect(cw.hwnd, nullptr, FALSE);
    }
}

void applyTextBox(ControlWin &cw, const ControlState &s, unsigned what)
{
    if (!(what & (CHANGED_TEXT | CHANGED_VALUE)))
        return;
    uint64_t epoch = cw.epoch;
    size_t end = 0;
    const std::string chunk = GetTextBoxTail(s.panel, s.number, &epoch, cw.offset, &end);
    // The box is refilled rather than added to when nothing was applied yet, when the epoch
    // differs from the one last applied, or when the offset lies beyond the reported end.
    const bool reset = !cw.haveText || epoch != cw.epoch || cw.offset > end;
    if (reset) {
        // A CR held back from the old text must not put a line end before the new one.
        cw.pendingCR = false;
        SetWindowTextW(cw.hwnd, Widen(DisplayUtf8(CrLfLineEnds(chunk, &cw.pendingCR))).c_str());
        SendMessageW(cw.hwnd, WM_VSCROLL, SB_BOTTOM, 0);
    } else if (!chunk.empty()) {
        // Follow the newest text unless the operator has scrolled up to read.
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_ALL;
        const bool scrollable = GetScrollInfo(cw.hwnd, SB_VERT, &si) && si.nMax > 0;
        // One line short of the bottom still follows: with nMax 99 and a page of 20 the lowest
        // position is 80, and 80 and 79 follow while 78 does not.
        const bool follow = !scrollable || si.nPos + static_cast<int>(si.nPage) >= si.nMax;
        // The top line and the selection are noted before the insertion below, which can move
        // both.
        const LRESULT firstLine = SendMessageW(cw.hwnd, EM_GETFIRSTVISIBLELINE, 0, 0);
        DWORD selStart = 0, selEnd = 0;
        SendMessageW(cw.hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                     reinterpret_cast<LPARAM>(&selEnd));
        const int length = GetWindowTextLengthW(cw.hwnd);
        // An empty selection at the end makes EM_REPLACESEL append instead of replacing what the
        // operator has marked.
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
}

}  // namespace

// Brings one control in line with its state: first what the kinds share, then what its own kind
// needs, then its measure. A new layout is asked for once at the end, whichever step called for
// it.
void Win32View::applyControl(ControlWin &cw, const ControlState &s, unsigned what)
{
    // Setting a control can make it notify its parent while the call still runs; applying_ marks
    // that time. The old value is put back at the end rather than false, so a nested call does not
    // end the mark of the outer one.
    const bool wasApplying = applying_;
    applying_ = true;
    bool relayoutNeeded = applyShared(cw, s);
    switch (cw.kind) {
    case CTRL_LIST:
        applyList(cw, s, what);
        break;
    case CTRL_SWITCH:
    case CTRL_RADIO:
    case CTRL_BUTTON:
        applyButton(cw, s);
        break;
    case CTRL_STRING:
        applyString(cw, s, what);
        break;
    case CTRL_NUMERIC:
        applyNumeric(cw, s, what);
        break;
    case CTRL_LED:
        applyLed(cw, s, what);
        break;
    case CTRL_SLIDE:
        applyProgress(cw, s, what);
        break;
    case CTRL_TEXTBOX:
        applyTextBox(cw, s, what);
        break;
    case CTRL_DECORATION:
        applyDecoration(cw, s);
        break;
    case CTRL_TIMER:
        applyTimer(cw, s);
        break;
    case CTRL_CHART:
        applyChart(cw, s, what);
        break;
    case CTRL_TAB:
        break;
    }
    // Runs after the contents are applied, and even when a layout is already due, so that its own
    // work is not skipped.
    if (measureControl(cw, s))
        relayoutNeeded = true;
    if (relayoutNeeded)
        relayoutSoon(cw.topPanel);
    applying_ = wasApplying;
}

// What every kind has: shown or hidden, dimmed, its tooltip and caption.
// True when the window needs a new layout.
bool Win32View::applyShared(ControlWin &cw, const ControlState &s)
{
    bool relayoutNeeded = false;
    if (cw.appliedVisible != int(s.visible)) {
        // -1 stands for not yet applied. A visible control then just has its state noted; a hidden
        // one is hidden and asks for a layout.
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
    // With an index of -1 or one beyond the entries, the list keeps just its own tip.
    if (cw.kind == CTRL_LIST && s.index >= 0 && s.index < static_cast<int>(s.entries.size()) &&
        !s.entries[s.index].tooltip.empty())
        tip += (tip.empty() ? "" : "\n") + DisplayUtf8(s.entries[s.index].tooltip);
    // For a fitted control the whole text replaces the tip built above, unless text and label are
    // both empty.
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
    return relayoutNeeded;
}

void Win32View::applyList(ControlWin &cw, const ControlState &s, unsigned what)
{
    if (valueChanged(what)) {
        // CB_RESETCONTENT drops the selection as well, so the index is compared below, after a
        // possible refill.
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
        // With nothing selected the control answers -1, which equals an index of -1, and nothing
        // is sent.
        if (SendMessageW(cw.hwnd, CB_GETCURSEL, 0, 0) != s.index)
            SendMessageW(cw.hwnd, CB_SETCURSEL, static_cast<WPARAM>(s.index), 0);
    }
}

// A document gets its text as HTML or with CR LF line ends. Other decorations get it as it is, and
// if fitted, drawItem wraps cw.text to the item's width at each paint.
void Win32View::applyDecoration(ControlWin &cw, const ControlState &s)
{
    const std::string text = DisplayUtf8(s.text.empty() ? s.label : s.text);
    if (cw.haveText && cw.text == text)
        return;
    cw.text = text;
    cw.haveText = true;
    if (cw.document) {
        const ResourceEntry &r = resourceOf(cw.resource);
        if (r.richText)
            win32::SetDocumentHtml(cw.hwnd, text, fontsOf(cw.topPanel).message, dpiOf(cw.topPanel));
        else
            SetWindowTextW(cw.hwnd, Widen(CrLfLineEnds(text, &cw.pendingCR)).c_str());
    } else {
        SetWindowTextW(cw.hwnd, Widen(text).c_str());
        InvalidateRect(cw.hwnd, nullptr, TRUE);
    }
}

void Win32View::applyChart(ControlWin &cw, const ControlState &s, unsigned what)
{
    if (cw.chart != s.chartValues || cw.chartTop != s.chartTop || cw.onColor != s.onColor ||
        what == ~0u) {
        cw.chart = s.chartValues;
        cw.chartTop = s.chartTop;
        cw.onColor = s.onColor;
        InvalidateRect(cw.hwnd, nullptr, TRUE);
    }
}

void Win32View::applyTimer(ControlWin &cw, const ControlState &s)
{
    // Seconds become milliseconds: 0.25 gives 250. One day, the upper limit, is 86400000 and fits
    // a UINT; an interval that is negative or under half a millisecond ends as 0 and stops the
    // timer.
    const UINT ms = static_cast<UINT>(std::lround(std::clamp(s.interval, 0.0, 86400.0) * 1000.0));
    if (ms == 0) {
        if (cw.timerMs)
            KillTimer(messageWindow_, cw.timerId);
    } else if (ms != cw.timerMs) {
        // SetTimer with the same window and id replaces the running timer and starts its wait
        // anew, so an unchanged interval must not get here.
        SetTimer(messageWindow_, cw.timerId, ms, nullptr);
    }
    cw.timerMs = ms;
}

// ---- Drawing ----------------------------------------------------------------------------------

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
    // Selected before wrapping, because the lambda measures with the font that dc holds.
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
    // dc was handed in with the draw request, so it goes back with the font it came with.
    SelectObject(dc, old);
}

// The bar as the system draws it, with its text over it.
void Win32View::paintProgress(HWND hwnd)
{
    // A null cw still goes through BeginPaint and EndPaint; without them the area would stay
    // invalid and WM_PAINT would keep coming.
    ControlWin *cw = controlOf(hwnd);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    // Bar and text are put together in a memory bitmap, so the screen does not flash the bar
    // without its text.
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap =
        CreateCompatibleBitmap(dc, std::max<int>(rc.right, 1), std::max<int>(rc.bottom, 1));
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    FillRect(memory, &rc, GetSysColorBrush(COLOR_BTNFACE));
    // Lets the next handler in the subclass chain draw the bar into the bitmap. DefSubclassProc
    // belongs inside a subclass procedure of hwnd, so paintProgress has to be called from one.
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
    // A bitmap must not be deleted while a DC holds it, so the old one is selected back first.
    SelectObject(memory, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(memory);
    EndPaint(hwnd, &ps);
}

}  // namespace korvex
