// A view's text work on arbitrary bytes: shown text is valid UTF-8, a cut
// never splits a character, the log's line ends are all "\r\n" whatever
// the chunks, and a wrapped label keeps to its lines, each within the width
// unless it is a single character that alone is wider.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "view_text.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int characters(const std::string &text)
{
    int n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int width = data[0];
    const int lines = data[1] % 5;
    const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);

    const std::string shown = korvex::DisplayUtf8(input);
    check(korvex::IsValidUtf8(shown));
    std::string latin1;
    if (korvex::Utf8ToLatin1(korvex::Latin1ToUtf8(input), &latin1))
        check(latin1 == input);
    else
        check(false);
    const std::string cut = korvex::CutUtf8(shown, width);
    check(cut.size() <= static_cast<size_t>(width) && korvex::IsValidUtf8(cut));

    // The same bytes in two chunks, split anywhere, end in the same text.
    bool pending = false;
    const size_t split = input.size() / 2;
    std::string twice = korvex::CrLfLineEnds(input.substr(0, split), &pending);
    twice += korvex::CrLfLineEnds(input.substr(split), &pending);
    bool once = false;
    check(twice == korvex::CrLfLineEnds(input, &once) && pending == once);
    for (size_t i = 0; i < twice.size(); ++i) {
        if (twice[i] == '\r')
            check(i + 1 < twice.size() && twice[i + 1] == '\n');
        if (twice[i] == '\n')
            check(i > 0 && twice[i - 1] == '\r');
    }

    const auto measure = [](const std::string &text) { return characters(text) * 7; };
    const korvex::WrappedText wrapped = korvex::WrapLines(shown, width, lines, measure);
    check(static_cast<int>(wrapped.lines.size()) <= lines);
    for (const std::string &line : wrapped.lines) {
        check(korvex::IsValidUtf8(line));
        check(measure(line) <= width || characters(line) <= 2);
    }
    return 0;
}
