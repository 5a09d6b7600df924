// Controls that only show: the LED, the slide (a progress bar once
// converted), the text box (the log) and the fixed label or document.

#include "qt_view_internal.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextCursor>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvex {
namespace {

const char *const kFollowProperty = "korvexFollowEnd";

}  // namespace

// ---- LED --------------------------------------------------------------------------------

QWidget *buildLed(const ControlState &, const ControlSite &site, ControlView &cv)
{
    cv.led = new LedWidget(site.parent);
    if (site.resource.large)
        cv.led->setLarge(true);
    return cv.led;
}

void applyLed(ControlView &cv, const ControlState &s, unsigned)
{
    if (LedWidget *led = cv.led) {
        led->setText(displayText(s.label));
        led->setColors(colorFromRgb(s.onColor), colorFromRgb(s.offColor));
        led->setOn(s.intValue != 0);
    }
}

// ---- Slide and progress bar ---------------------------------------------------------------

QWidget *buildSlide(const ControlState &, const ControlSite &site, ControlView &cv)
{
    auto *stack = new QStackedWidget(site.parent);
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
    return stack;
}

void applySlide(ControlView &cv, const ControlState &s, unsigned)
{
    if (!cv.slideStack || !cv.bar || !cv.slider)
        return;
    cv.slideStack->setCurrentIndex(s.progressBar ? 1 : 0);
    const double clamped = std::clamp(s.doubleValue, 0.0, 100.0);
    const int percent = static_cast<int>(std::floor(clamped));
    if (cv.bar->value() != percent)
        cv.bar->setValue(percent);
    if (cv.slider->value() != percent)
        cv.slider->setValue(percent);
    const QString format =
        progressBarFormat(s, &cv.progressClock, std::chrono::steady_clock::now());
    if (cv.bar->format() != format)
        cv.bar->setFormat(format);
}

// ---- Text box -------------------------------------------------------------------------------

QWidget *buildTextBox(const ControlState &, const ControlSite &site, ControlView &cv)
{
    auto *text = new QPlainTextEdit(site.parent);
    text->setReadOnly(true);
    text->setUndoRedoEnabled(false);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (site.resource.monospace)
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
    return text;
}

// Appends only the text that is new since the last call; redraws all after a reset.
void applyTextBox(ControlView &cv, const ControlState &s, unsigned what)
{
    QPlainTextEdit *edit = cv.textBox;
    if (!edit || !(what & (CHANGED_TEXT | CHANGED_VALUE)))
        return;
    uint64_t epoch = cv.epoch;
    size_t end = 0;
    const std::string chunk = GetTextBoxTail(s.panel, s.number, &epoch, cv.offset, &end);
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

// ---- Fixed label or document ------------------------------------------------------------------

QWidget *buildDecoration(const ControlState &, const ControlSite &site, ControlView &cv)
{
    cv.richText = site.resource.richText;
    if (site.resource.document) {
        auto *document = new QTextBrowser(site.parent);
        document->setOpenExternalLinks(true);
        cv.document = document;
        return document;
    }
    cv.lines = site.resource.lines;
    if (cv.lines > 0 && !cv.richText) {
        // A fixed area: a long text wraps within it, ends in an ellipsis
        // where the lines cannot hold it, and never moves what stands below.
        auto *fitted = new FittedLabel(cv.lines, site.parent);
        fitted->setTextInteractionFlags(Qt::NoTextInteraction);
        cv.label = fitted;
        return fitted;
    }
    cv.lines = 0;
    auto *label = new QLabel(site.parent);
    // A large text is one line: a count read from a distance does not wrap.
    const bool large = site.resource.large && !cv.richText;
    if (large)
        label->setFont(largeFont(label->font()));
    label->setWordWrap(!large);
    label->setTextFormat(cv.richText ? Qt::RichText : Qt::PlainText);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    cv.label = label;
    return label;
}

void applyDecoration(ControlView &cv, const ControlState &s, unsigned)
{
    const std::string &text = s.text.empty() ? s.label : s.text;
    // What may not fit the area is there in full when the pointer rests on it.
    if (cv.lines > 0 && cv.label && !text.empty() && cv.label->toolTip() != displayText(text))
        cv.label->setToolTip(displayText(text));
    if (cv.haveShownText && cv.shownText == text)
        return;
    cv.shownText = text;
    cv.haveShownText = true;
    if (cv.document) {
        if (cv.richText)
            cv.document->setHtml(displayText(text));
        else
            cv.document->setPlainText(displayText(text));
    } else if (cv.label) {
        cv.label->setText(displayText(text));
        if (auto *fitted = dynamic_cast<FittedLabel *>(cv.label.data()))
            fitted->updateElided();
    }
}

}  // namespace korvex
