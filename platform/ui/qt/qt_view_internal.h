// The Qt view's class, shared by the files that implement it: life cycle and
// refresh (qt_view.cpp), layout from the resource file (qt_layout.cpp),
// controls (qt_controls*.cpp), operator input (qt_input.cpp) and pop-ups
// (qt_popups.cpp).
//
// Widgets are owned by their Qt parents and the top-level windows by the view.
// Every connection uses the view's dispatcher object as its context, so no
// slot of a widget can reach the view once the view is gone.
#pragma once

#include "panel_model.h"
#include "qt_controls.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QApplication;
class QBoxLayout;
class QFormLayout;
class QLayout;
class QThread;

namespace korvex {

// A top-level panel's window.
class PanelWindow : public QWidget {
public:
    explicit PanelWindow(int handle) : handle_(handle) {}

protected:
    // The panel's handler decides what closing means; a panel without one hides.
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Text that wraps needs more lines in a narrower window: the window's
    // least height follows its width, so that nothing is cut below.
    void fitHeightToWidth();
    int handle_;
};

struct PanelView {
    std::unique_ptr<PanelWindow> window;  // top-level panels
    QPointer<QWidget> content;            // tab pages: the page widget
    std::vector<int> pages;               // page panels below this one
};

// Input that no widget signal carries: a press on a list, files dragged in.
class InputFilter : public QObject {
public:
    explicit InputFilter(QtView &view) : view_(view) {}
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QtView &view_;
};

class QtView final : public View {
public:
    ~QtView() override;

    int init(char *argv[]) override;
    int run() override;
    void quit(int result) override;
    void messagePopup(const char *title, const char *message) override;
    void startupErrorPopup(const char *title, const char *message) override;
    bool windowsAreSeen() const override;
    int fileSelectPopup(const char *directory, const char *defaultSpec, const char *typeList,
                        const char *title, bool allowCancel, std::string *path) override;
    int fileSavePopup(const char *directory, const char *defaultName, const char *typeList,
                      const char *title, std::string *path) override;
    int confirmPopup(const char *title, const char *message) override;
    void panelChanged(int panel, unsigned what) override;
    void controlChanged(int panel, int control, unsigned what) override;

    QWidget *panelWidget(int panel) const;
    QWidget *controlWidget(int panel, int control) const;
    unsigned long refreshCount() const { return refreshCount_.load(); }

    // Operator input, from the widgets and the input filter.
    void listActivated(int panel, int control, int index);
    void listPressed(int panel, int control);
    void checkClicked(int panel, int control, int value);
    void stringCommitted(int panel, int control, bool returnPressed);
    void numericChanged(int panel, int control, int value);
    void buttonClicked(int panel, int control);
    bool acceptsFileDrop(QObject *watched) const;
    void fileDropped(int panel, int control, const QString &path);

private:
    using Clock = std::chrono::steady_clock;

    struct BuildContext {
        int panel = 0;
        std::map<int, ControlState> states;
        std::set<int> placed;
        QWidget *container = nullptr;
    };
    struct Item {
        QWidget *widget = nullptr;
        QLayout *layout = nullptr;
    };

    bool onUiThread() const;
    void scheduleRefresh();
    void refreshWhenDue();
    void refresh();
    void applyPanelEvent(int panel, unsigned what);
    void buildPanel(int panel);
    void destroyPanel(int panel);
    void applyVisibility(int panel, unsigned what);
    void buildContent(QWidget *container, const PanelState &state);
    Item buildNode(const LayoutNode &node, QWidget *parent, BuildContext &ctx);
    void addToBox(QBoxLayout *box, const LayoutNode &node, QWidget *parent, BuildContext &ctx);
    void addToForm(QFormLayout *form, const LayoutNode &node, QWidget *parent, BuildContext &ctx);
    QWidget *buildControl(const ControlState &state, QWidget *parent, BuildContext &ctx);
    QWidget *buildTab(const ControlState &state, QWidget *parent);
    void applyControl(ControlView &view, const ControlState &state, unsigned what);
    void resync(int panel, int control) { controlChanged(panel, control, CHANGED_VALUE); }

    template <typename Fn>
    bool runOnUiThread(Fn fn);
    QWidget *dialogParent() const;
    void showMessage(const QString &title, const QString &message);
    int selectFile(const QString &directory, const QString &defaultSpec, const QString &filters,
                   const QString &title, std::string *path);

    // Declared first, destroyed last: everything below needs it.
    std::unique_ptr<QApplication> app_;
    int argc_ = 0;
    char **argv_ = nullptr;
    std::atomic<QThread *> uiThread_{nullptr};
    std::atomic<bool> initialised_{false};
    std::atomic<bool> loopEnded_{false};
    std::atomic<unsigned long> refreshCount_{0};

    // Guards the dirty sets, the pending flag and the dispatcher's lifetime.
    std::mutex dirtyMutex_;
    bool alive_ = true;
    bool quitPending_ = false;                 // a quit asked before the loop could take it
    bool loopStarted_ = false;                 // run() has entered the loop
    std::atomic<unsigned> loopGeneration_{0};  // counts the calls of run()
    int pendingResult_ = 0;
    bool refreshPosted_ = false;
    std::vector<std::pair<int, unsigned>> panelEvents_;
    std::map<std::pair<int, int>, unsigned> dirtyControls_;
    std::unique_ptr<QObject> dispatcher_;  // lives on the UI thread
    std::unique_ptr<InputFilter> filter_;

    std::mutex popupMutex_;
    std::condition_variable popupWake_;

    // UI thread only.
    std::map<int, PanelView> panels_;
    std::map<std::pair<int, int>, ControlView> controls_;
    Clock::time_point lastRefresh_{};
    bool applying_ = false;
    bool inRefresh_ = false;
    QString lastDirectory_;
};

}  // namespace korvex
