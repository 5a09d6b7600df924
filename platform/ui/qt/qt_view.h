// The Qt Widgets view of the panel model.
//
// Windows and widgets mirror the panels of the model; operator input goes
// back into the model and on to the handlers. Model changes from any thread
// are collected and applied on the UI thread in one refresh, at most one
// pending at a time, so a burst of updates costs a few repaints.
#pragma once

class QWidget;

// Installs the Qt view; call before InitCVIRTEEx, which creates the
// QApplication (or uses the one that exists).
void UseQtView();

namespace korvex {

// What the installed Qt view shows (tests). The window of a top-level panel,
// the page widget of a tab page; nullptr when there is none yet.
QWidget *QtViewPanelWidget(int panel);
// The widget that shows a control (a slide: the stack of slider and progress
// bar); nullptr for timers and unknown controls.
QWidget *QtViewControlWidget(int panel, int control);
// How many refreshes the view has run so far.
unsigned long QtViewRefreshCount();

}  // namespace korvex
