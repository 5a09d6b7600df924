// Whether a stream is a terminal, on POSIX systems.

#include "console_output.h"

#include <unistd.h>

bool korvex::StreamIsTerminal(FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}
