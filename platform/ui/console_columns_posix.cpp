// The width of a terminal: its window size.

#include "console_progress.h"

#include <sys/ioctl.h>

namespace korvex {

int ConsoleColumns(FILE *stream)
{
    struct winsize size {};
    if (stream != nullptr && ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return ColumnsFromEnvironment();
}

}  // namespace korvex
