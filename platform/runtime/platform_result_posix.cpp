// errno: its words and what it is about.
#include "platform_result.h"

#include <cerrno>
#include <cstring>

std::string PlatformOsText(long osError)
{
    char text[256] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *message = strerror_r(static_cast<int>(osError), text, sizeof text);
    return message != nullptr ? std::string(message)
                              : std::string("error ") + std::to_string(osError);
}

PlatformCause PlatformOsCause(long osError)
{
    switch (osError) {
    case EWOULDBLOCK:
        return PlatformCause::kBusy;
    case EIO:
    case ENXIO:
    case ENODEV:
        return PlatformCause::kGone;
    default:
        return PlatformErrnoCause(static_cast<int>(osError));
    }
}

bool PlatformOsOutOfMemory(long osError)
{
    return osError == ENOMEM;
}
