// The platform's one vocabulary of results, after libserialport's sp_return:
// a call that can fail returns 0 (or a count) on success, or one of the
// negative results below, and leaves the words of its failure for this
// thread, where PlatformLastErrorMessage() finds them.
//
// An OS failure keeps the system's own text, taken at the failing call
// (strerror of errno, FormatMessage of GetLastError), and the system's number.
// The run-time calls that the application uses keep their own negative codes
// (kCom..., kIni..., kReg..., UIE_..., kFile..., the thread pool's -1): each
// family maps this vocabulary to its codes in one function at its edge.
#pragma once

#include <string>

enum PlatformResult : int {
    kPlatformOk = 0,
    kPlatformBadArgument = -1,   // the caller's error: a value the call cannot take
    kPlatformOsFailure = -2,     // the system refused; its words are in the message
    kPlatformOutOfMemory = -3,   // memory, or another resource of the system (handles), ran out
    kPlatformNotSupported = -4,  // the system, driver or device has no such thing
    kPlatformTimeout = -5,       // nothing came within the time allowed
    kPlatformClosed = -6,        // the object was closed, or the run-time shut down, meanwhile
};

// What a failure was about, so that an edge can tell its callers more than
// "failed": for an OS failure taken from the system's number where it happened.
enum class PlatformCause {
    kOther,
    kNotFound,      // no such file, key, value or device
    kAccessDenied,  // refused for lack of rights
    kBusy,          // held by another program
    kGone,          // the device went away (unplugged, hung up)
    kExists,        // the name is taken
    kTooLarge,      // what the system has does not fit the room given
};

struct PlatformFailure {
    PlatformResult result = kPlatformOk;
    PlatformCause cause = PlatformCause::kOther;
    long osError = 0;     // errno or GetLastError(); 0 when the system gave none
    std::string message;  // the whole text of the failure
};

// Leaves `message` as this thread's last failure and returns `result`.
// osError is the system's number when the system gave one (errno,
// GetLastError), for a failure that the caller classes itself.
PlatformResult PlatformFail(PlatformResult result, std::string message,
                            PlatformCause cause = PlatformCause::kOther, long osError = 0);
// An OS failure with the system's number `osError`, taken at the failing
// call; `message` is the whole text, the system's words (PlatformOsText) in
// it. The cause comes from the number. Returns kPlatformOsFailure, or
// kPlatformOutOfMemory when the number says that memory ran out.
PlatformResult PlatformFailOs(long osError, std::string message);

// The text of this thread's last failure; empty when none was left.
std::string PlatformLastErrorMessage();
// This thread's last failure as a whole.
const PlatformFailure &PlatformLastFailure();
// Forgets this thread's last failure.
void PlatformClearError();

// The system's words for its error number, and what the number is about
// (platform_result_posix.cpp: errno; platform_result_win32.cpp: GetLastError).
std::string PlatformOsText(long osError);
PlatformCause PlatformOsCause(long osError);
bool PlatformOsOutOfMemory(long osError);
// The C library's words for an errno value and what it is about: on POSIX
// the system's own numbers (PlatformOsCause knows a few more of them), on
// Windows the C run-time's, which its file calls leave.
std::string PlatformErrnoText(int error);
PlatformCause PlatformErrnoCause(int error);
