// The Qt Widgets view of the panel model.
//
// Widgets are owned by their Qt parents and the top-level windows by the view.
// Every connection uses the view's dispatcher object as its context, so no
// slot of a widget can reach the view once the view is gone.

#include "qt_view.h"

#include "panel_model.h"
#include "qt_progress_text.h"
#include "qt_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

// Refreshes follow each other at least this far apart; a burst of model
// changes in between lands in the next one.
constexpr std::chrono::milliseconds kRefreshGapMs{15};

constexpr unsigned kEverything = ~0u;

const char *const kPanelProperty = "korvexPanel";
const char *const kControlProperty = "korvexControl";
const char *const kFollowProperty = "korvexFollowEnd";

bool sameEntries(const std::vector<ListEntry> &a, const std::vector<ListEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].label != b[i].label || a[i].value != b[i].value || a[i].tooltip != b[i].tooltip)
            return false;
    return true;
}

bool hasCaption(CtrlKind kind)
{
    return kind == CTRL_LIST || kind == CTRL_STRING || kind == CTRL_NUMERIC ||
           kind == CTRL_SLIDE || kind == CTRL_TEXTBOX;
}

void tag(QObject *object, int panel, int control)
{
    object->setProperty(kPanelProperty, panel);
    object->setProperty(kControlProperty, control);
}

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

// "*.hex;*.a43" -> "HEX files (*.hex *.a43);;All files (*)".
QString nameFilters(const std::string &typeList)
{
    QStringList patterns;
    for (const QString &p : QString::fromLocal8Bit(typeList.c_str()).split(';')) {
        const QString t = p.trimmed();
        if (!t.isEmpty() && t != QLatin1String("*") && t != QLatin1String("*.*"))
            patterns << t;
    }
    const QString all = QStringLiteral("All files (*)");
    if (patterns.isEmpty())
        return all;
    const QString name = patterns.first().compare(QLatin1String("*.hex"), Qt::CaseInsensitive) == 0
                             ? QStringLiteral("HEX files")
                             : QStringLiteral("Matching files");
    return name + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(");;") + all;
}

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

class PanelWindow : public QWidget {
public:
    explicit PanelWindow(int handle) : handle_(handle) {}

protected:
    // The panel's handler decides what closing means; a panel without one hides.
    void closeEvent(QCloseEvent *event) override
    {
        event->ignore();
        if (!DispatchPanelEvent(handle_, EVENT_CLOSE))
            HidePanel(handle_);
    }

private:
    int handle_;
};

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
    ProgressClock progressClock;

    QPointer<QPlainTextEdit> textBox;
    bool haveText = false;
    uint64_t epoch = 0;
    size_t offset = 0;
    bool pendingCR = false;

    QPointer<QLabel> label;
    QPointer<QTextBrowser> document;
    bool richText = false;
    std::string shownText;
    bool haveShownText = false;

    QPointer<QTimer> timer;
};

struct PanelView {
    std::unique_ptr<PanelWindow> window;  // top-level panels
    QPointer<QWidget> content;            // tab pages: the page widget
    std::vector<int> pages;               // page panels below this one
};

struct PopupJob {
    bool done = false;
    bool abandoned = false;
};

class QtView;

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
    void listPressed(int panel, int control);
    bool acceptsFileDrop(QObject *watched) const;
    void fileDropped(int panel, int control, const QString &path);

private:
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

    bool onUiThread() const { return QThread::currentThread() == uiThread_.load(); }
    void scheduleRefresh();
    void refreshWhenDue();
    void refresh();
    void applyPanelEvent(int panel, unsigned what);
    void buildPanel(int panel);
    void destroyPanel(int panel);
    void applyVisibility(int panel, unsigned what);
    void buildContent(QWidget *container, const PanelState &state);
    Item buildNode(const QJsonValue &node, QWidget *parent, BuildContext &ctx);
    void addToBox(QBoxLayout *box, const QJsonValue &node, QWidget *parent, BuildContext &ctx);
    void addToForm(QFormLayout *form, const QJsonValue &node, QWidget *parent, BuildContext &ctx);
    QWidget *buildControl(const ControlState &state, QWidget *parent, BuildContext &ctx);
    void applyControl(ControlView &view, int panel, int control, const ControlState &state,
                      unsigned what);
    void applyTextBox(ControlView &view, int panel, int control);
    void resync(int panel, int control) { controlChanged(panel, control, CHANGED_VALUE); }

    void listActivated(int panel, int control, int index);
    void checkClicked(int panel, int control, int value);
    void stringCommitted(int panel, int control, bool returnPressed);
    void numericChanged(int panel, int control, int value);
    void buttonClicked(int panel, int control);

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
    bool quitPending_ = false;  // a quit asked before the loop could take it
    bool loopStarted_ = false;  // run() has entered the loop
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
            quitPending_ = false;
            return pendingResult_;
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
        applyControl(it->second, dirty.first.first, dirty.first.second, state, dirty.second);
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
    window->setObjectName(QString::fromStdString(state.resource.value("constant").toString().toStdString()));
    PanelWindow *w = window.get();
    panels_[panel].window = std::move(window);
    buildContent(w, state);
    // A size left out of the resource file is the content's own.
    const QSize hint = w->sizeHint();
    const int width = state.resource.value("width").toInt(0);
    const int height = state.resource.value("height").toInt(0);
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
    const bool visible = GetPanelState(panel, &state) ? state.visible
                                                       : (what & CHANGED_PANEL_SHOWN) != 0;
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

void QtView::buildContent(QWidget *container, const PanelState &state)
{
    BuildContext ctx;
    ctx.panel = state.handle;
    ctx.container = container;
    for (int number : state.controls) {
        ControlState s;
        if (GetControlState(state.handle, number, &s))
            ctx.states.emplace(number, std::move(s));
    }
    auto *root = new QVBoxLayout(container);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(10);
    if (!state.layout.isEmpty())
        addToBox(root, QJsonValue(state.layout), container, ctx);
    // Whatever the layout leaves out is still shown, below the rest.
    for (int number : state.controls)
        if (!ctx.placed.count(number))
            addToBox(root, QJsonValue(number), container, ctx);

    for (int number : state.controls) {
        auto it = controls_.find({state.handle, number});
        if (it != controls_.end())
            applyControl(it->second, state.handle, number, ctx.states[number], kEverything);
    }
    // Tab order follows the layout: each parent's widgets were created in
    // layout order, and the search walks them depth first.
    QWidget *previous = nullptr;
    const QList<QWidget *> focusable = container->findChildren<QWidget *>();
    for (QWidget *w : focusable) {
        if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
            continue;
        if (previous && previous->window() == w->window())
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void QtView::addToBox(QBoxLayout *box, const QJsonValue &node, QWidget *parent, BuildContext &ctx)
{
    const QJsonObject object = node.toObject();
    const QString type = object.value("type").toString();
    if (node.isObject() && type == QLatin1String("stretch")) {
        box->addStretch(object.value("factor").toInt(1));
        return;
    }
    if (node.isObject() && type == QLatin1String("spacing")) {
        box->addSpacing(object.value("size").toInt(8));
        return;
    }
    const Item item = buildNode(node, parent, ctx);
    const int stretch = object.value("stretch").toInt(0);
    if (item.widget)
        box->addWidget(item.widget, stretch);
    else if (item.layout)
        box->addLayout(item.layout, stretch);
}

void QtView::addToForm(QFormLayout *form, const QJsonValue &node, QWidget *parent, BuildContext &ctx)
{
    if (node.isDouble()) {
        const int number = node.toInt();
        auto s = ctx.states.find(number);
        const Item item = buildNode(node, parent, ctx);
        if (!item.widget)
            return;
        if (s != ctx.states.end() && hasCaption(s->second.kind) && !s->second.label.empty()) {
            auto *caption = new QLabel(displayText(s->second.label), parent);
            caption->setBuddy(item.widget);
            controls_[{ctx.panel, number}].caption = caption;
            form->addRow(caption, item.widget);
        } else {
            form->addRow(item.widget);
        }
        return;
    }
    const QJsonObject object = node.toObject();
    const Item item = buildNode(node, parent, ctx);
    if (!item.widget && !item.layout)
        return;
    if (object.contains("label")) {
        auto *caption = new QLabel(object.value("label").toString(), parent);
        if (object.contains("buddy")) {
            auto it = controls_.find({ctx.panel, object.value("buddy").toInt()});
            if (it != controls_.end() && it->second.widget)
                caption->setBuddy(it->second.widget);
        }
        if (item.widget)
            form->addRow(caption, item.widget);
        else
            form->addRow(caption, item.layout);
    } else if (item.widget) {
        form->addRow(item.widget);
    } else {
        form->addRow(item.layout);
    }
}

QtView::Item QtView::buildNode(const QJsonValue &node, QWidget *parent, BuildContext &ctx)
{
    Item item;
    if (node.isDouble()) {
        const int number = node.toInt();
        auto s = ctx.states.find(number);
        if (s == ctx.states.end() || ctx.placed.count(number))
            return item;
        ctx.placed.insert(number);
        item.widget = buildControl(s->second, parent, ctx);
        return item;
    }
    if (!node.isObject())
        return item;
    const QJsonObject object = node.toObject();
    const QString type = object.value("type").toString();
    const QJsonArray items = object.value("items").toArray();
    if (type == QLatin1String("vbox") || type == QLatin1String("hbox")) {
        auto *box = new QBoxLayout(type == QLatin1String("vbox") ? QBoxLayout::TopToBottom
                                                                 : QBoxLayout::LeftToRight);
        for (const QJsonValue &child : items)
            addToBox(box, child, parent, ctx);
        item.layout = box;
    } else if (type == QLatin1String("group")) {
        auto *group = new QGroupBox(object.value("title").toString(), parent);
        auto *box = new QVBoxLayout(group);
        for (const QJsonValue &child : items)
            addToBox(box, child, group, ctx);
        item.widget = group;
    } else if (type == QLatin1String("form")) {
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        for (const QJsonValue &child : items)
            addToForm(form, child, parent, ctx);
        item.layout = form;
    } else if (type == QLatin1String("grid")) {
        auto *grid = new QGridLayout;
        for (int row = 0; row < items.size(); ++row) {
            const QJsonArray cells = items.at(row).toArray();
            for (int column = 0; column < cells.size(); ++column) {
                const Item cell = buildNode(cells.at(column), parent, ctx);
                if (cell.widget)
                    grid->addWidget(cell.widget, row, column);
                else if (cell.layout)
                    grid->addLayout(cell.layout, row, column);
            }
        }
        item.layout = grid;
    }
    return item;
}

QWidget *QtView::buildControl(const ControlState &s, QWidget *parent, BuildContext &ctx)
{
    const int panel = ctx.panel;
    const int number = s.number;
    QObject *context = dispatcher_.get();
    ControlView cv;
    cv.kind = s.kind;
    const QJsonObject &resource = s.resource;
    QWidget *widget = nullptr;

    switch (s.kind) {
    case CTRL_LIST: {
        auto *combo = new QComboBox(parent);
        combo->setMinimumContentsLength(8);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        QObject::connect(combo, &QComboBox::activated, context,
                         [this, panel, number](int index) { listActivated(panel, number, index); });
        combo->installEventFilter(filter_.get());
        cv.combo = combo;
        widget = combo;
        break;
    }
    case CTRL_SWITCH:
    case CTRL_RADIO: {
        QAbstractButton *button;
        if (s.kind == CTRL_SWITCH) {
            button = new QCheckBox(parent);
        } else {
            // The handlers set both radio buttons of a pair; the model decides.
            auto *radio = new QRadioButton(parent);
            radio->setAutoExclusive(false);
            button = radio;
        }
        const bool radio = s.kind == CTRL_RADIO;
        QObject::connect(button, &QAbstractButton::clicked, context,
                         [this, panel, number, radio](bool checked) {
                             checkClicked(panel, number, radio || checked ? 1 : 0);
                         });
        cv.button = button;
        widget = button;
        break;
    }
    case CTRL_STRING: {
        auto *line = new QLineEdit(parent);
        cv.encoding = resource.value("encoding").toString() == QLatin1String("latin1")
                          ? TextEncoding::Latin1
                          : TextEncoding::Local;
        cv.validator = new ByteLimitValidator(cv.encoding, s.maxLength, line);
        line->setValidator(cv.validator);
        line->setPlaceholderText(resource.value("placeholder").toString());
        if (resource.value("monospace").toBool())
            line->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QObject::connect(line, &QLineEdit::returnPressed, context,
                         [this, panel, number] { stringCommitted(panel, number, true); });
        QObject::connect(line, &QLineEdit::editingFinished, context,
                         [this, panel, number] { stringCommitted(panel, number, false); });
        cv.acceptsDrops = resource.value("acceptsDrops").toBool();
        if (cv.acceptsDrops) {
            line->setAcceptDrops(true);
            line->installEventFilter(filter_.get());
        }
        cv.line = line;
        widget = line;
        break;
    }
    case CTRL_NUMERIC: {
        auto *spin = new QSpinBox(parent);
        spin->setKeyboardTracking(false);  // commit on Enter, focus-out or a step
        spin->setAccelerated(true);
        spin->setSuffix(resource.value("suffix").toString());
        spin->setRange(s.minimum, s.maximum);
        QObject::connect(spin, &QSpinBox::valueChanged, context,
                         [this, panel, number](int value) { numericChanged(panel, number, value); });
        cv.spin = spin;
        widget = spin;
        break;
    }
    case CTRL_BUTTON: {
        auto *button = new QPushButton(parent);
        button->setAutoDefault(false);
        QObject::connect(button, &QAbstractButton::clicked, context,
                         [this, panel, number] { buttonClicked(panel, number); });
        cv.button = button;
        widget = button;
        break;
    }
    case CTRL_LED: {
        cv.led = new LedWidget(parent);
        widget = cv.led;
        break;
    }
    case CTRL_SLIDE: {
        auto *stack = new QStackedWidget(parent);
        auto *slider = new QSlider(Qt::Horizontal, stack);
        slider->setRange(0, 100);
        slider->setFocusPolicy(Qt::NoFocus);
        slider->setAttribute(Qt::WA_TransparentForMouseEvents);  // shows, takes no input
        auto *bar = new QProgressBar(stack);
        bar->setRange(0, 100);
        bar->setTextVisible(true);
        stack->addWidget(slider);
        stack->addWidget(bar);
        stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        cv.slideStack = stack;
        cv.slider = slider;
        cv.bar = bar;
        widget = stack;
        break;
    }
    case CTRL_TEXTBOX: {
        auto *text = new QPlainTextEdit(parent);
        text->setReadOnly(true);
        text->setUndoRedoEnabled(false);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        if (resource.value("monospace").toBool())
            text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // Follow the newest text unless the operator has scrolled up to read;
        // the range also changes when a hidden log is first laid out.
        QScrollBar *bar = text->verticalScrollBar();
        text->setProperty(kFollowProperty, true);
        QObject::connect(bar, &QScrollBar::rangeChanged, text, [text, bar](int, int maximum) {
            if (text->property(kFollowProperty).toBool())
                bar->setValue(maximum);
        });
        QObject::connect(bar, &QScrollBar::valueChanged, text, [text, bar](int value) {
            text->setProperty(kFollowProperty, value >= bar->maximum());
        });
        cv.textBox = text;
        widget = text;
        break;
    }
    case CTRL_TAB: {
        auto *tabs = new QTabWidget(parent);
        for (size_t i = 0; i < s.pages.size(); ++i) {
            const int page = s.pages[i];
            PanelState pageState;
            if (!GetPanelState(page, &pageState))
                continue;
            auto *pageWidget = new QWidget(tabs);
            panels_[page].content = pageWidget;
            panels_[panel].pages.push_back(page);
            buildContent(pageWidget, pageState);
            const std::string &title = i < s.pageTitles.size() ? s.pageTitles[i] : pageState.title;
            tabs->addTab(pageWidget, displayText(title));
        }
        widget = tabs;
        break;
    }
    case CTRL_DECORATION: {
        cv.richText = resource.value("richText").toBool();
        if (resource.value("document").toBool()) {
            auto *document = new QTextBrowser(parent);
            document->setOpenExternalLinks(true);
            cv.document = document;
            widget = document;
        } else {
            auto *label = new QLabel(parent);
            label->setWordWrap(true);
            label->setTextFormat(cv.richText ? Qt::RichText : Qt::PlainText);
            label->setOpenExternalLinks(true);
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
            cv.label = label;
            widget = label;
        }
        break;
    }
    case CTRL_TIMER: {
        auto *timer = new QTimer(ctx.container);
        QObject::connect(timer, &QTimer::timeout, context,
                         [panel, number] { DispatchTimerTick(panel, number); });
        cv.timer = timer;
        break;
    }
    }

    if (widget) {
        if (const int chars = resource.value("minWidth").toInt(0); chars > 0)
            widget->setMinimumWidth(widget->fontMetrics().horizontalAdvance(QLatin1Char('x')) * chars);
        widget->setObjectName(resource.value("constant").toString());
        tag(widget, panel, number);
        cv.widget = widget;
    }
    controls_[{panel, number}] = std::move(cv);
    return widget;
}

// ---- Applying the model --------------------------------------------------------------

void QtView::applyControl(ControlView &cv, int panel, int control, const ControlState &s,
                          unsigned what)
{
    const bool full = what == kEverything;
    const bool value = full || (what & (CHANGED_VALUE | CHANGED_TEXT | CHANGED_ENTRIES));
    // A fresh widget is shown with its window; only hiding needs a call.
    const bool setVisibility =
        cv.appliedVisible != int(s.visible) && (cv.appliedVisible != -1 || !s.visible);
    const bool setDimmed = cv.appliedDimmed != int(s.dimmed);
    cv.appliedVisible = s.visible;
    cv.appliedDimmed = s.dimmed;
    const QString tip = displayText(s.tooltip);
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
        if (caption->text() != text)
            caption->setText(text);
    }

    switch (s.kind) {
    case CTRL_LIST:
        if (QComboBox *combo = cv.combo; combo && value) {
            if (!cv.haveEntries || !sameEntries(cv.entries, s.entries)) {
                combo->clear();
                for (size_t i = 0; i < s.entries.size(); ++i) {
                    const ListEntry &e = s.entries[i];
                    combo->addItem(displayText(e.label), e.value);
                    if (!e.tooltip.empty())
                        combo->setItemData(static_cast<int>(i), displayText(e.tooltip),
                                           Qt::ToolTipRole);
                }
                cv.entries = s.entries;
                cv.haveEntries = true;
            }
            if (combo->currentIndex() != s.index)
                combo->setCurrentIndex(s.index);
        }
        break;
    case CTRL_SWITCH:
    case CTRL_RADIO:
    case CTRL_BUTTON:
        if (QAbstractButton *button = cv.button) {
            const QString text = displayText(s.label);
            if (button->text() != text)
                button->setText(text);
            if (s.kind != CTRL_BUTTON && button->isChecked() != (s.intValue != 0))
                button->setChecked(s.intValue != 0);
        }
        break;
    case CTRL_STRING:
        if (QLineEdit *line = cv.line) {
            if (cv.validator)
                cv.validator->setMaxBytes(s.maxLength);
            if (line->maxLength() != std::max(s.maxLength, 0))
                line->setMaxLength(std::max(s.maxLength, 0));
            if (value) {
                // Leave an equal text alone, so that the cursor stays put.
                const QString text = decodeText(s.text, cv.encoding);
                if (line->text() != text)
                    line->setText(text);
            }
        }
        break;
    case CTRL_NUMERIC:
        if (QSpinBox *spin = cv.spin) {
            if (spin->minimum() != s.minimum || spin->maximum() != s.maximum)
                spin->setRange(s.minimum, s.maximum);
            if (value && spin->value() != s.intValue)
                spin->setValue(s.intValue);
        }
        break;
    case CTRL_LED:
        if (LedWidget *led = cv.led) {
            led->setText(displayText(s.label));
            led->setColors(colorFromRgb(s.onColor), colorFromRgb(s.offColor));
            led->setOn(s.intValue != 0);
        }
        break;
    case CTRL_SLIDE:
        if (cv.slideStack && cv.bar && cv.slider) {
            cv.slideStack->setCurrentIndex(s.progressBar ? 1 : 0);
            const double clamped = std::clamp(s.doubleValue, 0.0, 100.0);
            const int percent = static_cast<int>(std::floor(clamped));
            if (cv.bar->value() != percent)
                cv.bar->setValue(percent);
            if (cv.slider->value() != percent)
                cv.slider->setValue(percent);
            const QString format = progressBarFormat(s, &cv.progressClock, Clock::now());
            if (cv.bar->format() != format)
                cv.bar->setFormat(format);
        }
        break;
    case CTRL_TEXTBOX:
        if (full || (what & (CHANGED_TEXT | CHANGED_VALUE)))
            applyTextBox(cv, panel, control);
        break;
    case CTRL_DECORATION: {
        const std::string &text = s.text.empty() ? s.label : s.text;
        if (!cv.haveShownText || cv.shownText != text) {
            cv.shownText = text;
            cv.haveShownText = true;
            if (cv.document) {
                if (cv.richText)
                    cv.document->setHtml(displayText(text));
                else
                    cv.document->setPlainText(displayText(text));
            } else if (cv.label) {
                cv.label->setText(displayText(text));
            }
        }
        break;
    }
    case CTRL_TIMER:
        if (QTimer *timer = cv.timer) {
            const int ms = static_cast<int>(std::lround(std::clamp(s.interval, 0.0, 86400.0) * 1000.0));
            if (ms <= 0)
                timer->stop();
            else if (!timer->isActive() || timer->interval() != ms)
                timer->start(ms);
        }
        break;
    case CTRL_TAB:
        break;
    }
}

void QtView::applyTextBox(ControlView &cv, int panel, int control)
{
    QPlainTextEdit *edit = cv.textBox;
    if (!edit)
        return;
    uint64_t epoch = cv.epoch;
    size_t end = 0;
    const std::string chunk = GetTextBoxTail(panel, control, &epoch, cv.offset, &end);
    const bool reset = !cv.haveText || epoch != cv.epoch || cv.offset > end;
    if (reset) {
        cv.pendingCR = false;
        edit->setPlainText(displayText(normaliseLineEnds(chunk, &cv.pendingCR)));
    } else if (!chunk.empty()) {
        QTextCursor cursor(edit->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(displayText(normaliseLineEnds(chunk, &cv.pendingCR)));
    }
    cv.haveText = true;
    cv.epoch = epoch;
    cv.offset = end;
    if (reset) {
        edit->setProperty(kFollowProperty, true);
        edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
    }
}

// ---- Operator input -------------------------------------------------------------------

void QtView::listActivated(int panel, int control, int index)
{
    if (applying_)
        return;
    ControlState s;
    if (!GetControlState(panel, control, &s))
        return;
    if (index != s.index && OperatorSetIndex(panel, control, index))
        DispatchCtrlEvent(panel, control, EVENT_VAL_CHANGED);
    resync(panel, control);
}

void QtView::listPressed(int panel, int control)
{
    DispatchCtrlEvent(panel, control, EVENT_LEFT_CLICK);
}

void QtView::checkClicked(int panel, int control, int value)
{
    if (applying_)
        return;
    if (OperatorSetInt(panel, control, value))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

void QtView::stringCommitted(int panel, int control, bool returnPressed)
{
    if (applying_)
        return;
    auto it = controls_.find({panel, control});
    if (it == controls_.end() || !it->second.line)
        return;
    QLineEdit *line = it->second.line;
    if (!returnPressed && !line->isModified())
        return;  // focus left an untouched field
    line->setModified(false);
    QByteArray bytes = encodeText(line->text(), it->second.encoding);
    if (it->second.validator && bytes.size() > it->second.validator->maxBytes())
        bytes.truncate(it->second.validator->maxBytes());
    // No reference into controls_ survives the handler: it may run a nested loop.
    if (OperatorSetText(panel, control, bytes.toStdString()))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

void QtView::numericChanged(int panel, int control, int value)
{
    if (applying_)
        return;
    if (OperatorSetInt(panel, control, value))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

void QtView::buttonClicked(int panel, int control)
{
    if (applying_)
        return;
    DispatchCtrlEvent(panel, control, EVENT_COMMIT);
}

bool QtView::acceptsFileDrop(QObject *watched) const
{
    int panel = 0, control = 0;
    if (!tagOf(watched, &panel, &control))
        return false;
    auto it = controls_.find({panel, control});
    return it != controls_.end() && it->second.acceptsDrops;
}

void QtView::fileDropped(int panel, int control, const QString &path)
{
    auto it = controls_.find({panel, control});
    if (it == controls_.end() || !it->second.line)
        return;
    const QByteArray bytes = encodeText(QDir::toNativeSeparators(path), it->second.encoding);
    if (it->second.validator && bytes.size() > it->second.validator->maxBytes()) {
        // A path that does not fit is not cut short (it would name another
        // file). The word why comes once the drop has ended.
        QApplication::beep();
        const QString title = it->second.line->window()->windowTitle();
        const QString message =
            QStringLiteral("The path of the dropped file is longer than %1 bytes, the most this "
                           "field holds. The field stays as it was.")
                .arg(it->second.validator->maxBytes());
        QTimer::singleShot(0, it->second.line, [this, title, message] {
            if (!loopEnded_)
                showMessage(title, message);
        });
        return;
    }
    it->second.line->setText(decodeText(bytes.toStdString(), it->second.encoding));
    it->second.line->setModified(false);
    if (OperatorSetText(panel, control, bytes.toStdString()))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

// The first local file of a drag, or an empty text.
QString droppedFile(const QMimeData *mime)
{
    if (!mime || !mime->hasUrls())
        return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return {};
    return urls.first().toLocalFile();
}

bool InputFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        int panel = 0, control = 0;
        if (mouse->button() == Qt::LeftButton && qobject_cast<QComboBox *>(watched) &&
            tagOf(watched, &panel, &control))
            view_.listPressed(panel, control);
        return false;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove:
        if (view_.acceptsFileDrop(watched)) {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            if (droppedFile(drag->mimeData()).isEmpty())
                drag->ignore();
            else
                drag->acceptProposedAction();
            return true;
        }
        return false;
    case QEvent::Drop:
        if (view_.acceptsFileDrop(watched)) {
            auto *drop = static_cast<QDropEvent *>(event);
            const QString path = droppedFile(drop->mimeData());
            int panel = 0, control = 0;
            if (path.isEmpty() || !tagOf(watched, &panel, &control)) {
                drop->ignore();
                return true;
            }
            drop->acceptProposedAction();
            view_.fileDropped(panel, control, path);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// ---- Pop-ups ---------------------------------------------------------------------------

// Runs `fn` on the UI thread and waits for it; gives up when the event loop
// ends first (or has ended), so that a worker never hangs at shut-down.
template <typename Fn>
bool QtView::runOnUiThread(Fn fn)
{
    auto job = std::make_shared<PopupJob>();
    {
        std::lock_guard<std::mutex> lock(dirtyMutex_);
        if (!alive_ || !dispatcher_)
            return false;
        QMetaObject::invokeMethod(
            dispatcher_.get(),
            [this, job, fn] {
                {
                    std::lock_guard<std::mutex> jobLock(popupMutex_);
                    if (job->abandoned)
                        return;
                }
                fn();
                {
                    std::lock_guard<std::mutex> jobLock(popupMutex_);
                    job->done = true;
                }
                popupWake_.notify_all();
            },
            Qt::QueuedConnection);
    }
    std::unique_lock<std::mutex> lock(popupMutex_);
    popupWake_.wait(lock, [this, &job] { return job->done || loopEnded_.load(); });
    if (!job->done)
        job->abandoned = true;
    return job->done;
}

QWidget *QtView::dialogParent() const
{
    if (QWidget *active = QApplication::activeWindow())
        return active;
    for (const auto &p : panels_)
        if (p.second.window && p.second.window->isVisible())
            return p.second.window.get();
    return nullptr;
}

void QtView::showMessage(const QString &title, const QString &message)
{
    QMessageBox box(QMessageBox::Information, title, message, QMessageBox::Ok, dialogParent());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void QtView::messagePopup(const char *title, const char *message)
{
    const QString t = displayText(title ? title : "");
    const QString m = displayText(message ? message : "");
    bool shown = false;
    if (initialised_) {
        if (onUiThread()) {
            // Also after the event loop (a message at exit): the box runs a
            // loop of its own, which a quit ends as it ends the main one.
            showMessage(t, m);
            shown = true;
        } else {
            shown = runOnUiThread([this, t, m] { showMessage(t, m); });
        }
    }
    // No window can show it any more: keep the message on stderr, as the
    // headless run-time does.
    if (!shown)
        std::fprintf(stderr, "%s: %s\n", title ? title : "", message ? message : "");
}

void QtView::startupErrorPopup(const char *title, const char *message)
{
    if (!initialised_ || !onUiThread())
        return;
    // Offscreen and minimal show nobody anything, and a box there would wait for ever.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox box(QMessageBox::Critical, displayText(title), displayText(message),
                    QMessageBox::Ok);
    box.exec();
}

int QtView::selectFile(const QString &directory, const QString &defaultSpec,
                       const QString &filters, const QString &title, std::string *path)
{
    QString start = directory.isEmpty() ? lastDirectory_ : directory;
    if (!defaultSpec.isEmpty() && !defaultSpec.contains('*') && !defaultSpec.contains('?') &&
        !defaultSpec.contains(';'))
        start = start.isEmpty() ? defaultSpec : QDir(start).filePath(defaultSpec);
    QString selectedFilter = filters.section(QStringLiteral(";;"), 0, 0);
    const QString chosen =
        QFileDialog::getOpenFileName(dialogParent(), title, start, filters, &selectedFilter);
    if (chosen.isEmpty())
        return VAL_NO_FILE_SELECTED;
    const QFileInfo info(chosen);
    lastDirectory_ = info.absolutePath();
    if (path)
        *path = encodeText(QDir::toNativeSeparators(chosen), TextEncoding::Local).toStdString();
    return info.exists() ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;
}

int QtView::fileSelectPopup(const char *directory, const char *defaultSpec, const char *typeList,
                            const char *title, bool, std::string *path)
{
    if (!initialised_ || loopEnded_)
        return VAL_NO_FILE_SELECTED;
    const QString dir = QString::fromLocal8Bit(directory ? directory : "");
    const QString pattern = QString::fromLocal8Bit(defaultSpec ? defaultSpec : "");
    const QString filters = nameFilters(typeList ? typeList : "");
    const QString caption = displayText(title ? title : "");
    if (onUiThread())
        return selectFile(dir, pattern, filters, caption, path);
    struct Outcome {
        int result = VAL_NO_FILE_SELECTED;
        std::string path;
    };
    auto outcome = std::make_shared<Outcome>();
    if (!runOnUiThread([this, outcome, dir, pattern, filters, caption] {
            outcome->result = selectFile(dir, pattern, filters, caption, &outcome->path);
        }))
        return VAL_NO_FILE_SELECTED;
    if (outcome->result != VAL_NO_FILE_SELECTED && path)
        *path = outcome->path;
    return outcome->result;
}

int QtView::fileSavePopup(const char *directory, const char *defaultName, const char *typeList,
                          const char *title, std::string *path)
{
    if (!initialised_ || loopEnded_)
        return VAL_NO_FILE_SELECTED;
    QString start = QString::fromLocal8Bit(directory ? directory : "");
    if (start.isEmpty())
        start = lastDirectory_;
    const QString name = QString::fromLocal8Bit(defaultName ? defaultName : "");
    if (!name.isEmpty())
        start = start.isEmpty() ? name : QDir(start).filePath(name);
    const QString filters = nameFilters(typeList ? typeList : "");
    const QString caption = displayText(title ? title : "");
    auto outcome = std::make_shared<std::pair<int, std::string>>(VAL_NO_FILE_SELECTED, "");
    auto ask = [this, outcome, start, filters, caption] {
        QString selectedFilter = filters.section(QStringLiteral(";;"), 0, 0);
        const QString chosen =
            QFileDialog::getSaveFileName(dialogParent(), caption, start, filters, &selectedFilter);
        if (chosen.isEmpty())
            return;
        const QFileInfo info(chosen);
        lastDirectory_ = info.absolutePath();
        outcome->first = info.exists() ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;
        outcome->second =
            encodeText(QDir::toNativeSeparators(chosen), TextEncoding::Local).toStdString();
    };
    if (onUiThread())
        ask();
    else if (!runOnUiThread(ask))
        return VAL_NO_FILE_SELECTED;
    if (outcome->first != VAL_NO_FILE_SELECTED && path)
        *path = outcome->second;
    return outcome->first;
}

int QtView::confirmPopup(const char *title, const char *message)
{
    if (!initialised_ || loopEnded_)
        return 1;
    const QString t = displayText(title ? title : "");
    const QString m = displayText(message ? message : "");
    auto answer = std::make_shared<int>(1);
    auto ask = [this, answer, t, m] {
        // No is the default: a stray Enter must not leave a device half written.
        QMessageBox box(QMessageBox::Question, t, m, QMessageBox::Yes | QMessageBox::No,
                        dialogParent());
        box.setDefaultButton(QMessageBox::No);
        box.setWindowModality(Qt::ApplicationModal);
        *answer = box.exec() == QMessageBox::Yes ? 1 : 0;
    };
    if (onUiThread())
        ask();
    else if (!runOnUiThread(ask))
        return 1;
    return *answer;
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
