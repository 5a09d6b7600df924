// Operator input that no widget signal carries, caught by the view's input
// filter: a press on a list, and a file dragged onto a field that takes one.

#include "qt_view_internal.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

namespace korvex {
namespace {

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

}  // namespace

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

}  // namespace korvex
