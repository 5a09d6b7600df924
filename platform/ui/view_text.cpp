/*
 * Turns bytes into UTF-8 fit to be shown and lays text out without touching a window. Validity
 * checks, cuts and wrapping rest on sequenceLength, which decides whether a character is valid and
 * where it ends. WrapLines works on character starts, so a break cannot fall inside a sequence,
 * and gets its pixel widths from the caller's function. Two functions need state that the caller
 * keeps between calls: CrLfLineEnds a held-back CR, ProgressBarText the start of the present work.
 */
#include "view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvex {
namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is not valid there.
size_t sequenceLength(const std::string &s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned minimum = 0;
    unsigned code = 0;
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because two bytes starting with them could only spell codes below
    // 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (t & 0x3F);
    }
    // Refuses overlong spellings, codes past the last one and surrogates. E0 80 80 has the right
    // shape but gives code 0, below the minimum of 0x800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

void appendUtf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

const char *const kEllipsis = "\xE2\x80\xA6";

// Byte offsets of the characters of valid UTF-8 text, and its end.
std::vector<size_t> characterStarts(const std::string &text)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        // A bad byte counts as one character, so the loop moves on even when the text is not
        // valid.
        const size_t n = sequenceLength(text, i);
        i += n ? n : 1;
    }
    // The closing entry lets character k be cut out as starts[k] to starts[k + 1], the last one
    // included. The bytes 61 C3 BC give 0, 1, 3.
    starts.push_back(text.size());
    return starts;
}

std::string trimmed(const std::string &s)
{
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

}  // namespace

bool IsValidUtf8(const std::string &bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequenceLength(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string DisplayUtf8(const std::string &bytes)
{
    // One bad byte switches the whole string to Latin-1, so valid sequences elsewhere in it also
    // come out as a character per byte.
    return IsValidUtf8(bytes) ? bytes : Latin1ToUtf8(bytes);
}

bool Utf8ToLatin1(const std::string &utf8, std::string *bytes)
{
    // Built apart, so that a false return leaves *bytes as it was.
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = sequenceLength(utf8, i);
        if (n == 0 || n > 2)
            return false;
        unsigned code = static_cast<unsigned char>(utf8[i]);
        if (n == 2)
            code = ((code & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
        out += static_cast<char>(code);
        i += n;
    }
    *bytes = out;
    return true;
}

std::string CutUtf8(const std::string &utf8, size_t maxBytes)
{
    if (utf8.size() <= maxBytes)
        return utf8;
    // Moves past whole characters only. For 61 C3 BC and a limit of 2, the second step would reach
    // 3, so the cut stays at 1.
    size_t end = 0;
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = std::max<size_t>(sequenceLength(utf8, i), 1);
        if (i + n > maxBytes)
            break;
        i += n;
        end = i;
    }
    return utf8.substr(0, end);
}

std::string CrLfLineEnds(const std::string &bytes, bool *pendingCR)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16 + 2);
    size_t i = 0;
    // The CR held back last time gives one line end whether it stood alone or was the first half
    // of CR LF; an LF that opens this chunk is swallowed as its second half.
    if (*pendingCR) {
        out += "\r\n";
        if (!bytes.empty() && bytes[0] == '\n')
            i = 1;
        *pendingCR = false;
    }
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            out += "\r\n";
        } else if (c != '\r') {
            out += c;
        } else if (i + 1 == bytes.size()) {
            *pendingCR = true;
        } else {
            out += "\r\n";
            if (bytes[i + 1] == '\n')
                ++i;
        }
    }
    return out;
}

WrappedText WrapLines(const std::string &text, int width, int maxLines,
                      const std::function<int(const std::string &)> &measure)
{
    WrappedText wrapped;
    if (text.empty() || width <= 0 || maxLines <= 0)
        return wrapped;
    const std::vector<size_t> starts = characterStarts(text);
    const size_t count = starts.size() - 1;
    size_t at = 0;  // character index where the present line begins
    while (at < count) {
        while (at < count && text[starts[at]] == ' ')
            ++at;  // a wrapped line does not begin with the space it broke at
        if (at >= count)
            break;
        const std::string rest = text.substr(starts[at]);
        if (static_cast<int>(wrapped.lines.size()) + 1 == maxLines) {
            if (measure(rest) <= width) {
                wrapped.lines.push_back(trimmed(rest));
                return wrapped;
            }
            // The last line: as much as fits before the ellipsis.
            size_t end = at;
            // The ellipsis is measured together with the text. At 10 pixels a character and a
            // width of 90, eight characters fit beside it, so "three four five" is cut after
            // "three fo".
            while (end < count && measure(text.substr(starts[at], starts[end + 1] - starts[at]) +
                                          kEllipsis) <= width)
                ++end;
            wrapped.lines.push_back(text.substr(starts[at], starts[end] - starts[at]) + kEllipsis);
            wrapped.elided = true;
            return wrapped;
        }
        // The most characters that fit, then back to the last space.
        size_t end = at + 1;
        // end starts one past at, so a line takes at least one character even when that is wider
        // than the width, and the outer loop cannot stand still.
        while (end < count &&
               measure(text.substr(starts[at], starts[end + 1] - starts[at])) <= width)
            ++end;
        size_t cut = end;
        // At the end of the text, or with a space right after the fitting part, no word is split.
        // Otherwise the cut goes back to a space; without one it stays at end and the word is
        // broken there.
        if (end < count && text[starts[end]] != ' ') {
            for (size_t k = end; k > at; --k) {
                if (text[starts[k]] == ' ') {
                    cut = k;
                    break;
                }
            }
        }
        wrapped.lines.push_back(trimmed(text.substr(starts[at], starts[cut] - starts[at])));
        at = cut;
    }
    return wrapped;
}

std::string DurationText(double seconds)
{
    const long whole = std::max(1L, std::lround(seconds));
    char buffer[48];
    if (whole < 60)
        std::snprintf(buffer, sizeof buffer, "%ld s", whole);
    else
        std::snprintf(buffer, sizeof buffer, "%ld min %02ld s", whole / 60, whole % 60);
    return buffer;
}

std::string ProgressBarText(const ControlState &s, ProgressRate *rate,
                            std::chrono::steady_clock::time_point now)
{
    // Rounded down, so 99.9 still reads 99.
    const int percent = static_cast<int>(std::floor(std::clamp(s.doubleValue, 0.0, 100.0)));
    std::string text = std::to_string(percent) + " %";
    if (!s.progressText.empty())
        text = DisplayUtf8(s.progressText) + "  " + text;
    if (s.progressTotal <= 0) {
        // Makes the next counted work start a new rate, even if its total is the same.
        rate->running = false;
        return text;
    }
    // A new piece of work: another total, or counts that went back.
    if (!rate->running || rate->total != s.progressTotal || s.progressDone < rate->startDone) {
        rate->running = true;
        rate->start = now;
        rate->startDone = s.progressDone;
        rate->total = s.progressTotal;
    }
    text += "  (" + std::to_string(s.progressDone) + " of " + std::to_string(s.progressTotal) +
            " " + DisplayUtf8(s.progressUnit);
    const double elapsed = std::chrono::duration<double>(now - rate->start).count();
    const long long done = s.progressDone - rate->startDone;
    // The rate counts from where this work was first seen: going from 100 to 1100 of 4100 in 1 s
    // leaves 3000, so 3 s. The test for done > 0 also keeps the division from a zero.
    if (s.progressDone < s.progressTotal && elapsed >= kProgressRateAfterSeconds && done > 0) {
        const double left = (s.progressTotal - s.progressDone) * elapsed / done;
        text += ", " + DurationText(left) + " left";
    }
    return text + ")";
}

}  // namespace korvex
