// A slide control turned into a progress bar, 0 to 100 %.
#pragma once

enum {
    ATTR_PROGRESSBAR_UPDATE_MODE = 1
};
enum {
    VAL_PROGRESSBAR_AUTO_MODE = 0,
    VAL_PROGRESSBAR_MANUAL_MODE = 1
};

int ProgressBar_ConvertFromSlide(int panel, int control);
int ProgressBar_Start(int panel, int control, const char *description);
int ProgressBar_SetAttribute(int panel, int control, int attribute, int value);
// Refuses (negative result, bar unchanged) a percentage below 0 or above 100.
// Any thread; the views coalesce bursts.
int ProgressBar_SetPercentage(int panel, int control, double percentage, const char *description);
// The work behind the bar, when it is known: `done` of `total` units (for
// example records), which views may show with its rate. A total of 0 or less
// clears it; ProgressBar_Start clears it too.
int ProgressBar_SetCounts(int panel, int control, long long done, long long total,
                          const char *unit);
