// Control values and attributes: SetCtrlVal, GetCtrlVal, SetCtrlAttribute and
// GetCtrlAttribute for every kind.

#include "panel_model_internal.h"
#include "userint.h"

#include <algorithm>

using namespace korvex;
using namespace korvex::store;

namespace {

// Adds to the text already there, so repeated calls build up a text box's content. A null text
// adds nothing and clears nothing.
void appendText(ControlState &s, const char *text)
{
    s.text += text ? text : "";
}

}  // namespace

// The kind decides what the number means: a list selects the entry with that value, a slide keeps
// it as a double, and the integer kinds store it. The lambda returns 0 or a failure, and a refused
// kind is left as it was.
int SetCtrlVal(int panel, int control, int value)
{
    return changeControl(panel, control, CHANGED_VALUE, [value](ControlState &s) {
        if (s.kind == CTRL_LIST)
            return selectByValue(s, value) ? 0 : UiFail(UiFault::kValue);
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return 0;
        }
        if (!isIntKind(s.kind))
            return UiFail(UiFault::kValue);
        // Numeric controls alone are held to their limits: with 0 and 100, a value of 150 is
        // stored as 100. std::clamp needs minimum <= maximum, so whoever sets the limits has to
        // keep that order.
        s.intValue = s.kind == CTRL_NUMERIC ? std::clamp(value, s.minimum, s.maximum) : value;
        return 0;
    });
}

// The argument's type picks the overload, so 3.0 comes here and 3 goes to the int version. Lists
// are refused here, because their entries are chosen by an integer value.
int SetCtrlVal(int panel, int control, double value)
{
    return changeControl(panel, control, CHANGED_VALUE, [value](ControlState &s) {
        if (s.kind == CTRL_SLIDE) {
            s.doubleValue = value;
            return 0;
        }
        if (!isIntKind(s.kind))
            return UiFail(UiFault::kValue);
        // The cast drops the fraction toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        s.intValue = static_cast<int>(value);
        return 0;
    });
}

// The same call appends to a text box but replaces the text of a string control or a decoration.
int SetCtrlVal(int panel, int control, const char *value)
{
    return changeControl(panel, control, CHANGED_VALUE | CHANGED_TEXT, [value](ControlState &s) {
        switch (s.kind) {
        case CTRL_TEXTBOX:
            appendText(s, value);
            return 0;
        case CTRL_STRING:
            // The entry limit is applied when the text is stored. Changing ATTR_MAX_ENTRY_LENGTH
            // later sets the limit alone and leaves the stored text as it is.
            s.text = cutToBytes(value, s.maxLength);
            return 0;
        case CTRL_DECORATION:
            s.text = value ? value : "";
            return 0;
        default:
            return UiFail(UiFault::kValue);
        }
    });
}

int GetCtrlVal(int panel, int control, int *value)
{
    // The checks run before the pointer is looked at, so a caller can pass null to learn from the
    // status alone whether the control has such a value.
    return readControl(panel, control, [value](const ControlState &s) {
        // A list with nothing selected has a negative index and therefore no value to report.
        if (s.kind == CTRL_LIST && s.index < 0)
            return UiFail(UiFault::kIndex);
        if (s.kind == CTRL_SLIDE) {
            if (value)
                *value = static_cast<int>(s.doubleValue);
            return 0;
        }
        if (!isIntKind(s.kind) && s.kind != CTRL_LIST)
            return UiFail(UiFault::kValue);
        // A list answers from intValue too, which is why setting its index must be followed by
        // syncListValue.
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
            return UiFail(UiFault::kValue);
        if (value)
            *value = s.intValue;
        return 0;
    });
}

int GetCtrlVal(int panel, int control, char *value, size_t bufferSize)
{
    // Both the buffer and its size go to copyOut, and the kind is checked first, so a control
    // without text leaves the buffer untouched.
    return readControl(panel, control, [value, bufferSize](const ControlState &s) {
        if (!isTextKind(s.kind))
            return UiFail(UiFault::kValue);
        copyOut(value, bufferSize, s.text);
        return 0;
    });
}

int SetChartValues(int panel, int control, const std::vector<double> &values, double top)
{
    // The vector is captured by reference, so this lambda must not be kept beyond the call.
    return changeControl(panel, control, CHANGED_VALUE, [&values, top](ControlState &s) {
        if (s.kind != CTRL_CHART)
            return UiFail(UiFault::kValue);
        // A bar below 0, or not a number, is drawn as none.
        s.chartValues.clear();
        // The test is written as v > 0 because a NaN fails it as well: 5, -1, NaN are stored as 5,
        // 0, 0.
        for (double v : values)
            s.chartValues.push_back(v > 0 ? v : 0.0);
        s.chartTop = top > 0 ? top : 0.0;
        return 0;
    });
}

int SetCtrlAttribute(int panel, int control, int attribute, int value)
{
    // Both change flags are passed for every attribute, because ATTR_CTRL_INDEX changes a list's
    // value along with its index.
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
                                 // Keeps the low 24 bits, so 0x12345678 is stored as 0x345678.
                                 s.onColor = value & 0xFFFFFF;
                                 return 0;
                             case ATTR_OFF_COLOR:
                                 s.offColor = value & 0xFFFFFF;
                                 return 0;
                             case ATTR_MAX_ENTRY_LENGTH:
                                 s.maxLength = std::clamp(value, 0, 1023);
                                 return 0;
                             case ATTR_CTRL_INDEX:
                                 if (s.kind != CTRL_LIST)
                                     return UiFail(UiFault::kAttribute);
                                 // The size is cast to int so that the comparison is signed. With
                                 // three entries 0 to 2 pass, and an empty list refuses every
                                 // index.
                                 if (value < 0 || value >= static_cast<int>(s.entries.size()))
                                     return UiFail(UiFault::kIndex);
                                 s.index = value;
                                 syncListValue(s);
                                 return 0;
                             default:
                                 return UiFail(UiFault::kAttribute);
                             }
                         });
}

// Tooltip and label are the text attributes. Null empties them, and any other attribute fails
// without a change.
int SetCtrlAttribute(int panel, int control, int attribute, const char *value)
{
    return changeControl(panel, control, CHANGED_ATTRIBUTES, [attribute, value](ControlState &s) {
        if (attribute == ATTR_TOOLTIP_TEXT) {
            s.tooltip = value ? value : "";
            return 0;
        }
        if (attribute != ATTR_LABEL_TEXT)
            return UiFail(UiFault::kAttribute);
        s.label = value ? value : "";
        return 0;
    });
}

int GetCtrlAttribute(int panel, int control, int attribute, int *value)
{
    return readControl(panel, control, [attribute, value](const ControlState &s) {
        // Has no initial value: each case below must set it or return, and a new attribute has to
        // do the same.
        int v;
        switch (attribute) {
        case ATTR_DIMMED:
            v = s.dimmed;
            break;
        case ATTR_VISIBLE:
            v = s.visible;
            break;
        case ATTR_ON_COLOR:
            v = s.onColor;
            break;
        case ATTR_OFF_COLOR:
            v = s.offColor;
            break;
        case ATTR_MAX_ENTRY_LENGTH:
            v = s.maxLength;
            break;
        // Read without a check of the kind, unlike in the setter. For a list, a negative result
        // means that nothing is selected.
        case ATTR_CTRL_INDEX:
            v = s.index;
            break;
        default:
            return UiFail(UiFault::kAttribute);
        }
        if (value)
            *value = v;
        return 0;
    });
}

int GetCtrlAttribute(int panel, int control, int attribute, char *value, size_t bufferSize)
{
    return readControl(panel, control, [attribute, value, bufferSize](const ControlState &s) {
        if (attribute == ATTR_TOOLTIP_TEXT) {
            copyOut(value, bufferSize, s.tooltip);
            return 0;
        }
        if (attribute != ATTR_LABEL_TEXT)
            return UiFail(UiFault::kAttribute);
        copyOut(value, bufferSize, s.label);
        return 0;
    });
}
