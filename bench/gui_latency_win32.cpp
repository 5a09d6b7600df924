// The clocks of gui_latency_bench on the Win32 view's message loop. A
// window's timer fires no more often than every 10 ms, so a multimedia
// timer (1 ms, on a thread of its own) posts the tick to a message-only
// window of the window thread, one at a time: the tick runs when the
// message loop comes round to it, as a timer's would.

#include "gui_latency_loop.h"

#include "win32_view_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <atomic>

namespace {

constexpr UINT kTickMessage = WM_APP + 1;
constexpr UINT_PTR kStepTimer = 1;
constexpr UINT kStepMs = 50;

std::function<void()> onTick;
std::function<void()> onStep;
HWND clockWindow = nullptr;
UINT tickTimer = 0;
std::atomic<bool> tickPending{false};

LRESULT CALLBACK clockProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kTickMessage) {
        tickPending = false;
        if (onTick)
            onTick();
        return 0;
    }
    if (message == WM_TIMER && wParam == kStepTimer) {
        if (onStep)
            onStep();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CALLBACK postTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    if (!tickPending.exchange(true))
        PostMessageW(clockWindow, kTickMessage, 0, 0);
}

}  // namespace

void useLatencyView()
{
    UseWin32View();
}

void startLatencyClocks(const std::function<void()> &tick, const std::function<void()> &step)
{
    onTick = tick;
    onStep = step;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = clockProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KorvexLatencyClock";
    RegisterClassW(&windowClass);
    clockWindow = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, windowClass.hInstance, nullptr);
    SetTimer(clockWindow, kStepTimer, kStepMs, nullptr);
    timeBeginPeriod(1);
    tickTimer = timeSetEvent(1, 0, postTick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
}

void stopLatencyClocks()
{
    if (tickTimer)
        timeKillEvent(tickTimer);
    tickTimer = 0;
    timeEndPeriod(1);
    if (clockWindow)
        DestroyWindow(clockWindow);
    clockWindow = nullptr;
}

double latencyClockMs()
{
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

std::string latencyViewName()
{
    return "native Win32 view";
}
