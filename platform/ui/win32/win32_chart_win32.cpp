/*
 * Draws a bar chart in a single pass onto the device context it is given: the box first, then the
 * bars, with nothing kept between calls.
 */
#include "win32_chart_win32.h"

#include "win32_extras_win32.h"

#include <algorithm>

namespace korvex::win32 {

namespace {

// A chart with fewer values yet fills from the left, each bar as wide as
// when it holds this many.
constexpr size_t PREFERRED_BARS = 20;

}  // namespace

void PaintChart(HDC dc, const RECT &rect, const std::vector<double> &values, double top,
                int valColour, bool enabled)
{
    FillRect(dc, &rect, GetSysColorBrush(COLOR_WINDOW));
    FrameRect(dc, &rect, GetSysColorBrush(COLOR_BTNSHADOW));
    double highest = top;
    if (highest <= 0)
        for (double v : values)
            highest = std::max(highest, v);
    if (values.empty() || highest <= 0)
        return;
    const int left = rect.left + 3, right = rect.right - 3;
    const int bottom = rect.bottom - 3, height = std::max<int>(rect.bottom - rect.top - 6, 1);
    // Five values get five of 20 places and cover the left quarter of the box; 50 values get 50
    // narrower places.
    const size_t places = std::max(values.size(), PREFERRED_BARS);
    const double step = static_cast<double>(right - left) / static_cast<double>(places);
    HBRUSH brush = CreateSolidBrush(enabled ? ColourOf(valColour) : GetSysColor(COLOR_GRAYTEXT));
    for (size_t k = 0; k < values.size(); ++k) {
        // A value above `highest` stops at full height, and a negative one counts as zero, which
        // still shows as a bar one pixel high.
        const double share = std::clamp(values[k] / highest, 0.0, 1.0);
        const int h = std::max(static_cast<int>(share * height + 0.5), 1);
        const double x = left + static_cast<double>(k) * step;
        RECT bar{static_cast<LONG>(x + step * 0.15), bottom - h,
                 static_cast<LONG>(std::max(x + step * 0.85, x + step * 0.15 + 1)), bottom};
        FillRect(dc, &bar, brush);
    }
    DeleteObject(brush);
}

}  // namespace korvex::win32
