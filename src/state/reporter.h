// How a job tells what happens on its device link. The window's reporter
// writes the window's controls; korvex-flash's writes the console. A job
// calls its reporter from the thread it runs on.
#pragma once

#include "state/outcome.h"

#include <string>

// The status LED's colour while lit.
enum class LedColour {
    Red,
    Green,
    Yellow,
};

class Reporter {
public:
    virtual ~Reporter() = default;

    // The communication log: text appended as it stands (its own line ends),
    // or one line.
    virtual void logText(const std::string &text) = 0;
    virtual void logLine(const std::string &text) = 0;

    // The status LED: lit in a colour with a label, its label alone, or on/off.
    virtual void status(LedColour colour, const char *label) = 0;
    virtual void statusLabel(const char *label) = 0;
    virtual void statusLed(bool on) = 0;

    // An upload's progress: `records` of `totalRecords` sent, `percent` of it.
    virtual void progress(int percent, long long records, long long totalRecords) = 0;
    // No upload under way: 0 % and no counts.
    virtual void progressReset() = 0;

    // The link. An attempt to connect begins (the link's settings are fixed
    // for it); it ticks once per whole second of its synchronisation; it
    // finds the bootloader; it fails (`why`); an open link is closed on
    // request.
    virtual void attemptStarted() = 0;
    virtual void attemptClock(double elapsedS, double limitS) = 0;
    virtual void connected(const std::string &version) = 0;
    virtual void attemptFailed(const Outcome &why) = 0;
    virtual void disconnected() = 0;
    // The port went away while the link was open: the link is closed.
    virtual void portGone(const Outcome &why) = 0;
    // The application start could not be sent (the link is closed).
    virtual void startFailed(const Outcome &why) = 0;

    // A programming run begins, and ends with its outcome (the LED's status
    // already set).
    virtual void runStarted() = 0;
    virtual void runEnded(const Outcome &result) = 0;
    // A record line was not answered in time (a debug print of its own).
    virtual void uploadLineTimedOut() = 0;

    // Something about the link worth knowing that is no part of the log (an
    // adapter that echoes what is sent).
    virtual void notice(const std::string &text) = 0;

    // A message to the operator. Returns once it has been answered, or at
    // once when nobody can answer any more (the program is ending).
    virtual void message(const std::string &title, const std::string &text) = 0;
};
