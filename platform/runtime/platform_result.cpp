// This thread's last failure.
#include "platform_result.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Holds one failure record per thread, so no lock is needed and threads do not see each other's
// failures. PlatformFail replaces every field of it, and PlatformFailOs works out result and cause
// from the system's number before passing them there. The record stays until the next failure or
// PlatformClearError, so it says nothing about whether the latest call succeeded.
thread_local PlatformFailure tLast;

}  // namespace

PlatformResult PlatformFail(PlatformResult result, std::string message, PlatformCause cause,
                            long osError)
{
    tLast.result = result;
    tLast.cause = cause;
    tLast.osError = osError;
    tLast.message = std::move(message);
    return result;
}

PlatformResult PlatformFailOs(long osError, std::string message)
{
    return PlatformFail(PlatformOsOutOfMemory(osError) ? kPlatformOutOfMemory : kPlatformOsFailure,
                        std::move(message), PlatformOsCause(osError), osError);
}

std::string PlatformLastErrorMessage()
{
    return tLast.message;
}

const PlatformFailure &PlatformLastFailure()
{
    // This refers to the live record: a later failure on the same thread changes what the caller
    // sees, so copy it to keep it.
    return tLast;
}

std::string PlatformErrnoText(int error)
{
    return std::strerror(error);
}

PlatformCause PlatformErrnoCause(int error)
{
    switch (error) {
    case ENOENT:
        return PlatformCause::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return PlatformCause::kAccessDenied;
    case EBUSY:
        return PlatformCause::kBusy;
    case EEXIST:
        return PlatformCause::kExists;
    case ERANGE:
    case EFBIG:
    case ENAMETOOLONG:
        return PlatformCause::kTooLarge;
    default:
        return PlatformCause::kOther;
    }
}

void PlatformClearError()
{
    tLast = PlatformFailure();
}
