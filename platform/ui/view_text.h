// Text work that a view does beside drawing, in plain C++ on UTF-8 strings:
// the model's bytes as shown text, the log's line ends, a label wrapped into
// a fixed number of lines, and the text of a progress bar.
#pragma once

#include "panel_model.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvex {

// Bytes that are valid UTF-8 stay as they are; anything else is taken one
// character per byte (Latin-1), so stray bytes from a device never turn
// into replacement marks.
bool IsValidUtf8(const std::string &bytes);
std::string DisplayUtf8(const std::string &bytes);
std::string Latin1ToUtf8(const std::string &bytes);
// False when the text is not UTF-8 or holds a character above U+00FF.
bool Utf8ToLatin1(const std::string &utf8, std::string *bytes);
// The longest start of `utf8` of at most `maxBytes` bytes that ends between characters.
std::string CutUtf8(const std::string &utf8, size_t maxBytes);

// The log's line ends for a text box that wants "\r\n": "\r\n", a lone
// "\r" and a lone "\n" all become "\r\n". A "\r" at the end of `bytes` is
// held back in `pendingCR` until the next chunk shows whether "\n" follows.
std::string CrLfLineEnds(const std::string &bytes, bool *pendingCR);

// `text` wrapped into at most `maxLines` lines of `width` pixels: at spaces,
// a word longer than a line anywhere; the last line takes the rest and ends
// in an ellipsis when it does not fit. `measure` gives the width of a text.
struct WrappedText {
    std::vector<std::string> lines;
    bool elided = false;
};
WrappedText WrapLines(const std::string &text, int width, int maxLines,
                      const std::function<int(const std::string &)> &measure);

// When the counts of the present piece of work began, for its rate.
struct ProgressRate {
    bool running = false;
    std::chrono::steady_clock::time_point start;
    long long startDone = 0;
    long long total = 0;
};
// The time left is shown once the work has run this long.
constexpr double kProgressRateAfterSeconds = 1.0;

// What a progress bar says: "42 %", the description before it, the work
// behind it when known and the time left at the rate so far:
// "Flash  42 %  (1200 of 4098 records, 3 s left)".
std::string ProgressBarText(const ControlState &state, ProgressRate *rate,
                            std::chrono::steady_clock::time_point now);
// "45 s", "3 min 07 s".
std::string DurationText(double seconds);

}  // namespace korvex
