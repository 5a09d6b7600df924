// The window's reporter: what a job tells goes to the window's controls,
// with the texts and in the order the window has always shown them.
#pragma once

#include "state/reporter.h"
#include "state/run_state.h"

#include <memory>
#include <string>

class GuiReporter final : public Reporter {
public:
    // `memory`: the MemoryKind of a programming run's job, else 0.
    explicit GuiReporter(int memory = 0) : memory_(memory) {}

    // The memory of the next programming run of a job of several steps.
    void setMemory(int memory) { memory_ = memory; }
    // A job of several steps holds the link's buttons (connect, program,
    // start) dimmed from its first step to its end, so that no press stops
    // or interleaves it; releasing makes them usable as the link now stands.
    void holdLinkButtons();
    void releaseLinkButtons(bool connected);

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

private:
    int memory_;
    bool hold_ = false;
    std::unique_ptr<ProgrammingRunMark> runMark_;  // the window asks before it leaves a run
    std::string runNotices_;  // told during the run: they follow its outcome beside the LED
};
