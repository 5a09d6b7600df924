// The programming run: programming mode, the HEX image, and the image sent
// as generated Intel HEX records under XON/XOFF flow control. A job that
// runs on the worker.
#pragma once

#include <cstdio>

// How a programming run ended. Every failure leaves the device's memory
// unfinished except a file error, which ends the run before the device is
// asked for anything.
enum class ProgramOutcome {
    Done,         // every record line was answered
    XoffError,    // no XOFF after the programming command
    ModeTimeout,  // no answer to the programming command
    ModeRefused,  // an answer other than "pf+"/"pe+", or no memory chosen
    XonError,     // no XON after the answer
    FileError,    // the HEX file cannot be opened or used (or no memory for it)
    UploadError,  // a record line was not answered in time
    PortFailure,  // the port failed during the run
    PortGone,     // the device went away during the run; the connection is closed
};

// Programs the memory that flashOrEeprom names from its HEX file and says
// how the run ended.
ProgramOutcome programBootloader(void);

// The thread-pool function of the program buttons: 0 once an upload was
// attempted (whatever its result), -1 when the run ended before it.
int bootloaderProgram(void *functionData);

// Results of uploadHexLine below 0; 0..255 is the low byte of the count of
// answer bytes read before the XON.
enum {
    UPLOAD_LINE_TIMEOUT = -3,     // no XON within the port time-out
    UPLOAD_LINE_PORT_ERROR = -4,  // the port failed (closed, refused)
    UPLOAD_LINE_PORT_GONE = -5,   // the device went away (unplugged, hung up)
};

// Sends one NUL-terminated record line to the bootloader 8 ms after the
// call and waits for its XON. Logs (and prints) the failure itself.
int uploadHexLine(const char *line);

// Where uploadHexLine prints: standard output unless set otherwise (a
// front-end whose standard output is the log itself passes stderr).
void setUploadDebugStream(FILE *stream);
