// The Qt Widgets view of the panel model: its life cycle, the refresh that
// applies model changes on the UI thread, and the panels' windows.

#include "qt_view.h"

#include "qt_view_internal.h"
#include "resource_file.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLayout>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvex {
namespace {

// Refreshes follow each other at least this far apart; a burst of model
// changes in between lands in the next one.
constexpr std::chrono::milliseconds kRefreshGapMs{15};

// Without a display Qt would abort; tell the caller instead.
bool displayAvailable()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS) && !defined(Q_OS_ANDROID)
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

// While the QApplication is made, a platform plugin that cannot reach its
// display ends the program with qFatal (an abort). End it with our own
// message and a failure status instead; nothing has been shown or written.
QtMessageHandler previousMessageHandler = nullptr;
std::string startingProgram;
std::string lastPlatformWarning;

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        const std::string why = !lastPlatformWarning.empty()
                                    ? lastPlatformWarning
                                    : text.section(QLatin1Char('\n'), 0, 0).toStdString();
        std::fprintf(stderr, "%s: cannot start the user interface (no display?): %s\n",
                     startingProgram.c_str(), why.c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    if (type == QtWarningMsg && context.category &&
        std::strncmp(context.category, "qt.qpa", 6) == 0)
        lastPlatformWarning = text.toStdString();
    if (previousMessageHandler)
        previousMessageHandler(type, context, text);
}

}  // namespace

void PanelWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
    if (!DispatchPanelEvent(handle_, EVENT_CLOSE))
        HidePanel(handle_);
}

bool PanelWindow::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeightToWidth();
    return handled;
}

void PanelWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitHeightToWidth();
}

void PanelWindow::fitHeightToWidth()
{
    QLayout *box = layout();
    if (!box || !box->hasHeightForWidth())
        return;
    const int least = std::max(box->totalMinimumSize().height(), box->totalHeightForWidth(width()));
    if (minimumHeight() != least)
        setMinimumHeight(least);
}

bool QtView::onUiThread() const
{
    return QThread::currentThread() == uiThread_.load();
}

// ---- Life ------------------------------------------------------------------------

QtView::~QtView()
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        alive_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(popupMutex_);
        loopEnded_ = true;
    }
    popupWake_.notify_all();
    controls_.clear();
    panels_.clear();  // deletes the windows
    filter_.reset();
    dispatcher_.reset();
}

int QtView::init(char *argv[])
{
    if (!QCoreApplication::instance()) {
        if (!displayAvailable())
            return 0;
        static char programName[] = "korvex_gui";
        static char *fallbackArgv[] = {programName, nullptr};
        argc_ = 0;
        while (argv && argv[argc_])
            ++argc_;
        argv_ = argc_ > 0 ? argv : fallbackArgv;
        if (argc_ == 0)
            argc_ = 1;
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
        startingProgram = QFileInfo(QString::fromLocal8Bit(argv_[0])).fileName().toStdString();
        previousMessageHandler = qInstallMessageHandler(startupMessageHandler);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        qInstallMessageHandler(previousMessageHandler);
    } else if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        return 0;  // a console application cannot show widgets
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Only the handlers end the program; hiding the last window does not.
    QApplication::setQuitOnLastWindowClosed(false);
    uiThread_ = QCoreApplication::instance()->thread();
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        dispatcher_ = std::make_unique<QObject>();
        filter_ = std::make_unique<InputFilter>(*this);
        post = !panelEvents_.empty() || !dirtyControls_.empty();
    }
    initialised_ = true;
    if (post)
        scheduleRefresh();
    return 1;
}

int QtView::run()
{
    if (!initialised_)
        return UIE_NO_EVENT_LOOP;
    {
        // A quit signal that came during start-up ends the loop at once.
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        // An exit() posted before this call is not for the loop it starts.
        loopGeneration_ += 1;
        if (quitPending_) {
            // The loop still runs, to end at once: an exit() that closed a box
            // before it left Qt's quit flag set, which only exec() clears.
            quitPending_ = false;
            const int result = pendingResult_;
            QMetaObject::invokeMethod(
                qApp, [result] { QCoreApplication::exit(result); }, Qt::QueuedConnection);
        }
        loopStarted_ = true;
    }
    loopEnded_ = false;
    const int result = QApplication::exec();
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        loopStarted_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(popupMutex_);
        loopEnded_ = true;
    }
    popupWake_.notify_all();
    return result;
}

void QtView::quit(int result)
{
    std::lock_guard<std::mutex> lock(dirtyMutex_);
    // Before the loop runs (start-up, perhaps with a message box open), the
    // loop ends as soon as it starts; exit() alone would be forgotten by then.
    if (!loopStarted_ || !alive_ || !dispatcher_) {
        quitPending_ = true;
        pendingResult_ = result;
    }
    if (!alive_ || !dispatcher_)
        return;
    // Queued, so that a handler that quits finishes first; exit() also ends
    // the loop of a message box that is open at that moment.
    const unsigned generation = loopGeneration_.load();
    QMetaObject::invokeMethod(
        dispatcher_.get(),
        [this, result, generation] {
            if (generation == loopGeneration_.load())
                QCoreApplication::exit(result);
        },
        Qt::QueuedConnection);
}

// ---- Changes from the model ---------------------------------------------------------

void QtView::panelChanged(int panel, unsigned what)
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        panelEvents_.emplace_back(panel, what);
    }
    scheduleRefresh();
}

void QtView::controlChanged(int panel, int control, unsigned what)
{
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        dirtyControls_[{panel, control}] |= what;
    }
    scheduleRefresh();
}

void QtView::scheduleRefresh()
{
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        if (!alive_ || !dispatcher_)
            return;
        // After the event loop has ended nothing would run a queued refresh;
        // on the UI thread (the windows are discarded at the end) apply at once.
        if (loopEnded_ && onUiThread() && !inRefresh_) {
            now = true;
        } else if (!refreshPosted_) {
            refreshPosted_ = true;
            QMetaObject::invokeMethod(
                dispatcher_.get(), [this] { refreshWhenDue(); }, Qt::QueuedConnection);
        }
    }
    if (now)
        refresh();
}

void QtView::refreshWhenDue()
{
    const Clock::time_point due = lastRefresh_ + kRefreshGapMs;
    const Clock::time_point now = Clock::now();
    if (now < due) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        QTimer::singleShot(wait, dispatcher_.get(), [this] { refresh(); });
        return;
    }
    refresh();
}

void QtView::refresh()
{
    std::vector<std::pair<int, unsigned>> panelEvents;
    std::map<std::pair<int, int>, unsigned> controls;
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        panelEvents.swap(panelEvents_);
        controls.swap(dirtyControls_);
        refreshPosted_ = false;
    }
    ++refreshCount_;
    lastRefresh_ = Clock::now();
    inRefresh_ = true;
    applying_ = true;
    for (const auto &event : panelEvents)
        applyPanelEvent(event.first, event.second);
    for (const auto &dirty : controls) {
        auto it = controls_.find(dirty.first);
        if (it == controls_.end())
            continue;  // not built (yet): a panel build reads the state itself
        ControlState state;
        if (!GetControlState(dirty.first.first, dirty.first.second, &state))
            continue;
        applyControl(it->second, state, dirty.second);
    }
    applying_ = false;
    inRefresh_ = false;
}

// ---- Panels ----------------------------------------------------------------------------

void QtView::applyPanelEvent(int panel, unsigned what)
{
    if (what & CHANGED_PANEL_DISCARDED)
        destroyPanel(panel);
    if (what & CHANGED_PANEL_LOADED)
        buildPanel(panel);
    if (what & (CHANGED_PANEL_SHOWN | CHANGED_PANEL_HIDDEN))
        applyVisibility(panel, what);
}

void QtView::buildPanel(int panel)
{
    PanelState state;
    if (panels_.count(panel) || !GetPanelState(panel, &state) || state.isTabPage)
        return;
    auto window = std::make_unique<PanelWindow>(panel);
    window->setWindowTitle(displayText(state.title));
    const ResourceEntry &resource = resourceOf(state.resource);
    window->setObjectName(QString::fromStdString(resource.constant));
    PanelWindow *w = window.get();
    panels_[panel].window = std::move(window);
    buildContent(w, state);
    // A size left out of the resource file is the content's own.
    const QSize hint = w->sizeHint();
    const int width = resource.width;
    const int height = resource.height;
    w->resize(QSize(width > 0 ? width : hint.width(), height > 0 ? height : hint.height())
                  .expandedTo(w->minimumSizeHint()));
    if (state.visible)
        w->show();
}

void QtView::destroyPanel(int panel)
{
    std::vector<int> pending{panel};
    std::vector<int> gone;
    while (!pending.empty()) {
        const int h = pending.back();
        pending.pop_back();
        auto it = panels_.find(h);
        if (it == panels_.end())
            continue;
        gone.push_back(h);
        pending.insert(pending.end(), it->second.pages.begin(), it->second.pages.end());
    }
    std::unique_ptr<PanelWindow> window;
    for (int h : gone) {
        for (auto it = controls_.begin(); it != controls_.end();) {
            if (it->first.first == h) {
                if (it->second.timer)
                    it->second.timer->stop();
                it = controls_.erase(it);
            } else {
                ++it;
            }
        }
        auto p = panels_.find(h);
        if (h == panel)
            window = std::move(p->second.window);
        panels_.erase(p);
    }
    if (window) {
        // Deferred: the discard may come from a handler that runs inside a
        // slot of one of this window's widgets.
        window->hide();
        window.release()->deleteLater();
    }
}

void QtView::applyVisibility(int panel, unsigned what)
{
    auto it = panels_.find(panel);
    if (it == panels_.end() || !it->second.window)
        return;
    PanelState state;
    const bool visible =
        GetPanelState(panel, &state) ? state.visible : (what & CHANGED_PANEL_SHOWN) != 0;
    PanelWindow *w = it->second.window.get();
    if (visible) {
        if (w->isHidden())
            w->show();
        if (what & CHANGED_PANEL_SHOWN) {
            w->raise();
            w->activateWindow();
        }
    } else if (!w->isHidden()) {
        w->hide();
    }
}

// ---- Test access ---------------------------------------------------------------------

QWidget *QtView::panelWidget(int panel) const
{
    auto it = panels_.find(panel);
    if (it == panels_.end())
        return nullptr;
    if (it->second.window)
        return it->second.window.get();
    return it->second.content;
}

QWidget *QtView::controlWidget(int panel, int control) const
{
    auto it = controls_.find({panel, control});
    return it == controls_.end() ? nullptr : it->second.widget.data();
}

namespace {

QtView *installedQtView()
{
    return dynamic_cast<QtView *>(CurrentView().get());
}

}  // namespace

QWidget *QtViewPanelWidget(int panel)
{
    QtView *view = installedQtView();
    return view ? view->panelWidget(panel) : nullptr;
}

QWidget *QtViewControlWidget(int panel, int control)
{
    QtView *view = installedQtView();
    return view ? view->controlWidget(panel, control) : nullptr;
}

unsigned long QtViewRefreshCount()
{
    QtView *view = installedQtView();
    return view ? view->refreshCount() : 0;
}

}  // namespace korvex

void UseQtView()
{
    korvex::InstallView(std::make_shared<korvex::QtView>());
}
