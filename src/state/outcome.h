// How a job on a device link ended, as a value: the reason and what it
// concerns (port, file, line, the system's or the device's words). Every
// text that tells an operator why is made from it here, in one place.
#pragma once

#include <string>

enum class Reason {
    Done,  // what was asked was done (text: what was sent, if anything)
    // The link.
    NoPort,           // the port cannot be opened (text: why)
    Timeout,          // no bootloader answered within `seconds`
    Stopped,          // the operator stopped the attempt
    WrongBootloader,  // something answered that is no korvex bootloader (text: its answer)
    PortFailure,      // a port call failed during the step (text: the port's words)
    PortGone,         // the port went away (text: the port's words)
    NotConnected,     // no link was open for the job
    // A programming run.
    XoffTimeout,    // no XOFF after the programming command
    ModeTimeout,    // no answer to the programming command
    ModeRefused,    // an answer other than acceptance (text: the answer; empty: no memory chosen)
    XonTimeout,     // no XON after the answer: not ready after erasing
    UploadTimeout,  // a record line was not answered in time
    FileNotOpened,  // the file cannot be opened (text: why, after "The file ")
    FileUnusable,   // the file's content cannot be used (line, text: why)
    OutOfMemory,    // no memory for the image
    EchoMismatch,   // an echoing adapter handed back another byte than was sent, in the
                    // step (text: the port's words, with the bytes)
};

// The step of a job in which it ended; a failed port shows the step's status.
enum class Step {
    Connect,
    File,
    Xoff,
    Mode,
    Xon,
    Upload,
    Start,
};

struct Outcome {
    Reason reason = Reason::Done;
    Step step = Step::Connect;
    int port = 0;          // COM number
    std::string device;    // the port's device, where known
    std::string file;      // a firmware file
    int line = 0;          // its line, 0: the file as a whole
    std::string text;      // the system's, the device's or the file's words
    double seconds = 0.0;  // a time limit

    bool done() const { return reason == Reason::Done; }
};

// The reason in the operator's words, one or more sentences: what the line
// under the status LED says and what korvex-flash prints.
std::string reasonText(const Outcome &outcome);

// A stable lower-case name of the reason ("upload_timeout"), for records that
// outlive this program's wording (unit stores, reports).
const char *reasonCode(Reason reason);

// The reason named by `code`; false when no reason has that name.
bool reasonFromCode(const std::string &code, Reason *reason);

// What the operator can do about it, one or more sentences ("" when done).
// The README's troubleshooting table says the same, row by status.
std::string remedyText(const Outcome &outcome);

// The reason, then what to do: what a front-end tells of a failure.
std::string failureText(const Outcome &outcome);
