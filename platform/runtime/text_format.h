// Bounded formatting and copying of text.
#pragma once

#include <cstdarg>
#include <cstddef>

// Lets GCC and Clang check printf-style arguments; other compilers ignore it.
#if defined(__GNUC__)
#define KORVEX_PRINTF_FORMAT(formatIndex, firstArgument)                                           \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define KORVEX_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// sprintf into a buffer of `size` bytes: never writes past it, always
// terminates; returns the length written (cut to fit).
int FmtN(char *buffer, size_t size, const char *format, ...) KORVEX_PRINTF_FORMAT(3, 4);
int VFmtN(char *buffer, size_t size, const char *format, va_list args);
// Fmt(buffer, format, ...) for a char array: the size comes from the array
// (a pointer does not compile) and the format is checked like printf's.
template <size_t N>
constexpr size_t FmtBufferSize(char (&)[N])
{
    return N;
}
#define Fmt(buffer, ...) FmtN((buffer), FmtBufferSize(buffer), __VA_ARGS__)
// Copies at most size - 1 bytes of text and terminates (a cut never overruns).
size_t CopyText(char *destination, size_t size, const char *text);
template <size_t N>
inline size_t CopyText(char (&destination)[N], const char *text)
{
    return CopyText(destination, N, text);
}
