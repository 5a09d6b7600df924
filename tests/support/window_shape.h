// The shape of a window at its minimum size: every caption, button, switch,
// group title and tab shows its whole text on one line; a label that wraps
// shows every word whole and all its lines; a label of fixed lines elides
// the rest with the whole text as tooltip; no control reaches out of the
// window or overlaps another. For the GUI tests (Qt widgets).
#pragma once

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPair>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTabBar>
#include <QTextLayout>
#include <QVariant>
#include <QWidget>

namespace korvex_test {

// What of a widget's text does not fit it, "" when all fits.
inline QString cutText(QWidget *w)
{
    const QFontMetrics fm = w->fontMetrics();
    const QString name = w->objectName().isEmpty()
                             ? QString::fromLatin1(w->metaObject()->className())
                             : w->objectName();
    if (auto *label = qobject_cast<QLabel *>(w)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText)
            return {};
        const int width = label->contentsRect().width();
        // A label of fixed lines elides what they cannot hold; the whole
        // text is its tooltip. Otherwise its lines hold the whole text.
        if (const QVariant elided = label->property("korvexElided"); elided.isValid()) {
            if (elided.toBool())
                return label->toolTip() == label->text()
                           ? QString()
                           : QStringLiteral("%1: elided without the whole text as tooltip")
                                 .arg(name);
            QTextLayout layout(label->text(), label->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            int lines = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                ++lines;
            }
            layout.endLayout();
            return lines * fm.lineSpacing() <= label->contentsRect().height()
                       ? QString()
                       : QStringLiteral("%1: \"%2\" needs %3 lines, shows fewer, not elided")
                             .arg(name, label->text())
                             .arg(lines);
        }
        if (!label->wordWrap()) {
            const int advance = fm.horizontalAdvance(label->text());
            return advance <= width ? QString()
                                    : QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                                          .arg(name, label->text())
                                          .arg(advance)
                                          .arg(width);
        }
        for (const QString &word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (fm.horizontalAdvance(word) > width)
                return QStringLiteral("%1: the word \"%2\" needs %3 px, has %4")
                    .arg(name, word)
                    .arg(fm.horizontalAdvance(word))
                    .arg(width);
        const int needed = label->heightForWidth(label->width());
        return needed <= label->height() ? QString()
                                         : QStringLiteral("%1: \"%2\" needs %3 px high, has %4")
                                               .arg(name, label->text())
                                               .arg(needed)
                                               .arg(label->height());
    }
    if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        // The button's frame, indicator and padding around the text, as
        // its style measures them.
        const QString text = button->text();
        const int advance =
            fm.horizontalAdvance(QString(text).replace(QLatin1String("&&"), QLatin1String("&")));
        const int padding = button->sizeHint().width() - advance;
        return advance + padding <= button->width()
                   ? QString()
                   : QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                         .arg(name, text)
                         .arg(advance + padding)
                         .arg(button->width());
    }
    if (auto *group = qobject_cast<QGroupBox *>(w)) {
        const int advance = fm.horizontalAdvance(group->title());
        return advance <= group->width() ? QString()
                                         : QStringLiteral("group \"%1\" needs %2 px, has %3")
                                               .arg(group->title())
                                               .arg(advance)
                                               .arg(group->width());
    }
    if (auto *tabs = qobject_cast<QTabBar *>(w)) {
        for (int i = 0; i < tabs->count(); ++i)
            if (fm.horizontalAdvance(tabs->tabText(i)) > tabs->tabRect(i).width())
                return QStringLiteral("tab \"%1\" is cut").arg(tabs->tabText(i));
    }
    return {};
}

// What is cut, reaches out of `window` or overlaps another control; empty
// when the window shows everything.
inline QStringList cutOrOverlapping(QWidget *window)
{
    QStringList cut;
    // The controls and captions, each once (not the parts of a spin box).
    QList<QWidget *> shownWidgets;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisible())
            continue;
        if (const QString what = cutText(w); !what.isEmpty())
            cut << what;
        if (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w) ||
            qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
            qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QProgressBar *>(w))
            shownWidgets << w;
    }
    auto inside = [&](QWidget *w) {
        for (QWidget *up = w->parentWidget(); up && up != window; up = up->parentWidget())
            if (shownWidgets.contains(up))
                return true;
        return false;
    };
    QList<QPair<QWidget *, QRect>> placed;
    for (QWidget *w : shownWidgets)
        if (!inside(w))
            placed.append({w, QRect(w->mapTo(window, QPoint(0, 0)), w->size())});
    auto nameOf = [](QWidget *w) {
        if (auto *label = qobject_cast<QLabel *>(w); label && w->objectName().isEmpty())
            return QStringLiteral("\"%1\"").arg(label->text());
        return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                         : w->objectName();
    };
    for (int i = 0; i < placed.size(); ++i) {
        if (!window->rect().contains(placed[i].second))
            cut << nameOf(placed[i].first) + QStringLiteral(" reaches out of the window");
        for (int j = i + 1; j < placed.size(); ++j)
            if (placed[i].second.intersects(placed[j].second))
                cut << nameOf(placed[i].first) + QStringLiteral(" overlaps ") +
                           nameOf(placed[j].first);
    }
    return cut;
}

}  // namespace korvex_test
