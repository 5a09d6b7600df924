// UTF-8 and character references of the rich texts' HTML.

#include "html_characters.h"

#include "html_subset.h"

#include <algorithm>
#include <cstring>

namespace korvex::html {
namespace {

// One row of the table that DecodeReference searches from the top. Names are matched exactly, so
// "Auml" and "auml" need a row each.
struct NamedEntity {
    const char *name;
    char32_t code;
};

// The entities a hand-written help text uses, and the Latin-1 letters.
const NamedEntity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"hellip", 0x2026}, {"mdash", 0x2014},  {"ndash", 0x2013}, {"minus", 0x2212},
    {"bull", 0x2022},  {"middot", 0xB7},   {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122},
    {"deg", 0xB0},     {"plusmn", 0xB1},   {"times", 0xD7},    {"divide", 0xF7},  {"micro", 0xB5},
    {"para", 0xB6},    {"sect", 0xA7},     {"laquo", 0xAB},    {"raquo", 0xBB},   {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bdquo", 0x201E},
    {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},    {"larr", 0x2190},
    {"uarr", 0x2191},  {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},  {"rArr", 0x21D2},
    {"le", 0x2264},    {"ge", 0x2265},     {"ne", 0x2260},     {"asymp", 0x2248}, {"infin", 0x221E},
    {"ensp", 0x2002},  {"emsp", 0x2003},   {"thinsp", 0x2009}, {"shy", 0xAD},     {"iexcl", 0xA1},
    {"iquest", 0xBF},  {"ordf", 0xAA},     {"ordm", 0xBA},     {"sup1", 0xB9},    {"sup2", 0xB2},
    {"sup3", 0xB3},    {"frac14", 0xBC},   {"frac12", 0xBD},   {"frac34", 0xBE},  {"szlig", 0xDF},
    {"Agrave", 0xC0},  {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Atilde", 0xC3},  {"Auml", 0xC4},
    {"Aring", 0xC5},   {"AElig", 0xC6},    {"Ccedil", 0xC7},   {"Egrave", 0xC8},  {"Eacute", 0xC9},
    {"Ecirc", 0xCA},   {"Euml", 0xCB},     {"Igrave", 0xCC},   {"Iacute", 0xCD},  {"Icirc", 0xCE},
    {"Iuml", 0xCF},    {"ETH", 0xD0},      {"Ntilde", 0xD1},   {"Ograve", 0xD2},  {"Oacute", 0xD3},
    {"Ocirc", 0xD4},   {"Otilde", 0xD5},   {"Ouml", 0xD6},     {"Oslash", 0xD8},  {"Ugrave", 0xD9},
    {"Uacute", 0xDA},  {"Ucirc", 0xDB},    {"Uuml", 0xDC},     {"Yacute", 0xDD},  {"THORN", 0xDE},
    {"agrave", 0xE0},  {"aacute", 0xE1},   {"acirc", 0xE2},    {"atilde", 0xE3},  {"auml", 0xE4},
    {"aring", 0xE5},   {"aelig", 0xE6},    {"ccedil", 0xE7},   {"egrave", 0xE8},  {"eacute", 0xE9},
    {"ecirc", 0xEA},   {"euml", 0xEB},     {"igrave", 0xEC},   {"iacute", 0xED},  {"icirc", 0xEE},
    {"iuml", 0xEF},    {"eth", 0xF0},      {"ntilde", 0xF1},   {"ograve", 0xF2},  {"oacute", 0xF3},
    {"ocirc", 0xF4},   {"otilde", 0xF5},   {"ouml", 0xF6},     {"oslash", 0xF8},  {"ugrave", 0xF9},
    {"uacute", 0xFA},  {"ucirc", 0xFB},    {"uuml", 0xFC},     {"yacute", 0xFD},  {"thorn", 0xFE},
    {"yuml", 0xFF},
};

}  // namespace

// Writes the shortest form for the size of c. It checks nothing, so the caller must pass a
// character up to U+10FFFF that is no surrogate; DecodeUtf8 and DecodeReference deliver just such
// values.
void AppendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // The top 4 bits go into the lead byte and two groups of 6 follow: U+20AC becomes E2 82
        // AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One UTF-8 sequence at s[i]. An invalid one is U+FFFD and spans its
// longest valid beginning (at least one byte), as Unicode recommends.
char32_t DecodeUtf8(const std::string &s, size_t i, size_t *length)
{
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    // Requires i < s.size(); there is no answer for an empty rest.
    const unsigned char lead = byte(i);
    *length = 1;
    if (lead < 0x80)
        return lead;
    int extra;
    char32_t c;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms. 80 to BF are
    // continuation bytes and cannot lead, so they fall to the last branch with a length of 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size())
            return kReplacement;
        const unsigned char b = byte(i + k);
        // The narrowed range applies to the second byte alone, and later ones may be anything from
        // 80 to BF. That one check is enough to exclude overlong forms, surrogates and values that
        // are too large.
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return kReplacement;
        // The length grows after a byte has been accepted, so a broken sequence spans what was
        // good: E2 82 41 gives U+FFFD with length 2, and the 41 is read next as 'A'.
        c = (c << 6) | (b & 0x3F);
        *length = k + 1;
    }
    return c;
}

bool IsValidUtf8(const std::string &bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        size_t length;
        // The replacement character is ambiguous: it stands for an error or was really in the
        // text, so the bytes themselves have to decide.
        if (DecodeUtf8(bytes, i, &length) == kReplacement) {
            // U+FFFD itself is valid: EF BF BD.
            if (bytes.compare(i, 3, "\xEF\xBF\xBD") != 0)
                return false;
        }
        i += length;
    }
    return true;
}

bool DecodeReference(const std::string &in, size_t from, size_t to, char32_t *code)
{
    // The range must not be empty, as its first character is read at once.
    if (in[from] == '#') {
        size_t k = from + 1;
        int base = 10;
        if (k < to && (in[k] == 'x' || in[k] == 'X')) {
            base = 16;
            ++k;
        }
        // "#" and "#x" without a digit are not references and stay text.
        if (k >= to)
            return false;
        unsigned long value = 0;
        for (; k < to; ++k) {
            const char c = AsciiLower(in[k]);
            int digit;
            if (IsAsciiDigit(c))
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return false;
            // Capping at 0x110000 keeps any number of digits from overflowing. The cap is itself
            // out of range, so a number that reaches it stays invalid however many digits follow.
            value = std::min<unsigned long>(value * base + digit, 0x110000);
        }
        // Zero, surrogates and too large numbers still return true with U+FFFD, so the caller
        // consumes the reference instead of showing its source.
        const bool valid = value != 0 && value < 0x110000 && !(value >= 0xD800 && value <= 0xDFFF);
        *code = valid ? static_cast<char32_t>(value) : kReplacement;
        return true;
    }
    const size_t length = to - from;
    for (const NamedEntity &e : kEntities) {
        if (std::strlen(e.name) == length && in.compare(from, length, e.name) == 0) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

// Text that is not valid UTF-8 as a whole is read as Latin-1, byte by byte: E9 becomes C3 A9. One
// bad byte switches the entire string, including any valid sequences in it.
std::string TextAsUtf8(const std::string &bytes)
{
    if (IsValidUtf8(bytes))
        return bytes;
    std::string out;
    // A Latin-1 character takes at most two bytes, so the buffer need not grow.
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace korvex::html
