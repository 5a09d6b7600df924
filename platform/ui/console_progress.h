// The lines that the console view draws on a terminal: the progress bar and
// a transient activity line, fitted to the terminal's width, and the estimate
// of the time left that the bar and the JSON events share.
#pragma once

#include <cstdio>
#include <string>

namespace korvex {

// Columns of the terminal behind stream: its window size, else $COLUMNS, else 80.
int ConsoleColumns(FILE *stream);
// $COLUMNS when it is a number, else 80.
int ColumnsFromEnvironment();

// The rate (units per second) and the seconds left of done of total units
// after elapsed seconds; known is false until a unit is done.
struct ProgressEstimate {
    bool known = false;
    double rate = 0.0;
    double secondsLeft = 0.0;
};
ProgressEstimate EstimateProgress(long long done, long long total, double elapsedS);

// What one bar line shows. total 0: no counts known.
struct ProgressLineParts {
    double percent = 0.0;
    double elapsedS = 0.0;
    long long done = 0;
    long long total = 0;
    std::string unit;
};

// "[#####.....]  42%  0:07  108/258 records  15 records/s  0:10 left", in at
// most columns - 1 characters: the parts on the right go first, then the bar
// narrows. No line end, no escape sequences.
std::string ProgressLine(const ProgressLineParts &parts, int columns);

// text cut to at most columns - 1 characters (UTF-8 characters counted as one).
std::string FitToColumns(const std::string &text, int columns);

// "m:ss" of whole seconds; negative counts as 0.
std::string ClockText(double seconds);

}  // namespace korvex
