// The characters of the rich texts' HTML: UTF-8 read and written with
// invalid bytes as U+FFFD, and the character references (&amp; &#N; &#xN;).
#pragma once

#include <cstddef>
#include <string>

namespace korvex::html {

constexpr char32_t kReplacement = 0xFFFD;
// A reference longer than this is text, not a character.
constexpr size_t kMaxEntityLength = 32;

void AppendUtf8(std::string &out, char32_t c);

// One UTF-8 sequence at s[i]; *length is how many bytes it spans.
char32_t DecodeUtf8(const std::string &s, size_t i, size_t *length);

bool IsValidUtf8(const std::string &bytes);

// The character that in[from, to) names (what stands between '&' and ';'):
// "#N", "#xN" or a name. A number out of range is U+FFFD; false for what
// is no reference.
bool DecodeReference(const std::string &in, size_t from, size_t to, char32_t *code);

inline bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool IsHtmlSpace(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace korvex::html
