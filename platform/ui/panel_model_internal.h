// The panel model's storage, shared by the files that implement its
// operations (model core, panels, controls, lists, text boxes, pop-ups,
// progress bar). Views and callers use panel_model.h and userint.h instead.
#pragma once

#include "panel_model.h"
#include "platform_result.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvex {
namespace store {

struct Control {
    ControlState state;
    ControlState initial;  // what DefaultPanel restores
    CtrlCallbackPtr callback = nullptr;
};

struct Panel {
    PanelState state;
    PanelCallbackPtr callback = nullptr;
    std::map<int, Control> controls;
};

struct Model {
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

// The one model; it lives until the process ends.
Model &model();

using Lock = std::unique_lock<std::mutex>;

// Lookups; call with the model's lock held.
Control *findControl(Model &m, int panel, int control);
// Result of a failed control lookup: a bad panel or a bad control.
int lookupError(Model &m, int panel);

// What a panel or control call found wrong with its arguments.
enum class UiFault {
    kPanel,        // no such panel
    kControl,      // no such control on the panel
    kAttribute,    // the control has no such attribute
    kValue,        // the value does not suit the control
    kIndex,        // an index past the entries, pages or panels
    kPathTooLong,  // a chosen path does not fit the caller's buffer
};
// The one place where the platform's results become the UIE codes of
// userint.h: a result >= 0 stays as it is.
int UiCode(int result, UiFault fault);
// The caller's error `fault`, left for the thread in the platform's
// vocabulary with its words, as its UIE code.
int UiFail(UiFault fault);

// Tell the installed view; call without the lock.
void notifyControl(int panel, int control, unsigned what);
void notifyPanel(int panel, unsigned what);

bool isIntKind(CtrlKind kind);
bool isTextKind(CtrlKind kind);
// `text` cut to `capacity` bytes (no limit when negative); null is empty.
std::string cutToBytes(const char *text, int capacity);
// Copies at most size - 1 bytes and terminates; returns the bytes copied.
size_t copyOut(char *destination, size_t size, const std::string &text);
// Selects the list entry carrying `value`; false when there is none.
bool selectByValue(ControlState &s, int value);
// The list's value follows its selected entry; an index out of range selects none.
void syncListValue(ControlState &s);

// Runs `change` on the control under the lock; notifies with `what` when it
// returns 0 or more.
template <typename Change>
int changeControl(int panel, int control, unsigned what, Change change)
{
    int result;
    {
        Lock lock(model().mutex);
        Control *c = findControl(model(), panel, control);
        if (!c)
            return lookupError(model(), panel);
        result = change(c->state);
    }
    if (result >= 0)
        notifyControl(panel, control, what);
    return result;
}

// Runs `read` on the control under the lock.
template <typename Read>
int readControl(int panel, int control, Read read)
{
    Lock lock(model().mutex);
    Control *c = findControl(model(), panel, control);
    if (!c)
        return lookupError(model(), panel);
    return read(c->state);
}

}  // namespace store
}  // namespace korvex
