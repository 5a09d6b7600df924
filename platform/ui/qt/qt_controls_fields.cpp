// Fields the operator types into: the string field (a line edit that keeps
// within its capacity in bytes) and the numeric field (a spin box).

#include "qt_view_internal.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>

namespace korvex {

QWidget *buildString(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    const int panel = s.panel;
    const int number = s.number;
    QtView *view = &site.view;
    auto *line = new QLineEdit(site.parent);
    cv.encoding = site.resource.latin1 ? TextEncoding::Latin1 : TextEncoding::Local;
    // The line edit is the validator's parent and deletes it; cv only refers to it.
    cv.validator = new ByteLimitValidator(cv.encoding, s.maxLength, line);
    line->setValidator(cv.validator);
    line->setPlaceholderText(QString::fromStdString(site.resource.placeholder));
    if (site.resource.monospace)
        line->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QObject::connect(line, &QLineEdit::returnPressed, site.context,
                     [view, panel, number] { view->stringCommitted(panel, number, true); });
    // Enter emits returnPressed and then editingFinished, while losing focus emits only the
    // latter. The flag lets stringCommitted tell them apart.
    QObject::connect(line, &QLineEdit::editingFinished, site.context,
                     [view, panel, number] { view->stringCommitted(panel, number, false); });
    cv.acceptsDrops = site.resource.acceptsDrops;
    if (cv.acceptsDrops) {
        line->setAcceptDrops(true);
        line->installEventFilter(site.inputFilter);
    }
    cv.line = line;
    return line;
}

void applyString(ControlView &cv, const ControlState &s, unsigned what)
{
    QLineEdit *line = cv.line;
    if (!line)
        return;
    if (cv.validator)
        cv.validator->setMaxBytes(s.maxLength);
    // Qt counts characters here while the validator counts bytes. As a character takes at least
    // one byte, this limit never refuses a text that fits: with 40 bytes of UTF-8, 20 two-byte
    // letters are full for the validator but only half of this limit. A negative capacity counts
    // as 0.
    if (line->maxLength() != std::max(s.maxLength, 0))
        line->setMaxLength(std::max(s.maxLength, 0));
    if (valueChanged(what)) {
        // Leave an equal text alone, so that the cursor stays put.
        const QString text = decodeText(s.text, cv.encoding);
        if (line->text() != text)
            line->setText(text);
    }
}

void QtView::stringCommitted(int panel, int control, bool returnPressed)
{
    if (applying_)
        return;
    auto it = controls_.find({panel, control});
    if (it == controls_.end() || !it->second.line)
        return;
    QLineEdit *line = it->second.line;
    // Enter commits even an unchanged text.
    if (!returnPressed && !line->isModified())
        return;  // focus left an untouched field
    // Cleared before the handler runs, so that the editingFinished following Enter, or a focus
    // loss caused by the handler, finds an untouched field and does not commit a second time.
    line->setModified(false);
    QByteArray bytes = encodeText(line->text(), it->second.encoding);
    if (it->second.validator && bytes.size() > it->second.validator->maxBytes())
        bytes.truncate(it->second.validator->maxBytes());
    // No reference into controls_ survives the handler: it may run a nested loop.
    if (OperatorSetText(panel, control, bytes.toStdString()))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

QWidget *buildNumeric(const ControlState &s, const ControlSite &site, ControlView &cv)
{
    const int panel = s.panel;
    const int number = s.number;
    QtView *view = &site.view;
    auto *spin = new QSpinBox(site.parent);
    spin->setKeyboardTracking(false);  // commit on Enter, focus-out or a step
    spin->setAccelerated(true);
    spin->setSuffix(QString::fromStdString(site.resource.suffix));
    // Set before the signal is connected: a new spin box holds 0, and a minimum of 5 would move it
    // to 5 and report that as operator input.
    spin->setRange(s.minimum, s.maximum);
    QObject::connect(spin, &QSpinBox::valueChanged, site.context, [view, panel, number](int value) {
        view->numericChanged(panel, number, value);
    });
    cv.spin = spin;
    return spin;
}

void applyNumeric(ControlView &cv, const ControlState &s, unsigned what)
{
    if (QSpinBox *spin = cv.spin) {
        // The range goes first because setValue clamps to the range in force. If 0 to 10 becomes 0
        // to 100 along with a value of 77, the reverse order would leave 10.
        if (spin->minimum() != s.minimum || spin->maximum() != s.maximum)
            spin->setRange(s.minimum, s.maximum);
        if (valueChanged(what) && spin->value() != s.intValue)
            spin->setValue(s.intValue);
    }
}

void QtView::numericChanged(int panel, int control, int value)
{
    // Unlike clicked on a button, valueChanged also fires when code calls setValue or setRange, so
    // without this check applying the model would commit its own value.
    if (applying_)
        return;
    if (OperatorSetInt(panel, control, value))
        DispatchCtrlEvent(panel, control, EVENT_COMMIT);
    resync(panel, control);
}

}  // namespace korvex
