// Widgets and text helpers of the Qt view.

#include "qt_widgets.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QStringDecoder>
#include <QStyle>
#include <QTextLayout>

namespace korvex {

// Neither conversion reports a character that it cannot hold, which is why ByteLimitValidator
// looks for such characters itself in a Latin-1 field.
QByteArray encodeText(const QString &text, TextEncoding encoding)
{
    return encoding == TextEncoding::Latin1 ? text.toLatin1() : text.toLocal8Bit();
}

QString decodeText(const std::string &bytes, TextEncoding encoding)
{
    // The view carries the length, so a zero byte inside the string does not end the text early.
    // It owns nothing and is used only while `bytes` lives.
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return encoding == TextEncoding::Latin1 ? QString::fromLatin1(view)
                                            : QString::fromLocal8Bit(view);
}

QString displayText(const std::string &bytes)
{
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Stateless makes a sequence that is cut off at the end count as an error, instead of being
    // held back for a later call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding runs when the result is turned into a QString, so the type must be spelled out
    // here: with auto, hasError() below would be asked too early.
    QString text = utf8.decode(view);
    // One bad byte switches the whole text to Latin-1. A lone 0xB0 then shows as a degree sign,
    // but a valid two-byte character in the same text shows as two characters.
    if (utf8.hasError())
        return QString::fromLatin1(view);
    return text;
}

// Chunks must come in order with the same flag. "a\r" followed by "\nb" gives "a" and then "\nb",
// so the pair split between the chunks still makes one line end.
std::string normaliseLineEnds(const std::string &bytes, bool *pendingCR)
{
    std::string out;
    out.reserve(bytes.size() + 1);
    size_t i = 0;
    // The held-back "\r" is written as soon as any next call comes, even one with an empty chunk.
    // A "\n" at the start belongs to it and is skipped.
    if (*pendingCR) {
        out += '\n';
        if (!bytes.empty() && bytes[0] == '\n')
            i = 1;
        *pendingCR = false;
    }
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r') {
            out += c;
        } else if (i + 1 == bytes.size()) {
            *pendingCR = true;
        } else {
            out += '\n';
            // Only a "\n" directly after is swallowed, so "\r\r\n" gives two line ends.
            if (bytes[i + 1] == '\n')
                ++i;
        }
    }
    return out;
}

// Red is in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so 0x00FF00 is pure green. Higher
// bits are ignored.
QColor colorFromRgb(int rgb)
{
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// ---- ByteLimitValidator ----------------------------------------------------------

ByteLimitValidator::ByteLimitValidator(TextEncoding encoding, int maxBytes, QObject *parent)
    : QValidator(parent), encoding_(encoding), maxBytes_(maxBytes)
{
}

// The answer is never Intermediate: every prefix of an acceptable text is acceptable too, so a
// line edit can refuse the offending edit at once.
QValidator::State ByteLimitValidator::validate(QString &input, int &) const
{
    for (QChar c : input) {
        if (c.isNull())
            return Invalid;
        if (encoding_ == TextEncoding::Latin1 && c.unicode() > 0xFF)
            return Invalid;
    }
    // The limit counts encoded bytes, not characters. In UTF-8 an accented letter may take two, so
    // a limit of 3 accepts "aé" and refuses "éé".
    return encodeText(input, encoding_).size() <= maxBytes_ ? Acceptable : Invalid;
}

// Repairs in the order in which validate() tests, so for a limit of zero or more the result passes
// validate().
void ByteLimitValidator::fixup(QString &input) const
{
    input.remove(QChar(0));
    if (encoding_ == TextEncoding::Latin1) {
        QString kept;
        for (QChar c : input)
            if (c.unicode() <= 0xFF)
                kept += c;
        input = kept;
    }
    // Cut whole characters (never half a surrogate pair) until it fits.
    while (!input.isEmpty() && encodeText(input, encoding_).size() > maxBytes_) {
        // chop() removes one UTF-16 unit. If a high surrogate is then last, its low half has just
        // gone and it must go too.
        input.chop(1);
        if (!input.isEmpty() && input.back().isHighSurrogate())
            input.chop(1);
    }
}

// ---- LedWidget ---------------------------------------------------------------------

class LedWidget::Lamp : public QWidget {
public:
    // The owner is also the Qt parent, so the bare pointer stays valid for as long as the lamp can
    // paint. State and colours are read from it at each paint, and the setters need only call
    // update().
    explicit Lamp(LedWidget *owner) : QWidget(owner), owner_(owner)
    {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const int d = fontMetrics().height() + 4;
        return {d, d};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor base = owner_->currentColor();
        const bool lit = owner_->isOn();
        // One pixel stays free on each side for the outline: a 20 by 20 lamp gets a circle of 18
        // starting at (1, 1).
        const qreal side = qMin(width(), height()) - 2.0;
        const QRectF r((width() - side) / 2.0, (height() - side) / 2.0, side, side);
        // The gradient's centre lies up and to the left of the circle's, which makes the lamp look
        // round.
        QRadialGradient g(r.center() - QPointF(side * 0.18, side * 0.18), side * 0.7);
        if (lit) {
            g.setColorAt(0.0, base.lighter(170));
            g.setColorAt(0.6, base);
            g.setColorAt(1.0, base.darker(130));
        } else {
            g.setColorAt(0.0, base.lighter(120));
            g.setColorAt(1.0, base.darker(150));
        }
        p.setBrush(g);
        p.setPen(QPen(palette().color(QPalette::Shadow), 1.0));
        p.drawEllipse(r);
        if (lit) {
            // A soft glow ring shows that the lamp is on, also in grey-scale.
            QColor glow = base;
            glow.setAlpha(90);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(glow, 1.5));
            p.drawEllipse(r.adjusted(-0.5, -0.5, 0.5, 0.5));
        }
    }

private:
    LedWidget *owner_;
};

LedWidget::LedWidget(QWidget *parent)
    : QWidget(parent), lamp_(new Lamp(this)), label_(new QLabel(this)), onColor_(Qt::green),
      offColor_(Qt::gray)
{
    // Children are owned by this widget (Qt parent ownership).
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(lamp_);
    row->addWidget(label_);
    label_->setTextFormat(Qt::PlainText);
    // Reserves room for a text of this width, so that shorter texts can replace each other without
    // moving the layout.
    label_->setMinimumWidth(
        label_->fontMetrics().horizontalAdvance(QStringLiteral("Upload Error  ")));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LedWidget::setOn(bool on)
{
    if (on_ == on)
        return;
    on_ = on;
    lamp_->update();
}

void LedWidget::setColors(const QColor &onColor, const QColor &offColor)
{
    if (onColor_ == onColor && offColor_ == offColor)
        return;
    onColor_ = onColor;
    offColor_ = offColor;
    lamp_->update();
}

void LedWidget::setText(const QString &text)
{
    if (label_->text() != text)
        label_->setText(text);
}

QString LedWidget::text() const
{
    return label_->text();
}

QFont largeFont(const QFont &font)
{
    constexpr double LARGE_TEXT_SCALE = 2.0;
    QFont large = font;
    large.setBold(true);
    // A font has its size either in points or in pixels, and pointSizeF() is not positive in the
    // second case. So 9 points become 18, and 13 pixels become 26.
    if (font.pointSizeF() > 0)
        large.setPointSizeF(font.pointSizeF() * LARGE_TEXT_SCALE);
    else
        large.setPixelSize(static_cast<int>(font.pixelSize() * LARGE_TEXT_SCALE));
    return large;
}

void LedWidget::setLarge(bool large)
{
    // Starts from this widget's own font, which is never changed here, so a repeated call does not
    // double the size again.
    const QFont font = large ? largeFont(this->font()) : this->font();
    // The lamp follows the font: its size is the label's line height.
    lamp_->setFont(font);
    label_->setFont(font);
    // Measured after setFont(), so the width fits the new font. The large form reserves room for a
    // shorter sample.
    label_->setMinimumWidth(label_->fontMetrics().horizontalAdvance(
        large ? QStringLiteral("Waiting  ") : QStringLiteral("Upload Error  ")));
    lamp_->updateGeometry();
}

}  // namespace korvex

namespace korvex {

// ---- FittedLabel -------------------------------------------------------------------

FittedLabel::FittedLabel(int lines, QWidget *parent) : QLabel(parent), lines_(lines > 0 ? lines : 1)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The width hint is ignored, so a long text cannot widen the window. The height is fixed by
    // the number of lines.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(minimumSizeHint().height());
    setProperty("korvexElided", false);
}

QStringList FittedLabel::shownLines(int width, bool *elided) const
{
    QStringList shown;
    *elided = false;
    const QString all = text();
    if (all.isEmpty() || width <= 0)
        return shown;
    QTextLayout layout(all, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before textLength() is read, as it decides where the line breaks.
        line.setLineWidth(width);
        // With a single line this branch is taken at once and nothing wraps. elidedText() returns
        // a text that fits unchanged, so a difference means that something was cut.
        if (shown.size() + 1 == lines_) {
            // The last line takes the rest, shortened to fit.
            const QString rest = all.mid(line.textStart());
            const QString last = fontMetrics().elidedText(rest, Qt::ElideRight, width);
            *elided = last != rest;
            shown << last;
            break;
        }
        shown << all.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return shown;
}

// Asks for the width of the text spread evenly over the lines: 300 pixels over 3 lines with no
// margin give 102. Wrapping at words can need more, and then the last line is shortened.
QSize FittedLabel::sizeHint() const
{
    const QSize least = minimumSizeHint();
    return {std::max(least.width(),
                     fontMetrics().horizontalAdvance(text()) / lines_ + 2 * margin() + 2),
            least.height()};
}

QSize FittedLabel::minimumSizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(QStringLiteral("M\u2026")) + 2 * margin(),
            fm.lineSpacing() * lines_ + 2 * margin() + 2};
}

// QLabel's own painting is not called, since it would draw the whole text. The width is the one
// updateElided() uses, so the property agrees with what is drawn.
void FittedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    bool elided = false;
    const QStringList shown = shownLines(area.width(), &elided);
    const int step = fontMetrics().lineSpacing();
    for (int i = 0; i < shown.size(); ++i)
        style()->drawItemText(
            &painter, QRect(area.left(), area.top() + i * step, area.width(), step),
            Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown[i], foregroundRole());
}

void FittedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateElided();
}

bool FittedLabel::event(QEvent *event)
{
    // QLabel handles the event first. After a font change the fixed height and the line breaks are
    // both out of date and are worked out again.
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::FontChange) {
        setFixedHeight(minimumSizeHint().height());
        updateElided();
    }
    return handled;
}

void FittedLabel::updateElided()
{
    bool elided = false;
    shownLines(contentsRect().width() - 2 * margin(), &elided);
    if (property("korvexElided").toBool() != elided)
        setProperty("korvexElided", elided);
}

}  // namespace korvex
