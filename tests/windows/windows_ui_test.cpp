// The Win32 view's extras on real windows (under Wine with a display): text
// conversion, the LED drawn into a bitmap, the help document's rich edit,
// the pop-ups answered by a helper thread as an operator would, and the
// program's resources (manifest, version, icon), which this test carries too.

#include "html_subset.h"
#include "resource_file.h"
#include "userint.h"
#include "win32_extras_win32.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <richedit.h>
#include <shlwapi.h>  // DLLVERSIONINFO

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvex::win32::ColourOf;
using korvex::win32::Narrow;
using korvex::win32::PaintLed;
using korvex::win32::Widen;

// Exercises the Win32 helpers on real GDI objects, windows and dialogs, and reads the results back
// through the system's own calls rather than from the helpers. Small RAII classes hold the bitmap,
// the top-level window and the temporary folder, so a test's resources go when its scope ends. A
// modal pop-up blocks the thread that shows it, so a helper thread finds the dialog, records what
// it shows and presses a button. Those records may be read only after the helper has been joined,
// which is why each pop-up sits in an inner block. The closing tests inspect the manifest, version
// data and icon of the running test program itself.
TEST(Win32TextTest, Utf8AndUtf16RoundTrip)
{
    // Each pair is checked in both directions, so it must be the one exact encoding of its text.
    // The last one passes explicit lengths because a plain literal would end at its embedded zero.
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"COM5", L"COM5"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         L"Gr\u00FC\u00DFe \u20AC"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
        {"\xF0\x9F\x98\x80!", L"\xD83D\xDE00!"},  // beyond the BMP: a surrogate pair
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Widen(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(Narrow(c.wide), c.utf8) << c.utf8;
    }
}

TEST(Win32TextTest, InvalidTextBecomesReplacementCharacters)
{
    // The literal is split because a hex escape takes in as many hex digits as follow: "\xFFb"
    // would be one escape and not a byte and a letter.
    EXPECT_EQ(Widen("a\xFF"
                    "b"),
              L"a\uFFFDb");
    EXPECT_EQ(Widen("a\x80"
                    "b"),
              L"a\uFFFDb");
    EXPECT_EQ(Narrow(std::wstring(L"a\xD800"
                                  L"b")),
              "a\xEF\xBF\xBD"
              "b");  // a lone surrogate
    // Overlong forms, encoded surrogates and cut sequences: replaced, never
    // passed on as what they seem to encode, and the text around them stays.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
        const std::wstring wide = Widen("<" + bad + ">");
        // Stops here when the text is too short: front(), back() and the substr() below need both
        // brackets to be present.
        ASSERT_GE(wide.size(), 3u) << bad;
        EXPECT_EQ(wide.front(), L'<');
        EXPECT_EQ(wide.back(), L'>');
        EXPECT_NE(wide.find(L'\uFFFD'), std::wstring::npos) << bad;
        // How many replacement characters a bad sequence yields is left open; there must be at
        // least one, and nothing else between the brackets.
        for (wchar_t c : wide.substr(1, wide.size() - 2))
            EXPECT_EQ(c, L'\uFFFD') << bad;
    }
}

TEST(Win32LedTest, ColoursAreTheModelsRgb)
{
    EXPECT_EQ(ColourOf(VAL_RED), RGB(255, 0, 0));
    EXPECT_EQ(ColourOf(VAL_GREEN), RGB(0, 255, 0));
    EXPECT_EQ(ColourOf(VAL_YELLOW), RGB(255, 255, 0));
    EXPECT_EQ(ColourOf(VAL_GRAY), RGB(128, 128, 128));
    // The model keeps red in the highest of three bytes and a COLORREF keeps it in the lowest, so
    // 0x123456 has to come out as 0x563412.
    EXPECT_EQ(ColourOf(0x123456), RGB(0x12, 0x34, 0x56));
    EXPECT_EQ(ColourOf(0x7F123456), RGB(0x12, 0x34, 0x56));  // only 24 bits are a colour
}

// A 32-bit bitmap of one background colour, selected into a memory DC.
class Canvas {
public:
    Canvas(int width, int height, COLORREF background) : width_(width), height_(height)
    {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height makes the bitmap top-down: its first row in memory is the top one.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        // The DC's former bitmap is kept because it has to be selected back before ours can be
        // deleted.
        old_ = SelectObject(dc_, bitmap_);
        HBRUSH brush = CreateSolidBrush(background);
        RECT all = {0, 0, width, height};
        FillRect(dc_, &all, brush);
        DeleteObject(brush);
    }
    ~Canvas()
    {
        // The order matters: a bitmap still selected into a DC cannot be deleted, so it is swapped
        // out first and the DC goes last.
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    COLORREF at(int x, int y) const
    {
        // GDI may hold drawing calls back in a batch; flushing completes them before the pixel is
        // read.
        GdiFlush();
        return GetPixel(dc_, x, y);
    }

private:
    int width_, height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void *bits_ = nullptr;
};

// A plain sum from 0 to 765, unweighted by how the eye sees the channels; it serves only to
// compare two colours.
int Brightness(COLORREF c)
{
    return GetRValue(c) + GetGValue(c) + GetBValue(c);
}

TEST(Win32LedTest, TheLampIsItsColourWithADarkRimInsideItsRectangle)
{
    const COLORREF background = RGB(200, 0, 200);
    const struct {
        RECT rect;
        UINT dpi;
        int colour;
    } cases[] = {
        {{10, 10, 30, 30}, 96, VAL_GREEN},
        {{5, 7, 45, 47}, 192, VAL_RED},
        {{3, 3, 16, 16}, 120, VAL_YELLOW},
        {{0, 20, 60, 40}, 96, VAL_GRAY},  // wider than high: a circle in the middle
        {{2, 2, 62, 62}, 0, 0x2060C0},    // no dpi given: as at 96
    };
    for (const auto &c : cases) {
        // A fresh canvas for each case, so no pixel of an earlier lamp can satisfy a later check.
        Canvas canvas(64, 64, background);
        PaintLed(canvas.dc(), c.rect, c.colour, c.dpi);
        const int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
        const int side = std::min(w, h);
        // The circle's diameter is the shorter side, centred in the rectangle. For {0, 20, 60, 40}
        // the sides are 60 and 20, so side is 20 and the centre is (30, 30).
        const int cx = c.rect.left + w / 2, cy = c.rect.top + h / 2;
        EXPECT_EQ(canvas.at(cx, cy), ColourOf(c.colour)) << c.colour;
        // Outside the circle, in the rectangle's corner, the background shows.
        EXPECT_EQ(canvas.at(c.rect.left, c.rect.top), background) << c.colour;
        // A RECT excludes its right and bottom edges, so the last pixel inside is one less in each
        // direction.
        EXPECT_EQ(canvas.at(c.rect.right - 1, c.rect.bottom - 1), background) << c.colour;
        // Nothing is drawn outside the rectangle.
        if (c.rect.top > 0) {
            EXPECT_EQ(canvas.at(cx, c.rect.top - 1), background);
        }
        // The rim, at the circle's lowest point: darker than the lamp.
        const int rimY = cy - side / 2 + side - 1 - static_cast<int>(c.dpi / 96);
        // The row probed is the circle's last one, moved up by one pixel per 96 dpi. For {5, 7,
        // 45, 47} at 192 dpi it is 27 - 20 + 40 - 1 - 2 = 44, while the circle ends at row 46.
        // With a dpi of 0 nothing is subtracted and the last row itself is read.
        const COLORREF rim = canvas.at(cx, rimY);
        EXPECT_LT(Brightness(rim), Brightness(ColourOf(c.colour))) << c.colour;
        // The brightness check alone would not do: the background sums to 400, which is darker
        // than the yellow lamp's 510, so a missing rim could pass for a dark one.
        EXPECT_NE(rim, background) << c.colour;
    }
}

TEST(Win32LedTest, AnEmptyRectangleOrNoDcDrawsNothing)
{
    Canvas canvas(16, 16, RGB(1, 2, 3));
    // Three ways to have nothing to draw: a width of zero, edges in reverse order (10 to 2 is a
    // width of -8), and no DC. The last cannot touch the canvas, so there the call only has to
    // return.
    PaintLed(canvas.dc(), RECT{8, 8, 8, 20}, VAL_RED, 96);
    PaintLed(canvas.dc(), RECT{10, 10, 2, 2}, VAL_RED, 96);
    PaintLed(nullptr, RECT{0, 0, 16, 16}, VAL_RED, 96);
    // ASSERT ends the test at the first wrong pixel instead of reporting up to 256 of them.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(canvas.at(x, y), RGB(1, 2, 3));
}

// A top-level window of our own for the controls and pop-ups to belong to.
class Window {
public:
    // The class stays registered for the life of the process, so registering it again for a later
    // Window fails, and CreateWindowExW then uses the class already there. That is why the result
    // is not looked at. Without WS_VISIBLE the window stays hidden.
    Window()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KorvexExtrasTest";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"extras", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                                nullptr, nullptr, wc.hInstance, nullptr);
    }
    // Destroying the window also destroys its child controls, so tests do not destroy the views
    // they create in it. It must happen on the thread that created the window.
    ~Window() { DestroyWindow(hwnd_); }
    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_;
};

std::wstring ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring DocumentText(HWND view)
{
    // The length is asked for in characters and exactly, in the same code page as the text below,
    // so that the count fits the buffer made from it.
    GETTEXTLENGTHEX length = {GTL_NUMCHARS | GTL_PRECISE, 1200};
    const LRESULT count =
        SendMessageW(view, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
    // The spare elements leave room for the terminating zero, and the zero fill ends the string
    // even if less is copied.
    std::vector<wchar_t> buffer(static_cast<size_t>(count) + 16, L'\0');
    GETTEXTEX get = {};
    // This size is in bytes, unlike the count above, which is in characters.
    get.cb = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    get.flags = GT_DEFAULT;
    get.codepage = 1200;
    SendMessageW(view, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get),
                 reinterpret_cast<LPARAM>(buffer.data()));
    std::wstring text(buffer.data());
    // Drops the line feed of each CR LF pair and keeps the CR, so "a\r\nb" becomes "a\rb". Each
    // round removes one character, so the loop ends.
    for (size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;)
        text.erase(at + 1, 1);
    return text;
}

// Asks for the text by the ordinary window call, so it works for dialogs and controls of other
// kinds too. From the helper thread the call waits until the thread owning the window answers,
// which a modal dialog's message loop does.
std::wstring WindowText(HWND window)
{
    std::vector<wchar_t> buffer(static_cast<size_t>(GetWindowTextLengthW(window)) + 16, L'\0');
    GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
    std::wstring text(buffer.data());
    for (size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;)
        text.erase(at + 1, 1);
    return text;
}

// Brings the parser's plain text into the form the document is read back in, where a single CR
// parts the paragraphs.
std::wstring Paragraphs(const std::string &plainUtf8)
{
    std::wstring text = Widen(plainUtf8);
    for (wchar_t &c : text)
        if (c == L'\n')
            c = L'\r';
    return text;
}

// The format of the first occurrence of `what` in the document.
CHARFORMAT2W FormatOf(HWND view, const std::wstring &what, PARAFORMAT2 *paragraph = nullptr)
{
    const std::wstring text = DocumentText(view);
    const size_t at = text.find(what);
    EXPECT_NE(at, std::wstring::npos) << Narrow(what);
    // An index into the text serves as a position in the control because DocumentText leaves one
    // character per paragraph end. With CR LF pairs each earlier paragraph would shift the range
    // by one.
    CHARRANGE range = {static_cast<LONG>(at), static_cast<LONG>(at + what.size())};
    // The format messages work on the selection, so asking for a format moves the view's
    // selection.
    SendMessageW(view, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    CHARFORMAT2W cf = {};
    // The size tells the control which version of the structure it gets, and so which fields it
    // may fill.
    cf.cbSize = sizeof cf;
    SendMessageW(view, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
    if (paragraph) {
        *paragraph = {};
        paragraph->cbSize = sizeof *paragraph;
        SendMessageW(view, EM_GETPARAFORMAT, 0, reinterpret_cast<LPARAM>(paragraph));
    }
    return cf;
}

TEST(Win32DocumentTest, TheDocumentShowsTheTextWithMarkersAndStyles)
{
    Window top;
    HWND view =
        korvex::win32::CreateDocumentView(top.hwnd(), 2, WS_VISIBLE | WS_TABSTOP | WS_BORDER);
    ASSERT_NE(view, nullptr);
    // Window class names are not case-sensitive, so the comparison is not either.
    EXPECT_EQ(_wcsicmp(ClassOf(view).c_str(), L"RICHEDIT50W"), 0) << Narrow(ClassOf(view));
    EXPECT_EQ(GetWindowLongPtrW(view, GWLP_ID), 2);
    EXPECT_TRUE(GetWindowLongW(view, GWL_STYLE) & ES_READONLY);
    MoveWindow(view, 0, 0, 600, 400, FALSE);

    const std::string html =
        "<h2>Title</h2><p>Some <b>bold</b>, <i>slanted</i> and <tt>code</tt>.</p>"
        "<ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>"
        "<table><tr><th>Text</th><th>Meaning</th></tr><tr><td>Done!</td><td>it worked</td></tr>"
        "</table><p>x &amp; y&hellip; &#8364; Gr\xC3\xBC\xC3\x9F"
        "e</p>";
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    // The test owns this font and deletes it only after the second document has been set with it.
    HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    korvex::win32::SetDocumentHtml(view, html, font, 96);

    // List markers are real characters followed by a tab, and table cells are parted by tabs.
    // Paragraphs are separated, not ended, by a CR, so none follows the last one.
    const std::wstring expected = L"Title\rSome bold, slanted and code.\r\u2022\tone\r\u2022\ttwo\r"
                                  L"1.\tfirst\r2.\tsecond\rText\tMeaning\rDone!\tit worked\r"
                                  L"x & y\u2026 \u20AC Gr\u00FC\u00DFe";
    // The same text is read in two ways, by the rich edit's own message and as window text, and
    // then compared with what the parser gives as plain text.
    EXPECT_EQ(DocumentText(view), expected);
    EXPECT_EQ(WindowText(view), expected);
    EXPECT_EQ(DocumentText(view),
              Paragraphs(korvex::html::PlainText(korvex::html::ParseHtmlSubset(html))));

    // Body text is the baseline that the heading and the code font are measured against.
    const CHARFORMAT2W plain = FormatOf(view, L"Some");
    EXPECT_FALSE(plain.dwEffects & (CFE_BOLD | CFE_ITALIC));
    const CHARFORMAT2W heading = FormatOf(view, L"Title");
    EXPECT_TRUE(heading.dwEffects & CFE_BOLD);
    // Heights are in twips, 20 to a point, and the heading has to be more than a quarter taller:
    // with body text of 180 twips (9 points), above 225.
    EXPECT_GT(heading.yHeight, plain.yHeight * 5 / 4);
    EXPECT_TRUE(FormatOf(view, L"bold").dwEffects & CFE_BOLD);
    EXPECT_TRUE(FormatOf(view, L"slanted").dwEffects & CFE_ITALIC);
    EXPECT_TRUE(FormatOf(view, L"Meaning").dwEffects & CFE_BOLD);
    EXPECT_FALSE(FormatOf(view, L"it worked").dwEffects & CFE_BOLD);
    const CHARFORMAT2W code = FormatOf(view, L"code");
    EXPECT_NE(std::wstring(code.szFaceName), std::wstring(plain.szFaceName));
    // The two lowest bits hold the pitch; the others hold the font family and would spoil the
    // comparison.
    EXPECT_EQ(code.bPitchAndFamily & 3, FIXED_PITCH);

    // A list item's text stands at its tab stop, and a wrapped line under it.
    PARAFORMAT2 item;
    FormatOf(view, L"first", &item);
    EXPECT_GT(item.dxOffset, 0);
    ASSERT_GE(item.cTabCount, 1);
    // The low 24 bits of a tab stop are its position, and the rest are its alignment and leader.
    // The offset is the indent of wrapped lines relative to the first, so a start of 200 and an
    // offset of 300 need a tab at 500 for both to line up.
    EXPECT_EQ(item.rgxTabs[0] & 0xFFFFFF, item.dxStartIndent + item.dxOffset);
    // Table cells line up at a tab stop past the widest first cell.
    PARAFORMAT2 header, row;
    FormatOf(view, L"Meaning", &header);
    FormatOf(view, L"it worked", &row);
    ASSERT_GE(header.cTabCount, 1);
    // Header and data rows are separate paragraphs with tab stops of their own, so the column is
    // straight only if these agree.
    EXPECT_EQ(header.rgxTabs[0], row.rgxTabs[0]);

    // A second document replaces the first.
    korvex::win32::SetDocumentHtml(view, "<p>again</p>", font, 144);
    EXPECT_EQ(DocumentText(view), L"again");
    // Setting a document twice must not leave the view open to typing.
    EXPECT_TRUE(GetWindowLongW(view, GWL_STYLE) & ES_READONLY);
    DeleteObject(font);
}

// The folder comes without a trailing backslash: "C:\t\x.exe" gives "C:\t". Searching the UTF-8
// form for the backslash works because no byte of a multi-byte character can equal an ASCII one.
std::string ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::string program = Narrow(path);
    return program.substr(0, program.find_last_of('\\'));
}

TEST(Win32DocumentTest, TheShippedHelpTextIsShownWhole)
{
    std::ifstream in(Widen(ProgramFolder() + "\\korvex_gui.uir").c_str(), std::ios::binary);
    ASSERT_TRUE(in) << "no korvex_gui.uir beside the test";
    std::ostringstream file;
    file << in.rdbuf();
    korvex::PanelDescription help;
    std::string error;
    ASSERT_TRUE(korvex::ReadResourcePanel(file.str(), "korvex_gui.uir", 1, help, error)) << error;
    std::string html;
    // The help text is found as the longest label of the panel, so it does not depend on a
    // control's name or place. Of equally long labels the first is kept.
    for (const auto &control : help.controls)
        if (control.kind == "label" && control.text.size() > html.size())
            html = control.text;
    // Makes sure that a long text was found and not merely a caption, which would let the
    // comparisons below pass on very little.
    ASSERT_GT(html.size(), 5000u);

    Window top;
    HWND view = korvex::win32::CreateDocumentView(top.hwnd(), 2, WS_VISIBLE);
    MoveWindow(view, 0, 0, 600, 400, FALSE);
    // No font is handed over here; only the text is compared, and it has to arrive whole without
    // one.
    korvex::win32::SetDocumentHtml(view, html, nullptr, 96);
    const std::wstring text = DocumentText(view);
    EXPECT_EQ(text, Paragraphs(korvex::html::PlainText(korvex::html::ParseHtmlSubset(html))));
    EXPECT_NE(text.find(L"press Browse\u2026 to choose one"), std::wstring::npos);
    EXPECT_NE(text.find(L"11. Options"), std::wstring::npos);
}

// Answers the pop-up that the test's thread shows, from a helper thread, as
// an operator would: `act` gets the dialog once it is up.
class Operator {
public:
    // Must be created on the thread that will show the pop-up, and before the call that shows it,
    // since it records the current thread's id and that call blocks. One Operator answers one
    // pop-up: the worker returns after running `act` once.
    explicit Operator(std::function<void(HWND)> act)
        : thread_(GetCurrentThreadId()), worker_([this, act] {
              // The search gives up after 2000 rounds of 10 ms, about 20 seconds, or as soon as
              // the destructor sets the flag.
              for (int tries = 0; tries < 2000 && !stop_; ++tries) {
                  if (HWND dialog = DialogOf(thread_)) {
                      Sleep(50);  // let it finish setting itself up
                      act(dialog);
                      return;
                  }
                  Sleep(10);
              }
          })
    {
    }
    ~Operator()
    {
        // The flag comes first, or the join could wait out the whole search when no dialog
        // appeared. An `act` already running is not interrupted but waited for, so what it
        // recorded is complete once the destructor returns.
        stop_ = true;
        worker_.join();
    }

    // A visible standard dialog of `thread`, other than `not`.
    static HWND DialogOf(DWORD thread, HWND other = nullptr)
    {
        // A callback for the system cannot capture variables, so the search's input and result
        // travel through the LPARAM in this structure.
        struct Search {
            HWND found;
            HWND other;
        } search = {nullptr, other};
        EnumThreadWindows(
            thread,
            [](HWND w, LPARAM p) -> BOOL {
                auto *s = reinterpret_cast<Search *>(p);
                // "#32770" is the system's window class for dialogs, message boxes and file
                // dialogs included. Hidden windows are passed over because a dialog exists before
                // it is shown.
                if (w != s->other && IsWindowVisible(w) && ClassOf(w) == L"#32770") {
                    s->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    static HWND WaitForDialog(DWORD thread, HWND other)
    {
        for (int tries = 0; tries < 1000; ++tries) {
            if (HWND dialog = DialogOf(thread, other))
                return dialog;
            Sleep(10);
        }
        return nullptr;
    }

    DWORD thread() const { return thread_; }

private:
    DWORD thread_;
    std::atomic<bool> stop_{false};
    // Declared last on purpose: members are initialised in this order, and the thread reads
    // thread_ and stop_ as soon as it starts.
    std::thread worker_;
};

// Gathers the text of each static control at any depth, including those that show no message, so
// callers look for their text in the list rather than at a fixed index.
std::vector<std::wstring> StaticTexts(HWND dialog)
{
    std::vector<std::wstring> texts;
    EnumChildWindows(
        dialog,
        [](HWND w, LPARAM p) -> BOOL {
            if (_wcsicmp(ClassOf(w).c_str(), L"Static") == 0)
                reinterpret_cast<std::vector<std::wstring> *>(p)->push_back(WindowText(w));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

bool Shows(const std::vector<std::wstring> &texts, const std::wstring &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Sends what a click on the button would, but posted, so the helper does not wait while the dialog
// acts on it and closes.
void Press(HWND dialog, int button)
{
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
}

// Filled in on the helper thread and read by the test after the Operator is gone.
struct BoxSeen {
    std::wstring title;
    std::vector<std::wstring> texts;
    HWND owner = nullptr;
    int focus = 0;  // the button that Enter presses
};

TEST(Win32PopupTest, MessageAndConfirmBoxesAreOwnedAndAnswered)
{
    Window top;
    // A control rather than a top-level window is handed over as the parent, to show that the box
    // still ends up owned by the window around it.
    HWND child = CreateWindowExW(0, L"BUTTON", L"b", WS_CHILD, 0, 0, 10, 10, top.hwnd(), nullptr,
                                 nullptr, nullptr);
    const struct {
        int press;
        int answer;
    } answers[] = {{IDYES, 1}, {IDNO, 0}};
    for (const auto &a : answers) {
        BoxSeen seen;
        // Neither of the two valid answers, so a result that was not set cannot pass.
        int answer = -1;
        {
            // The captured variables are declared outside the inner block and so outlive the
            // helper thread that writes to them.
            Operator op([&seen, &a](HWND box) {
                seen.title = WindowText(box);
                seen.texts = StaticTexts(box);
                seen.owner = GetWindow(box, GW_OWNER);
                GUITHREADINFO info = {};
                info.cbSize = sizeof info;
                // Focus is kept per thread, and GetFocus on the helper thread would not see the
                // dialog's. This call asks the thread that owns the box.
                GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info);
                seen.focus = GetDlgCtrlID(info.hwndFocus);
                // Pressed last: the box may be gone right after, and nothing could be read from
                // it.
                Press(box, a.press);
            });
            answer = korvex::win32::ShowConfirmBox(
                child, "Leave korvex GUI?", "An upload is running.\nLeave \xE2\x80\x94 anyway?");
        }
        EXPECT_EQ(answer, a.answer);
        EXPECT_EQ(seen.title, L"Leave korvex GUI?");
        // The line break may be kept as a line feed or come back as a CR, since WindowText reduces
        // a CR LF pair to its CR; both are accepted.
        EXPECT_TRUE(Shows(seen.texts, L"An upload is running.\nLeave \u2014 anyway?") ||
                    Shows(seen.texts, L"An upload is running.\rLeave \u2014 anyway?"));
        EXPECT_EQ(seen.owner, top.hwnd());  // the panel, not the control handed over
        // Enter must not confirm by accident, so the focus has to start on No.
        EXPECT_EQ(seen.focus, IDNO);
    }

    BoxSeen seen;
    {
        Operator op([&seen](HWND box) {
            seen.title = WindowText(box);
            seen.texts = StaticTexts(box);
            Press(box, IDOK);
        });
        korvex::win32::ShowMessageBox(nullptr, "korvex GUI Message", "Cannot open port COM5.");
    }
    EXPECT_EQ(seen.title, L"korvex GUI Message");
    EXPECT_TRUE(Shows(seen.texts, L"Cannot open port COM5."));
}

// A folder of its own with a name beyond ASCII, removed at the end.
class Folder {
public:
    Folder()
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The system's temporary path ends in a backslash, so the name is appended directly. The
        // process id keeps test programs running at the same time apart.
        path_ =
            std::wstring(temp) + L"korvex \u00FC\u20AC " + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Folder()
    {
        // Files go first because only an empty folder can be removed. For a name that was handed
        // out but not created, the deletion simply fails.
        for (const std::wstring &f : made_)
            DeleteFileW(f.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    std::wstring file(const std::wstring &name, bool create)
    {
        const std::wstring p = path_ + L"\\" + name;
        // Recorded whether or not the file is created here, so that one made later under this name
        // is removed as well.
        made_.push_back(p);
        if (create) {
            // Leaves an empty file; the dialogs only need it to exist.
            HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            CloseHandle(h);
        }
        return p;
    }
    const std::wstring &path() const { return path_; }

private:
    std::wstring path_;
    std::vector<std::wstring> made_;
};

// The file dialog's name field: the edit of its combo box (an extended one
// under Wine), or its edit.
HWND NameField(HWND dialog)
{
    if (HWND combo = GetDlgItem(dialog, 0x47C)) {
        // The extended combo box wraps an ordinary one and has its own message for the edit
        // inside, so it is told apart by its class first.
        if (ClassOf(combo) == WC_COMBOBOXEXW)
            return reinterpret_cast<HWND>(SendMessageW(combo, CBEM_GETEDITCONTROL, 0, 0));
        COMBOBOXINFO info = {};
        info.cbSize = sizeof info;
        if (GetComboBoxInfo(combo, &info) && info.hwndItem)
            return info.hwndItem;
    }
    return GetDlgItem(dialog, 0x480);
}

// Without such a combo box the count is 0 and the list comes back empty, which then shows up as a
// mismatch in the test.
std::vector<std::wstring> FilterNames(HWND dialog)
{
    std::vector<std::wstring> names;
    HWND combo = GetDlgItem(dialog, 0x470);
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT k = 0; k < count; ++k) {
        // The length reported leaves out the terminating zero, hence the extra element.
        std::vector<wchar_t> text(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, k, 0)) +
                                  1);
        SendMessageW(combo, CB_GETLBTEXT, k, reinterpret_cast<LPARAM>(text.data()));
        names.push_back(text.data());
    }
    return names;
}

constexpr size_t kLongPath = 32768;

// Like BoxSeen, written by the helper thread and read only after it has been joined.
struct DialogSeen {
    std::wstring title;
    std::vector<std::wstring> filters;
    std::wstring folder;       // where it opened
    std::wstring initialName;  // what its name field held
    bool askedToReplace = false;
};

// Types `name` into the file dialog and presses OK (or cancels with an
// empty name); answers Yes when asked whether to replace a file. A dialog
// may still be setting itself up when it shows: what it did not take is done again.
std::function<void(HWND)> Choose(const std::wstring &name, DialogSeen *seen, DWORD thread)
{
    // `name` is copied, but `seen` is kept as a pointer, so the record has to outlive the Operator
    // that runs this function.
    return [name, seen, thread](HWND dialog) {
        // All of this is read before anything is typed: it shows how the dialog opened, and the
        // window is gone once a choice is taken.
        seen->title = WindowText(dialog);
        seen->filters = FilterNames(dialog);
        std::vector<wchar_t> folder(kLongPath, L'\0');
        SendMessageW(dialog, CDM_GETFOLDERPATH, folder.size(),
                     reinterpret_cast<LPARAM>(folder.data()));
        seen->folder = folder.data();
        seen->initialName = WindowText(NameField(dialog));
        // Up to 20 attempts, each followed by up to 50 waits of 10 ms, so a dialog gets about half
        // a second to react before the input is repeated. It ends early once the window is gone.
        for (int attempt = 0; attempt < 20 && IsWindow(dialog); ++attempt) {
            if (name.empty()) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            } else {
                SendMessageW(NameField(dialog), WM_SETTEXT, 0,
                             reinterpret_cast<LPARAM>(name.c_str()));
                // Reading the name back shows whether the field took it. If not, the field is
                // looked up afresh on the next attempt, after a short pause.
                if (WindowText(NameField(dialog)) != name) {
                    Sleep(50);
                    continue;
                }
                // Posted and not sent: OK may bring up the question about replacing a file, and a
                // sent message would hold this thread until that was answered, which is this
                // thread's own task.
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            }
            for (int tries = 0; tries < 50 && IsWindow(dialog); ++tries) {
                // The file dialog is itself a visible dialog of that thread, so it has to be
                // excluded for the question to be found.
                if (HWND question = Operator::DialogOf(thread, dialog)) {
                    seen->askedToReplace = true;
                    Sleep(50);
                    Press(question, IDYES);
                    // Nothing more to press: after Yes the file dialog closes by itself.
                    return;
                }
                Sleep(10);
            }
        }
    };
}

TEST(Win32PopupTest, FileDialogsOfferTheTypesAndReturnWhatWasChosen)
{
    Window top;
    Folder folder;
    const std::wstring existing = folder.file(L"fl\u00E4sh \u20AC.hex", true);
    const std::string folderUtf8 = Narrow(folder.path());
    // Taken here because the chooser runs on the helper thread, where the same call would give the
    // wrong id.
    const DWORD thread = GetCurrentThreadId();

    DialogSeen seen;
    // A marker that shows whether the call wrote to the path; the cancelled dialog further down
    // has to leave it as it was.
    std::string path = "unchanged";
    int result;
    {
        Operator op(Choose(existing, &seen, thread));
        result = korvex::win32::ShowFileOpenDialog(top.hwnd(), folderUtf8, "*.hex", "*.hex;*.a43",
                                                   "Select Flash Hexfile", &path);
    }
    EXPECT_EQ(result, VAL_EXISTING_FILE_SELECTED);
    EXPECT_EQ(path, Narrow(existing));
    EXPECT_EQ(seen.title, L"Select Flash Hexfile");
    // The filter's label is built from the patterns: "*.hex;*.a43" appears as "HEX files (*.hex
    // *.a43)", followed by an entry for all files.
    EXPECT_EQ(seen.filters,
              (std::vector<std::wstring>{L"HEX files (*.hex *.a43)", L"All files (*.*)"}));
    EXPECT_EQ(seen.folder, folder.path());
    EXPECT_EQ(seen.initialName, L"");  // a pattern is no name

    // Without a folder of its own, a dialog opens where the last file was chosen.
    path = "unchanged";
    seen = {};
    {
        Operator op(Choose(L"", &seen, thread));
        result = korvex::win32::ShowFileOpenDialog(top.hwnd(), "", "", "*.hex", "", &path);
    }
    EXPECT_EQ(result, VAL_NO_FILE_SELECTED);
    EXPECT_EQ(path, "unchanged");
    // The folder is the one the first dialog left behind, so this part depends on running after
    // it.
    EXPECT_EQ(seen.folder, folder.path());

    // A new name without its extension gets the type's.
    const std::wstring fresh = folder.file(L"log \u00FC.txt", false);
    seen = {};
    {
        Operator op(Choose(folder.path() + L"\\log \u00FC", &seen, thread));
        result = korvex::win32::ShowFileSaveDialog(top.hwnd(), folderUtf8, "log.txt", "*.txt",
                                                   "Save the log", &path);
    }
    EXPECT_EQ(result, VAL_NEW_FILE_SELECTED);
    EXPECT_EQ(path, Narrow(fresh));
    EXPECT_FALSE(seen.askedToReplace);
    // "log.txt" is a real name and is offered as such, unlike the pattern given to the first
    // dialog, which left the field empty.
    EXPECT_EQ(seen.initialName, L"log.txt");
    EXPECT_EQ(seen.filters,
              (std::vector<std::wstring>{L"Matching files (*.txt)", L"All files (*.*)"}));

    // An existing one is replaced only when the operator agrees.
    seen = {};
    {
        Operator op(Choose(existing, &seen, thread));
        result =
            korvex::win32::ShowFileSaveDialog(top.hwnd(), folderUtf8, "", "*.hex", "Save", &path);
    }
    EXPECT_EQ(result, VAL_EXISTING_FILE_SELECTED);
    EXPECT_EQ(path, Narrow(existing));
    EXPECT_TRUE(seen.askedToReplace);
}

// ---- the program's resources, which this test carries as korvex_gui.exe does ----

TEST(Win32ResourcesTest, TheManifestTakesEffect)
{
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));  // narrow calls speak UTF-8

    // Common controls 6: the version that the manifest asks for.
    // (Loaded by name, as the view's controls are: the manifest picks the version.)
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    // The address goes through void * because compilers warn about a direct cast between unrelated
    // function types.
    auto getVersion = reinterpret_cast<HRESULT(CALLBACK *)(DLLVERSIONINFO *)>(
        reinterpret_cast<void *>(GetProcAddress(comctl, "DllGetVersion")));
    ASSERT_NE(getVersion, nullptr);
    DLLVERSIONINFO version = {};
    // The library checks this size to know which form of the structure it was given, so it has to
    // be set before the call.
    version.cbSize = sizeof version;
    ASSERT_EQ(getVersion(&version), S_OK);
    // Wine's library of the version 6 assembly reports 5.81: there it is known by its folder.
    wchar_t file[MAX_PATH] = {};
    GetModuleFileNameW(comctl, file, MAX_PATH);
    std::wstring folder = file;
    // Paths keep the case they were written in, so this one is lowered to match the lower-case
    // assembly name searched for below.
    CharLowerW(&folder[0]);
    EXPECT_TRUE(version.dwMajorVersion == 6 ||
                folder.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.") !=
                    std::wstring::npos)
        << version.dwMajorVersion << "." << version.dwMinorVersion << " " << Narrow(file);

    // Per-monitor (v2) dpi awareness.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // Both functions are looked up at run time, so the test program still starts where user32
    // lacks them and then fails at the assertion.
    auto threadContext = reinterpret_cast<DPI_AWARENESS_CONTEXT(WINAPI *)()>(
        reinterpret_cast<void *>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
    auto awarenessOf = reinterpret_cast<DPI_AWARENESS(WINAPI *)(DPI_AWARENESS_CONTEXT)>(
        reinterpret_cast<void *>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    ASSERT_TRUE(threadContext && awarenessOf);
    EXPECT_EQ(awarenessOf(threadContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

// A missing version resource or string gives "(none)", so the comparison in the test fails with a
// readable value.
std::wstring VersionString(const wchar_t *name)
{
    wchar_t file[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, file, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0)
        return L"(none)";
    std::vector<char> data(size);
    GetFileVersionInfoW(file, 0, size, data.data());
    void *value = nullptr;
    UINT length = 0;
    // The key names one language and code page block; a string stored only under another one
    // counts as missing.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(data.data(), key.c_str(), &value, &length))
        return L"(none)";
    // The value points into `data`, which goes when the function returns; building the returned
    // string copies it first.
    return static_cast<const wchar_t *>(value);
}

TEST(Win32ResourcesTest, VersionInformationAndIconAreThere)
{
    EXPECT_EQ(VersionString(L"FileVersion"), Widen(KORVEX_VERSION));
    EXPECT_EQ(VersionString(L"ProductName"), L"korvex GUI");
    EXPECT_EQ(VersionString(L"OriginalFilename"), L"korvex_gui.exe");

    // One icon group with every size from 16 to 256 pixels.
    HRSRC group =
        FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_NE(group, nullptr);
    // The bytes belong to the loaded module, so there is nothing to free.
    const auto *dir = static_cast<const std::uint8_t *>(LockResource(LoadResource(nullptr, group)));
    // The directory starts with six bytes whose last two are the number of images, low byte first.
    // Entries of 14 bytes follow, each beginning with its width, so the width of entry 2 is at 6 +
    // 14 * 2 = 34.
    const int count = dir[4] | (dir[5] << 8);
    std::vector<int> sizes;
    for (int k = 0; k < count; ++k) {
        const int width = dir[6 + 14 * k];
        // The width is a single byte and cannot hold 256, which the icon format writes as 0.
        sizes.push_back(width == 0 ? 256 : width);
    }
    for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256})
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
    // Loading makes the system decode the images. It would scale another image if a size were
    // missing, so the presence of each size is proved by the directory check above.
    for (int size : {16, 32, 256}) {
        HANDLE icon =
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
        EXPECT_NE(icon, nullptr) << size;
        // The icon was loaded without LR_SHARED, so the caller has to destroy it.
        DestroyIcon(static_cast<HICON>(icon));
    }
}

}  // namespace
