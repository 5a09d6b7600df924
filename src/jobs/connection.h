// The connection to the korvex bootloader and the application start: jobs
// that run on the worker.
#pragma once

#include <cstddef>
#include <string>

// How a press of the connect button ended.
enum class ConnectOutcome {
    Connected,        // the korvex bootloader answered; the port stays open
    Disconnected,     // the open connection was closed
    NoPort,           // the port could not be opened
    Timeout,          // nothing answered within the time limit
    Stopped,          // the operator stopped the attempt
    WrongBootloader,  // something answered that is no korvex bootloader
    PortFailure,      // the port failed during the attempt (closed, refused)
    PortGone,         // the device went away during the attempt (unplugged, hung up)
};

// How an application start ended.
enum class StartOutcome {
    Started,       // the command went out; the connection is closed
    NotConnected,  // no connection was open: nothing was sent
    PortFailure,   // the port refused the command; the connection is closed
    PortGone,      // the device went away; the port is closed, nothing more sent
};

// The longest a connection attempt sends synchronisation bytes (after the
// pre-string and its wait) before it gives up.
constexpr double BOOTLOADER_SYNC_LIMIT_S = 15.0;

// Connects, or disconnects an open connection, and says how it ended.
ConnectOutcome connectBootloader(void);

// The thread-pool function of the connect button: 0 when connected or
// disconnected, -1 when the attempt failed.
int bootloaderConnect(void *functionData);

// Sends the start command and closes the connection. A write that the port
// refuses ends the start: nothing more is sent, the connection is closed, and
// *failure (when not null) receives what to tell the operator.
StartOutcome startApplication(std::string *failure);

// The thread-pool function of the start button: 0 when started, -1 when there
// was no connection or the command could not be sent.
int bootloaderStartApp(void *functionData);

// The device of the open connection went away under a job: closes the port,
// returns the controls to the unconnected state and stops the progress bar
// (the status LED keeps what the job showed), and says in the log and under
// the LED which port disappeared (portGoneText).
void connectionLost(int port);

// ---- Connection reply ---------------------------------------------------------
//
// What the bootloader answers to the synchronisation, read up to its '>':
// any NUL bytes, "kvxbl", one character, the version, two trailing bytes.
enum {
    BOOTLOADER_REPLY_MAX_BYTES = 20
};  // most bytes read before the '>'

enum {
    BOOTLOADER_REPLY_NONE = 0,    // nothing came, the read timed out, or the port failed
    BOOTLOADER_REPLY_WRONG = 1,   // not a korvex bootloader; text: its first 5 characters
    BOOTLOADER_REPLY_KORVEX = 2,  // text: the version (from the 7th character on)
};

// Classifies a reply: `count` is what ComRdTerm returned for `reply` (a
// count of 1 counts as 2, more than BOOTLOADER_REPLY_MAX_BYTES as that many;
// a negative count is no reply). The two bytes before the '>' are dropped
// and leading NULs skipped. `text` (textSize bytes, always terminated)
// receives the version or the wrong name.
int parseBootloaderReply(const char *reply, int count, char *text, size_t textSize);
