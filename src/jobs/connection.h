// The connection to the korvex bootloader and the application start: jobs
// on one device link, described by a session.
#pragma once

#include "state/session.h"

#include <cstddef>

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

// Connects the session's link, or disconnects it when it is connected, and
// says how it ended. The link's request is idle again afterwards.
ConnectOutcome connectBootloader(Session &session);

// How an application start ended.
enum class StartOutcome {
    Started,       // the start command was written and the link closed
    NotConnected,  // no link was open: nothing was sent
    PortFailure,   // the port refused the command; the link is closed
    PortGone,      // the device went away; the port is closed, nothing more sent
};

// Sends the start command and closes the link. What the device answers is
// not looked at; a write that the port refuses ends the start.
StartOutcome startApplication(Session &session);

// The device of the open link went away under a job: the port is closed,
// nothing more is sent, and the reporter is told which port disappeared.
void connectionLost(Session &session);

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
