// Quit signals.
#pragma once

// SIGTERM, SIGINT and SIGHUP (Windows: console close and Ctrl-C) call
// `handler` on a thread of their own, outside signal context. < 0 when that
// cannot be set up (no thread to be had): the signals keep their default
// action.
int InstallQuitSignalHandler(void (*handler)(void));
// True once a quit signal has arrived, also while its handler has yet to run:
// start-up asks this before it shows anything.
bool QuitSignalReceived(void);
