// A program's console: the communication log on standard output, status
// changes, messages and notes on standard error, a progress bar and an
// activity line on standard error when that is a terminal, and the same as
// machine-readable JSON events. It is told what happens and prints it; it
// knows no panels. Any thread may call it.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace korvex {

enum class ConsoleProgress {
    Auto,  // drawn when the error stream is a terminal
    Always,
    Never,
};

struct ConsoleOutputConfig {
    FILE *out = stdout;  // the log
    FILE *err = stderr;  // status, messages, notes, progress bar
    ConsoleProgress progress = ConsoleProgress::Auto;
    bool progressBar = true;  // false: progress is never drawn (JSON events stay)
    // Control characters that a device sent (other than tab and line ends)
    // are shown as '?' when the log goes to a terminal, so they cannot drive it.
    bool sanitizeTerminalLog = true;
    // Machine-readable events, one JSON object per line: {"event":"status",
    // "label"}, {"event":"log","text"} for each whole log line, and
    // {"event":"progress","percent"[,"records","total","bytes","rate",
    // "seconds_left"]} for each step of the bar. Null: none.
    FILE *json = nullptr;
    bool plainLog = true;  // false: the log is only in the JSON lines
    // Neither the log nor status lines nor a progress bar; messages, notes
    // and the JSON events stay.
    bool quiet = false;
    // The status label that stands at the start: setting it again is no change.
    std::string label;
};

class ConsoleOutput {
public:
    // A broken output pipe no longer ends the process (SIGPIPE is ignored):
    // a reader that goes away must not end a job half way.
    explicit ConsoleOutput(const ConsoleOutputConfig &config);
    ConsoleOutput(const ConsoleOutput &) = delete;
    ConsoleOutput &operator=(const ConsoleOutput &) = delete;

    // Text appended to the log as it stands. A line end is "\n" whatever it
    // was (CR LF, CR, LF), also when CR and LF come in two calls.
    void log(const std::string &text);
    // The log was cleared or rewritten: what follows starts afresh.
    void logRestarted();

    // The status label; only a change is printed ("status: <label>"), and
    // it ends the progress bar and the activity line of the step before.
    void status(const std::string &label);

    // The progress bar at `percent` (0 to 100); `done` of `total` `unit`s
    // behind it when total > 0. A bar starts with a value other than the
    // one the last bar ended with, is drawn once past 0 % and ends at 100 %
    // or with the next status.
    void progress(double percent, long long done, long long total, const std::string &unit);
    // The image bytes behind the bar's counts from now on (0: none), for the
    // "bytes" of the JSON progress events: a share of them in proportion to
    // the units done.
    void setWorkBytes(long long bytes);

    // A message to the operator: on the error stream, also when quiet.
    void message(const std::string &text);
    // A line of one's own on the error stream, above a bar or activity line.
    void note(const std::string &line);

    // A line that stands on the error stream's terminal until it is replaced
    // or ended (a countdown, say), kept below whatever is printed meanwhile.
    // Drawn only where the progress bar would be, and not while a bar stands.
    void showActivity(const std::string &text);
    void endActivity();

    // Ends a progress bar that is drawn (a line end after it), takes away
    // the activity line and flushes both streams; call before printing
    // anything else of one's own.
    void flush();

private:
    std::string forConsole(const std::string &text);
    void jsonLog(const std::string &shown);
    void writeJson(const std::string &object);
    void jsonProgress(double now);
    void drawBar(double now);
    void endBar();
    void printAboveBar(FILE *stream, const std::string &text);
    void drawActivity();

    ConsoleOutputConfig config_;
    bool drawLines_ = false;  // bar and activity lines: on a terminal, not quiet
    bool drawBar_ = false;
    bool sanitize_ = false;
    std::atomic<long long> workBytes_{0};

    std::mutex mutex_;
    std::string activity_;
    bool activityDrawn_ = false;
    bool swallowLineFeed_ = false;
    std::string lastLabel_;
    bool barActive_ = false;
    bool barDrawn_ = false;
    double barStart_ = 0.0;
    double lastDraw_ = 0.0;
    double percent_ = 0.0;
    long long done_ = 0;
    long long total_ = 0;
    std::string unit_;
    double barEndedAt_ = -1.0;
    std::string jsonLine_;
    bool jsonShown_ = false;
};

// True when the stream is a terminal that the progress bar can be drawn on
// (on Windows: a console, switched to take the bar's escape sequences).
bool StreamIsTerminal(FILE *stream);

// text as a JSON string, quotes included.
std::string JsonQuoted(const std::string &text);

}  // namespace korvex
