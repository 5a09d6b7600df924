// The console view of the panel model: the communication log on standard
// output, status changes and message boxes on standard error, and a progress
// bar on standard error when that is a terminal.
//
// The view knows its controls by the handles and numbers given at install
// time (the panels must be loaded by then). It runs no event loop of its own:
// RunUserInterface waits for QuitUserInterface, as without a view.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace korvex {

enum class ConsoleProgress {
    Auto,  // drawn when the error stream is a terminal
    Always,
    Never,
};

struct ConsoleViewConfig {
    int logPanel = 0;  // panel and text box of the communication log
    int logControl = 0;
    int statusPanel = 0;      // panel of the status LED and the progress bar
    int ledControl = 0;       // its label changes are the status lines
    int progressControl = 0;  // a slide turned into a progress bar; 0: none
    FILE *out = stdout;       // the log
    FILE *err = stderr;       // status, message boxes, progress bar
    ConsoleProgress progress = ConsoleProgress::Auto;
    // Control characters that a device sent (other than tab and line ends)
    // are shown as '?' when the log goes to a terminal, so they cannot drive it.
    bool sanitizeTerminalLog = true;
    // Machine-readable events, one JSON object per line: {"event":"status",
    // "label"}, {"event":"log","text"} for each whole log line, and
    // {"event":"progress","percent"[,"records","total","bytes","rate",
    // "seconds_left"]} for each step of the bar. Null: none.
    FILE *json = nullptr;
    bool plainLog = true;  // false: the log is only in the JSON lines
    // Neither the log nor status lines nor a progress bar; message boxes and
    // the JSON events stay.
    bool quiet = false;
};

// Installs a console view for these controls (replacing any view). What the
// log holds already is not printed; the LED's present label is not a change.
// A broken output pipe no longer ends the process (SIGPIPE is ignored).
void UseConsoleView(const ConsoleViewConfig &config);

// True when the stream is a terminal that the progress bar can be drawn on
// (on Windows: a console, switched to take the bar's escape sequences).
bool StreamIsTerminal(FILE *stream);

// Ends a progress bar that is drawn (a line end after it) and flushes both
// streams; call before printing anything else of one's own.
void ConsoleViewFlush();

// A line that stands on the error stream's terminal until it is replaced or
// ended (a countdown, say), kept below whatever is printed meanwhile. Drawn
// only where the progress bar would be, and not while a bar stands.
void ConsoleViewShowActivity(const std::string &text);
void ConsoleViewEndActivity();

// Prints a line of one's own on the error stream, above a bar or activity
// line that stands there.
void ConsoleViewNote(const std::string &line);

// The image bytes behind the progress bar's counts from now on (0: none), for
// the "bytes" of the JSON progress events: a share of them in proportion to
// the records sent.
void ConsoleViewSetWorkBytes(long long bytes);

// text as a JSON string, quotes included.
std::string JsonQuoted(const std::string &text);

}  // namespace korvex
