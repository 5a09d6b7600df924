// The help document: the rich texts' HTML (read by html_subset) put into a
// read-only rich edit run by run, with the paragraphs' indents, tab stops
// and spacing. Nothing of the document is OLE or a browser: the rich edit
// only shows text.

#include "win32_extras_win32.h"

#include "html_subset.h"

#include <richedit.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <map>
#include <vector>

namespace korvex::win32 {
namespace {

using html::Block;

// Headings' sizes, as a share of the text's.
constexpr double kHeadingScale[] = {1.8, 1.5, 1.2};
// Lists deeper than this are shown at this depth's indent.
constexpr int kMaxShownDepth = 8;

// The rich edit's class, its library loaded once for the process: the
// newest (Msftedit), else the older one, else a plain edit shows the text.
const wchar_t *DocumentClass()
{
    // Worked out on the first call and kept. The library is never released, because the window
    // class it registers must outlast the document windows.
    static const wchar_t *const name = []() -> const wchar_t * {
        auto load = [](const wchar_t *dll) {
            HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            return module != nullptr || LoadLibraryW(dll) != nullptr;
        };
        if (load(L"Msftedit.dll"))
            return MSFTEDIT_CLASS;
        if (load(L"Riched20.dll"))
            return RICHEDIT_CLASSW;
        // With this class the rich edit messages mean nothing, so CreateDocumentView and
        // SetDocumentHtml each test for it and take a plainer path.
        return L"EDIT";
    }();
    return name;
}

// Goes by the window's class name, ignoring case as Windows does for class names, so it needs no
// record of how the window was created.
bool IsRichEdit(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return _wcsicmp(name, MSFTEDIT_CLASS) == 0 || _wcsicmp(name, RICHEDIT_CLASSW) == 0;
}

// Being called at all means the face exists; returning 0 ends the enumeration after the first hit.
int CALLBACK NoteFont(const LOGFONTW *, const TEXTMETRICW *, DWORD, LPARAM found)
{
    *reinterpret_cast<bool *>(found) = true;
    return 0;
}

bool FontExists(const wchar_t *face)
{
    LOGFONTW lf = {};
    // DEFAULT_CHARSET makes the search cover the face in any character set. The structure starts
    // zeroed, so copying one character less than the field holds leaves the name terminated.
    lf.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(dc, &lf, NoteFont, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

// The fixed-pitch face for code: the first of these that is installed.
const wchar_t *MonospaceFace()
{
    static const wchar_t *const face = []() -> const wchar_t * {
        for (const wchar_t *f : {L"Consolas", L"Cascadia Mono", L"Courier New", L"Lucida Console"})
            if (FontExists(f))
                return f;
        // None was found, so this name is passed on and Windows substitutes the nearest face it
        // has.
        return L"Courier New";
    }();
    return face;
}

// Tries three sources in turn: the font given, used at its own size; the system's message font,
// rescaled to `dpi`; and a fixed face of 9 points.
LOGFONTW BaseLogFont(HFONT baseFont, UINT dpi)
{
    LOGFONTW lf = {};
    if (baseFont && GetObjectW(baseFont, sizeof lf, &lf) == sizeof lf)
        return lf;
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        lf = metrics.lfMessageFont;
        HDC screen = GetDC(nullptr);
        const int systemDpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        // The metrics come at the system's dpi. A height of -12 at 96 becomes -18 for a window at
        // 144.
        lf.lfHeight = MulDiv(lf.lfHeight, static_cast<int>(dpi), systemDpi > 0 ? systemDpi : 96);
        return lf;
    }
    // A point is 1/72 inch, so 9 points at 96 dpi are 12 pixels. The minus sign means character
    // height, without the internal leading.
    lf.lfHeight = -MulDiv(9, static_cast<int>(dpi), 72);
    wcsncpy(lf.lfFaceName, L"Segoe UI", LF_FACESIZE - 1);
    return lf;
}

// Puts the blocks into the rich edit. All sizes are worked out in pixels
// at the window's dpi and handed over in twips at the dpi the rich edit
// draws with (the screen's), so they come out at the pixels meant.
class DocumentWriter {
public:
    DocumentWriter(HWND view, const LOGFONTW &base, UINT dpi) : view_(view), base_(base), dpi_(dpi)
    {
        HDC screen = GetDC(view_);
        renderDpi_ = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(view_, screen);
        if (renderDpi_ <= 0)
            renderDpi_ = 96;
        // A height of -16 gives 16, a cell height of 20 also gives 16, and zero falls back to 9
        // points. The floor of 6 keeps the spacing derived from it above zero.
        textPx_ = base_.lfHeight < 0   ? -base_.lfHeight
                  : base_.lfHeight > 0 ? base_.lfHeight * 4 / 5  // a cell height: less the leading
                                       : MulDiv(9, static_cast<int>(dpi_), 72);
        textPx_ = std::max(textPx_, 6);
    }

    // Expects an empty control, since `position_` starts at 0. Measuring comes first because
    // blockFormats takes indents and tab stops from the widths it collects. The paragraph mark
    // goes between blocks, not after the last, so no blank line trails the text.
    void write(const std::vector<Block> &blocks)
    {
        measure(blocks);
        for (size_t k = 0; k < blocks.size(); ++k) {
            const Block &b = blocks[k];
            const Block *next = k + 1 < blocks.size() ? &blocks[k + 1] : nullptr;
            if (k > 0)
                insert(L"\r", charFormat(textPx_, false, false, false));
            writeBlock(b, k == 0, next);
        }
    }

private:
    // There are 1440 twips to the inch: 16 pixels at 96 dpi are 240 twips, or 12 points.
    LONG twips(double px) const { return static_cast<LONG>(std::lround(px * 1440.0 / renderDpi_)); }
    // Indents and gaps are multiples of the text height, so they grow with the font.
    double unit() const { return textPx_; }

    CHARFORMAT2W charFormat(int heightPx, bool bold, bool italic, bool mono) const
    {
        CHARFORMAT2W cf = {};
        cf.cbSize = sizeof cf;
        // Each attribute named in the mask is set, even when its effect bit is off. That clears
        // underline and strikeout and stops bold or italic carrying over from the text before.
        cf.dwMask = CFM_FACE | CFM_SIZE | CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT |
                    CFM_CHARSET | CFM_COLOR;
        cf.dwEffects = CFE_AUTOCOLOR | (bold ? CFE_BOLD : 0) | (italic ? CFE_ITALIC : 0);
        // Fixed-pitch faces look larger than the text's at one size.
        cf.yHeight = twips(mono ? heightPx * 0.9 : heightPx);
        cf.bCharSet = DEFAULT_CHARSET;
        cf.bPitchAndFamily = mono ? FIXED_PITCH | FF_MODERN : base_.lfPitchAndFamily;
        wcsncpy(cf.szFaceName, mono ? MonospaceFace() : base_.lfFaceName, LF_FACESIZE - 1);
        return cf;
    }

    // Text widths in pixels, in the text's font.
    int textWidth(const std::wstring &text, bool bold) const
    {
        LOGFONTW lf = base_;
        lf.lfHeight = -textPx_;
        lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
        HFONT font = CreateFontIndirectW(&lf);
        HDC dc = GetDC(view_);
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size = {};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        // The font has to leave the device context before it can be deleted.
        SelectObject(dc, old);
        ReleaseDC(view_, dc);
        DeleteObject(font);
        return size.cx;
    }

    // The widest marker at each list depth and the widest cell of each
    // table's columns, so that items and cells line up.
    void measure(const std::vector<Block> &blocks)
    {
        for (const Block &b : blocks) {
            if (b.kind == Block::Kind::ListItem && !b.marker.empty()) {
                // A depth seen for the first time starts at 0, so the first marker sets the width
                // and later ones can only widen it.
                int &hang = hangs_[shownDepth(b)];
                hang = std::max(hang, textWidth(Widen(b.marker), false));
            } else if (b.kind == Block::Kind::TableRow) {
                std::vector<int> &widths = columns_[b.table];
                size_t column = 0;
                std::wstring cell;
                // The first run decides for the whole row whether its cells are measured bold.
                bool bold = !b.runs.empty() && b.runs.front().bold;
                // Closes the current cell: the column list grows if this row is the longest so
                // far, and the column keeps its widest cell.
                auto endCell = [&]() {
                    if (widths.size() <= column)
                        widths.resize(column + 1, 0);
                    widths[column] = std::max(widths[column], textWidth(cell, bold));
                    cell.clear();
                    ++column;
                };
                // Tabs separate the cells. The last has no tab after it, so it is closed after the
                // loop: "a", tab, "b" gives two columns. Line breaks are skipped, so a broken cell
                // is measured as one line.
                for (wchar_t c : Widen(b.text())) {
                    if (c == L'\t')
                        endCell();
                    else if (c != L'\n')
                        cell += c;
                }
                endCell();
            }
        }
    }

    // Depth 0 counts as 1, and 11 as 8. Both the measuring and the lookup go through here, so they
    // agree on the key.
    static int shownDepth(const Block &b) { return std::clamp(b.depth, 1, kMaxShownDepth); }

    // With a unit of 10 pixels, depth 1 is indented by 6 and depth 2 by 24.
    double listIndent(const Block &b) const { return unit() * (0.6 + 1.8 * (shownDepth(b) - 1)); }

    // Distance from the marker's start to the item's text. With a unit of 10, a widest marker of
    // 20 gives 26; a depth without markers gives the least, 13.
    double hang(const Block &b) const
    {
        const auto found = hangs_.find(shownDepth(b));
        const int marker = found == hangs_.end() ? 0 : found->second;
        return std::max(unit() * 1.3, marker + unit() * 0.6);
    }

    // A new paragraph inherits the format of the one before it. Naming these fields in the mask
    // while they are zero resets indents, tab stops and spacing that a block does not set itself.
    PARAFORMAT2 paraFormat() const
    {
        PARAFORMAT2 pf = {};
        pf.cbSize = sizeof pf;
        pf.dwMask = PFM_STARTINDENT | PFM_OFFSET | PFM_RIGHTINDENT | PFM_TABSTOPS |
                    PFM_SPACEBEFORE | PFM_SPACEAFTER | PFM_NUMBERING | PFM_ALIGNMENT;
        pf.wAlignment = PFA_LEFT;
        return pf;
    }

    // The first line's format of a block, and that of its further lines (after a <br>).
    void blockFormats(const Block &b, bool first, const Block *next, PARAFORMAT2 *lead,
                      PARAFORMAT2 *rest) const
    {
        *lead = paraFormat();
        const double paragraphGap = unit() * 0.6;
        lead->dySpaceAfter = twips(paragraphGap);
        switch (b.kind) {
        case Block::Kind::Paragraph:
            break;
        case Block::Kind::Heading:
            lead->dySpaceBefore = first ? 0 : twips(unit() * 0.9);
            lead->dySpaceAfter = twips(unit() * 0.35);
            break;
        case Block::Kind::ListItem: {
            const double left = listIndent(b);
            const double h = hang(b);
            const bool moreOfTheList = next && next->kind == Block::Kind::ListItem;
            lead->dySpaceAfter = twips(moreOfTheList ? unit() * 0.25 : paragraphGap);
            // An item without a marker starts where the text of a marked item starts, so the two
            // line up.
            if (b.marker.empty()) {
                lead->dxStartIndent = twips(left + h);
            } else {
                lead->dxStartIndent = twips(left);
                // `dxOffset` indents the wrapped lines relative to the first. The single tab stop
                // lies at the same place, so the text after the marker and the lines below it
                // share one edge.
                lead->dxOffset = twips(h);
                lead->cTabCount = 1;
                lead->rgxTabs[0] = twips(left + h);
            }
            break;
        }
        case Block::Kind::TableRow: {
            // The table number is compared as well, so two tables in a row are separated by the
            // full gap.
            const bool moreOfTheTable =
                next && next->kind == Block::Kind::TableRow && next->table == b.table;
            lead->dySpaceAfter = twips(moreOfTheTable ? unit() * 0.2 : paragraphGap);
            const auto found = columns_.find(b.table);
            if (found != columns_.end()) {
                const std::vector<int> &widths = found->second;
                double at = 0;
                // One stop for each column but the last, within what `rgxTabs` can hold. Widths of
                // 40, 60 and 30 with a unit of 10 give stops at 52 and 124.
                for (size_t c = 0; c + 1 < widths.size() && c < MAX_TAB_STOPS; ++c) {
                    at += widths[c] + unit() * 1.2;
                    lead->rgxTabs[c] = twips(at);
                    lead->cTabCount = static_cast<SHORT>(c + 1);
                }
                // A long last cell wraps under itself.
                lead->dxOffset = twips(at);
            }
            break;
        }
        }
        *rest = *lead;
        // A line after a break is a paragraph of its own to the rich edit, so the space above the
        // block must not be repeated. In a marked item it starts straight at the text's edge,
        // having no marker to hang.
        rest->dySpaceBefore = 0;
        if (b.kind == Block::Kind::ListItem && !b.marker.empty()) {
            rest->dxStartIndent = lead->dxStartIndent + lead->dxOffset;
            rest->dxOffset = 0;
        }
    }

    void writeBlock(const Block &b, bool first, const Block *next)
    {
        PARAFORMAT2 lead, rest;
        blockFormats(b, first, next, &lead, &rest);
        int sizePx = textPx_;
        const bool heading = b.kind == Block::Kind::Heading;
        // Levels beyond 3 take the third size. Text of 12 pixels gives headings of 22, 18 and 14.
        if (heading)
            sizePx = static_cast<int>(
                std::lround(textPx_ * kHeadingScale[std::clamp(b.level, 1, 3) - 1]));
        // Collects where each line of the block begins, the first one ahead of any marker, for the
        // formatting pass at the end.
        std::vector<LONG> lineStarts = {position_};
        if (b.kind == Block::Kind::ListItem && !b.marker.empty())
            insert(Widen(b.marker) + L"\t", charFormat(sizePx, false, false, false));
        for (const html::Run &run : b.runs) {
            const CHARFORMAT2W cf = charFormat(sizePx, run.bold || heading, run.italic, run.mono);
            std::wstring text = Widen(run.text);
            size_t from = 0;
            for (;;) {
                // Each line break becomes a paragraph mark. Empty pieces are not inserted but
                // their breaks are, so two breaks in a row leave a blank line.
                const size_t brk = text.find(L'\n', from);
                const std::wstring piece =
                    text.substr(from, brk == std::wstring::npos ? brk : brk - from);
                if (!piece.empty())
                    insert(piece, cf);
                if (brk == std::wstring::npos)
                    break;
                insert(L"\r", cf);
                lineStarts.push_back(position_);
                from = brk + 1;
            }
        }
        // Paragraph formats wait until the whole block is in, because a line's end is known only
        // once the next has begun.
        for (size_t k = 0; k < lineStarts.size(); ++k) {
            const bool last = k + 1 == lineStarts.size();
            PARAFORMAT2 pf = k == 0 ? lead : rest;
            if (!last)
                pf.dySpaceAfter = 0;  // the space after a block follows its last line
            // Ending one short of the next start keeps the selection within its own paragraph. For
            // a blank line it is a bare caret, which still formats the paragraph it stands in.
            select(lineStarts[k], last ? position_ : lineStarts[k + 1] - 1);
            SendMessageW(view_, EM_SETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&pf));
        }
    }

    void select(LONG from, LONG to)
    {
        CHARRANGE range = {from, to};
        SendMessageW(view_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    }

    // Appends at `position_`, then selects what was added to give it its character format. The new
    // end is read back from the control instead of being computed from the text's length, so it
    // holds even if the control stored a different number of characters.
    void insert(const std::wstring &text, CHARFORMAT2W cf)
    {
        select(position_, position_);
        SendMessageW(view_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
        CHARRANGE after = {};
        SendMessageW(view_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&after));
        select(position_, after.cpMax);
        SendMessageW(view_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
        position_ = after.cpMax;
    }

    HWND view_;
    LOGFONTW base_;
    UINT dpi_;
    int renderDpi_ = 96;
    int textPx_ = 12;
    // The end of what has been written, in the control's own character positions; insert alone
    // moves it.
    LONG position_ = 0;
    std::map<int, int> hangs_;                 // list depth -> widest marker, pixels
    std::map<int, std::vector<int>> columns_;  // table -> its columns' widths, pixels
};

}  // namespace

HWND CreateDocumentView(HWND parent, int id, DWORD style)
{
    const wchar_t *name = DocumentClass();
    const bool rich = std::wcscmp(name, L"EDIT") != 0;
    // A border asked for is the sunken edge that documents have.
    const DWORD exStyle = (style & WS_BORDER) ? WS_EX_CLIENTEDGE : 0;
    // The sunken edge replaces the plain border, and without a horizontal scroll bar lines wrap at
    // the window's width. ES_NOOLEDRAGDROP is kept from a plain edit because that class reads the
    // same bit as ES_UPPERCASE.
    style = (style & ~(WS_BORDER | WS_POPUP | WS_HSCROLL)) | WS_CHILD | WS_VSCROLL | ES_MULTILINE |
            ES_READONLY | ES_AUTOVSCROLL | (rich ? ES_NOOLEDRAGDROP : 0);
    HWND view = CreateWindowExW(exStyle, name, L"", style, 0, 0, 0, 0, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                GetModuleHandleW(nullptr), nullptr);
    if (view && rich) {
        // No notifications go to the parent, addresses are not turned into links, and no undo
        // history builds up while the document is written.
        SendMessageW(view, EM_SETEVENTMASK, 0, 0);
        SendMessageW(view, EM_AUTOURLDETECT, FALSE, 0);
        SendMessageW(view, EM_SETUNDOLIMIT, 0, 0);
        // The default limit, 32767 characters, is less than a long help text.
        SendMessageW(view, EM_EXLIMITTEXT, 0, 16 * 1024 * 1024);
    }
    return view;
}

void SetDocumentHtml(HWND documentView, const std::string &html, HFONT baseFont, UINT dpi)
{
    // A null or already destroyed window is left alone, before any parsing is done.
    if (documentView == nullptr || !IsWindow(documentView))
        return;
    if (dpi == 0)
        dpi = USER_DEFAULT_SCREEN_DPI;
    const std::vector<Block> blocks = html::ParseHtmlSubset(html::TextAsUtf8(html));
    // The plain edit gets the text without formatting. It breaks lines only at a carriage return
    // and line feed together, so each line feed is given its partner.
    if (!IsRichEdit(documentView)) {
        std::wstring text;
        for (wchar_t c : Widen(html::PlainText(blocks))) {
            if (c == L'\n')
                text += L'\r';
            text += c;
        }
        SetWindowTextW(documentView, text.c_str());
        return;
    }
    // Drawing stays off while the writer moves the selection about. Nothing is repainted
    // meanwhile, which is why the end of this function turns it on and invalidates the window.
    SendMessageW(documentView, WM_SETREDRAW, FALSE, 0);
    // Remembered so that the control ends up as it was found, read-only or not.
    const bool readOnly = (GetWindowLongW(documentView, GWL_STYLE) & ES_READONLY) != 0;
    SendMessageW(documentView, EM_SETREADONLY, FALSE, 0);
    SetWindowTextW(documentView, L"");
    const LOGFONTW base = BaseLogFont(baseFont, dpi);
    const int margin = MulDiv(6, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    SendMessageW(documentView, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                 MAKELPARAM(margin, margin));
    DocumentWriter(documentView, base, dpi).write(blocks);
    // Writing leaves the selection at the end of the text, so the caret and the view are both
    // brought back to the top.
    CHARRANGE start = {0, 0};
    SendMessageW(documentView, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&start));
    SendMessageW(documentView, EM_EMPTYUNDOBUFFER, 0, 0);
    SendMessageW(documentView, EM_SETREADONLY, readOnly ? TRUE : FALSE, 0);
    SendMessageW(documentView, WM_VSCROLL, SB_TOP, 0);
    SendMessageW(documentView, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(documentView, nullptr, TRUE);
}

}  // namespace korvex::win32
