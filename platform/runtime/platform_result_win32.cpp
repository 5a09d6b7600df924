// GetLastError: its words and what it is about.
#include "platform_result.h"

#include <windows.h>

// Turns GetLastError numbers into text, into a PlatformCause and into a yes or no for exhausted
// memory. The three functions are independent and keep no state; each takes the number as a long
// and converts it back to the unsigned DWORD that Windows uses.
std::string PlatformOsText(long osError)
{
    char text[512] = {};
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed to
    // fill them.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(osError), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages end in a line break, which would split a sentence that the text is put into.
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    // A failed lookup has length 0 and ends here too, so the caller gets at least the number.
    if (message.empty())
        message = "error " + std::to_string(static_cast<unsigned long>(osError));
    return message;
}

PlatformCause PlatformOsCause(long osError)
{
    switch (static_cast<DWORD>(osError)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_NO_MORE_ITEMS:
        return PlatformCause::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return PlatformCause::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return PlatformCause::kBusy;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
        return PlatformCause::kGone;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PlatformCause::kExists;
    case ERROR_MORE_DATA:
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_FILENAME_EXCED_RANGE:
        return PlatformCause::kTooLarge;
    default:
        return PlatformCause::kOther;
    }
}

bool PlatformOsOutOfMemory(long osError)
{
    const DWORD error = static_cast<DWORD>(osError);
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY;
}
