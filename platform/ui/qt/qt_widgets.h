// Widgets and text helpers of the Qt view.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QValidator>
#include <QWidget>

#include <string>

namespace korvex {

// How a string field's text maps to the model's 8-bit byte string.
//  Local:  the system's 8-bit encoding (UTF-8 on Linux), as file names use it.
//  Latin1: one character per byte, so every byte 0x01..0xFF round-trips and
//          the field's character count is its byte count (the pre-string).
enum class TextEncoding {
    Local,
    Latin1
};

QByteArray encodeText(const QString &text, TextEncoding encoding);
QString decodeText(const std::string &bytes, TextEncoding encoding);

// Text that is only shown (labels, list entries, the log): UTF-8 when the
// bytes are valid UTF-8, otherwise one character per byte, so that stray
// bytes from a device never turn into replacement marks.
QString displayText(const std::string &bytes);

// The log's line ends: "\r\n" and a lone "\r" become "\n". A "\r" at the end
// of `bytes` is held back in `pendingCR` until the next chunk shows whether a
// "\n" follows it.
std::string normaliseLineEnds(const std::string &bytes, bool *pendingCR);

QColor colorFromRgb(int rgb);

// Keeps a line edit within a capacity in bytes of its encoding; a Latin-1
// field also refuses characters that have no byte of their own, and both
// refuse the NUL character, which would end the model's string.
class ByteLimitValidator : public QValidator {
public:
    ByteLimitValidator(TextEncoding encoding, int maxBytes, QObject *parent);
    void setMaxBytes(int maxBytes) { maxBytes_ = maxBytes; }
    int maxBytes() const { return maxBytes_; }
    State validate(QString &input, int &position) const override;
    void fixup(QString &input) const override;

private:
    TextEncoding encoding_;
    int maxBytes_;
};

// A "large" control's font: bold, twice the size of `font`.
QFont largeFont(const QFont &font);

// A round lamp beside its label: lit in the on-colour, dark in the off-colour.
class LedWidget : public QWidget {
public:
    explicit LedWidget(QWidget *parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    void setColors(const QColor &onColor, const QColor &offColor);
    QColor currentColor() const { return on_ ? onColor_ : offColor_; }
    void setText(const QString &text);
    QString text() const;
    // Lamp and label drawn large, the label bold: a result read from a distance.
    void setLarge(bool large);

private:
    class Lamp;
    Lamp *lamp_;
    QLabel *label_;
    bool on_ = false;
    QColor onColor_;
    QColor offColor_;
};

// A label of a fixed number of lines: its text wraps at spaces (a word
// longer than a line breaks anywhere), and when the lines cannot hold it all,
// the last one ends in an ellipsis. text() stays the whole text; the
// property "korvexElided" says whether the shown text is shortened.
class FittedLabel : public QLabel {
public:
    FittedLabel(int lines, QWidget *parent = nullptr);
    int lines() const { return lines_; }
    // The lines shown at `width` pixels; *elided tells whether text was left out.
    QStringList shownLines(int width, bool *elided) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }
    // Sets "korvexElided" for the text and width now (after a new text).
    void updateElided();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    int lines_;
};

}  // namespace korvex
