// Bounded formatting and copying of text.
#include "text_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Formats and copies text into fixed buffers, cutting what does not fit and returning the length
// stored; a null or zero-sized buffer is left alone and gives 0.
int VFmtN(char *buffer, size_t size, const char *format, va_list args)
{
    if (!buffer || size == 0)
        return 0;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length: 12 characters into 8 bytes give 7.
    return static_cast<int>(std::min(static_cast<size_t>(n), size - 1));
}

int FmtN(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VFmtN(buffer, size, format, args);
    va_end(args);
    return n;
}

size_t CopyText(char *destination, size_t size, const char *text)
{
    if (!destination || size == 0)
        return 0;
    // Null text counts as empty.
    size_t n = text ? strnlen(text, size - 1) : 0;
    std::memcpy(destination, text ? text : "", n);
    destination[n] = '\0';
    return n;
}
