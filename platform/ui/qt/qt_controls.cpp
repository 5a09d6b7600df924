// A control's widgets: what every kind shares (name, tag, minimum width,
// dimming, visibility, tooltip, caption), the choice of the kind's builder
// and apply function, and the timer, which has no widget of its own.

#include "qt_view_internal.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

// Builds the widgets for one control and later brings them in line with its model state. Building
// picks the builder for the control's kind, tags the outermost widget with panel and control
// number, and files the record under that pair. Applying handles what the kinds share, then calls
// the kind's own function. The record remembers the dimming and visibility last applied, so that
// unchanged ones are not set again. A timer takes the same path without a widget.
const char *const kPanelProperty = "korvexPanel";
const char *const kControlProperty = "korvexControl";

}  // namespace

void tag(QObject *object, int panel, int control)
{
    object->setProperty(kPanelProperty, panel);
    object->setProperty(kControlProperty, control);
}

// Returns false and leaves both outputs untouched when either property is missing, as on a widget
// that was never tagged.
bool tagOf(const QObject *object, int *panel, int *control)
{
    const QVariant p = object->property(kPanelProperty);
    const QVariant c = object->property(kControlProperty);
    if (!p.isValid() || !c.isValid())
        return false;
    *panel = p.toInt();
    *control = c.toInt();
    return true;
}

// Returns the outermost widget for the caller to lay out, or null when there is none, as for a
// timer. The parent takes the widget in the layout, while the container is the panel's own widget.
QWidget *QtView::buildControl(const ControlState &s, QWidget *parent, BuildContext &ctx)
{
    const int panel = ctx.panel;
    const int number = s.number;
    ControlView cv;
    cv.kind = s.kind;
    const ControlSite site{*this,  dispatcher_.get(), filter_.get(),
                           parent, ctx.container,     resourceOf(s.resource)};
    QWidget *widget = nullptr;

    switch (s.kind) {
    case CTRL_LIST:
        widget = buildList(s, site, cv);
        break;
    case CTRL_SWITCH:
        widget = buildSwitch(s, site, cv);
        break;
    case CTRL_RADIO:
        widget = buildRadio(s, site, cv);
        break;
    case CTRL_STRING:
        widget = buildString(s, site, cv);
        break;
    case CTRL_NUMERIC:
        widget = buildNumeric(s, site, cv);
        break;
    case CTRL_BUTTON:
        widget = buildButton(s, site, cv);
        break;
    case CTRL_LED:
        widget = buildLed(s, site, cv);
        break;
    case CTRL_SLIDE:
        widget = buildSlide(s, site, cv);
        break;
    case CTRL_TEXTBOX:
        widget = buildTextBox(s, site, cv);
        break;
    case CTRL_TAB:
        // The tab builder gets neither the site nor the record, but its widget is tagged and filed
        // below like the others.
        widget = buildTab(s, parent);
        break;
    case CTRL_DECORATION:
        widget = buildDecoration(s, site, cv);
        break;
    case CTRL_TIMER:
        widget = buildTimer(s, site, cv);
        break;
    case CTRL_CHART:
        widget = buildChart(s, site, cv);
        break;
    }

    // A timer skips this block but is still filed below, so that its record can be found later.
    if (widget) {
        // The resource gives the width in characters: 10 characters at 7 pixels per "x" make at
        // least 70 pixels.
        if (const int chars = site.resource.minWidth; chars > 0)
            widget->setMinimumWidth(widget->fontMetrics().horizontalAdvance(QLatin1Char('x')) *
                                    chars);
        widget->setObjectName(QString::fromStdString(site.resource.constant));
        tag(widget, panel, number);
        cv.widget = widget;
    }
    // The pair is the key because control numbers repeat across panels. Building the same pair
    // again replaces the earlier record.
    controls_[{panel, number}] = std::move(cv);
    return widget;
}

// The applied fields start at -1. A fresh visible control gets no visibility call, a fresh hidden
// one is hidden, and going from 0 to 1 later shows it.
void QtView::applyControl(ControlView &cv, const ControlState &s, unsigned what)
{
    // A fresh widget is shown with its window; only hiding needs a call.
    const bool setVisibility =
        cv.appliedVisible != int(s.visible) && (cv.appliedVisible != -1 || !s.visible);
    // The starting -1 equals neither 0 nor 1, so the first apply always sets the enabled state.
    const bool setDimmed = cv.appliedDimmed != int(s.dimmed);
    cv.appliedVisible = s.visible;
    cv.appliedDimmed = s.dimmed;
    const QString tip = displayText(s.tooltip);
    // The cast gives both pointers one type, which the braced list needs. Either may be null: a
    // timer has no widget, and many controls have no caption.
    for (QWidget *w : {cv.widget.data(), static_cast<QWidget *>(cv.caption.data())}) {
        if (!w)
            continue;
        if (setDimmed)
            w->setEnabled(!s.dimmed);
        if (setVisibility)
            w->setVisible(s.visible);
        if (w->toolTip() != tip)
            w->setToolTip(tip);
    }
    if (QLabel *caption = cv.caption) {
        const QString text = displayText(s.label);
        // The text is set only when it differs, which spares the label a needless update.
        if (caption->text() != text)
            caption->setText(text);
    }

    switch (s.kind) {
    case CTRL_LIST:
        applyList(cv, s, what);
        break;
    case CTRL_SWITCH:
    case CTRL_RADIO:
        applyCheckable(cv, s, what);
        break;
    case CTRL_BUTTON:
        applyButton(cv, s, what);
        break;
    case CTRL_STRING:
        applyString(cv, s, what);
        break;
    case CTRL_NUMERIC:
        applyNumeric(cv, s, what);
        break;
    case CTRL_LED:
        applyLed(cv, s, what);
        break;
    case CTRL_SLIDE:
        applySlide(cv, s, what);
        break;
    case CTRL_TEXTBOX:
        applyTextBox(cv, s, what);
        break;
    case CTRL_DECORATION:
        applyDecoration(cv, s, what);
        break;
    case CTRL_TIMER:
        applyTimer(cv, s, what);
        break;
    case CTRL_CHART:
        applyChart(cv, s, what);
        break;
    case CTRL_TAB:
        break;  // the pages are panels of their own
    }
}

// ---- Timer ------------------------------------------------------------------------------

QWidget *buildTimer(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    // The numbers are copied for the lambda, which runs long after the reference to the state may
    // have ended.
    const int panel = s.panel;
    const int number = s.number;
    // The container owns the timer, so it is deleted with the panel's widget.
    auto *timer = new QTimer(site.container);
    // With the context object as receiver, Qt drops the connection when that object is destroyed.
    QObject::connect(timer, &QTimer::timeout, site.context,
                     [panel, number] { DispatchTimerTick(panel, number); });
    cv.timer = timer;
    return nullptr;
}

void applyTimer(ControlView &cv, const ControlState &s, unsigned)
{
    if (QTimer *timer = cv.timer) {
        // The interval is in seconds: 0.25 gives 250 ms. The upper limit of one day makes
        // 86,400,000 ms, which fits an int.
        const int ms = static_cast<int>(std::lround(std::clamp(s.interval, 0.0, 86400.0) * 1000.0));
        // Rounding counts here: 0.0004 s becomes 0 ms and stops the timer. A running timer with
        // the same interval is left alone, because start() would begin its wait anew, and frequent
        // changes could then keep it from ever firing.
        if (ms <= 0)
            timer->stop();
        else if (!timer->isActive() || timer->interval() != ms)
            timer->start(ms);
    }
}

}  // namespace korvex
