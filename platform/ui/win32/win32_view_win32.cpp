// The Win32 view: its life cycle, the message loop with the keyboard
// interface of dialogs, the refresh that applies model changes on the window
// thread, and the pop-ups.

#include "win32_view_win32.h"

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>

namespace korvex {
namespace {

using win32::Widen;

constexpr UINT kRefreshMessage = WM_APP + 1;
constexpr UINT kJobsMessage = WM_APP + 2;
constexpr UINT kQuitMessage = WM_APP + 3;
constexpr UINT kRelayoutMessage = WM_APP + 4;
constexpr UINT_PTR kRefreshTimer = 1;

// Refreshes follow each other at least this far apart; the changes in
// between land in the next one.
constexpr std::chrono::milliseconds kRefreshGapMs{15};

const wchar_t *const kPanelClass = L"KorvexPanel";
const wchar_t *const kPageClass = L"KorvexPage";
const wchar_t *const kMessageClass = L"KorvexViewMessages";

LRESULT CALLBACK panelWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (Win32View::current)
        return Win32View::current->panelProc(hwnd, message, wParam, lParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK messageWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (Win32View::current)
        return Win32View::current->messageProc(hwnd, message, wParam, lParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Per-monitor DPI awareness, also when the manifest did not ask for it;
// older systems lack the call and stay as they are.
void becomeDpiAware()
{
    using SetContext = BOOL(WINAPI *)(HANDLE);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32)
        return;
    auto set = reinterpret_cast<SetContext>(
        reinterpret_cast<void *>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (set)
        set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // PER_MONITOR_AWARE_V2
}

bool registerClasses(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpfnWndProc = panelWindowProc;
    wc.lpszClassName = kPanelClass;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    if (!wc.hIcon)
        wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.style = CS_HREDRAW | CS_VREDRAW;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    wc.lpszClassName = kPageClass;
    wc.hIcon = nullptr;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    WNDCLASSEXW mc{};
    mc.cbSize = sizeof mc;
    mc.hInstance = instance;
    mc.lpfnWndProc = messageWindowProc;
    mc.lpszClassName = kMessageClass;
    if (!RegisterClassExW(&mc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    return true;
}

struct PopupJob {
    bool done = false;
    bool abandoned = false;
};

std::string shown(const char *text)
{
    return DisplayUtf8(text ? text : "");
}

}  // namespace

Win32View *Win32View::current = nullptr;

bool Win32View::onUiThread() const
{
    return initialised_ && GetCurrentThreadId() == uiThread_;
}

// ---- Life --------------------------------------------------------------------------------

Win32View::~Win32View()
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        alive_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(popupMutex_);
        loopEnded_ = true;
    }
    popupWake_.notify_all();
    if (onUiThread()) {
        for (auto &p : panels_)
            if (!p.second.isPage && p.second.hwnd)
                DestroyWindow(p.second.hwnd);
        if (messageWindow_)
            DestroyWindow(messageWindow_);
    }
    for (auto &f : fonts_) {
        DeleteObject(f.second.message);
        DeleteObject(f.second.mono);
    }
    if (measureDc_)
        DeleteDC(measureDc_);
    if (current == this)
        current = nullptr;
}

int Win32View::init(char *[])
{
    if (initialised_)
        return 1;
    instance_ = GetModuleHandleW(nullptr);
    becomeDpiAware();
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES |
                                             ICC_TAB_CLASSES | ICC_PROGRESS_CLASS |
                                             ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    if (!registerClasses(instance_))
        return 0;
    current = this;
    // Without a desktop to draw on no window can be made: say so now, as
    // the other views do, rather than fail at the first panel.
    HWND probe = CreateWindowExW(0, kPanelClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 16, 16, nullptr,
                                 nullptr, instance_, nullptr);
    if (!probe) {
        current = nullptr;
        return 0;
    }
    DestroyWindow(probe);
    messageWindow_ = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     instance_, nullptr);
    if (!messageWindow_) {
        current = nullptr;
        return 0;
    }
    measureDc_ = CreateCompatibleDC(nullptr);
    uiThread_ = GetCurrentThreadId();
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        postNow = !panelEvents_.empty() || !dirtyControls_.empty();
    }
    initialised_ = true;
    if (postNow)
        scheduleRefresh();
    return 1;
}

int Win32View::run()
{
    if (!initialised_ || !onUiThread())
        return UIE_NO_EVENT_LOOP;
    bool endAtOnce = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        // A quit asked before this call is not for a loop it starts later.
        loopGeneration_ += 1;
        if (quitPending_) {
            quitPending_ = false;
            endAtOnce = true;
            result = pendingResult_;
        }
        loopStarted_ = true;
    }
    loopEnded_ = false;
    if (endAtOnce) {
        // A quit that closed a box during start-up left its WM_QUIT behind.
        MSG stale;
        while (PeekMessageW(&stale, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
    }
    MSG msg;
    while (!endAtOnce) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            result = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1)
            break;
        if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && handleKey(msg))
            continue;
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (root && panelOf(root) && IsDialogMessageW(root, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        loopStarted_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(popupMutex_);
        loopEnded_ = true;
    }
    popupWake_.notify_all();
    return result;
}

void Win32View::quit(int result)
{
    std::lock_guard<std::mutex> lock(dirtyMutex_);
    // Before the loop runs the loop ends as soon as it starts.
    if (!loopStarted_ || !alive_ || !messageWindow_) {
        quitPending_ = true;
        pendingResult_ = result;
    }
    if (!alive_ || !messageWindow_)
        return;
    // Posted, so that a handler that quits finishes first; the quit message
    // also ends a message box that is open then.
    quitPosted_ = true;
    quitPostedResult_ = result;
    quitPostedGeneration_ = loopGeneration_.load();
    post(kQuitMessage, static_cast<WPARAM>(result), static_cast<LPARAM>(quitPostedGeneration_));
}

void Win32View::post(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kRefreshMessage) {
        PostMessageW(messageWindow_, message, wParam, lParam);
        return;
    }
    // The model's changes: how many of these wait at once is watched.
    const long now = ++pending_;
    unsigned long most = mostPending_.load();
    while (static_cast<unsigned long>(now) > most &&
           !mostPending_.compare_exchange_weak(most, static_cast<unsigned long>(now))) {}
    if (!PostMessageW(messageWindow_, message, wParam, lParam))
        --pending_;
}

// ---- Changes from the model -------------------------------------------------------------------

void Win32View::panelChanged(int panel, unsigned what)
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        panelEvents_.emplace_back(panel, what);
    }
    scheduleRefresh();
}

void Win32View::controlChanged(int panel, int control, unsigned what)
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        dirtyControls_[{panel, control}] |= what;
    }
    scheduleRefresh();
}

void Win32View::scheduleRefresh()
{
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        if (!alive_ || !messageWindow_ || !initialised_)
            return;  // init posts what came before it
        // After the loop nothing would take a posted refresh; on the window
        // thread (the windows are discarded at the end) apply at once.
        if (loopEnded_ && onUiThread() && !inRefresh_) {
            now = true;
        } else if (!refreshPosted_) {
            refreshPosted_ = true;
            post(kRefreshMessage, 0, 0);
        }
    }
    if (now)
        refresh();
}

void Win32View::refreshWhenDue()
{
    const Clock::time_point due = lastRefresh_ + kRefreshGapMs;
    const Clock::time_point now = Clock::now();
    if (now < due) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        SetTimer(messageWindow_, kRefreshTimer,
                 static_cast<UINT>(std::max<long long>(wait.count(), 1)), nullptr);
        return;
    }
    refresh();
}

void Win32View::refresh()
{
    std::vector<std::pair<int, unsigned>> panelEvents;
    std::map<Key, unsigned> controls;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        panelEvents.swap(panelEvents_);
        controls.swap(dirtyControls_);
        refreshPosted_ = false;
    }
    ++refreshCount_;
    lastRefresh_ = Clock::now();
    inRefresh_ = true;
    applying_ = true;
    for (const auto &event : panelEvents)
        applyPanelEvent(event.first, event.second);
    for (const auto &dirty : controls) {
        auto it = controls_.find(dirty.first);
        if (it == controls_.end())
            continue;  // not built (yet): a panel build reads the state itself
        ControlState state;
        if (!GetControlState(dirty.first.first, dirty.first.second, &state))
            continue;
        applyControl(it->second, state, dirty.second);
    }
    applying_ = false;
    relayoutPendingPanels();
    inRefresh_ = false;
}

void Win32View::relayoutPendingPanels()
{
    std::vector<int> relayouts;
    relayouts.swap(relayoutPending_);
    std::sort(relayouts.begin(), relayouts.end());
    relayouts.erase(std::unique(relayouts.begin(), relayouts.end()), relayouts.end());
    for (int top : relayouts)
        relayout(top, false);
}

// A dialog's loop that ends can take one posted message off the queue and
// drop it (it looks at its end between taking and handing on; Wine's does):
// a refresh, a worker's pop-up or a quit posted while the pop-up was open
// is done here instead, so that nothing waits for a message that is gone.
// Should the message arrive after all, it finds nothing left to do.
void Win32View::catchUpAfterModal()
{
    bool refreshDue = false;
    bool jobsDue = false;
    bool quitDue = false;
    int quitResult = 0;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        refreshDue = refreshPosted_;
        jobsDue = !jobs_.empty();
        if (quitPosted_ && loopStarted_ && quitPostedGeneration_ == loopGeneration_.load()) {
            quitDue = true;
            quitResult = quitPostedResult_;
        }
        quitPosted_ = false;
    }
    if (quitDue)
        PostQuitMessage(quitResult);
    if (jobsDue)
        runJobs();
    if (refreshDue)
        refreshWhenDue();
    if (!relayoutPending_.empty())
        relayoutPendingPanels();
}

void Win32View::relayoutSoon(int topPanel)
{
    relayoutPending_.push_back(topPanel);
    if (!inRefresh_)
        post(kRelayoutMessage, 0, 0);
}

LRESULT Win32View::messageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kRefreshMessage:
        --pending_;
        refreshWhenDue();
        return 0;
    case kJobsMessage:
        runJobs();
        return 0;
    case kQuitMessage: {
        {
            std::lock_guard<std::mutex> lock(dirtyMutex_);
            quitPosted_ = false;
        }
        if (static_cast<unsigned>(lParam) == loopGeneration_.load())
            PostQuitMessage(static_cast<int>(wParam));
        return 0;
    }
    case kRelayoutMessage:
        relayoutPendingPanels();
        return 0;
    case WM_TIMER: {
        if (wParam == kRefreshTimer) {
            KillTimer(hwnd, kRefreshTimer);
            refresh();
            return 0;
        }
        auto it = timers_.find(wParam);
        if (it != timers_.end()) {
            const Key key = it->second;
            DispatchTimerTick(key.first, key.second);
        }
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---- The keyboard ---------------------------------------------------------------------------

// Enter presses the focused button or commits the focused field; Escape
// closes every window but the main one; Ctrl+Tab turns the tab pages;
// Alt+F4 closes the window, whichever control has the focus. The rest of
// the dialog keyboard (Tab, arrows, mnemonics) is IsDialogMessage's.
bool Win32View::handleKey(MSG &msg)
{
    const WPARAM key = msg.wParam;
    if (key != VK_RETURN && key != VK_ESCAPE && key != VK_TAB && key != VK_F4)
        return false;
    HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    PanelWin *top = root ? panelOf(root) : nullptr;
    if (!top || top->isPage)
        return false;
    if (key == VK_F4) {
        // A drop-down list takes F4 as its own key, Alt or not (Wine's does), so
        // the window is closed here, as its close box closes it. A held key
        // closes it once.
        if (msg.message != WM_SYSKEYDOWN || !(HIWORD(msg.lParam) & KF_ALTDOWN))
            return false;
        if (!(HIWORD(msg.lParam) & KF_REPEAT))
            SendMessageW(root, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    }
    HWND focus = GetFocus();
    ControlWin *cw = focus ? controlOf(focus) : nullptr;
    if (cw && cw->kind == CTRL_LIST && SendMessageW(cw->hwnd, CB_GETDROPPEDSTATE, 0, 0))
        return false;  // the open list takes its own keys
    if (key == VK_TAB) {
        if (!(GetKeyState(VK_CONTROL) & 0x8000))
            return false;
        for (auto &c : controls_) {
            if (c.second.kind == CTRL_TAB && c.second.topPanel == top->handle && c.second.hwnd) {
                const int count =
                    static_cast<int>(SendMessageW(c.second.hwnd, TCM_GETITEMCOUNT, 0, 0));
                if (count <= 0)
                    return true;
                const int step = (GetKeyState(VK_SHIFT) & 0x8000) ? count - 1 : 1;
                const int now = static_cast<int>(SendMessageW(c.second.hwnd, TCM_GETCURSEL, 0, 0));
                selectPage(c.second.panel, c.second.number, (std::max(now, 0) + step) % count);
                return true;
            }
        }
        return false;
    }
    if (msg.message != WM_KEYDOWN)
        return false;
    if (key == VK_ESCAPE) {
        if (top->handle != firstPanel_)
            closePanelWindow(top->handle);
        return true;
    }
    // Enter.
    if (!cw)
        return true;
    const Key id{cw->panel, cw->number};
    switch (cw->kind) {
    case CTRL_BUTTON:
        SendMessageW(cw->hwnd, BM_CLICK, 0, 0);
        return true;
    case CTRL_STRING:
        commitString(id.first, id.second, true);
        return true;
    case CTRL_NUMERIC:
        commitNumeric(id.first, id.second);
        return true;
    default:
        return true;
    }
}

// ---- Pop-ups ------------------------------------------------------------------------------------

// Runs `fn` on the window thread and waits for it; gives up when the loop
// ends first (or has ended), so that a worker never hangs at shut-down.
bool Win32View::runOnUiThread(std::function<void()> fn)
{
    auto job = std::make_shared<PopupJob>();
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        if (!alive_ || !messageWindow_)
            return false;
        jobs_.push_back([this, job, fn] {
            {
                std::lock_guard<std::mutex> jobLock(popupMutex_);
                if (job->abandoned)
                    return;
            }
            fn();
            {
                std::lock_guard<std::mutex> jobLock(popupMutex_);
                job->done = true;
            }
            popupWake_.notify_all();
        });
        post(kJobsMessage, 0, 0);
    }
    std::unique_lock<std::mutex> lock(popupMutex_);
    popupWake_.wait(lock, [this, &job] { return job->done || loopEnded_.load(); });
    if (!job->done)
        job->abandoned = true;
    return job->done;
}

void Win32View::runJobs()
{
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        jobs.swap(jobs_);
    }
    for (auto &job : jobs)
        job();
}

HWND Win32View::dialogOwner() const
{
    HWND active = GetActiveWindow();
    for (const auto &p : panels_)
        if (!p.second.isPage && p.second.hwnd == active)
            return active;
    for (const auto &p : panels_)
        if (!p.second.isPage && p.second.hwnd && IsWindowVisible(p.second.hwnd))
            return p.second.hwnd;
    return nullptr;
}

void Win32View::messagePopup(const char *title, const char *message)
{
    const std::string t = shown(title);
    const std::string m = shown(message);
    bool done = false;
    if (initialised_) {
        if (onUiThread()) {
            // Also after the loop (a message at exit): the box has a loop of its own.
            win32::ShowMessageBox(dialogOwner(), t, m);
            catchUpAfterModal();
            done = true;
        } else {
            done = runOnUiThread([this, t, m] {
                win32::ShowMessageBox(dialogOwner(), t, m);
                catchUpAfterModal();
            });
        }
    }
    if (!done)
        std::fprintf(stderr, "%s: %s\n", title ? title : "", message ? message : "");
}

bool Win32View::windowsAreSeen() const
{
    return initialised_;
}

void Win32View::startupErrorPopup(const char *title, const char *message)
{
    if (!onUiThread())
        return;
    MessageBoxW(nullptr, Widen(shown(message)).c_str(), Widen(shown(title)).c_str(),
                MB_OK | MB_ICONERROR);
}

namespace {

std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int Win32View::fileSelectPopup(const char *directory, const char *defaultSpec, const char *typeList,
                               const char *title, bool, std::string *path)
{
    return fileDialog(false, directory, defaultSpec, typeList, title, path);
}

int Win32View::fileSavePopup(const char *directory, const char *defaultName, const char *typeList,
                             const char *title, std::string *path)
{
    return fileDialog(true, directory, defaultName, typeList, title, path);
}

// The open or save dialog on the window thread, in the folder given or else
// the one last chosen; `name` is the open dialog's pattern or the save
// dialog's file name.
int Win32View::fileDialog(bool save, const char *directory, const char *name, const char *typeList,
                          const char *title, std::string *path)
{
    if (!initialised_ || loopEnded_)
        return VAL_NO_FILE_SELECTED;
    const std::string dir = directory ? directory : "";
    const std::string named = name ? name : "";
    const std::string types = typeList ? typeList : "";
    const std::string caption = shown(title);
    auto outcome = std::make_shared<std::pair<int, std::string>>(VAL_NO_FILE_SELECTED, "");
    auto ask = [this, save, outcome, dir, named, types, caption] {
        const std::string start = dir.empty() ? lastDirectory_ : dir;
        std::string chosen;
        const auto show = save ? win32::ShowFileSaveDialog : win32::ShowFileOpenDialog;
        const int result = show(dialogOwner(), start, named, types, caption, &chosen);
        catchUpAfterModal();
        if (result == VAL_NO_FILE_SELECTED)
            return;
        lastDirectory_ = folderOf(chosen);
        *outcome = {result, chosen};
    };
    if (onUiThread())
        ask();
    else if (!runOnUiThread(ask))
        return VAL_NO_FILE_SELECTED;
    if (outcome->first != VAL_NO_FILE_SELECTED && path)
        *path = outcome->second;
    return outcome->first;
}

int Win32View::confirmPopup(const char *title, const char *message)
{
    if (!initialised_ || loopEnded_)
        return 1;
    const std::string t = shown(title);
    const std::string m = shown(message);
    auto answer = std::make_shared<int>(1);
    auto ask = [this, answer, t, m] {
        *answer = win32::ShowConfirmBox(dialogOwner(), t, m);
        catchUpAfterModal();
    };
    if (onUiThread())
        ask();
    else if (!runOnUiThread(ask))
        return 1;
    return *answer;
}

// ---- Test access
// ----------------------------------------------------------------------------------

HWND Win32View::panelWindow(int panel) const
{
    auto it = panels_.find(panel);
    return it == panels_.end() ? nullptr : it->second.hwnd;
}

HWND Win32View::controlWindow(int panel, int control) const
{
    auto it = controls_.find({panel, control});
    return it == controls_.end() ? nullptr : it->second.hwnd;
}

namespace {

Win32View *installedWin32View()
{
    return dynamic_cast<Win32View *>(CurrentView().get());
}

}  // namespace

HWND Win32ViewPanelWindow(int panel)
{
    Win32View *view = installedWin32View();
    return view ? view->panelWindow(panel) : nullptr;
}

HWND Win32ViewControlWindow(int panel, int control)
{
    Win32View *view = installedWin32View();
    return view ? view->controlWindow(panel, control) : nullptr;
}

unsigned long Win32ViewRefreshCount()
{
    Win32View *view = installedWin32View();
    return view ? view->refreshCount() : 0;
}

unsigned long Win32ViewMostPendingPosts()
{
    Win32View *view = installedWin32View();
    return view ? view->mostPendingPosts() : 0;
}

}  // namespace korvex

void UseWin32View()
{
    korvex::InstallView(std::make_shared<korvex::Win32View>());
}
