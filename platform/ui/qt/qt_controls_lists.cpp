// List controls: a drop-down list of entries with their tooltips; choosing an
// entry is a value change, pressing the list a left click.

#include "qt_view_internal.h"

#include <QComboBox>

namespace korvex {
namespace {

// Order counts: the same entries in another sequence are a different list, since the model selects
// by index.
bool sameEntries(const std::vector<ListEntry> &a, const std::vector<ListEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].label != b[i].label || a[i].value != b[i].value || a[i].tooltip != b[i].tooltip)
            return false;
    return true;
}

}  // namespace

QWidget *buildList(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    const int panel = s.panel;
    const int number = s.number;
    QtView *view = &site.view;
    auto *combo = new QComboBox(site.parent);
    combo->setMinimumContentsLength(8);
    // The width follows the eight characters set above and not the longest entry, so refilling the
    // list does not move the layout.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // activated fires only for a choice by the operator, also when the current entry is chosen
    // again; setCurrentIndex does not trigger it.
    QObject::connect(combo, &QComboBox::activated, site.context, [view, panel, number](int index) {
        view->listActivated(panel, number, index);
    });
    // A press on the list is a left click of its own, before any choice.
    combo->installEventFilter(site.inputFilter);
    cv.combo = combo;
    return combo;
}

void applyList(ControlView &cv, const ControlState &s, unsigned what)
{
    QComboBox *combo = cv.combo;
    if (!combo || !valueChanged(what))
        return;
    // haveEntries makes the first call fill the widget even if the lists compare equal. Later
    // calls rebuild only on a difference.
    if (!cv.haveEntries || !sameEntries(cv.entries, s.entries)) {
        combo->clear();
        for (size_t i = 0; i < s.entries.size(); ++i) {
            const ListEntry &e = s.entries[i];
            combo->addItem(displayText(e.label), e.value);
            if (!e.tooltip.empty())
                combo->setItemData(static_cast<int>(i), displayText(e.tooltip), Qt::ToolTipRole);
        }
        cv.entries = s.entries;
        cv.haveEntries = true;
    }
    // Compared after the rebuild, because clear and addItem move the current index themselves.
    if (combo->currentIndex() != s.index)
        combo->setCurrentIndex(s.index);
}

void QtView::listActivated(int panel, int control, int index)
{
    if (applying_)
        return;
    ControlState s;
    if (!GetControlState(panel, control, &s))
        return;
    // Choosing the current entry again is no change: with index 1 in the model, picking 1 sends
    // nothing, while picking 3 stores 3 and sends one event.
    if (index != s.index && OperatorSetIndex(panel, control, index))
        DispatchCtrlEvent(panel, control, EVENT_VAL_CHANGED);
    resync(panel, control);
}

void QtView::listPressed(int panel, int control)
{
    // The input filter calls this before the combo box sees the press, so the handler has returned
    // by the time the list opens.
    DispatchCtrlEvent(panel, control, EVENT_LEFT_CLICK);
}

}  // namespace korvex
