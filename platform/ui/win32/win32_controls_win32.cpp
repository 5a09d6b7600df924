// The Win32 view's controls: one standard window per control (its number as
// the window's ID), built, measured and placed. Bringing them in line with
// the model is in win32_apply_win32.cpp, the operator's input in
// win32_input_win32.cpp.

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>
#include <richedit.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

using win32::Widen;

constexpr UINT_PTR kSubclassId = 1;

// Hands a subclassed control's messages to the current view, which decides what to pass on. With
// no current view the control simply behaves as its class does.
LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                              DWORD_PTR)
{
    // WM_NCDESTROY is the last message a window gets, so the subclass has to come off here. The
    // message itself still travels on below.
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, subclassProc, id);
    if (Win32View::current)
        return Win32View::current->controlSubclass(hwnd, message, wParam, lParam);
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace

// The reported length may exceed what is really copied, so the buffer is sized by the first call
// and cut to the count of the second. The extra character holds the terminating null; an empty or
// failed read gives an empty string.
std::wstring windowText(HWND hwnd)
{
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

// Writes only when the text differs. Setting an edit's text again would move its caret to the
// start and send another change notification. A null window is ignored.
void setWindowText(HWND hwnd, const std::wstring &text)
{
    if (hwnd && windowText(hwnd) != text)
        SetWindowTextW(hwnd, text.c_str());
}

std::wstring shownText(const ControlWin &cw, const std::string &bytes)
{
    return Widen(cw.latin1 ? Latin1ToUtf8(bytes) : bytes);
}

// Makes the child with no size or position; placeWindow gives it both later. For a child window
// the menu argument carries the control ID. Returns null when creation fails, in which case no
// font is sent.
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

// The fixed-pitch font goes only to the main window of a string or text box whose resource asks
// for it. Caption, up-down, suffix and LED label keep the message font, which is also what
// measureControl measures suffixes and labels with.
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
    // The identity fields are filled before any window is made, because buildDecoration and
    // setFonts look up the resource and the fonts through `cw`.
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
        // ES_NUMBER refuses the minus sign, so it is set only when the range has no negative
        // values: a range of -10 to 10 gets an edit that takes any character.
        cw.hwnd = createChild(pw, L"EDIT", "",
                              WS_TABSTOP | ES_AUTOHSCROLL | (s.minimum >= 0 ? ES_NUMBER : 0), id,
                              WS_EX_CLIENTEDGE);
        // The up-down writes its position into the edit as plain digits, without thousands
        // separators. It has no alignment style, so it does not attach itself to the edit's side
        // and placeWindow has to position it.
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
        // Without SS_NOTIFY a static control lets the mouse through to its parent and reports no
        // clicks.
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
        // Zero asks for the largest limit the edit supports instead of its default.
        SendMessageW(cw.hwnd, EM_SETLIMITTEXT, 0, 0);
        break;
    case CTRL_DECORATION:
        buildDecoration(pw, cw, id);
        break;
    case CTRL_TIMER:
        // A timer has no window. Its ID leads back to panel and control number through `timers_`,
        // as a window does through `controlWindows_`.
        cw.timerId = nextTimerId_++;
        timers_[cw.timerId] = {s.panel, s.number};
        break;
    case CTRL_TAB:
        // The tab window must exist before its pages are built, since buildTabPages inserts the
        // tabs into it.
        cw.hwnd = createChild(pw, WC_TABCONTROLW, "", WS_TABSTOP | WS_CLIPSIBLINGS, id);
        buildTabPages(pw, cw, s);
        break;
    }
    // Helper windows are entered under the same panel and number as the main one, so a message
    // from an up-down or an LED's label finds its control too. Kinds without a window enter
    // nothing.
    for (HWND w : {cw.hwnd, cw.updown, cw.suffix, cw.ledLabel})
        if (w)
            controlWindows_[w] = {s.panel, s.number};
    if (cw.hwnd && (s.kind == CTRL_LIST || s.kind == CTRL_STRING || s.kind == CTRL_SLIDE))
        SetWindowSubclass(cw.hwnd, subclassProc, kSubclassId, 0);
    setFonts(cw);
}

// A label: a rich document, a fixed area, or plain text that wraps.
void Win32View::buildDecoration(PanelWin &pw, ControlWin &cw, int id)
{
    // The flag set in each branch (`document`, `fitted` or `wraps`) records which form was built.
    // measureControl reads the first two to choose how the label is sized, so they must match the
    // window made here.
    const ResourceEntry &r = resourceOf(cw.resource);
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
}

// A tab control and a page window per page, each page's content built.
void Win32View::buildTabPages(PanelWin &pw, ControlWin &cw, const ControlState &s)
{
    for (size_t i = 0; i < s.pages.size(); ++i) {
        const int page = s.pages[i];
        PanelState pageState;
        if (!GetPanelState(page, &pageState))
            continue;
        // The tab control's own title for a page wins, and the page panel's title fills in when
        // the list is too short: with two pages and one title, the second tab shows its panel's
        // title.
        const std::string title =
            DisplayUtf8(i < s.pageTitles.size() ? s.pageTitles[i] : pageState.title);
        PanelWin &pagePw = panels_[page];
        pagePw.handle = page;
        // A page takes over the top panel of its container, so its controls are measured and drawn
        // with the same fonts and scale.
        pagePw.topPanel = pw.topPanel;
        pagePw.isPage = true;
        pagePw.tabControl = s.number;
        // The page is a child of the panel, not of the tab control, so the two are siblings and
        // placeWindow can use the same coordinates for both. WS_EX_CONTROLPARENT lets the Tab key
        // move into the page's controls. The first page alone starts visible.
        pagePw.hwnd = CreateWindowExW(
            WS_EX_CONTROLPARENT, L"KorvexPage", Widen(title).c_str(),
            WS_CHILD | WS_CLIPSIBLINGS | (i == 0 ? WS_VISIBLE : 0), 0, 0, 0, 0, pw.hwnd,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(pw.nextHelperId++)), instance_, nullptr);
        // TCITEMW takes a pointer to writable characters, hence a named string that lives until
        // the message has been handled.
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
}

// ---- Measuring and placing ---------------------------------------------------------------------

bool Win32View::measureControl(ControlWin &cw, const ControlState &s)
{
    // Works out minimum width, preferred width and preferred height in pixels from the fonts of
    // the top panel, and stores them in `cw`. The result is true when any of the three differs
    // from the last measurement.
    const int top = cw.topPanel;
    const Fonts &f = fontsOf(top);
    const ResourceEntry &r = resourceOf(cw.resource);
    const int lineH = f.height;
    int minW = 0, prefW = 0, prefH = lineH;
    auto p = [this, top](int v) { return px(top, v); };
    switch (cw.kind) {
    case CTRL_BUTTON: {
        const SIZE t = textSize(f.message, DisplayUtf8(s.label), true);
        // With no scaling, a label 40 pixels wide gives the standard 75, and one 90 wide gives
        // 110.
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
        // The longer of the two limits counts, sign included. A range of 0 to 100000 has six
        // characters and gets room for seven; 0 to 99 gets the least, five.
        const int digits = static_cast<int>(
            std::max(std::to_string(s.maximum).size(), std::to_string(s.minimum).size()));
        // The suffix's gap of 4 and the up-down's 17 are subtracted again in placeWindow; change
        // them in both places, or the edit no longer gets the width reserved here.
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
        // The combo box knows its closed height best, so that is used when it is above zero and
        // below three lines. Otherwise the height is estimated from the font.
        RECT rc{};
        if (cw.hwnd && GetWindowRect(cw.hwnd, &rc) && rc.bottom - rc.top > 0 &&
            rc.bottom - rc.top < lineH * 3)
            prefH = rc.bottom - rc.top;
        else
            prefH = lineH + p(10);
        break;
    }
    case CTRL_LED: {
        // placeWindow uses the same sum for the lamp's side. The label gets at least the width of
        // the sample text, so shorter labels leave the control's width unchanged.
        const int d = lineH + p(4);
        const int labelW = std::max(int(textSize(f.message, DisplayUtf8(s.label), false).cx),
                                    int(textSize(f.message, "Upload Error  ", false).cx));
        prefW = minW = d + p(6) + labelW;
        prefH = d;
        break;
    }
    case CTRL_CHART:
        minW = f.averageX * 10;
        prefW = f.averageX * 20;
        prefH = lineH * 2;
        break;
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
            // Room for one letter and an ellipsis. The preferred width is no larger, so a fitted
            // label asks for more only through its resource's `minWidth`.
            minW = int(textSize(f.message, "M\xE2\x80\xA6", false).cx);
            prefW = minW;
            prefH = f.lineHeight * std::max(cw.lines, 1) + p(2);
        } else {
            // Short text asks for its own width; long text is capped and left to wrap. With an
            // average character of 6 pixels, a text 500 wide gets a minimum of 72 and a preference
            // of 240, while one 50 wide gets 50 for both.
            const SIZE t = textSize(f.message, cw.text, false);
            minW = std::min<int>(int(t.cx), f.averageX * 12);
            prefW = std::min<int>(int(t.cx), f.averageX * 40);
            prefH = int(t.cy);
        }
        break;
    case CTRL_TAB:
    case CTRL_TIMER:
        break;
    }
    // `minWidth` counts average characters and can only raise the minimum. The preferred width
    // follows, so it is never below the minimum.
    if (r.minWidth > 0)
        minW = std::max(minW, f.averageX * r.minWidth);
    prefW = std::max(prefW, minW);
    // The comparison has to come before the new sizes overwrite the old ones.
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

// Spreads the rectangle over the control's windows, in the parent's client coordinates.
// SWP_NOZORDER matters for tabs: buildTabPages put the tab control beneath its pages, and moving
// it must not bring it up.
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
        // The edit takes what the others leave. Width 120 with a suffix part of 30 and an up-down
        // of 17 gives an edit of 73; the suffix starts at 94, after its gap of 4, and is 26 wide.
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
        // The lamp is a square centred vertically, shrunk when the row is lower than its usual
        // side. The label spans the full height, and SS_CENTERIMAGE centres its text.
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
        // TCM_ADJUSTRECT with FALSE turns the control's outer rectangle into the area inside the
        // tabs, in place.
        RECT area{r.x, r.y, r.x + r.width, r.y + r.height};
        SendMessageW(cw.hwnd, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        const int w = std::max<int>(area.right - area.left, 0);
        const int h = std::max<int>(area.bottom - area.top, 0);
        // Hidden pages are sized as well, so each already fits when its tab is chosen. `find` is
        // used because indexing could add an entry for an unknown page.
        for (int page : cw.pages) {
            auto p = panels_.find(page);
            if (p == panels_.end())
                continue;
            SetWindowPos(p->second.hwnd, nullptr, area.left, area.top, w, h,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // Inside a page the layout starts at 0, 0, since its controls are children of the page
            // window.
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

}  // namespace korvex
