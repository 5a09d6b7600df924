// The Qt view's controls: what it keeps about each control's widgets, and
// one builder and one apply function per control kind.
//
// A builder makes the widgets of a control from its model state and its
// entry in the resource file and connects them to the view's operator
// input; an apply function brings the widgets in line with the model state.
#pragma once

#include "panel_model.h"
#include "qt_chart.h"
#include "qt_progress_text.h"
#include "qt_widgets.h"
#include "resource_file.h"

#include <QPointer>

#include <cstdint>
#include <string>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QSlider;
class QSpinBox;
class QStackedWidget;
class QTextBrowser;
class QTimer;

namespace korvex {

class QtView;

// Every change at once: a freshly built control.
constexpr unsigned kEverything = ~0u;

// Whether `what` touches what a control shows as its value.
inline bool valueChanged(unsigned what)
{
    return (what & (CHANGED_VALUE | CHANGED_TEXT | CHANGED_ENTRIES)) != 0;
}

struct ControlView {
    CtrlKind kind = CTRL_DECORATION;
    TextEncoding encoding = TextEncoding::Local;
    QPointer<QWidget> widget;  // outermost widget of the control
    QPointer<QLabel> caption;  // form caption, when there is one
    int appliedDimmed = -1;    // -1: not applied yet
    int appliedVisible = -1;

    QPointer<QComboBox> combo;
    std::vector<ListEntry> entries;
    bool haveEntries = false;

    QPointer<QAbstractButton> button;  // button, switch, radio
    QPointer<QLineEdit> line;
    QPointer<ByteLimitValidator> validator;
    bool acceptsDrops = false;
    QPointer<QSpinBox> spin;
    QPointer<LedWidget> led;
    QPointer<QStackedWidget> slideStack;
    QPointer<QSlider> slider;
    QPointer<QProgressBar> bar;
    ProgressClock progressClock;  // the rate behind the time left

    QPointer<QPlainTextEdit> textBox;
    bool haveText = false;
    uint64_t epoch = 0;
    size_t offset = 0;
    bool pendingCR = false;

    QPointer<QLabel> label;
    QPointer<QTextBrowser> document;
    bool richText = false;
    int lines = 0;  // a label of this many lines at most, the whole text as tooltip
    std::string shownText;
    bool haveShownText = false;

    QPointer<QTimer> timer;
    QPointer<ChartWidget> chart;
};

// Where a control is built and whom its widgets report to.
struct ControlSite {
    QtView &view;
    QObject *context;               // context of every connection: the view's dispatcher
    QObject *inputFilter;           // list presses and file drops
    QWidget *parent;                // the widget the control is laid out in
    QWidget *container;             // the panel's own widget
    const ResourceEntry &resource;  // the control's entry in the resource file
};

// Widgets carry their panel and control number, for the input filter.
void tag(QObject *object, int panel, int control);
bool tagOf(const QObject *object, int *panel, int *control);

// Builders return the control's outermost widget (nullptr for a timer) and
// fill in `cv`. A tab is built by the view, which lays out its pages.
QWidget *buildList(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildSwitch(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildRadio(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildButton(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildString(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildNumeric(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildLed(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildSlide(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildTextBox(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildDecoration(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildTimer(const ControlState &s, const ControlSite &site, ControlView &cv);
QWidget *buildChart(const ControlState &s, const ControlSite &site, ControlView &cv);

// Apply functions; `what` says what changed (kEverything after a build).
void applyList(ControlView &cv, const ControlState &s, unsigned what);
void applyCheckable(ControlView &cv, const ControlState &s, unsigned what);  // switch, radio
void applyButton(ControlView &cv, const ControlState &s, unsigned what);
void applyString(ControlView &cv, const ControlState &s, unsigned what);
void applyNumeric(ControlView &cv, const ControlState &s, unsigned what);
void applyLed(ControlView &cv, const ControlState &s, unsigned what);
void applySlide(ControlView &cv, const ControlState &s, unsigned what);
void applyTextBox(ControlView &cv, const ControlState &s, unsigned what);
void applyDecoration(ControlView &cv, const ControlState &s, unsigned what);
void applyTimer(ControlView &cv, const ControlState &s, unsigned what);
void applyChart(ControlView &cv, const ControlState &s, unsigned what);

}  // namespace korvex
