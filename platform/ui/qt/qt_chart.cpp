// The chart control: ChartWidget, its builder and its apply function.

#include "qt_chart.h"

#include "qt_view_internal.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace korvex {

namespace {

// Room for this many bars at the preferred width, and the least.
constexpr int PREFERRED_BARS = 20;
// Sets the minimum width only; a chart may hold more bars than this, and they then become
// narrower.
constexpr int LEAST_BARS = 10;

}  // namespace

ChartWidget::ChartWidget(QWidget *parent) : QWidget(parent), color_(Qt::darkGray)
{
    // The layout may stretch the chart sideways, but its height stays at the size hint, two text
    // lines.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ChartWidget::setBars(const std::vector<double> &values, double top)
{
    // Equal data causes no repaint, so the apply function can pass the bars on at every change.
    if (values == values_ && top == top_)
        return;
    values_ = values;
    top_ = top;
    update();
}

void ChartWidget::setColor(const QColor &color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
}

double ChartWidget::top() const
{
    if (top_ > 0)
        return top_;
    const auto largest = std::max_element(values_.begin(), values_.end());
    // An empty list has no largest element, and its end iterator must not be dereferenced.
    return largest == values_.end() ? 0 : *largest;
}

QSize ChartWidget::sizeHint() const
{
    const int em = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    return {em * PREFERRED_BARS, fontMetrics().height() * 2};
}

QSize ChartWidget::minimumSizeHint() const
{
    const int em = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    return {em * LEAST_BARS, fontMetrics().height() * 2};
}

void ChartWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Half a pixel inwards, the one-pixel frame lies on pixel centres and its right and bottom
    // edges stay inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRect(area);
    const double highest = top();
    // Leaves the empty frame, and keeps the division by the top value below from dividing by zero.
    if (values_.empty() || highest <= 0)
        return;
    // A slot of the same width for each bar the chart can hold: a chart with
    // few values yet fills from the left.
    const size_t places = std::max<size_t>(values_.size(), PREFERRED_BARS);
    const QRectF inner = area.adjusted(2, 2, -2, -2);
    // With 5 values a slot is a twentieth of the width and 15 slots stay free; with 40 values it
    // is a fortieth.
    const double step = inner.width() / static_cast<double>(places);
    const QColor shown = isEnabled() ? color_ : palette().color(QPalette::Disabled, QPalette::Text);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shown);
    for (size_t k = 0; k < values_.size(); ++k) {
        // A set top may be smaller than a value: 15 against a top of 10 gives 1.5, cut to 1 so the
        // bar stays in the frame.
        const double share = std::clamp(values_[k] / highest, 0.0, 1.0);
        // At least one pixel high, so a value of 0 still shows as a thin line.
        const double h = std::max(share * inner.height(), 1.0);
        // The bar takes 70 % of its slot, with 15 % free on either side.
        painter.drawRect(QRectF(inner.left() + static_cast<double>(k) * step + step * 0.15,
                                inner.bottom() - h, step * 0.7, h));
    }
}

QWidget *buildChart(const ControlState &, const ControlSite &site, ControlView &cv)
{
    cv.chart = new ChartWidget(site.parent);
    return cv.chart;
}

void applyChart(ControlView &cv, const ControlState &s, unsigned)
{
    if (ChartWidget *chart = cv.chart) {
        // Both are passed on whatever changed, as the setters drop values that are the same.
        chart->setColor(colorFromRgb(s.onColor));
        chart->setBars(s.chartValues, s.chartTop);
    }
}

}  // namespace korvex
