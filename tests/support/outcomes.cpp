/*
 * Prints a job's outcome as its name, through the PrintTo overloads that GoogleTest finds by
 * argument type.
 */
#include "outcomes.h"

void PrintTo(ConnectOutcome outcome, std::ostream *out)
{
    // The outcome's value is the index, so the names must keep the enum's order.
    static const char *const names[] = {"Connected", "Disconnected",    "NoPort",      "Timeout",
                                        "Stopped",   "WrongBootloader", "PortFailure", "PortGone"};
    *out << names[static_cast<int>(outcome)];
}

void PrintTo(ProgramOutcome outcome, std::ostream *out)
{
    static const char *const names[] = {"Done",        "XoffError",   "ModeTimeout",
                                        "ModeRefused", "XonError",    "FileError",
                                        "UploadError", "PortFailure", "PortGone"};
    *out << names[static_cast<int>(outcome)];
}
