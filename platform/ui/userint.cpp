// The panel model: panels built from their descriptions, their controls, and
// the operations that read and change them from any thread.

#include "panel_model.h"
#include "paths.h"
#include "progressbar.h"
#include "readable_file.h"
#include "userint.h"
#include "utility.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace korvex {
namespace {

// Keeps panels and controls in one process-wide model behind a mutex and tells the installed view
// what changed. Loading turns a description into panels on the side and moves them into the model
// only when all of it is valid. Program changes go mostly through changeControl, operator input
// through operatorChange, and reads mostly through readControl. Views and handlers are called
// after the mutex is released, because they may call back into these functions. Handlers must be
// registered before a panel that names them is loaded.
struct Control {
    ControlState state;
    ControlState initial;  // what DefaultPanel restores
    CtrlCallbackPtr callback = nullptr;
};

// The map finds controls by number and iterates in number order; the list of numbers in the state
// keeps the order of the description.
struct Panel {
    PanelState state;
    PanelCallbackPtr callback = nullptr;
    std::map<int, Control> controls;
};

struct Model {
    // Guards the members from here to the callback maps. It is not recursive, so code that holds
    // it must not call a function that takes it again.
    std::mutex mutex;
    std::map<int, Panel> panels;
    int nextHandle = 1;
    std::shared_ptr<View> view;
    std::string resourceDirectory;
    std::string lastError;
    std::map<std::string, CtrlCallbackPtr> ctrlCallbacks;
    std::map<std::string, PanelCallbackPtr> panelCallbacks;

    // Headless event loop.
    std::mutex loopMutex;
    std::condition_variable loopWake;
    bool quitRequested = false;
    int quitResult = 0;
};

// Immortal: the worker may still touch the model while static objects are
// destroyed at exit.
Model &model()
{
    static Model &instance = *new Model;  // NOLINT: deliberately never destroyed
    return instance;
}

using Lock = std::unique_lock<std::mutex>;

// The caller must hold the model's mutex and may use the pointer only while it does: discarding
// the panel destroys the control.
Control *findControl(Model &m, int panel, int control)
{
    auto p = m.panels.find(panel);
    if (p == m.panels.end())
        return nullptr;
    auto c = p->second.controls.find(control);
    return c == p->second.controls.end() ? nullptr : &c->second;
}

// Result of looking a control up, for error codes.
int lookupError(Model &m, int panel)
{
    // Meant for use after findControl returned null and under the same lock. If the panel exists,
    // the control number was wrong; otherwise the panel handle was.
    return m.panels.count(panel) ? UIE_BAD_CONTROL : UIE_BAD_PANEL;
}

void notifyControl(int panel, int control, unsigned what)
{
    // The copied pointer keeps the view alive through the call, even if InstallView replaces it
    // meanwhile. The call comes after the lock's scope, since a view that answers with
    // GetControlState would otherwise block on the same mutex.
    std::shared_ptr<View> view;
    {
        Lock lock(model().mutex);
        view = model().view;
    }
    if (view)
        view->controlChanged(panel, control, what);
}

void notifyPanel(int panel, unsigned what)
{
    std::shared_ptr<View> view;
    {
        Lock lock(model().mutex);
        view = model().view;
    }
    if (view)
        view->panelChanged(panel, what);
}

// Kinds whose value lives in intValue without further lookup. Lists also use intValue, but it must
// match the selected entry, so callers treat them separately, as they do slides, which use
// doubleValue.
bool isIntKind(CtrlKind kind)
{
    return kind == CTRL_SWITCH || kind == CTRL_RADIO || kind == CTRL_LED || kind == CTRL_NUMERIC;
}

bool isTextKind(CtrlKind kind)
{
    return kind == CTRL_STRING || kind == CTRL_TEXTBOX || kind == CTRL_DECORATION;
}

// A negative capacity means no limit, and null gives an empty text. The limit counts bytes:
// "hello" with capacity 3 becomes "hel".
std::string cutToBytes(const char *text, int capacity)
{
    std::string s = text ? text : "";
    if (capacity >= 0 && s.size() > static_cast<size_t>(capacity))
        s.resize(static_cast<size_t>(capacity));
    return s;
}

// Copies what fits and always ends it with a null byte, unless there is no room at all. "hello"
// into 4 bytes gives "hel" and returns 3.
size_t copyOut(char *destination, size_t size, const std::string &text)
{
    if (!destination || size == 0)
        return 0;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
    return n;
}

// Selects the list entry carrying `value`; false when there is none.
bool selectByValue(ControlState &s, int value)
{
    // The first match wins when several entries carry the same value. Without a match the
    // selection stays as it was.
    for (size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].value == value) {
            s.index = static_cast<int>(i);
            s.intValue = value;
            return true;
        }
    }
    return false;
}

// Call after each change of the index or the entries, so that intValue follows the selection. An
// index outside the entries becomes -1; intValue then keeps its old number, which GetCtrlVal does
// not hand out for a list without a selection.
void syncListValue(ControlState &s)
{
    if (s.index >= 0 && s.index < static_cast<int>(s.entries.size()))
        s.intValue = s.entries[static_cast<size_t>(s.index)].value;
    else
        s.index = -1;
}

// ---- Resource file ------------------------------------------------------------

const std::map<std::string, CtrlKind> &kindNames()
{
    static const std::map<std::string, CtrlKind> names = {
        {"list", CTRL_LIST},       {"switch", CTRL_SWITCH}, {"string", CTRL_STRING},
        {"numeric", CTRL_NUMERIC}, {"button", CTRL_BUTTON}, {"radio", CTRL_RADIO},
        {"led", CTRL_LED},         {"slide", CTRL_SLIDE},   {"textbox", CTRL_TEXTBOX},
        {"timer", CTRL_TIMER},     {"tab", CTRL_TAB},       {"label", CTRL_DECORATION},
    };
    return names;
}

struct LoadError {
    std::string text;
    int code = UIE_RESOURCE_FILE;  // UIE_UNKNOWN_CALLBACK for an unbound handler name
};

std::string describeControl(const ControlSpec &c)
{
    std::string d = "control " + std::to_string(c.number);
    if (!c.constant.empty())
        d += " (" + c.constant + ")";
    return d;
}

// Builds the panel from its description; page panels of tab controls are
// added to `built` first, numbered from `nextFree`. Errors land in `error`.
bool buildPanel(Model &m, const PanelSpec &entry, int parent, bool isTabPage,
                const std::string &where, std::vector<Panel> &built, int handle, int &nextFree,
                LoadError &error)
{
    // Filled locally and handed to `built` at the end, so an early return drops it. The caller
    // must hold the model's mutex, because the handler maps are read here.
    Panel panel;
    panel.state.handle = handle;
    panel.state.resourceId = entry.id;
    panel.state.parent = parent;
    panel.state.isTabPage = isTabPage;
    panel.state.title = entry.title;
    panel.state.callbackName = entry.callback;
    panel.state.resource = entry.resource;
    if (!panel.state.callbackName.empty()) {
        auto cb = m.panelCallbacks.find(panel.state.callbackName);
        if (cb == m.panelCallbacks.end()) {
            error.text = where + ": unknown panel handler \"" + panel.state.callbackName + "\"";
            error.code = UIE_UNKNOWN_CALLBACK;
            return false;
        }
        // The pointer is copied now: registering the name again later does not change panels
        // already built.
        panel.callback = cb->second;
    }
    for (const ControlSpec &c : entry.controls) {
        const std::string here = where + ", " + describeControl(c);
        Control control;
        ControlState &s = control.state;
        s.panel = handle;
        s.number = c.number;
        // Numbers need to be unique only within one panel; a tab page has its own map and may
        // reuse them.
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
        // The clamp comes before the text is cut below, which relies on a length from 0 to 1023.
        s.maxLength = std::clamp(c.maxLength, 0, 1023);
        s.minimum = c.minimum;
        s.maximum = c.maximum;
        s.interval = c.interval;
        s.resource = c.resource;
        // The kind decides where the start value goes: text, doubleValue or intValue. Only string
        // fields are cut to their length; text boxes and labels take the whole text.
        if (isTextKind(s.kind))
            s.text = cutToBytes(c.text.c_str(), s.kind == CTRL_STRING ? s.maxLength : -1);
        else if (s.kind == CTRL_SLIDE)
            s.doubleValue = c.value;
        else
            s.intValue = static_cast<int>(c.value);
        s.entries = c.entries;
        if (s.kind == CTRL_LIST) {
            // Selects the first entry, then lets a given value override it. With the entry values
            // 3 and 0, a value of 0 selects index 1, while 9 matches nothing and leaves index 0.
            // The final sync sets intValue to the selected entry's value.
            s.index = s.entries.empty() ? -1 : 0;
            if (c.hasValue)
                selectByValue(s, static_cast<int>(c.value));
            syncListValue(s);
        }
        if (s.kind == CTRL_TAB) {
            int pageNumber = 0;
            for (const PanelSpec &page : c.pages) {
                // The handle is taken before the recursion, so tabs inside the page get later
                // ones. With the panel at 1, its first page gets 2; if that page holds a tab with
                // one page, that gets 3 and the second outer page 4.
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
        // Taken last, when value, selection and pages are complete, since this copy is what a
        // later reset goes back to.
        control.initial = s;
        panel.state.controls.push_back(s.number);
        panel.controls.emplace(s.number, std::move(control));
    }
    built.push_back(std::move(panel));
    return true;
}

}  // namespace

// ---- Views ----------------------------------------------------------------------

void InstallView(std::shared_ptr<View> view)
{
    Lock lock(model().mutex);
    model().view = std::move(view);
}

// Returns shared ownership, so the caller can use the view without the lock even if another one is
// installed meanwhile.
std::shared_ptr<View> CurrentView()
{
    Lock lock(model().mutex);
    return model().view;
}

// Gives a copy, which later changes do not touch. A null `out` just asks whether the panel exists.
bool GetPanelState(int panel, PanelState *out)
{
    Lock lock(model().mutex);
    auto p = model().panels.find(panel);
    if (p == model().panels.end())
        return false;
    if (out)
        *out = p->second.state;
    return true;
}

bool GetControlState(int panel, int control, ControlState *out)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, control);
    if (!c)
        return false;
    if (out)
        *out = c->state;
    return true;
}

// Handles in ascending order, tab pages included. The list is a snapshot: a panel in it may be
// gone by the time the caller uses it.
std::vector<int> GetPanelHandles()
{
    Lock lock(model().mutex);
    std::vector<int> handles;
    for (auto &p : model().panels)
        handles.push_back(p.first);
    return handles;
}

// Lets a view fetch only what was appended since its last call. The caller passes the epoch and
// end it got last time and receives the new ones. With 10 bytes known and 15 present in the same
// epoch, it gets the last 5 and an end of 15. For an unknown control the end is 0 and the epoch is
// left alone.
std::string GetTextBoxTail(int panel, int control, uint64_t *epoch, size_t from, size_t *end)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, control);
    if (!c) {
        if (end)
            *end = 0;
        return {};
    }
    const std::string &text = c->state.text;
    // Compared before the caller's epoch is overwritten below; afterwards the two would always be
    // equal.
    const bool sameEpoch = epoch && *epoch == c->state.textEpoch;
    if (epoch)
        *epoch = c->state.textEpoch;
    if (end)
        *end = text.size();
    // After a change of epoch, or an offset past the end, the old offset means nothing, so the
    // whole text is returned. A caller can tell this from the changed epoch or from an end below
    // its offset.
    if (sameEpoch && from <= text.size())
        return text.substr(from);
    return text;
}

namespace {

// Operator input is refused by dimmed or hidden controls.
bool operable(const Control &c)
{
    return !c.state.dimmed && c.state.visible;
}

template <typename Change>
bool operatorChange(int panel, int control, Change change)
{
    {
        // Lookup, the operable test and the change share one lock, so the control cannot be dimmed
        // or discarded between them.
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        if (!c || !operable(*c))
            return false;
        // A change that refuses must leave the state untouched, because the view is then not
        // notified.
        if (!change(c->state))
            return false;
    }
    notifyControl(panel, control, CHANGED_VALUE);
    return true;
}

}  // namespace

// Stores operator input without calling the control's handler; that is the work of
// DispatchCtrlEvent. A list takes the value of an entry, not an index, and refuses a value that no
// entry has.
bool OperatorSetInt(int panel, int control, int value)
{
    return operatorChange(panel, control, [value](ControlState &s) {
        if (s.kind == CTRL_LIST)
            return selectByValue(s, value);
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return true;
        }
        if (!isIntKind(s.kind))
            return false;
        // A numeric field pulls the input into its range: with -5 to 10, an input of 12 is stored
        // as 10.
        s.intValue = s.kind == CTRL_NUMERIC ? std::clamp(value, s.minimum, s.maximum) : value;
        return true;
    });
}

bool OperatorSetText(int panel, int control, const std::string &text)
{
    return operatorChange(panel, control, [&text](ControlState &s) {
        if (s.kind != CTRL_STRING)
            return false;
        s.text = cutToBytes(text.c_str(), s.maxLength);
        return true;
    });
}

bool OperatorSetIndex(int panel, int control, int index)
{
    return operatorChange(panel, control, [index](ControlState &s) {
        // The kind is tested first, and the range before the index is stored, so a refusal leaves
        // the selection as it was.
        if (s.kind != CTRL_LIST || index < 0 || index >= static_cast<int>(s.entries.size()))
            return false;
        s.index = index;
        syncListValue(s);
        return true;
    });
}

namespace {

// Finds the handler under the lock but runs it without, so that it may read and change controls or
// even discard its own panel. Returns false when no handler ran, and ignores the handler's own
// result.
bool dispatch(int panel, int control, int event, int eventData1, int eventData2, bool byOperator)
{
    CtrlCallbackPtr callback = nullptr;
    {
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        if (!c || !c->callback || (byOperator && !operable(*c)))
            return false;
        callback = c->callback;
    }
    callback(panel, control, event, nullptr, eventData1, eventData2);
    return true;
}

}  // namespace

bool DispatchCtrlEvent(int panel, int control, int event, int eventData1, int eventData2)
{
    return dispatch(panel, control, event, eventData1, eventData2, true);
}

// A timer is no operator input, so it ticks even when dimmed or hidden.
bool DispatchTimerTick(int panel, int control)
{
    return dispatch(panel, control, EVENT_TIMER_TICK, 0, 0, false);
}

// Works like the control dispatch, but looks at neither visibility nor dimming: the handler runs
// whenever the panel exists and has one.
bool DispatchPanelEvent(int panel, int event, int eventData1, int eventData2)
{
    PanelCallbackPtr callback = nullptr;
    {
        Lock lock(model().mutex);
        auto p = model().panels.find(panel);
        if (p == model().panels.end() || !p->second.callback)
            return false;
        callback = p->second.callback;
    }
    callback(panel, event, nullptr, eventData1, eventData2);
    return true;
}

void SetResourceDirectory(const std::string &directory)
{
    Lock lock(model().mutex);
    model().resourceDirectory = directory;
}

// Notifies no view and keeps the view, the registered handlers and the resource directory. Handles
// start at 1 again, so one kept from before may name a different panel afterwards.
void ResetPanelModel()
{
    Lock lock(model().mutex);
    model().panels.clear();
    model().nextHandle = 1;
    model().lastError.clear();
}

}  // namespace korvex

using namespace korvex;

// ---- Callback registry ---------------------------------------------------------------

void RegisterCtrlCallback(const char *name, CtrlCallbackPtr fn)
{
    // Names are resolved while a panel is built, so registering comes before loading. Registering
    // a name twice keeps the later function. A name registered with a null function lets the panel
    // load, but its events then run nothing.
    Lock lock(model().mutex);
    model().ctrlCallbacks[name ? name : ""] = fn;
}

void RegisterPanelCallback(const char *name, PanelCallbackPtr fn)
{
    Lock lock(model().mutex);
    model().panelCallbacks[name ? name : ""] = fn;
}

// ---- Start, panels, event loop ---------------------------------------------------------

int InitCVIRTEEx(int, char *argv[], void *)
{
    // Without a view there is nothing to start, and the result is 1.
    std::shared_ptr<View> view = CurrentView();
    return view ? view->init(argv) : 1;
}

int korvex::LoadPanelFromSpec(int parentPanel, const PanelSpec &spec, const std::string &where)
{
    Model &m = model();
    int handle = 0;
    {
        Lock lock(m.mutex);
        // Panels collect here and not in the model, so a fault in the last page leaves no
        // half-loaded panel behind and uses up no handle.
        std::vector<Panel> built;
        LoadError error;
        handle = m.nextHandle;
        int nextFree = handle + 1;
        // The lock is held for the whole build, since the handler maps are read and the handles
        // counted from nextHandle must not be given out twice.
        if (!buildPanel(m, spec, parentPanel, false, where, built, handle, nextFree, error)) {
            m.lastError = error.text;
            return error.code;
        }
        for (Panel &p : built)
            m.panels[p.state.handle] = std::move(p);
        m.nextHandle = nextFree;
    }
    // Sent once, for the outer panel only and after its pages are in the model, so the view can
    // already read them.
    notifyPanel(handle, CHANGED_PANEL_LOADED);
    return handle;
}

void korvex::SetLastUiErrorText(const std::string &text)
{
    Lock lock(model().mutex);
    model().lastError = text;
}

std::string korvex::ResourceDirectory()
{
    Lock lock(model().mutex);
    return model().resourceDirectory;
}

std::string GetLastUiErrorText()
{
    Lock lock(model().mutex);
    return model().lastError;
}

int DiscardPanel(int panel)
{
    std::vector<int> removed;
    {
        Lock lock(model().mutex);
        auto &panels = model().panels;
        // Checked before any notification, so discarding a panel twice reports an error and the
        // view does not hear of it again.
        if (!panels.count(panel))
            return UIE_BAD_PANEL;
        // The panel and every page panel below it.
        std::vector<int> pending{panel};
        // Collects level by level, as a page may itself hold tabs. If panel 1 has the pages 2 and
        // 3, and page 2 has page 4, the order is 1, 3, 2, 4. A child panel that is not a tab page
        // is not taken along.
        while (!pending.empty()) {
            int h = pending.back();
            pending.pop_back();
            removed.push_back(h);
            for (auto &p : panels)
                if (p.second.state.parent == h && p.second.state.isTabPage)
                    pending.push_back(p.first);
        }
    }
    // Sent while the panels are still in the model, so the view can read their state as it takes
    // them down. Only afterwards is the lock taken again and the entries erased.
    notifyPanel(panel, CHANGED_PANEL_DISCARDED);
    Lock lock(model().mutex);
    for (int h : removed)
        model().panels.erase(h);
    return 0;
}

namespace {

// Only the panel's own flag changes; its controls and pages keep theirs. The view is notified even
// if the flag already had this value.
int setPanelVisible(int panel, bool visible)
{
    {
        Lock lock(model().mutex);
        auto p = model().panels.find(panel);
        if (p == model().panels.end())
            return UIE_BAD_PANEL;
        p->second.state.visible = visible;
    }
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

// Resets values, not attributes: dimming, visibility, colors and captions stay. Controls on tab
// pages belong to other panels and are not reached from here.
int DefaultPanel(int panel)
{
    std::vector<int> changed;
    {
        Lock lock(model().mutex);
        auto p = model().panels.find(panel);
        if (p == model().panels.end())
            return UIE_BAD_PANEL;
        for (auto &entry : p->second.controls) {
            ControlState &s = entry.second.state;
            const ControlState &initial = entry.second.initial;
            // A list goes to the first entry it holds now, which need not be one it was loaded
            // with, or to no selection when it is empty.
            if (s.kind == CTRL_LIST) {
                s.index = s.entries.empty() ? -1 : 0;
                syncListValue(s);
            } else if (s.kind == CTRL_STRING || s.kind == CTRL_TEXTBOX) {
                // The text is replaced and not extended, so the epoch must rise; otherwise a view
                // would take the new text for a continuation of the old.
                s.text = initial.text;
                ++s.textEpoch;
            } else {
                s.intValue = initial.intValue;
                s.doubleValue = initial.doubleValue;
            }
            changed.push_back(entry.first);
        }
    }
    // Done after the lock is released, from the collected numbers, because notifyControl takes the
    // mutex itself.
    for (int control : changed)
        notifyControl(panel, control, CHANGED_VALUE | CHANGED_TEXT);
    return 0;
}

int GetPanelHandleFromTabPage(int panel, int tabControl, int pageIndex, int *pagePanel)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, tabControl);
    if (!c)
        return lookupError(model(), panel);
    // Pages count from 0. A control that is not a tab gives the same error as a page index out of
    // range.
    if (c->state.kind != CTRL_TAB || pageIndex < 0 ||
        pageIndex >= static_cast<int>(c->state.pages.size()))
        return UIE_INDEX_OUT_OF_RANGE;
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
    // Tests the flag before sleeping and after each wake-up, so a quit requested before the loop
    // started still ends it, and a spurious wake-up does not.
    m.loopWake.wait(lock, [&m] { return m.quitRequested; });
    // Cleared so that the loop can be run again; otherwise the next run would return at once.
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
        // Flag and result are set under the mutex the loop waits with, so the request cannot slip
        // in between its test and its sleep and be missed.
        Lock lock(m.loopMutex);
        m.quitRequested = true;
        m.quitResult = result;
    }
    m.loopWake.notify_all();
    return 0;
}

// ---- Controls ---------------------------------------------------------------------------

namespace {

// Runs `change` on the control under the lock; notifies with `what` when it
// returns 0.
template <typename Change>
int changeControl(int panel, int control, unsigned what, Change change)
{
    int result;
    {
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        if (!c)
            return lookupError(model(), panel);
        // The mutex is held here, so `change` must touch only the state it is given; a call to
        // another panel function would block forever.
        result = change(c->state);
    }
    // Success is any result from 0 up, as InsertListItem returns a position. Error codes therefore
    // have to be negative, or a refused change would be reported to the view.
    if (result >= 0)
        notifyControl(panel, control, what);
    return result;
}

template <typename Read>
int readControl(int panel, int control, Read read)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, control);
    if (!c)
        return lookupError(model(), panel);
    // Runs under the lock, so what it copies out belongs to one moment. Like a change, it must not
    // call other panel functions.
    return read(c->state);
}

void appendText(ControlState &s, const char *text)
{
    // Adds no newline and leaves the epoch alone, so views can fetch just the new end with
    // GetTextBoxTail.
    s.text += text ? text : "";
}

}  // namespace

int SetCtrlVal(int panel, int control, int value)
{
    return changeControl(panel, control, CHANGED_VALUE, [value](ControlState &s) {
        // A list takes the value of one of its entries. When none carries it, the selection stays
        // and the call fails.
        if (s.kind == CTRL_LIST)
            return selectByValue(s, value) ? 0 : UIE_BAD_VALUE;
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return 0;
        }
        if (!isIntKind(s.kind))
            return static_cast<int>(UIE_BAD_VALUE);
        s.intValue = s.kind == CTRL_NUMERIC ? std::clamp(value, s.minimum, s.maximum) : value;
        return 0;
    });
}

int SetCtrlVal(int panel, int control, double value)
{
    return changeControl(panel, control, CHANGED_VALUE, [value](ControlState &s) {
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return 0;
        }
        if (!isIntKind(s.kind))
            return static_cast<int>(UIE_BAD_VALUE);
        // The cast drops the fraction: 2.9 is stored as 2. Only a slide keeps the full number.
        s.intValue = static_cast<int>(value);
        return 0;
    });
}

int SetCtrlVal(int panel, int control, const char *value)
{
    return changeControl(panel, control, CHANGED_VALUE | CHANGED_TEXT, [value](ControlState &s) {
        // Setting a text box appends to it, while string fields and labels are replaced; use
        // ResetTextBox to replace a text box's text. Only the string field is cut to its maximum
        // length.
        switch (s.kind) {
        case CTRL_TEXTBOX:
            appendText(s, value);
            return 0;
        case CTRL_STRING:
            s.text = cutToBytes(value, s.maxLength);
            return 0;
        case CTRL_DECORATION:
            s.text = value ? value : "";
            return 0;
        default:
            return static_cast<int>(UIE_BAD_VALUE);
        }
    });
}

int GetCtrlVal(int panel, int control, int *value)
{
    return readControl(panel, control, [value](const ControlState &s) {
        // Must come first: with nothing selected, intValue may still hold the value of an earlier
        // selection.
        if (s.kind == CTRL_LIST && s.index < 0)
            return static_cast<int>(UIE_INDEX_OUT_OF_RANGE);
        if (s.kind == CTRL_SLIDE) {
            if (value)
                *value = static_cast<int>(s.doubleValue);
            return 0;
        }
        if (!isIntKind(s.kind) && s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_VALUE);
        if (value)
            *value = s.intValue;
        return 0;
    });
}

int GetCtrlVal(int panel, int control, double *value)
{
    return readControl(panel, control, [value](const ControlState &s) {
        if (s.kind == CTRL_SLIDE) {
            if (value)
                *value = s.doubleValue;
            return 0;
        }
        if (!isIntKind(s.kind))
            return static_cast<int>(UIE_BAD_VALUE);
        if (value)
            *value = s.intValue;
        return 0;
    });
}

int GetCtrlVal(int panel, int control, char *value, size_t bufferSize)
{
    return readControl(panel, control, [value, bufferSize](const ControlState &s) {
        if (!isTextKind(s.kind))
            return static_cast<int>(UIE_BAD_VALUE);
        // A text that does not fit is cut to the buffer, and the call still returns 0.
        copyOut(value, bufferSize, s.text);
        return 0;
    });
}

int SetCtrlAttribute(int panel, int control, int attribute, int value)
{
    // The value flag goes along because ATTR_CTRL_INDEX changes a list's value as well as its
    // index.
    return changeControl(panel, control, CHANGED_ATTRIBUTES | CHANGED_VALUE,
                         [attribute, value](ControlState &s) {
        switch (attribute) {
        case ATTR_DIMMED:
            s.dimmed = value != 0;
            return 0;
        case ATTR_VISIBLE:
            s.visible = value != 0;
            return 0;
        case ATTR_ON_COLOR:
            // Keeps the low 24 bits, one byte per color part: 0x1FF0000 is stored as 0xFF0000.
            s.onColor = value & 0xFFFFFF;
            return 0;
        case ATTR_OFF_COLOR:
            s.offColor = value & 0xFFFFFF;
            return 0;
        case ATTR_MAX_ENTRY_LENGTH:
            // Applies to texts set from now on; a longer text already in the field is not
            // shortened here.
            s.maxLength = std::clamp(value, 0, 1023);
            return 0;
        case ATTR_CTRL_INDEX:
            if (s.kind != CTRL_LIST)
                return static_cast<int>(UIE_BAD_ATTRIBUTE);
            // Refuses -1 too, so an index cannot be used to deselect; only emptying the list
            // leaves it without a selection.
            if (value < 0 || value >= static_cast<int>(s.entries.size()))
                return static_cast<int>(UIE_INDEX_OUT_OF_RANGE);
            s.index = value;
            syncListValue(s);
            return 0;
        default:
            return static_cast<int>(UIE_BAD_ATTRIBUTE);
        }
    });
}

int SetCtrlAttribute(int panel, int control, int attribute, const char *value)
{
    return changeControl(panel, control, CHANGED_ATTRIBUTES, [attribute, value](ControlState &s) {
        if (attribute != ATTR_LABEL_TEXT)
            return static_cast<int>(UIE_BAD_ATTRIBUTE);
        s.label = value ? value : "";
        return 0;
    });
}

int GetCtrlAttribute(int panel, int control, int attribute, int *value)
{
    return readControl(panel, control, [attribute, value](const ControlState &s) {
        // Needs no start value: every case sets it, and the default returns before it is read.
        int v;
        switch (attribute) {
        case ATTR_DIMMED: v = s.dimmed; break;
        case ATTR_VISIBLE: v = s.visible; break;
        case ATTR_ON_COLOR: v = s.onColor; break;
        case ATTR_OFF_COLOR: v = s.offColor; break;
        case ATTR_MAX_ENTRY_LENGTH: v = s.maxLength; break;
        // Gives -1 for a list without a selection and succeeds, where GetCtrlVal reports an error.
        case ATTR_CTRL_INDEX: v = s.index; break;
        default: return static_cast<int>(UIE_BAD_ATTRIBUTE);
        }
        if (value)
            *value = v;
        return 0;
    });
}

int GetCtrlAttribute(int panel, int control, int attribute, char *value, size_t bufferSize)
{
    return readControl(panel, control, [attribute, value, bufferSize](const ControlState &s) {
        if (attribute != ATTR_LABEL_TEXT)
            return static_cast<int>(UIE_BAD_ATTRIBUTE);
        copyOut(value, bufferSize, s.label);
        return 0;
    });
}

// ---- Lists ----------------------------------------------------------------------------

int InsertListItem(int panel, int control, int index, const char *label, int value)
{
    return changeControl(panel, control, CHANGED_ENTRIES | CHANGED_VALUE,
                         [index, label, value](ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        const int size = static_cast<int>(s.entries.size());
        // Any index outside 0 to size means the end, so -1 appends. The position used is returned
        // to the caller.
        const int at = (index < 0 || index > size) ? size : index;
        s.entries.insert(s.entries.begin() + at, ListEntry{label ? label : "", value, {}});
        // The first entry of an empty list becomes the selection; an entry
        // inserted before the selection keeps the same entry selected.
        if (s.index < 0)
            s.index = 0;
        else if (at <= s.index && size > 0)
            ++s.index;
        // Brings intValue in line with the index. With A, B, C and B selected at 1, inserting at 1
        // moves the selection to 2, still B; inserting at 3 leaves it at 1.
        syncListValue(s);
        return at;
    });
}

int DeleteListItem(int panel, int control, int index, int count)
{
    return changeControl(panel, control, CHANGED_ENTRIES | CHANGED_VALUE,
                         [index, count](ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        const int size = static_cast<int>(s.entries.size());
        // Index 0 is accepted for an empty list, where deleting then does nothing and succeeds.
        if (index < 0 || (index >= size && size > 0))
            return static_cast<int>(UIE_INDEX_OUT_OF_RANGE);
        // One past the last entry to delete. A negative count, or one that reaches beyond the end,
        // deletes to the end: with 5 entries, index 3 and count 9, it is 5.
        const int last = (count < 0 || index + count > size) ? size : index + count;
        s.entries.erase(s.entries.begin() + index, s.entries.begin() + last);
        // A selection behind the deleted range moves up with its entry: deleting 2 entries at
        // index 1 turns selection 4 into 2. A selection inside the range is lost and falls back to
        // the first entry, or to -1 when none is left.
        if (s.index >= last)
            s.index -= last - index;
        else if (s.index >= index)
            s.index = s.entries.empty() ? -1 : 0;
        syncListValue(s);
        return 0;
    });
}

int ClearListCtrl(int panel, int control)
{
    return changeControl(panel, control, CHANGED_ENTRIES | CHANGED_VALUE, [](ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        s.entries.clear();
        s.index = -1;
        return 0;
    });
}

int SetCtrlIndex(int panel, int control, int index)
{
    return SetCtrlAttribute(panel, control, ATTR_CTRL_INDEX, index);
}

int GetCtrlIndex(int panel, int control, int *index)
{
    return GetCtrlAttribute(panel, control, ATTR_CTRL_INDEX, index);
}

int GetNumListItems(int panel, int control, int *count)
{
    return readControl(panel, control, [count](const ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        if (count)
            *count = static_cast<int>(s.entries.size());
        return 0;
    });
}

namespace {

template <typename Read>
int readEntry(int panel, int control, int index, Read read)
{
    // Capturing by reference is enough, as readControl runs the function before it returns.
    return readControl(panel, control, [index, &read](const ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        if (index < 0 || index >= static_cast<int>(s.entries.size()))
            return static_cast<int>(UIE_INDEX_OUT_OF_RANGE);
        read(s.entries[static_cast<size_t>(index)]);
        return 0;
    });
}

}  // namespace

int GetLabelFromIndex(int panel, int control, int index, char *label, size_t bufferSize)
{
    return readEntry(panel, control, index,
                     [label, bufferSize](const ListEntry &e) { copyOut(label, bufferSize, e.label); });
}

int GetValueFromIndex(int panel, int control, int index, int *value)
{
    return readEntry(panel, control, index, [value](const ListEntry &e) {
        if (value)
            *value = e.value;
    });
}

int SetListItemTooltip(int panel, int control, int index, const char *tooltip)
{
    return changeControl(panel, control, CHANGED_ENTRIES, [index, tooltip](ControlState &s) {
        if (s.kind != CTRL_LIST)
            return static_cast<int>(UIE_BAD_CONTROL);
        if (index < 0 || index >= static_cast<int>(s.entries.size()))
            return static_cast<int>(UIE_INDEX_OUT_OF_RANGE);
        s.entries[static_cast<size_t>(index)].tooltip = tooltip ? tooltip : "";
        return 0;
    });
}

// ---- Text boxes -----------------------------------------------------------------------

int InsertTextBoxLine(int panel, int control, int index, const char *text)
{
    // Lines count from 0; a negative index, or one past the last line, appends. Inserting "x" at 1
    // into "a\nb\n" gives "a\nx\nb\n".
    return changeControl(panel, control, CHANGED_TEXT, [index, text](ControlState &s) {
        if (s.kind != CTRL_TEXTBOX)
            return static_cast<int>(UIE_BAD_CONTROL);
        const std::string line = std::string(text ? text : "") + "\n";
        // Line starts: 0 and after every '\n'.
        std::vector<size_t> starts{0};
        for (size_t i = 0; i < s.text.size(); ++i)
            if (s.text[i] == '\n' && i + 1 < s.text.size())
                starts.push_back(i + 1);
        const bool append = index < 0 || s.text.empty() || index >= static_cast<int>(starts.size());
        if (append) {
            // Closes an unfinished last line first, so that appending "c" to "a\nb" gives
            // "a\nb\nc\n" and not "a\nbc\n".
            if (!s.text.empty() && s.text.back() != '\n')
                s.text += "\n";
            s.text += line;
        } else {
            s.text.insert(starts[static_cast<size_t>(index)], line);
            ++s.textEpoch;  // not a pure append: views redraw
        }
        return 0;
    });
}

int ResetTextBox(int panel, int control, const char *text)
{
    return changeControl(panel, control, CHANGED_TEXT, [text](ControlState &s) {
        if (s.kind != CTRL_TEXTBOX)
            return static_cast<int>(UIE_BAD_CONTROL);
        s.text = text ? text : "";
        // Without a new epoch, a view that knew 10 bytes would take a new text of 15 bytes as 5
        // appended ones.
        ++s.textEpoch;
        return 0;
    });
}

// ---- Pop-ups --------------------------------------------------------------------------

int MessagePopup(const char *title, const char *message)
{
    // The view is called without the model's mutex, so panels stay usable from other threads while
    // the message is open. Null strings become empty ones, also for fprintf, where a null %s is
    // undefined. Without a view the message goes to stderr.
    if (std::shared_ptr<View> view = CurrentView()) {
        view->messagePopup(title ? title : "", message ? message : "");
    } else {
        std::fprintf(stderr, "%s: %s\n", title ? title : "", message ? message : "");
    }
    return 0;
}

int StartupErrorPopup(const char *title, const char *message)
{
    // Without a view this shows and prints nothing; the result is 0 either way.
    if (std::shared_ptr<View> view = CurrentView())
        view->startupErrorPopup(title ? title : "", message ? message : "");
    return 0;
}

int FileSelectPopup(const char *defaultDirectory, const char *defaultFileSpec,
                    const char *fileTypeList, const char *title, int, int, int, int allowCancel,
                    int, char *pathBuffer, size_t pathBufferSize)
{
    std::shared_ptr<View> view = CurrentView();
    if (!view)
        return VAL_NO_FILE_SELECTED;
    std::string path;
    int result = view->fileSelectPopup(defaultDirectory ? defaultDirectory : "",
                                       defaultFileSpec ? defaultFileSpec : "",
                                       fileTypeList ? fileTypeList : "", title ? title : "",
                                       allowCancel != 0, &path);
    // Nothing chosen or an error: the result is passed on and the caller's buffer stays untouched.
    if (result <= 0)
        return result;
    // The path needs one byte more for its end, so a buffer of 260 takes at most 259. A longer
    // path is refused and not cut, since a cut path would name another file.
    if (pathBuffer == nullptr || path.size() >= pathBufferSize)
        return UIE_PATH_TOO_LONG;
    copyOut(pathBuffer, pathBufferSize, path);
    return result;
}

// ---- Progress bar ---------------------------------------------------------------------

int ProgressBar_ConvertFromSlide(int panel, int control)
{
    return changeControl(panel, control, CHANGED_ATTRIBUTES | CHANGED_VALUE, [](ControlState &s) {
        if (s.kind != CTRL_SLIDE)
            return static_cast<int>(UIE_BAD_CONTROL);
        // Marks the slide as a bar. The other progress functions test this mark, so the conversion
        // has to come first.
        s.progressBar = true;
        s.doubleValue = 0.0;
        return 0;
    });
}

int ProgressBar_Start(int panel, int control, const char *description)
{
    return changeControl(panel, control, CHANGED_VALUE, [description](ControlState &s) {
        if (!s.progressBar)
            return static_cast<int>(UIE_BAD_CONTROL);
        s.doubleValue = 0.0;
        s.progressText = description ? description : "";
        // Counts and unit of the run before are cleared, so they cannot show beside the new
        // description.
        s.progressDone = s.progressTotal = 0;
        s.progressUnit.clear();
        return 0;
    });
}

int ProgressBar_SetCounts(int panel, int control, long long done, long long total, const char *unit)
{
    // An attribute of the bar, not its value: the percentage set next moves it.
    return changeControl(panel, control, CHANGED_ATTRIBUTES, [done, total, unit](ControlState &s) {
        if (!s.progressBar)
            return static_cast<int>(UIE_BAD_CONTROL);
        // A total of 0 or less means that the amount is unknown; done count and unit are then
        // dropped as well, so the three are either all set or all cleared.
        const bool known = total > 0;
        s.progressDone = known ? done : 0;
        s.progressTotal = known ? total : 0;
        s.progressUnit = known && unit ? unit : "";
        return 0;
    });
}

int ProgressBar_SetAttribute(int panel, int control, int attribute, int value)
{
    // Checks its arguments and stores nothing, so it goes through readControl and the view is not
    // notified.
    return readControl(panel, control, [attribute, value](const ControlState &s) {
        if (!s.progressBar)
            return static_cast<int>(UIE_BAD_CONTROL);
        // Only the manual mode exists: the bar moves when a percentage is set.
        if (attribute != ATTR_PROGRESSBAR_UPDATE_MODE || value != VAL_PROGRESSBAR_MANUAL_MODE)
            return static_cast<int>(UIE_BAD_ATTRIBUTE);
        return 0;
    });
}

int ProgressBar_SetPercentage(int panel, int control, double percentage, const char *description)
{
    // Written as a negated range because comparisons with NaN are false. It runs before the
    // lookup, so a bad percentage gives this error even for a panel that does not exist.
    if (!(percentage >= 0.0 && percentage <= 100.0))  // also refuses NaN
        return UIE_BAD_VALUE;
    return changeControl(panel, control, CHANGED_VALUE, [percentage, description](ControlState &s) {
        if (!s.progressBar)
            return static_cast<int>(UIE_BAD_CONTROL);
        s.doubleValue = percentage;
        // The text is replaced with each percentage: a null description clears the one shown
        // before.
        s.progressText = description ? description : "";
        return 0;
    });
}
