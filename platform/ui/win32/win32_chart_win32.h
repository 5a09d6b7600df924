// The chart control of the Win32 view, owner-drawn: a row of bars, one per
// value, oldest on the left, each up to its share of `top` (top <= 0: the
// largest value), in a framed box.
#pragma once

#include <vector>
#include <windows.h>

namespace korvex::win32 {

// valColour: a VAL_* colour of userint.h; a dimmed chart draws its bars grey.
void PaintChart(HDC dc, const RECT &rect, const std::vector<double> &values, double top,
                int valColour, bool enabled);

}  // namespace korvex::win32
