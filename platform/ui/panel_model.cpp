// The panel model's core: its storage, the installed view, snapshots for
// views, operator input, event delivery and the handler registry.

#include "panel_model_internal.h"
#include "userint.h"

#include <algorithm>
#include <cstring>

namespace korvex {
namespace store {

// Immortal: the worker may still touch the model while static objects are
// destroyed at exit.
Model &model()
{
    // The language makes the first call's initialization thread-safe, so concurrent first callers
    // get the same object.
    static Model &instance = *new Model;  // NOLINT: deliberately never destroyed
    return instance;
}

Control *findControl(Model &m, int panel, int control)
{
    // The returned pointer leads into the map, so it may be used only while the lock is held;
    // another thread could erase the panel afterwards.
    auto p = m.panels.find(panel);
    if (p == m.panels.end())
        return nullptr;
    auto c = p->second.controls.find(control);
    return c == p->second.controls.end() ? nullptr : &c->second;
}

// Result of looking a control up, for error codes.
int lookupError(Model &m, int panel)
{
    // If the panel exists, the control number must have been the wrong part.
    return UiFail(m.panels.count(panel) ? UiFault::kControl : UiFault::kPanel);
}

int UiCode(int result, UiFault fault)
{
    if (result >= 0)
        return result;
    // `fault` counts only for a bad argument. Other negative results become UIE_NOT_INITIALIZED
    // whatever fault was passed.
    if (result != kPlatformBadArgument)
        return UIE_NOT_INITIALIZED;
    switch (fault) {
    case UiFault::kPanel:
        return UIE_BAD_PANEL;
    case UiFault::kControl:
        return UIE_BAD_CONTROL;
    case UiFault::kAttribute:
        return UIE_BAD_ATTRIBUTE;
    case UiFault::kValue:
        return UIE_BAD_VALUE;
    case UiFault::kIndex:
        return UIE_INDEX_OUT_OF_RANGE;
    case UiFault::kPathTooLong:
        return UIE_PATH_TOO_LONG;
    }
    return UIE_BAD_VALUE;
}

int UiFail(UiFault fault)
{
    // Indexed by the number of the UiFault enumerator, so the order must match the enum. A new
    // fault needs its words here and a case in UiCode.
    static const char *const kWords[] = {
        "no such panel",
        "no such control on the panel",
        "the control has no such attribute",
        "the value does not suit the control",
        "the index is out of range",
        "the chosen path does not fit the buffer given",
    };
    const PlatformCause cause =
        fault == UiFault::kPathTooLong ? PlatformCause::kTooLarge : PlatformCause::kOther;
    return UiCode(PlatformFail(kPlatformBadArgument, kWords[static_cast<int>(fault)], cause),
                  fault);
}

void notifyControl(int panel, int control, unsigned what)
{
    // The pointer is copied under the lock and called without it. The view may then read
    // snapshots, which lock the same mutex, and the copy keeps it alive if another view is
    // installed meanwhile.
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
    // Same pattern as notifyControl: calling with the lock held would deadlock as soon as the view
    // asked for the panel's state.
    std::shared_ptr<View> view;
    {
        Lock lock(model().mutex);
        view = model().view;
    }
    if (view)
        view->panelChanged(panel, what);
}

bool isIntKind(CtrlKind kind)
{
    // Lists and slides are left out because OperatorSetInt handles them separately: one selects an
    // entry, the other stores a double.
    return kind == CTRL_SWITCH || kind == CTRL_RADIO || kind == CTRL_LED || kind == CTRL_NUMERIC;
}

bool isTextKind(CtrlKind kind)
{
    return kind == CTRL_STRING || kind == CTRL_TEXTBOX || kind == CTRL_DECORATION;
}

std::string cutToBytes(const char *text, int capacity)
{
    std::string s = text ? text : "";
    // "abcdef" with capacity 3 becomes "abc", capacity 0 gives an empty string and -1 keeps
    // everything. The cast is reached only for capacities of 0 or more.
    if (capacity >= 0 && s.size() > static_cast<size_t>(capacity))
        s.resize(static_cast<size_t>(capacity));
    return s;
}

size_t copyOut(char *destination, size_t size, const std::string &text)
{
    // Size 0 must stop here, since size - 1 would wrap around to a huge number. With size 4,
    // "abcdef" is stored as "abc" plus the terminator and 3 is returned.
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
    // The first match wins when several entries share a value. Without a match neither the index
    // nor the value is touched.
    for (size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].value == value) {
            s.index = static_cast<int>(i);
            s.intValue = value;
            return true;
        }
    }
    return false;
}

void syncListValue(ControlState &s)
{
    // With three entries, index 5 becomes -1 and intValue keeps its earlier number, so check the
    // index before relying on the value.
    if (s.index >= 0 && s.index < static_cast<int>(s.entries.size()))
        s.intValue = s.entries[static_cast<size_t>(s.index)].value;
    else
        s.index = -1;
}

}  // namespace store

using namespace store;

// ---- Views ----------------------------------------------------------------------

void InstallView(std::shared_ptr<View> view)
{
    // Panels already loaded are not announced to the new view; it can find them through
    // GetPanelHandles.
    Lock lock(model().mutex);
    model().view = std::move(view);
}

std::shared_ptr<View> CurrentView()
{
    // The caller shares ownership, so the view outlives a long call such as run() even if it is
    // replaced during it.
    Lock lock(model().mutex);
    return model().view;
}

bool GetPanelState(int panel, PanelState *out)
{
    Lock lock(model().mutex);
    auto p = model().panels.find(panel);
    if (p == model().panels.end())
        return false;
    // The copy is made under the lock, so its fields belong together, but it does not follow later
    // changes. A null `out` just tests whether the panel exists.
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

std::vector<int> GetPanelHandles()
{
    Lock lock(model().mutex);
    std::vector<int> handles;
    // Handles come out in ascending order, because the map is sorted by them.
    for (auto &p : model().panels)
        handles.push_back(p.first);
    return handles;
}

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
    // Must be compared before the next step overwrites the caller's epoch. A null `epoch` counts
    // as a mismatch and yields the whole text.
    const bool sameEpoch = epoch && *epoch == c->state.textEpoch;
    if (epoch)
        *epoch = c->state.textEpoch;
    if (end)
        *end = text.size();
    // For "abcdef" and from 4 in the same epoch this returns "ef" with *end 6, the offset to pass
    // next time. From 6 gives an empty string. The length test also keeps substr from throwing on
    // an offset past the end.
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
        // or discarded in between. When `change` returns false, no notice is sent.
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        if (!c || !operable(*c))
            return false;
        if (!change(c->state))
            return false;
    }
    notifyControl(panel, control, CHANGED_VALUE);
    return true;
}

}  // namespace

bool OperatorSetInt(int panel, int control, int value)
{
    return operatorChange(panel, control, [value](ControlState &s) {
        // For a list the number is an entry's value, not its position; a value that no entry
        // carries is refused.
        if (s.kind == CTRL_LIST)
            return selectByValue(s, value);
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return true;
        }
        if (!isIntKind(s.kind))
            return false;
        // A numeric field with range 0 to 100 stores 150 as 100. Switches, radios and LEDs take
        // the number as it is.
        s.intValue = s.kind == CTRL_NUMERIC ? std::clamp(value, s.minimum, s.maximum) : value;
        return true;
    });
}

bool OperatorSetText(int panel, int control, const std::string &text)
{
    return operatorChange(panel, control, [&text](ControlState &s) {
        if (s.kind != CTRL_STRING)
            return false;
        // Cut to the field's capacity in bytes, the same limit buildPanel applies to the initial
        // text.
        s.text = cutToBytes(text.c_str(), s.maxLength);
        return true;
    });
}

bool OperatorSetIndex(int panel, int control, int index)
{
    return operatorChange(panel, control, [index](ControlState &s) {
        // Bad indexes are refused here because syncListValue would turn them into -1 and clear the
        // operator's selection.
        if (s.kind != CTRL_LIST || index < 0 || index >= static_cast<int>(s.entries.size()))
            return false;
        s.index = index;
        syncListValue(s);
        return true;
    });
}

namespace {

bool dispatch(int panel, int control, int event, int eventData1, int eventData2, bool byOperator)
{
    // The handler's address is copied under the lock and called after it is released, so a handler
    // can use the panel functions, even to discard its own panel.
    CtrlCallbackPtr callback = nullptr;
    {
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        // Timer ticks pass `byOperator` as false and so reach the handlers of dimmed or hidden
        // controls.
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

bool DispatchTimerTick(int panel, int control)
{
    return dispatch(panel, control, EVENT_TIMER_TICK, 0, 0, false);
}

bool DispatchPanelEvent(int panel, int event, int eventData1, int eventData2)
{
    // Works like dispatch, but without a visibility test: a hidden panel's handler still receives
    // events.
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

void ResetPanelModel()
{
    // The view, the registered handlers and the resource directory survive. Handles start at 1
    // again, so numbers kept from before may come to name different panels.
    Lock lock(model().mutex);
    model().panels.clear();
    model().nextHandle = 1;
    model().lastError.clear();
}

}  // namespace korvex

using namespace korvex;
using namespace korvex::store;

// ---- Callback registry ---------------------------------------------------------------

void RegisterCtrlCallback(const char *name, CtrlCallbackPtr fn)
{
    // A null name is filed under the empty string, which buildPanel does not look up. A repeated
    // name replaces the handler for later loads.
    Lock lock(model().mutex);
    model().ctrlCallbacks[name ? name : ""] = fn;
}

void RegisterPanelCallback(const char *name, PanelCallbackPtr fn)
{
    Lock lock(model().mutex);
    model().panelCallbacks[name ? name : ""] = fn;
}

// ---- Load errors and the resource directory ----------------------------------------------

void korvex::SetLastUiErrorText(const std::string &text)
{
    // Takes the model's lock, so it must not be called while that lock is held.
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
    // Returns a copy. A successful LoadPanelFromDescription does not clear the text, so consult it
    // only after a failure.
    Lock lock(model().mutex);
    return model().lastError;
}
