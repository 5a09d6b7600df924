// A slide control turned into a progress bar.

#include "progressbar.h"
#include "panel_model_internal.h"

using namespace korvex;
using namespace korvex::store;

// Keeps a progress bar as extra fields in a slide's state, guarded by a flag that only the
// conversion sets here. The conversion must come first, as the other calls refuse a control
// without the flag. Changes run as functions on the control's state through changeControl, with
// flags naming what changed. A start sets the bar back to zero and clears its counts, so counts
// have to be set after it.
int ProgressBar_ConvertFromSlide(int panel, int control)
{
    return changeControl(panel, control, CHANGED_ATTRIBUTES | CHANGED_VALUE, [](ControlState &s) {
        if (s.kind != CTRL_SLIDE)
            return UiFail(UiFault::kControl);
        s.progressBar = true;
        s.doubleValue = 0.0;
        return 0;
    });
}

int ProgressBar_Start(int panel, int control, const char *description)
{
    return changeControl(panel, control, CHANGED_VALUE, [description](ControlState &s) {
        if (!s.progressBar)
            return UiFail(UiFault::kControl);
        s.doubleValue = 0.0;
        s.progressText = description ? description : "";
        // Counts left from an earlier run would otherwise stand beside the new bar.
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
            return UiFail(UiFault::kControl);
        // Without a positive total all three fields are cleared together: 5 done of 0 is stored as
        // 0 of 0 with no unit.
        const bool known = total > 0;
        s.progressDone = known ? done : 0;
        s.progressTotal = known ? total : 0;
        s.progressUnit = known && unit ? unit : "";
        return 0;
    });
}

int ProgressBar_SetAttribute(int panel, int control, int attribute, int value)
{
    // Only checks the request: the state is read, and accepting the manual mode stores nothing.
    return readControl(panel, control, [attribute, value](const ControlState &s) {
        if (!s.progressBar)
            return UiFail(UiFault::kControl);
        // Only the manual mode exists: the bar moves when a percentage is set.
        if (attribute != ATTR_PROGRESSBAR_UPDATE_MODE || value != VAL_PROGRESSBAR_MANUAL_MODE)
            return UiFail(UiFault::kAttribute);
        return 0;
    });
}

int ProgressBar_SetPercentage(int panel, int control, double percentage, const char *description)
{
    // Tested before the control is looked at, so a bad percentage gives a value error even for a
    // control that is no progress bar.
    if (!(percentage >= 0.0 && percentage <= 100.0))  // also refuses NaN
        return UiFail(UiFault::kValue);
    return changeControl(panel, control, CHANGED_VALUE, [percentage, description](ControlState &s) {
        if (!s.progressBar)
            return UiFail(UiFault::kControl);
        s.doubleValue = percentage;
        s.progressText = description ? description : "";
        return 0;
    });
}
