// korvex-drive: text between UTF-8 and the wide calls, and the windows of
// the program under test found by title, number and class, and read.

#include "driver_win32.h"

// After windows.h, whose types they use.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace drive {

// The first MultiByteToWideChar call only measures; the second fills a string of exactly that
// size. The byte count is passed instead of -1, so no terminator is counted and embedded NULs
// survive. Empty text returns early because the API treats a length of 0 as an error.
std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

// The reverse of widen, with the same measure-then-fill pair and the same early return for empty
// text.
std::string narrow(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string utf8(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), &utf8[0], n, nullptr, nullptr);
    return utf8;
}

namespace {

// Bytes as they are, also to a console.
void writeOut(HANDLE handle, const std::string &utf8)
{
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle. A console gets wide text, so its code page
    // does not matter; a file or pipe gets the UTF-8 bytes, with no line-end translation.
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = widen(utf8);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, utf8.data(), DWORD(utf8.size()), &written, nullptr);
}

}  // namespace

void printText(const std::string &utf8)
{
    writeOut(GetStdHandle(STD_OUTPUT_HANDLE), utf8);
}

void printLine(const std::string &text)
{
    writeOut(GetStdHandle(STD_OUTPUT_HANDLE), text + "\n");
}

void printError(const std::string &text)
{
    writeOut(GetStdHandle(STD_ERROR_HANDLE), text + "\n");
}

// CR LF and a lone CR (a rich edit's paragraph end) become LF.
std::string unixLines(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair so that it counts once: "a\r\nb\rc" becomes "a\nb\nc".
            // The bounds test lets a CR be the last character.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits the wide command line itself, so arguments outside the ANSI code page arrive intact as
// UTF-8. Index 0 is the program's name and is skipped; the argument array is a single block, freed
// with one LocalFree.
std::vector<std::string> commandLine()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> words;
    for (int i = 1; i < count; ++i)
        words.push_back(narrow(arguments[i]));
    LocalFree(arguments);
    return words;
}

std::wstring className(HWND window)
{
    // 256 characters hold the longest class name Windows allows. If the call fails the buffer
    // stays empty, so the result matches no class.
    wchar_t name[256] = L"";
    GetClassNameW(window, name, 256);
    return name;
}

// WM_GETTEXT, so that a control of another process answers with what it
// shows (a progress bar its text, an edit its content).
std::string windowText(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kDefaultWaitMs, &length))
        throw Failure{"the window does not answer"};
    // One more than the reported length, because the size passed with WM_GETTEXT includes the
    // terminator.
    std::wstring text(size_t(length) + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, WPARAM(text.size()), LPARAM(&text[0]), SMTO_NORMAL,
                        kDefaultWaitMs, &got);
    // Drops the terminator. The reported length can be larger than what is then copied, and the
    // content can change between the two messages, so the smaller count holds.
    text.resize(std::min(size_t(got), size_t(length)));
    return narrow(text);
}

// A window's own title, asked of nobody (a hung program cannot hold it).
std::string windowTitle(HWND window)
{
    // Titles are cut at 511 characters, so a longer one cannot be matched by its full text.
    wchar_t text[512] = L"";
    GetWindowTextW(window, text, 512);
    return narrow(text);
}

// A snapshot of the handles: a window in it may be destroyed before the caller looks at it. The
// callback captures nothing, as EnumWindows needs a plain function, so the vector travels through
// the LPARAM.
std::vector<HWND> topLevelWindows()
{
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM found) -> BOOL {
            reinterpret_cast<std::vector<HWND> *>(found)->push_back(window);
            return TRUE;
        },
        LPARAM(&windows));
    return windows;
}

// Direct children only, in Z order; callers that need the whole subtree recurse.
std::vector<HWND> children(HWND parent)
{
    std::vector<HWND> list;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        list.push_back(child);
    return list;
}

// Panels first: a message box can carry the title of the window it is about.
HWND findTopLevel(const std::string &title, bool visibleOnly)
{
    HWND other = nullptr;
    for (HWND window : topLevelWindows()) {
        if (visibleOnly && !IsWindowVisible(window))
            continue;
        if (windowTitle(window) != title)
            continue;
        if (className(window) == L"KorvexPanel")
            return window;
        // Keeps the first match of another class, but the search goes on in case a panel of that
        // title follows. Without any match the result is null, which waitFor takes as "not yet".
        if (!other)
            other = window;
    }
    return other;
}

namespace {

void dumpTree(HWND window, int depth, std::string &out)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    char head[160];
    // "%*s" with an empty string indents by depth * 2 blanks, so depth 2 gives four. snprintf cuts
    // the head at 159 characters if a class name is very long.
    snprintf(head, sizeof head, "%*s%s id=%ld %s%s (%ld,%ld %ldx%ld) ", depth * 2, "",
             narrow(className(window)).c_str(), long(GetWindowLongPtrW(window, GWLP_ID)),
             IsWindowVisible(window) ? "visible" : "hidden",
             IsWindowEnabled(window) ? "" : " dimmed", rect.left, rect.top, rect.right - rect.left,
             rect.bottom - rect.top);
    std::string text;
    // A window that does not answer is noted and the dump goes on, since the tree is also printed
    // to explain a failed command. Each such window can cost up to kDefaultWaitMs.
    try {
        text = windowText(window);
    } catch (const Failure &) {
        text = "(does not answer)";
    }
    if (text.size() > 200)
        text = text.substr(0, 200) + "...";
    // Line breaks become '|' so that each window keeps to one line of the dump.
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = '|';
    out += head + ("\"" + text + "\"\n");
    for (HWND child : children(window))
        dumpTree(child, depth + 1, out);
}

}  // namespace

// With a title, windows of any class that carry it are dumped; hidden windows are included either
// way. No match gives an empty string.
std::string tree(const std::string &title)
{
    std::string out;
    for (HWND window : topLevelWindows()) {
        if (!title.empty() && windowTitle(window) != title)
            continue;
        const std::wstring name = className(window);
        // Only the program's windows and its dialogs, not Wine's own.
        if (title.empty() && name != L"KorvexPanel" && name != L"#32770")
            continue;
        dumpTree(window, 0, out);
    }
    return out;
}

// Hidden windows count too, unlike in the wait-window command, which passes true to findTopLevel.
HWND waitTopLevel(const std::string &title, DWORD ms)
{
    return waitFor(ms, "no window \"" + title + "\"", [&] { return findTopLevel(title, false); });
}

namespace {

// The control of that number under `root`, not inside another tab page.
HWND findControl(HWND root, int id)
{
    for (HWND child : children(root)) {
        // The number is tested before the page check, so a tab page can itself be found by its
        // number while its contents are passed over. Those are reached only when the page is the
        // root, as with "TITLE|PAGE", so pages may reuse control numbers.
        if (GetWindowLongPtrW(child, GWLP_ID) == id)
            return child;
        if (className(child) == L"KorvexPage")
            continue;
        if (HWND found = findControl(child, id))
            return found;
    }
    return nullptr;
}

HWND findPage(HWND root, const std::string &title)
{
    for (HWND child : children(root)) {
        if (className(child) == L"KorvexPage" && windowTitle(child) == title)
            return child;
        if (HWND found = findPage(child, title))
            return found;
    }
    return nullptr;
}

}  // namespace

// Splits at the first '|': "Setup|Sound" waits for the window "Setup", then for the page "Sound"
// anywhere below it. Without a bar, substr(0, npos) is the whole text. Each wait has its own
// kDefaultWaitMs, so both together can take twice that.
HWND panelWindow(const std::string &where)
{
    const size_t bar = where.find('|');
    const std::string title = where.substr(0, bar);
    HWND window = waitTopLevel(title, kDefaultWaitMs);
    if (bar == std::string::npos)
        return window;
    const std::string page = where.substr(bar + 1);
    return waitFor(kDefaultWaitMs, "no tab page \"" + page + "\" in \"" + title + "\"",
                   [&] { return findPage(window, page); });
}

namespace {

// A control's caption: the helper label (number 0x8000 or more) beside it
// that is nearest to it.
HWND captionOf(HWND control)
{
    RECT own{};
    GetWindowRect(control, &own);
    HWND best = nullptr;
    long bestDistance = 0;
    for (HWND sibling : children(GetParent(control))) {
        if (GetWindowLongPtrW(sibling, GWLP_ID) < 0x8000 ||
            _wcsicmp(className(sibling).c_str(), L"Static") != 0)
            continue;
        RECT rect{};
        GetWindowRect(sibling, &rect);
        // The gap between the two rectangles on each axis, 0 where they overlap. A label ending 10
        // pixels left of the control at the same height gives dx 10, dy 0 and distance 100; one 4
        // pixels above it gives 16 and wins. Squares order the same as true distances, and on a
        // tie the earlier sibling stays.
        const long dx = std::max({0L, rect.left - own.right, own.left - rect.right});
        const long dy = std::max({0L, rect.top - own.bottom, own.top - rect.bottom});
        const long distance = dx * dx + dy * dy;
        if (!best || distance < bestDistance) {
            best = sibling;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

// ID, or ID:label for the control's caption.
HWND control(const std::string &panel, const std::string &which)
{
    const size_t colon = which.find(':');
    const int id = number(which.substr(0, colon), "the control");
    HWND root = panelWindow(panel);
    HWND found = findControl(root, id);
    if (!found)
        throw Failure{"no control " + std::to_string(id) + " in \"" + panel + "\""};
    if (colon == std::string::npos)
        return found;
    if (which.substr(colon + 1) != "label")
        throw UsageError{"\"" + which + "\": a control is ID or ID:label"};
    HWND caption = captionOf(found);
    if (!caption)
        throw Failure{"control " + std::to_string(id) + " in \"" + panel + "\" has no label"};
    return caption;
}

// Depth first like findControl, but it enters every child, tab pages included. fileDialog uses it
// because the field may sit at any depth in the dialog.
HWND findDescendant(HWND root, int id)
{
    for (HWND child : children(root)) {
        if (GetWindowLongPtrW(child, GWLP_ID) == id)
            return child;
        if (HWND found = findDescendant(child, id))
            return found;
    }
    return nullptr;
}

HWND waitDialog(const std::string &title, DWORD ms)
{
    // The return type is spelled out because the lambda returns both an HWND and nullptr, from
    // which none could be deduced.
    return waitFor(ms, "no dialog \"" + title + "\"", [&]() -> HWND {
        for (HWND window : topLevelWindows())
            if (className(window) == L"#32770" && IsWindowVisible(window) &&
                windowTitle(window) == title)
                return window;
        return nullptr;
    });
}

// Waits until the handle is destroyed; a window that is merely hidden still counts as there.
void waitGone(HWND window, DWORD ms, const std::string &what)
{
    waitFor(ms, what + " is still there", [&] { return !IsWindow(window); });
}

// The text of a message box: its static controls that carry text.
std::string messageText(HWND dialog)
{
    std::string text;
    for (HWND child : children(dialog)) {
        if (_wcsicmp(className(child).c_str(), L"Static") != 0)
            continue;
        // Statics without text, such as one that only shows an icon, add no empty line.
        const std::string part = windowText(child);
        if (!part.empty())
            text += (text.empty() ? "" : "\n") + part;
    }
    return unixLines(text);
}

// A count of 0 or CB_ERR (-1) gives an empty list.
std::vector<std::string> entries(HWND combo)
{
    std::vector<std::string> list;
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(i), 0);
        // CB_ERR as a length is raised to 0, so the buffer always has room for the terminator;
        // wcslen then finds the real end.
        std::wstring entry(size_t(std::max<LRESULT>(length, 0)) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(&entry[0]));
        entry.resize(wcslen(entry.c_str()));
        list.push_back(narrow(entry));
    }
    return list;
}

// A three-state box in its indeterminate state reports false, as only BST_CHECKED counts.
bool isChecked(HWND button)
{
    return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool isEnabled(HWND window)
{
    return IsWindowEnabled(window) != FALSE;
}

// Where a person clicks to close the window: the middle of the close box
// that the window's frame answers WM_NCHITTEST with, found along its title bar.
POINT closeBox(HWND window)
{
    RECT rect{};
    if (!GetWindowRect(window, &rect))
        throw Failure{"the window is gone"};
    // Half a caption below the top frame: top 100, frame 4 and caption 22 give 100 + 4 + 11 = 115.
    const int y = rect.top + GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION) / 2;
    int right = -1, left = -1;
    // Scans leftwards from the right edge, one pixel and one message at a time. The first HTCLOSE
    // sets right, later ones move left, and the first other answer after them ends the scan, as
    // does a width of 200. Hits from 797 down to 780 give the middle 788.
    for (int x = rect.right - 1; x >= rect.left && (left < 0 || right - x < 200); --x) {
        DWORD_PTR hit = HTNOWHERE;
        if (!SendMessageTimeoutW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_NORMAL,
                                 kDefaultWaitMs, &hit))
            throw Failure{"the window does not answer"};
        if (hit == HTCLOSE) {
            if (right < 0)
                right = x;
            left = x;
        } else if (right >= 0) {
            break;
        }
    }
    if (right < 0)
        throw Failure{"the window has no close box in its title bar"};
    return POINT{(left + right) / 2, y};
}

// Whether what is typed now goes to the window: it is the foreground window
// and the keyboard focus is in it.
bool typedInto(HWND window)
{
    if (GetForegroundWindow() != window)
        return false;
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info))
        return false;
    return info.hwndFocus && (info.hwndFocus == window || IsChild(window, info.hwndFocus));
}

}  // namespace drive
