// The console view of the panel model: the communication log on standard
// output, status changes and message boxes on standard error, and a progress
// bar on standard error when that is a terminal. What it sees change in the
// panels it tells a ConsoleOutput, which prints it.
//
// The view knows its controls by the handles and numbers given at install
// time (the panels must be loaded by then). It runs no event loop of its own:
// RunUserInterface waits for QuitUserInterface, as without a view.
#pragma once

#include "console_output.h"

#include <cstdio>
#include <string>

namespace korvex {

struct ConsoleViewConfig {
    int logPanel = 0;  // panel and text box of the communication log
    int logControl = 0;
    int statusPanel = 0;      // panel of the status LED and the progress bar
    int ledControl = 0;       // its label changes are the status lines
    int progressControl = 0;  // a slide turned into a progress bar; 0: none
    FILE *out = stdout;       // the log
    FILE *err = stderr;       // status, message boxes, progress bar
    ConsoleProgress progress = ConsoleProgress::Auto;
    // As ConsoleOutputConfig's.
    bool sanitizeTerminalLog = true;
    FILE *json = nullptr;
    bool plainLog = true;
    bool quiet = false;
};

// Installs a console view for these controls (replacing any view). What the
// log holds already is not printed; the LED's present label is not a change.
// A broken output pipe no longer ends the process (SIGPIPE is ignored).
void UseConsoleView(const ConsoleViewConfig &config);

// Ends a progress bar that is drawn (a line end after it) and flushes both
// streams; call before printing anything else of one's own.
void ConsoleViewFlush();

// The installed console view's activity line and notes (ConsoleOutput's);
// without a console view a note goes to standard error as it is.
void ConsoleViewShowActivity(const std::string &text);
void ConsoleViewEndActivity();
void ConsoleViewNote(const std::string &line);

}  // namespace korvex
