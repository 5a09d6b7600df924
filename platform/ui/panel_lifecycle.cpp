// Panels: built from their descriptions, shown, hidden, reset and
// discarded; and the event loop when no view runs one.

#include "panel_model_internal.h"
#include "userint.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace korvex {
namespace {

using namespace store;

// ---- Building a panel from its description ------------------------------------------

const std::map<std::string, CtrlKind> &kindNames()
{
    // Built once, on the first call. Keys match exactly, including case, and buildPanel refuses a
    // kind that has no entry here.
    static const std::map<std::string, CtrlKind> names = {
        {"list", CTRL_LIST},       {"switch", CTRL_SWITCH}, {"string", CTRL_STRING},
        {"numeric", CTRL_NUMERIC}, {"button", CTRL_BUTTON}, {"radio", CTRL_RADIO},
        {"led", CTRL_LED},         {"slide", CTRL_SLIDE},   {"textbox", CTRL_TEXTBOX},
        {"timer", CTRL_TIMER},     {"tab", CTRL_TAB},       {"label", CTRL_DECORATION},
        {"chart", CTRL_CHART},
    };
    return names;
}

// The code starts as the general resource error, so a duplicate number or an unknown kind needs to
// set the text alone; an unbound handler name replaces both.
struct LoadError {
    std::string text;
    int code = UIE_RESOURCE_FILE;  // UIE_UNKNOWN_CALLBACK for an unbound handler name
};

// Number 12 with constant OK gives "control 12 (OK)"; without a constant it gives "control 12".
std::string describeControl(const ControlDescription &c)
{
    std::string d = "control " + std::to_string(c.number);
    if (!c.constant.empty())
        d += " (" + c.constant + ")";
    return d;
}

// Builds the panel from its description; page panels of tab controls are
// added to `built` first, numbered from `nextFree`. Errors land in `error`.
bool buildPanel(Model &m, const PanelDescription &entry, int parent, bool isTabPage,
                const std::string &where, std::vector<Panel> &built, int handle, int &nextFree,
                LoadError &error)
{
    // Assembled as a local and moved into `built` at the very end, so a failed build leaves the
    // model's panels untouched.
    Panel panel;
    panel.state.handle = handle;
    panel.state.resourceId = entry.id;
    panel.state.parent = parent;
    panel.state.isTabPage = isTabPage;
    panel.state.title = entry.title;
    panel.state.callbackName = entry.callback;
    panel.state.resource = entry.resource;
    if (!panel.state.callbackName.empty()) {
        // Names are resolved once, here, and the pointer is copied. Handlers must therefore be
        // registered before the load, and registering a name again later does not change panels
        // already built.
        auto cb = m.panelCallbacks.find(panel.state.callbackName);
        if (cb == m.panelCallbacks.end()) {
            error.text = where + ": unknown panel handler \"" + panel.state.callbackName + "\"";
            error.code = UIE_UNKNOWN_CALLBACK;
            return false;
        }
        panel.callback = cb->second;
    }
    for (const ControlDescription &c : entry.controls) {
        const std::string here = where + ", " + describeControl(c);
        Control control;
        ControlState &s = control.state;
        s.panel = handle;
        s.number = c.number;
        // Numbers must be unique within one panel. A tab page is a panel of its own, so it may
        // reuse numbers of the panel around it.
        if (panel.controls.count(s.number)) {
            error.text = here + ": number used twice";
            return false;
        }
        auto k = kindNames().find(c.kind);
        if (k == kindNames().end()) {
            error.text = here + ": unknown kind \"" + c.kind + "\"";
            return false;
        }
        s.kind = k->second;
        s.constant = c.constant;
        s.callbackName = c.callback;
        if (!s.callbackName.empty()) {
            auto cb = m.ctrlCallbacks.find(s.callbackName);
            if (cb == m.ctrlCallbacks.end()) {
                error.text = here + ": unknown handler \"" + s.callbackName + "\"";
                error.code = UIE_UNKNOWN_CALLBACK;
                return false;
            }
            control.callback = cb->second;
        }
        s.label = c.label;
        s.tooltip = c.tooltip;
        s.dimmed = c.dimmed;
        s.visible = c.visible;
        s.onColor = c.onColor;
        s.offColor = c.offColor;
        // A described length of 5000 becomes 1023 and -1 becomes 0. The lower bound matters
        // because cutToBytes reads a negative capacity as no limit.
        s.maxLength = std::clamp(c.maxLength, 0, 1023);
        s.minimum = c.minimum;
        s.maximum = c.maximum;
        s.interval = c.interval;
        s.resource = c.resource;
        // The kind decides which field receives the initial value: text, double or int. The int
        // conversion drops the fraction, so 2.9 is stored as 2.
        if (isTextKind(s.kind))
            s.text = cutToBytes(c.text.c_str(), s.kind == CTRL_STRING ? s.maxLength : -1);
        else if (s.kind == CTRL_SLIDE)
            s.doubleValue = c.value;
        else
            s.intValue = static_cast<int>(c.value);
        s.entries = c.entries;
        // With entries valued 10, 20, 30, a given value of 20 selects index 1. A value of 25
        // matches nothing, so index 0 stays and syncListValue sets the value to 10.
        if (s.kind == CTRL_LIST) {
            s.index = s.entries.empty() ? -1 : 0;
            if (c.hasValue)
                selectByValue(s, static_cast<int>(c.value));
            syncListValue(s);
        }
        if (s.kind == CTRL_TAB) {
            int pageNumber = 0;
            for (const PanelDescription &page : c.pages) {
                // The page takes its handle before the recursion, so tabs nested in it get later
                // ones. If the panel is 5 and its first page holds a tab with one page, the first
                // page is 6, the nested one 7 and the second page 8.
                const int pageHandle = nextFree++;
                const std::string pageWhere = here + ", page " + std::to_string(pageNumber);
                if (!buildPanel(m, page, handle, true, pageWhere, built, pageHandle, nextFree,
                                error))
                    return false;
                s.pages.push_back(pageHandle);
                s.pageTitles.push_back(page.title);
                ++pageNumber;
            }
        }
        // Must follow the value, selection and page setup above, since DefaultPanel later reads
        // its starting values from this copy.
        control.initial = s;
        // This vector keeps the order of the description, while the map beside it is sorted by
        // control number.
        panel.state.controls.push_back(s.number);
        panel.controls.emplace(s.number, std::move(control));
    }
    built.push_back(std::move(panel));
    return true;
}

}  // namespace
}  // namespace korvex

using namespace korvex;
using namespace korvex::store;

// ---- Start, panels, event loop ---------------------------------------------------------

int InitCVIRTEEx(int, char *argv[], void *)
{
    // With no view installed there is nothing to start, and the result is 1 because 0 means
    // failure.
    std::shared_ptr<View> view = CurrentView();
    return view ? view->init(argv) : 1;
}

int korvex::LoadPanelFromDescription(int parentPanel, const PanelDescription &description,
                                     const std::string &where)
{
    Model &m = model();
    int handle = 0;
    {
        // Held for the whole build, so handler lookups and handle numbers stay consistent.
        // buildPanel works on `m` directly and must not lock, as the mutex is not recursive.
        Lock lock(m.mutex);
        std::vector<Panel> built;
        LoadError error;
        handle = m.nextHandle;
        int nextFree = handle + 1;
        if (!buildPanel(m, description, parentPanel, false, where, built, handle, nextFree,
                        error)) {
            // Written directly because SetLastUiErrorText would lock the same mutex again.
            // nextHandle has not moved yet, so a failed load uses up no handles.
            m.lastError = error.text;
            return error.code;
        }
        // The panel and its pages enter the model under one lock, so no reader finds a tab whose
        // page panels are not there yet.
        for (Panel &p : built)
            m.panels[p.state.handle] = std::move(p);
        m.nextHandle = nextFree;
    }
    // Sent after the lock is released, because notifyPanel takes it again. The view hears of the
    // outer panel and finds the pages through the tab's state.
    notifyPanel(handle, CHANGED_PANEL_LOADED);
    return handle;
}

int DiscardPanel(int panel)
{
    // Discarding takes three steps: collect the handles, tell the view, then erase. The view can
    // thus still read the panel's state while it handles the notice.
    std::vector<int> removed;
    {
        Lock lock(model().mutex);
        auto &panels = model().panels;
        if (!panels.count(panel))
            return UiFail(UiFault::kPanel);
        // The panel and every page panel below it.
        std::vector<int> pending{panel};
        // Walks down through nested tabs. For panel 5 with pages 6 and 8, and page 7 below 6, it
        // collects 5, 8, 6, 7. A child panel that is not a tab page is not followed.
        while (!pending.empty()) {
            int h = pending.back();
            pending.pop_back();
            removed.push_back(h);
            for (auto &p : panels)
                if (p.second.state.parent == h && p.second.state.isTabPage)
                    pending.push_back(p.first);
        }
    }
    notifyPanel(panel, CHANGED_PANEL_DISCARDED);
    // The lock was free during the notice, so a handle may be gone by now; erasing by key then
    // does nothing.
    Lock lock(model().mutex);
    for (int h : removed)
        model().panels.erase(h);
    return 0;
}

namespace {

int setPanelVisible(int panel, bool visible)
{
    {
        Lock lock(model().mutex);
        auto p = model().panels.find(panel);
        if (p == model().panels.end())
            return UiFail(UiFault::kPanel);
        p->second.state.visible = visible;
    }
    // Sent even when the panel already had this visibility.
    notifyPanel(panel, visible ? CHANGED_PANEL_SHOWN : CHANGED_PANEL_HIDDEN);
    return 0;
}

}  // namespace

int DisplayPanel(int panel)
{
    return setPanelVisible(panel, true);
}

int HidePanel(int panel)
{
    return setPanelVisible(panel, false);
}

int DefaultPanel(int panel)
{
    // Control numbers are gathered first and reported after unlocking, because notifyControl locks
    // the model and the view may read it back.
    std::vector<int> changed;
    {
        Lock lock(model().mutex);
        auto p = model().panels.find(panel);
        if (p == model().panels.end())
            return UiFail(UiFault::kPanel);
        for (auto &entry : p->second.controls) {
            ControlState &s = entry.second.state;
            const ControlState &initial = entry.second.initial;
            // A list goes by its current entries: the first one, or -1 when it is empty.
            // syncListValue then brings the value in line.
            if (s.kind == CTRL_LIST) {
                s.index = s.entries.empty() ? -1 : 0;
                syncListValue(s);
            } else if (s.kind == CTRL_STRING || s.kind == CTRL_TEXTBOX) {
                s.text = initial.text;
                // Tells readers of GetTextBoxTail that their offset belongs to the old text, so
                // their next read returns the whole content.
                ++s.textEpoch;
            } else {
                s.intValue = initial.intValue;
                s.doubleValue = initial.doubleValue;
            }
            changed.push_back(entry.first);
        }
    }
    for (int control : changed)
        notifyControl(panel, control, CHANGED_VALUE | CHANGED_TEXT);
    return 0;
}

int GetPanelHandleFromTabPage(int panel, int tabControl, int pageIndex, int *pagePanel)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, tabControl);
    // The lock is still held, as lookupError needs in order to search the panels.
    if (!c)
        return lookupError(model(), panel);
    // A control that is not a tab gives the same index error as a page number out of range. With
    // two pages, 0 and 1 are accepted.
    if (c->state.kind != CTRL_TAB || pageIndex < 0 ||
        pageIndex >= static_cast<int>(c->state.pages.size()))
        return UiFail(UiFault::kIndex);
    // A null `pagePanel` turns the call into a test of whether the page exists.
    if (pagePanel)
        *pagePanel = c->state.pages[static_cast<size_t>(pageIndex)];
    return 0;
}

int RunUserInterface(void)
{
    if (std::shared_ptr<View> view = CurrentView())
        return view->run();
    Model &m = model();
    Lock lock(m.loopMutex);
    // The condition is checked before sleeping, so a quit requested before this call ends it at
    // once, and a spurious wake-up does not.
    m.loopWake.wait(lock, [&m] { return m.quitRequested; });
    // Cleared under the lock so that a later run waits for a new request.
    m.quitRequested = false;
    return m.quitResult;
}

int QuitUserInterface(int result)
{
    if (std::shared_ptr<View> view = CurrentView()) {
        view->quit(result);
        return 0;
    }
    Model &m = model();
    {
        // Setting the flag under loopMutex keeps the request from slipping in between the waiter's
        // check and its sleep, where the wake-up would be lost.
        Lock lock(m.loopMutex);
        m.quitRequested = true;
        m.quitResult = result;
    }
    m.loopWake.notify_all();
    return 0;
}
