// The programming run: programming mode, the firmware image, and the image
// sent as generated Intel HEX records under XON/XOFF flow control. A job on
// one device link, described by a session.
#pragma once

#include "state/session.h"

// How a programming run ended. Every failure leaves the device's memory
// unfinished except a file error, which ends the run before the device is
// asked for anything.
enum class ProgramOutcome {
    Done,         // every record line was answered
    XoffError,    // no XOFF after the programming command
    ModeTimeout,  // no answer to the programming command
    ModeRefused,  // an answer other than "pf+"/"pe+", or no memory chosen
    XonError,     // no XON after the answer
    FileError,    // the file cannot be opened or used (or no memory for it)
    UploadError,  // a record line was not answered in time
    PortFailure,  // the port failed during the run
    PortGone,     // the device went away during the run; the connection is closed
};

// Programs the session's memory from its file and says how the run ended.
// Whether an upload was attempted (the device's memory touched) goes to
// *uploadAttempted when it is not null.
ProgramOutcome programBootloader(Session &session, bool *uploadAttempted = nullptr);

// Results of uploadHexLine below 0; 0..255 is the low byte of the count of
// answer bytes read before the XON.
enum {
    UPLOAD_LINE_TIMEOUT = -3,        // no XON within the port time-out
    UPLOAD_LINE_PORT_ERROR = -4,     // the port failed (closed, refused)
    UPLOAD_LINE_PORT_GONE = -5,      // the device went away (unplugged, hung up)
    UPLOAD_LINE_ECHO_MISMATCH = -6,  // an echoing adapter handed back another byte than was sent
};

// Sends one NUL-terminated record line to the bootloader 8 ms after the
// call and waits for its XON. Logs the failure itself; a time-out also goes
// to the reporter's debug print, and so does an echo mismatch, which is
// logged as the time-out it is to the protocol (no XON was heard).
int uploadHexLine(Session &session, const char *line);
