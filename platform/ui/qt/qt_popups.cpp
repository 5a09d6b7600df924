// Pop-ups of the Qt view: the message box, the start-up error box and the
// file dialog, from the UI thread or from a worker that waits for them.

#include "qt_view_internal.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>

namespace korvex {
namespace {

struct PopupJob {
    bool done = false;
    bool abandoned = false;
};

// "*.hex;*.a43" -> "HEX files (*.hex *.a43);;All files (*)". An entry that
// names its own filter ("Firmware files (*.hex *.elf)") is offered as it is,
// after the patterns and before all files.
QString nameFilters(const std::string &typeList)
{
    QStringList patterns;
    QStringList named;
    for (const QString &p : QString::fromLocal8Bit(typeList.c_str()).split(';')) {
        const QString t = p.trimmed();
        if (t.contains('(') && t.endsWith(')'))
            named << t;
        else if (!t.isEmpty() && t != QLatin1String("*") && t != QLatin1String("*.*"))
            patterns << t;
    }
    QStringList filters;
    if (!patterns.isEmpty()) {
        const QString name =
            patterns.first().compare(QLatin1String("*.hex"), Qt::CaseInsensitive) == 0
                ? QStringLiteral("HEX files")
                : QStringLiteral("Matching files");
        filters << name + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
    }
    filters << named << QStringLiteral("All files (*)");
    return filters.join(QStringLiteral(";;"));
}

}  // namespace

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

bool QtView::windowsAreSeen() const
{
    if (!initialised_)
        return false;
    // Offscreen and minimal show nobody anything, and a box there would wait for ever.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void QtView::startupErrorPopup(const char *title, const char *message)
{
    if (!onUiThread() || !windowsAreSeen())
        return;
    QMessageBox box(QMessageBox::Critical, displayText(title), displayText(message),
                    QMessageBox::Ok);
    box.exec();
}

int QtView::selectFile(const QString &directory, const QString &defaultSpec, const QString &filters,
                       const QString &title, std::string *path)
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

}  // namespace korvex
