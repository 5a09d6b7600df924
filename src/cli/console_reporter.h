// korvex-flash's reporter: what a job tells goes to the console (the log on
// standard output, status, messages and the progress bar on standard error,
// and the JSON events), and what korvex-flash itself needs of it is kept:
// the log lines and status of a failed step, the bootloader's version.
#pragma once

#include "state/reporter.h"

#include "console_output.h"

#include <mutex>
#include <set>
#include <string>

// The status label and log text of a step that failed (both empty: none failed).
struct StepFailure {
    std::string label;
    std::string log;  // as the log took it, line ends as they came
};

class ConsoleReporter final : public Reporter {
public:
    explicit ConsoleReporter(korvex::ConsoleOutput &output);

    void logText(const std::string &text) override;
    void logLine(const std::string &text) override;
    void status(LedColour colour, const char *label) override;
    void statusLabel(const char *label) override;
    void statusLed(bool on) override;
    void progress(int percent, long long records, long long totalRecords) override;
    void progressReset() override;
    void attemptStarted() override;
    void attemptClock(double elapsedS, double limitS) override;
    void connected(const std::string &version) override;
    void attemptFailed(const Outcome &why) override;
    void disconnected() override;
    void portGone(const Outcome &why) override;
    void startFailed(const Outcome &why) override;
    void runStarted() override;
    void runEnded(const Outcome &result) override;
    void uploadLineTimedOut() override;
    void notice(const std::string &text) override;
    void message(const std::string &title, const std::string &text) override;

    // A step (a job) begins: the log lines from now on are its own.
    void stepStarted();
    // The step failed: its status label and log lines are kept as the last
    // failure's.
    void stepFailed();
    StepFailure lastStepFailure() const;

    // The version of the bootloader the last attempt found ("" when none).
    std::string version() const;
    // Why the last job that failed ended so (what korvex-flash says of it).
    Outcome lastFailure() const;

private:
    void appendLog(const std::string &text);

    korvex::ConsoleOutput &output_;
    mutable std::mutex mutex_;
    std::string label_;
    bool logLineOpen_ = false;    // the log's last line has no line end yet
    bool disconnecting_ = false;  // the next idle label closes a connection
    std::string stepLog_;
    StepFailure failedStep_;
    std::string version_;
    std::set<std::string> noticed_;  // notices told already
    Outcome failure_;
};

// ---- The console of this run -------------------------------------------------------
// Set up once the run's options and settings are known; before that a note
// goes to standard error as it is.

// Sets up the console and its reporter (once).
void openConsole(const korvex::ConsoleOutputConfig &config);
// Null until openConsole.
korvex::ConsoleOutput *runConsole(void);
ConsoleReporter *runReporter(void);

// A line on standard error, above a progress bar or activity line.
void consoleNote(const std::string &line);
// Ends what stands on the terminal and flushes both streams: before a line
// of one's own.
void consoleFlush(void);
