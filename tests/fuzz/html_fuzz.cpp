// The rich texts' HTML reader on arbitrary bytes: it ends, and what it
// makes is valid UTF-8 that holds no NUL, with headings of level 1 to 3,
// list items at a depth of at least 1 and table rows in a table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html_subset.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using korvex::html::Block;
    const std::string input(reinterpret_cast<const char *>(data), size);
    for (const std::string &html : {input, korvex::html::TextAsUtf8(input)}) {
        const auto blocks = korvex::html::ParseHtmlSubset(html);
        for (const Block &b : blocks) {
            const std::string text = b.text();
            check(text.find('\0') == std::string::npos);
            check(korvex::html::TextAsUtf8(text) == text);
            check(b.kind != Block::Kind::Heading || (b.level >= 1 && b.level <= 3));
            check(b.kind != Block::Kind::ListItem || b.depth >= 1);
            check(b.kind != Block::Kind::TableRow || b.table >= 1);
        }
        const std::string plain = korvex::html::PlainText(blocks);
        check(korvex::html::TextAsUtf8(plain) == plain);
    }
    check(korvex::html::TextAsUtf8(korvex::html::TextAsUtf8(input)) ==
          korvex::html::TextAsUtf8(input));
    return 0;
}
