// korvex-flash's reporter.

#include "console_reporter.h"

#include <atomic>
#include <cstdio>

namespace {

// The status label that stands before any job.
const char FIRST_LABEL[] = "Status";
const char PROGRESS_UNIT[] = "records";

}  // namespace

ConsoleReporter::ConsoleReporter(korvex::ConsoleOutput &output)
    : output_(output), label_(FIRST_LABEL)
{
}

void ConsoleReporter::appendLog(const std::string &text)
{
    if (text.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stepLog_ += text;
        logLineOpen_ = text.back() != '\n';
    }
    output_.log(text);
}

void ConsoleReporter::logText(const std::string &text)
{
    appendLog(text);
}

void ConsoleReporter::logLine(const std::string &text)
{
    // A line of its own: after a line end, and with one.
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open = logLineOpen_;
    }
    appendLog((open ? "\n" : "") + text + "\n");
}

void ConsoleReporter::status(LedColour, const char *label)
{
    statusLabel(label);
}

void ConsoleReporter::statusLabel(const char *label)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        label_ = label;
        // The idle label after a disconnect tells a console nothing: the log
        // says that the connection ended.
        const bool closing = disconnecting_;
        disconnecting_ = false;
        if (closing && label_ == FIRST_LABEL)
            return;
    }
    output_.status(label);
}

void ConsoleReporter::statusLed(bool) {}

void ConsoleReporter::progress(int percent, long long records, long long totalRecords)
{
    output_.progress(percent, records, totalRecords, PROGRESS_UNIT);
}

void ConsoleReporter::progressReset()
{
    output_.progress(0.0, 0, 0, std::string());
}

void ConsoleReporter::attemptStarted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    version_.clear();
}

// The countdown on the terminal keeps its own time: it counts the
// pre-string's wait too.
void ConsoleReporter::attemptClock(double, double) {}

void ConsoleReporter::connected(const std::string &version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The version as its log line shows it: up to a line end the device sent.
    version_ = version.substr(0, version.find_first_of("\r\n"));
}

void ConsoleReporter::attemptFailed(const Outcome &why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
}

void ConsoleReporter::disconnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    disconnecting_ = true;
}

void ConsoleReporter::portGone(const Outcome &why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
}

void ConsoleReporter::startFailed(const Outcome &why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
}

void ConsoleReporter::runStarted() {}

void ConsoleReporter::runEnded(const Outcome &result)
{
    if (result.done())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = result;
}

// A debug print beside the log, not in it: standard output is the log alone.
void ConsoleReporter::uploadLineTimedOut()
{
    output_.note("uploadHexLine -> timeout");
}

// Once a run: every attempt of a loop would tell the same.
void ConsoleReporter::notice(const std::string &text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!noticed_.insert(text).second)
            return;
    }
    output_.note(text);
}

void ConsoleReporter::message(const std::string &, const std::string &text)
{
    output_.message(text);
}

void ConsoleReporter::stepStarted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stepLog_.clear();
}

void ConsoleReporter::stepFailed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    failedStep_.label = label_;
    failedStep_.log = stepLog_;
}

StepFailure ConsoleReporter::lastStepFailure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failedStep_;
}

std::string ConsoleReporter::version() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

Outcome ConsoleReporter::lastFailure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

// ---- The console of this run -------------------------------------------------------

namespace {

struct RunConsole {
    explicit RunConsole(const korvex::ConsoleOutputConfig &config)
        : output(config), reporter(output)
    {
    }
    korvex::ConsoleOutput output;
    ConsoleReporter reporter;
};

// Set once, before the threads that note start; lives until the process
// ends, as the quit signal's thread may still note.
std::atomic<RunConsole *> theConsole{nullptr};

}  // namespace

void openConsole(const korvex::ConsoleOutputConfig &config)
{
    if (theConsole.load() != nullptr)
        return;
    korvex::ConsoleOutputConfig withLabel = config;
    withLabel.label = FIRST_LABEL;
    theConsole = new RunConsole(withLabel);
}

korvex::ConsoleOutput *runConsole(void)
{
    RunConsole *console = theConsole.load();
    return console != nullptr ? &console->output : nullptr;
}

ConsoleReporter *runReporter(void)
{
    RunConsole *console = theConsole.load();
    return console != nullptr ? &console->reporter : nullptr;
}

void consoleNote(const std::string &line)
{
    if (korvex::ConsoleOutput *output = runConsole()) {
        output->note(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void consoleFlush(void)
{
    if (korvex::ConsoleOutput *output = runConsole())
        output->flush();
    std::fflush(stdout);
    std::fflush(stderr);
}
