// The chart control's widget: a row of bars, one per value, oldest on the
// left, each from the bottom up to its share of the chart's top value.
#pragma once

#include <QColor>
#include <QWidget>

#include <vector>

namespace korvex {

class ChartWidget : public QWidget {
public:
    explicit ChartWidget(QWidget *parent = nullptr);
    // top <= 0: the largest value is the top.
    void setBars(const std::vector<double> &values, double top);
    void setColor(const QColor &color);
    const std::vector<double> &values() const { return values_; }
    double top() const;
    QColor color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<double> values_;
    double top_ = 0;
    QColor color_;
};

}  // namespace korvex
