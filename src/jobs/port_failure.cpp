// A failed port call in the operator's words.

#include "jobs/port_failure.h"

#include "rs232.h"

bool isPortFailure(int result)
{
    return result < 0 && result != kComTimeout;
}

bool isPortGone(int result)
{
    return result == kComGone;
}

std::string portFailureText(int port, int result)
{
    if (result == kComClosed)
        return "the port was closed";
    if (result == kComNotOpen)
        return "the port is not open";
    std::string text = GetComErrorText(port);
    // All trailing periods are dropped, so a text made of nothing but periods becomes empty and
    // the numbered form below is used, as for a port that gave no text.
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!text.empty())
        return text;
    return "error " + std::to_string(result);
}
