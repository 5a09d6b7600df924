// The width of a console window: its visible part.

#include "console_progress.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>

namespace korvex {

int ConsoleColumns(FILE *stream)
{
    if (stream != nullptr) {
        // A stream redirected to a file or pipe has a handle but no screen buffer, so the query
        // fails and the environment decides.
        const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (handle != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(handle, &info)) {
            // Both edges are inclusive: columns 0 to 79 make 80.
            const int columns = info.srWindow.Right - info.srWindow.Left + 1;
            if (columns > 0)
                return columns;
        }
    }
    return ColumnsFromEnvironment();
}

}  // namespace korvex
