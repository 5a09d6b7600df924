// The native Win32 view of the panel model: common controls laid out from
// the resource file's layout, in the system's message font, per-monitor DPI
// aware. Model changes from any thread reach the window thread as at most
// one pending posted message; pop-ups asked from a worker run on the window
// thread while the worker waits.
#pragma once

#include <windows.h>

// Installs the Win32 view; call before InitCVIRTEEx.
void UseWin32View();

namespace korvex {

// What the installed Win32 view shows (tests). The window of a top-level
// panel or of a tab page; the main window of a control; null when none.
HWND Win32ViewPanelWindow(int panel);
HWND Win32ViewControlWindow(int panel, int control);
// How many refreshes have run, and the most of the view's posted refresh
// messages that were waiting at one time.
unsigned long Win32ViewRefreshCount();
unsigned long Win32ViewMostPendingPosts();

}  // namespace korvex
