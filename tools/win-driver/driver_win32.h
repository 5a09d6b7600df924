// korvex-drive's parts: finding and reading windows (find_win32.cpp),
// operating them as a person would (operate_win32.cpp), the screen
// (screen_win32.cpp); the command language is main.cpp's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace drive {

constexpr DWORD kDefaultWaitMs = 10000;
constexpr DWORD kPollMs = 20;

// A command that could not do what it says; its reason is printed.
struct Failure {
    std::string reason;
};
// A command written wrongly.
struct UsageError {
    std::string reason;
};

// A number of the command line (decimal, 0x hexadecimal), 0 to 0xFFFF.
int number(const std::string &text, const char *what);

// ---- text and output (find_win32.cpp) ----
std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);
void printText(const std::string &utf8);  // to standard output, as it is
void printLine(const std::string &text);
void printError(const std::string &text);
std::string unixLines(const std::string &text);
std::vector<std::string> commandLine();  // the program's arguments, without its name

// ---- finding and reading windows (find_win32.cpp) ----
std::wstring className(HWND window);
std::string windowText(HWND window);
std::string windowTitle(HWND window);
std::vector<HWND> topLevelWindows();
std::vector<HWND> children(HWND parent);
HWND findTopLevel(const std::string &title, bool visibleOnly);
std::string tree(const std::string &title);
HWND waitTopLevel(const std::string &title, DWORD ms);
HWND panelWindow(const std::string &where);
HWND control(const std::string &panel, const std::string &which);
HWND findDescendant(HWND root, int id);
HWND waitDialog(const std::string &title, DWORD ms);
void waitGone(HWND window, DWORD ms, const std::string &what);
std::string messageText(HWND dialog);
std::vector<std::string> entries(HWND combo);
bool isChecked(HWND button);
bool isEnabled(HWND window);
POINT closeBox(HWND window);  // on the screen
bool typedInto(HWND window);

// Asks `found` every kPollMs until it gives something, for at most ms.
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

// ---- operating them (operate_win32.cpp) ----
void deliver(HWND target, const std::function<void()> &send);
HWND usableControl(const std::string &panel, const std::string &which);
void click(HWND button);
void selectEntry(HWND combo, const std::string &label);
void setField(HWND edit, const std::string &text);
void answer(const std::string &title, const std::string &buttonName, DWORD ms);
void fileDialog(const std::string &title, const std::string &path, DWORD ms);
void closeWindow(HWND window);
void moveWindow(HWND window, int x, int y);
void pause(DWORD ms);

// ---- the screen (screen_win32.cpp) ----
// Window positions and screenshots in the screen's pixels at any dpi.
void useScreenPixels();
void screenshot(HWND window, const std::string &file);
std::string centreColour(HWND window);

}  // namespace drive
