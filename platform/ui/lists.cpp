// List controls: their entries, the selected entry and the entries' tooltips.

#include "panel_model_internal.h"
#include "userint.h"

using namespace korvex;
using namespace korvex::store;

// Adds an entry and returns the position it got, which a caller that passed -1 could not know
// otherwise.
int InsertListItem(int panel, int control, int index, const char *label, int value)
{
    // Both flags are given because an insertion can also move or create the selection, not just
    // change the entries.
    return changeControl(
        panel, control, CHANGED_ENTRIES | CHANGED_VALUE, [index, label, value](ControlState &s) {
            if (s.kind != CTRL_LIST)
                return UiFail(UiFault::kControl);
            const int size = static_cast<int>(s.entries.size());
            // An index outside the list appends: with three entries, -1 and 9 both give position
            // 3.
            const int at = (index < 0 || index > size) ? size : index;
            // A null label is stored as an empty string, and the new entry starts without a
            // tooltip.
            s.entries.insert(s.entries.begin() + at, ListEntry{label ? label : "", value, {}});
            // The first entry of an empty list becomes the selection; an entry
            // inserted before the selection keeps the same entry selected.
            if (s.index < 0)
                s.index = 0;
            else if (at <= s.index && size > 0)
                ++s.index;
            // Has to follow the change of s.index, as it works from the state left by the lines
            // above.
            syncListValue(s);
            return at;
        });
}

int DeleteListItem(int panel, int control, int index, int count)
{
    return changeControl(
        panel, control, CHANGED_ENTRIES | CHANGED_VALUE, [index, count](ControlState &s) {
            if (s.kind != CTRL_LIST)
                return UiFail(UiFault::kControl);
            const int size = static_cast<int>(s.entries.size());
            if (index < 0 || (index >= size && size > 0))
                return UiFail(UiFault::kIndex);
            // One past the last entry to delete. A negative count means up to the end, and a count
            // that is too large is cut there: with five entries, index 1 and count 2 give 3, count
            // 9 gives 5.
            const int last = (count < 0 || index + count > size) ? size : index + count;
            s.entries.erase(s.entries.begin() + index, s.entries.begin() + last);
            // A selection behind the deleted range moves down with its entry: deleting entries 1
            // and 2 turns selection 4 into 2. A selected entry that is itself deleted passes the
            // selection to the first one left, or to -1 if none is. A selection before the range,
            // or -1, stays.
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
            return UiFail(UiFault::kControl);
        s.entries.clear();
        // With -1 here, the next InsertListItem selects its entry as the first one.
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
            return UiFail(UiFault::kControl);
        // A null count is allowed; the call then only tells whether the control is a list.
        if (count)
            *count = static_cast<int>(s.entries.size());
        return 0;
    });
}

namespace {

// Shared by the getters below: checks the kind and the range, then passes the entry to read, which
// therefore never sees a bad index. On a fault read is not called and the caller's output stays
// untouched.
template <typename Read>
int readEntry(int panel, int control, int index, Read read)
{
    return readControl(panel, control, [index, &read](const ControlState &s) {
        if (s.kind != CTRL_LIST)
            return UiFail(UiFault::kControl);
        if (index < 0 || index >= static_cast<int>(s.entries.size()))
            return UiFail(UiFault::kIndex);
        read(s.entries[static_cast<size_t>(index)]);
        return 0;
    });
}

}  // namespace

int GetLabelFromIndex(int panel, int control, int index, char *label, size_t bufferSize)
{
    return readEntry(panel, control, index, [label, bufferSize](const ListEntry &e) {
        copyOut(label, bufferSize, e.label);
    });
}

int GetValueFromIndex(int panel, int control, int index, int *value)
{
    return readEntry(panel, control, index, [value](const ListEntry &e) {
        // The output is optional, so a null pointer just tests whether the index exists.
        if (value)
            *value = e.value;
    });
}

int SetListItemTooltip(int panel, int control, int index, const char *tooltip)
{
    // Only the entries flag is given, as a tooltip changes neither the selection nor its value.
    return changeControl(panel, control, CHANGED_ENTRIES, [index, tooltip](ControlState &s) {
        if (s.kind != CTRL_LIST)
            return UiFail(UiFault::kControl);
        if (index < 0 || index >= static_cast<int>(s.entries.size()))
            return UiFail(UiFault::kIndex);
        // A null tooltip removes the text by storing an empty string.
        s.entries[static_cast<size_t>(index)].tooltip = tooltip ? tooltip : "";
        return 0;
    });
}
