// korvex-drive: operates the windows of another program as a user's clicks
// would, for the window program's tests under Wine. It finds a top-level
// window by its title, a control by its number (GWLP_ID) in that window or
// in one of its tab pages, and sends the control the messages that a click,
// a choice or typing sends. Texts are UTF-8 on the command line, on
// standard input and on standard output; the wide calls are used inside.
//
//   korvex-drive.exe COMMAND [ARGUMENTS...]   one command
//   korvex-drive.exe                          commands from standard input, one a line
//
// Words are separated by blanks; "double quotes" keep blanks in a word, \"
// and \\ stand for themselves inside them; a line starting with # is a
// comment. A script stops at the first command that fails. Exit status: 0
// when every command did what it says, 1 when one failed (its reason on
// standard error, with the window tree), 64 on a wrong command.
//
// PANEL is a top-level window's title, or "TITLE|PAGE" for the tab page PAGE
// of it. ID is a control's number, or ID:label for the caption beside it
// (a helper label of its own, as the LED's). Every wait ends after MS
// milliseconds (default 10000).
//
//   wait-window TITLE [MS]         until a window of that title is shown
//   wait-gone TITLE [MS]           until no window of that title is left
//   click PANEL ID                 press a button, check box or radio button
//   select PANEL ID LABEL          choose the list entry of that label
//   set PANEL ID TEXT              type TEXT into a field and leave it (commits it)
//   text PANEL ID                  print the control's text (line ends as \n)
//   items PANEL ID                 print a list's entries, one a line
//   colour PANEL ID                print the colour at its middle on screen (#RRGGBB)
//   checked PANEL ID               print 1 or 0
//   enabled PANEL ID               print 1 or 0
//   wait PANEL ID REGEX [MS]       until the control's whole text matches REGEX
//   answer TITLE BUTTON [MS]       print a message box's text, then press
//                                  BUTTON (yes, no, ok, cancel)
//   file TITLE PATH [MS]           type PATH into a file dialog and press OK
//   close TITLE                    close a window as its close box does
//   show TITLE X Y                 move a window's top left corner there
//   shot TITLE FILE                save the window as it is on screen as PNG
//   tree [TITLE]                   print the window tree (of every window)
//   sleep MS

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDefaultWaitMs = 10000;
constexpr DWORD kPollMs = 20;
constexpr int kFailed = 1;
constexpr int kUsage = 64;
// How long a message may take to be handled before the driver looks for a
// dialog that the handler opened instead of returning.
constexpr DWORD kSendSliceMs = 20;

int number(const std::string &text, const char *what);

struct Failure {
    std::string reason;
};
struct UsageError {
    std::string reason;
};

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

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

// Bytes as they are, also to a console.
void writeOut(HANDLE handle, const std::string &utf8)
{
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = widen(utf8);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, utf8.data(), DWORD(utf8.size()), &written, nullptr);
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
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::wstring className(HWND window)
{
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
    std::wstring text(size_t(length) + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, WPARAM(text.size()), LPARAM(&text[0]), SMTO_NORMAL,
                        kDefaultWaitMs, &got);
    text.resize(std::min(size_t(got), size_t(length)));
    return narrow(text);
}

// A window's own title, asked of nobody (a hung program cannot hold it).
std::string windowTitle(HWND window)
{
    wchar_t text[512] = L"";
    GetWindowTextW(window, text, 512);
    return narrow(text);
}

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
        if (!other)
            other = window;
    }
    return other;
}

void dumpTree(HWND window, int depth, std::string &out)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    char head[160];
    snprintf(head, sizeof head, "%*s%s id=%ld %s%s (%ld,%ld %ldx%ld) ", depth * 2, "",
             narrow(className(window)).c_str(), long(GetWindowLongPtrW(window, GWLP_ID)),
             IsWindowVisible(window) ? "visible" : "hidden",
             IsWindowEnabled(window) ? "" : " dimmed", rect.left, rect.top, rect.right - rect.left,
             rect.bottom - rect.top);
    std::string text;
    try {
        text = windowText(window);
    } catch (const Failure &) {
        text = "(does not answer)";
    }
    if (text.size() > 200)
        text = text.substr(0, 200) + "...";
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = '|';
    out += head + ("\"" + text + "\"\n");
    for (HWND child : children(window))
        dumpTree(child, depth + 1, out);
}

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

template <typename Found>
auto waitFor(DWORD ms, const std::string &what, Found found) -> decltype(found())
{
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        if (auto result = found())
            return result;
        if (GetTickCount64() >= until)
            throw Failure{what + " (after " + std::to_string(ms) + " ms)"};
        Sleep(kPollMs);
    }
}

HWND waitTopLevel(const std::string &title, DWORD ms)
{
    return waitFor(ms, "no window \"" + title + "\"", [&] { return findTopLevel(title, false); });
}

// The control of that number under `root`, not inside another tab page.
HWND findControl(HWND root, int id)
{
    for (HWND child : children(root)) {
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

std::set<HWND> dialogsOf(DWORD thread)
{
    std::set<HWND> dialogs;
    for (HWND window : topLevelWindows())
        if (className(window) == L"#32770" && GetWindowThreadProcessId(window, nullptr) == thread)
            dialogs.insert(window);
    return dialogs;
}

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

void requireEnabled(HWND window, const std::string &what)
{
    if (!IsWindowEnabled(window) || !IsWindowVisible(window))
        throw Failure{what + " is dimmed or hidden"};
}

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

std::vector<std::string> entries(HWND combo)
{
    std::vector<std::string> list;
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(i), 0);
        std::wstring entry(size_t(std::max<LRESULT>(length, 0)) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(&entry[0]));
        entry.resize(wcslen(entry.c_str()));
        list.push_back(narrow(entry));
    }
    return list;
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

HWND waitDialog(const std::string &title, DWORD ms)
{
    return waitFor(ms, "no dialog \"" + title + "\"", [&]() -> HWND {
        for (HWND window : topLevelWindows())
            if (className(window) == L"#32770" && IsWindowVisible(window) &&
                windowTitle(window) == title)
                return window;
        return nullptr;
    });
}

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
        const std::string part = windowText(child);
        if (!part.empty())
            text += (text.empty() ? "" : "\n") + part;
    }
    return unixLines(text);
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

// ---- screenshots ----------------------------------------------------------------

void putBig32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xFF);
}

void pngChunk(std::string &out, const char *type, const std::string &data)
{
    putBig32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putBig32(out,
             uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

// RGB rows (top first) as PNG, deflated by zlib.
std::string png(int width, int height, const std::vector<unsigned char> &rgb)
{
    std::string raw;
    raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char *>(&rgb[size_t(y) * size_t(width) * 3]),
                   size_t(width) * 3);
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize,
              reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9);
    packed.resize(packedSize);
    std::string header;
    putBig32(header, uint32_t(width));
    putBig32(header, uint32_t(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    std::string out("\x89PNG\r\n\x1a\n", 8);
    pngChunk(out, "IHDR", header);
    pngChunk(out, "IDAT", packed);
    pngChunk(out, "IEND", "");
    return out;
}

// What the screen shows where the window is, after it was raised and
// drawn: the window as a person sees it, frame and all.
void screenshot(HWND window, const std::string &file)
{
    // The pointer out of the way, or a tooltip it rests on shows too.
    SetCursorPos(GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1,
                 GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME | RDW_ERASE);
    Sleep(500);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        throw Failure{"the window has no area"};
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
    const auto *bgra = static_cast<const unsigned char *>(bits);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        rgb[i * 3] = bgra[i * 4 + 2];
        rgb[i * 3 + 1] = bgra[i * 4 + 1];
        rgb[i * 3 + 2] = bgra[i * 4];
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!copied)
        throw Failure{"the screen cannot be read (error " + std::to_string(GetLastError()) + ")"};
    const std::string data = png(width, height, rgb);
    HANDLE out = CreateFileW(widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool good = out != INVALID_HANDLE_VALUE &&
                      WriteFile(out, data.data(), DWORD(data.size()), &written, nullptr) &&
                      written == data.size();
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (!good)
        throw Failure{"cannot write " + file + " (error " + std::to_string(GetLastError()) + ")"};
}

// The colour on screen at the middle of a window (an LED's fill), #RRGGBB.
std::string centreColour(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    HDC screen = GetDC(nullptr);
    const COLORREF colour =
        GetPixel(screen, (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    ReleaseDC(nullptr, screen);
    if (colour == CLR_INVALID)
        throw Failure{"the screen cannot be read there"};
    char text[8];
    snprintf(text, sizeof text, "#%02X%02X%02X", unsigned(GetRValue(colour)),
             unsigned(GetGValue(colour)), unsigned(GetBValue(colour)));
    return text;
}

// ---- commands ----------------------------------------------------------------

int number(const std::string &text, const char *what)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < 0 || value > 0xFFFF)
        throw UsageError{std::string(what) + " \"" + text + "\" is not a number"};
    return int(value);
}

DWORD waitMs(const std::vector<std::string> &words, size_t at)
{
    return words.size() > at ? DWORD(number(words[at], "the time limit")) : kDefaultWaitMs;
}

void need(const std::vector<std::string> &words, size_t least, size_t most, const char *usage)
{
    if (words.size() < least || words.size() > most)
        throw UsageError{std::string("usage: ") + usage};
}

void run(const std::vector<std::string> &w)
{
    const std::string &command = w[0];
    if (command == "wait-window") {
        need(w, 2, 3, "wait-window TITLE [MS]");
        waitFor(waitMs(w, 2), "no window \"" + w[1] + "\" is shown",
                [&] { return findTopLevel(w[1], true); });
    } else if (command == "wait-gone") {
        need(w, 2, 3, "wait-gone TITLE [MS]");
        waitFor(waitMs(w, 2), "the window \"" + w[1] + "\" is still there",
                [&] { return findTopLevel(w[1], false) == nullptr; });
    } else if (command == "click") {
        need(w, 3, 3, "click PANEL ID");
        click(usableControl(w[1], w[2]));
    } else if (command == "select") {
        need(w, 4, 4, "select PANEL ID LABEL");
        selectEntry(usableControl(w[1], w[2]), w[3]);
    } else if (command == "set") {
        need(w, 4, 4, "set PANEL ID TEXT");
        setField(usableControl(w[1], w[2]), w[3]);
    } else if (command == "text") {
        need(w, 3, 3, "text PANEL ID");
        // A text box's last line end ends the printed text too.
        std::string text = unixLines(windowText(control(w[1], w[2])));
        if (text.empty() || text.back() != '\n')
            text += '\n';
        writeOut(GetStdHandle(STD_OUTPUT_HANDLE), text);
    } else if (command == "items") {
        need(w, 3, 3, "items PANEL ID");
        for (const std::string &entry : entries(control(w[1], w[2])))
            printLine(entry);
    } else if (command == "checked") {
        need(w, 3, 3, "checked PANEL ID");
        HWND button = control(w[1], w[2]);
        printLine(SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0");
    } else if (command == "enabled") {
        need(w, 3, 3, "enabled PANEL ID");
        printLine(IsWindowEnabled(control(w[1], w[2])) ? "1" : "0");
    } else if (command == "colour") {
        need(w, 3, 3, "colour PANEL ID");
        printLine(centreColour(control(w[1], w[2])));
    } else if (command == "wait") {
        need(w, 4, 5, "wait PANEL ID REGEX [MS]");
        HWND window = control(w[1], w[2]);
        std::regex pattern;
        try {
            pattern = std::regex(w[3]);
        } catch (const std::regex_error &) {
            throw UsageError{"wait: \"" + w[3] + "\" is no regular expression"};
        }
        std::string last;
        try {
            waitFor(waitMs(w, 4), "", [&] {
                last = unixLines(windowText(window));
                return std::regex_match(last, pattern);
            });
        } catch (const Failure &) {
            throw Failure{"control " + w[2] + " of \"" + w[1] + "\" shows \"" + last +
                          "\", not \"" + w[3] + "\" (after " + std::to_string(waitMs(w, 4)) +
                          " ms)"};
        }
    } else if (command == "answer") {
        need(w, 3, 4, "answer TITLE BUTTON [MS]");
        answer(w[1], w[2], waitMs(w, 3));
    } else if (command == "file") {
        need(w, 3, 4, "file TITLE PATH [MS]");
        fileDialog(w[1], w[2], waitMs(w, 3));
    } else if (command == "close") {
        need(w, 2, 2, "close TITLE");
        HWND window = waitTopLevel(w[1], kDefaultWaitMs);
        deliver(window, [window] { SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); });
    } else if (command == "show") {
        need(w, 4, 4, "show TITLE X Y");
        HWND window = waitTopLevel(w[1], kDefaultWaitMs);
        SetWindowPos(window, HWND_TOP, number(w[2], "X"), number(w[3], "Y"), 0, 0,
                     SWP_NOSIZE | SWP_NOACTIVATE);
    } else if (command == "shot") {
        need(w, 3, 3, "shot TITLE FILE");
        screenshot(waitTopLevel(w[1], kDefaultWaitMs), w[2]);
    } else if (command == "tree") {
        need(w, 1, 2, "tree [TITLE]");
        writeOut(GetStdHandle(STD_OUTPUT_HANDLE), tree(w.size() > 1 ? w[1] : ""));
    } else if (command == "sleep") {
        need(w, 2, 2, "sleep MS");
        Sleep(DWORD(number(w[1], "the time")));
    } else {
        throw UsageError{"unknown command \"" + command + "\""};
    }
}

// Blank-separated words; "..." keeps blanks, \" and \\ inside it.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> list;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += line[i++];
                }
            }
            if (!closed)
                throw UsageError{"a quote is not closed: " + line};
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        list.push_back(word);
    }
    return list;
}

int execute(const std::vector<std::string> &command)
{
    try {
        run(command);
        return 0;
    } catch (const UsageError &error) {
        printError("korvex-drive: " + error.reason);
        return kUsage;
    } catch (const Failure &error) {
        printError("korvex-drive: " + command[0] + ": " + error.reason);
        printError("korvex-drive: the windows now:");
        try {
            printError(tree(""));
        } catch (const Failure &) {
        }
        return kFailed;
    }
}

}  // namespace

int main()
{
    // Window positions and screenshots in the screen's pixels at any dpi.
    SetProcessDPIAware();
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> command;
    for (int i = 1; i < count; ++i)
        command.push_back(narrow(arguments[i]));
    LocalFree(arguments);
    if (!command.empty())
        return execute(command);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> script;
        try {
            script = words(line);
        } catch (const UsageError &error) {
            printError("korvex-drive: " + error.reason);
            return kUsage;
        }
        if (script.empty() || script[0][0] == '#')
            continue;
        if (const int status = execute(script))
            return status;
    }
    return 0;
}
