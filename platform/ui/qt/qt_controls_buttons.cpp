// Buttons: the switch (a check box), the radio button and the command button.

#include "qt_view_internal.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

namespace korvex {
namespace {

// A switch or radio button reports its new value; a radio button clicked is on.
QWidget *connectCheckable(QAbstractButton *button, const ControlState &s, const ControlSite &site,
                          ControlView &cv)
{
    // The lambda below outlives this call, so it captures copies of the numbers and never the
    // reference s.
    const int panel = s.panel;
    const int number = s.number;
    const bool radio = s.kind == CTRL_RADIO;
    QtView *view = &site.view;
    // clicked comes from a press or click() and not from setChecked, so applyCheckable can set the
    // state without reporting it back as operator input.
    QObject::connect(button, &QAbstractButton::clicked, site.context,
                     [view, panel, number, radio](bool checked) {
                         // With auto-exclusion off, a second click unchecks a selected radio
                         // button and arrives with checked false. It still reports 1, whereas a
                         // switch going off reports 0.
                         view->checkClicked(panel, number, radio || checked ? 1 : 0);
                     });
    cv.button = button;
    return button;
}

void applyLabel(QAbstractButton *button, const ControlState &s)
{
    const QString text = displayText(s.label);
    if (button->text() != text)
        button->setText(text);
}

}  // namespace

QWidget *buildSwitch(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    return connectCheckable(new QCheckBox(site.parent), s, site, cv);
}

QWidget *buildRadio(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    // The handlers set both radio buttons of a pair; the model decides.
    auto *radio = new QRadioButton(site.parent);
    // Otherwise Qt would uncheck the other radio buttons under the same parent by itself, without
    // any change in the model.
    radio->setAutoExclusive(false);
    return connectCheckable(radio, s, site, cv);
}

QWidget *buildButton(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    const int panel = s.panel;
    const int number = s.number;
    QtView *view = &site.view;
    auto *button = new QPushButton(site.parent);
    // In a dialog, an auto-default button could be pressed by Enter typed in another field.
    button->setAutoDefault(false);
    QObject::connect(button, &QAbstractButton::clicked, site.context,
                     [view, panel, number] { view->buttonClicked(panel, number); });
    cv.button = button;
    return button;
}

void applyCheckable(ControlView &cv, const ControlState &s, unsigned)
{
    if (QAbstractButton *button = cv.button) {
        applyLabel(button, s);
        if (button->isChecked() != (s.intValue != 0))
            button->setChecked(s.intValue != 0);
    }
}

void applyButton(ControlView &cv, const ControlState &s, unsigned)
{
    if (QAbstractButton *button = cv.button)
        applyLabel(button, s);
}

void QtView::checkClicked(int panel, int control, int value)
{
    if (applying_)
        return;
    if (OperatorSetInt(panel, control, value))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    // Qt has already flipped the button by now, so this runs even when the model refused the
    // value, to bring the widget back in line with it.
    resync(panel, control);
}

void QtView::buttonClicked(int panel, int control)
{
    if (applying_)
        return;
    // A command button holds no value, so there is nothing to store first and nothing to resync.
    DispatchCtrlEvent(panel, control, EVENT_COMMIT);
}

}  // namespace korvex
