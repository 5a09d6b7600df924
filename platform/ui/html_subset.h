// The HTML of the resource file's rich texts, read into styled blocks for a
// view that has no HTML engine of its own (the Win32 view's rich edit).
//
// Understood: headings h1-h3 (h4-h6 as h3), p, div, blockquote, pre, ul and
// ol (with start="N") and li, table/tr/td/th (one block per row, cells
// apart), br, hr, b/strong, i/em/var/cite, code/tt/kbd/samp (monospace), a (its text),
// and the entities &amp; &lt; &gt; &quot; &apos; &nbsp; &#N; &#xN; and the
// common named ones (&hellip;, &mdash;, the Latin-1 letters, ...). Any other
// tag is dropped with its text kept; the content of script, style and head
// is dropped. Runs of white space become one space, as a browser shows them.
// A tag ends at its first '>'. Whatever the input, the result is valid
// UTF-8: invalid bytes become U+FFFD. Parsing takes time linear in the input
// and no recursion.
#pragma once

#include <string>
#include <vector>

namespace korvex::html {

struct Run {
    std::string text;  // UTF-8; "\n" is a line break (br), "\t" starts a table cell
    bool bold = false;
    bool italic = false;
    bool mono = false;
};

struct Block {
    enum class Kind {
        Paragraph,
        Heading,
        ListItem,
        TableRow,
    };
    Kind kind = Kind::Paragraph;
    int level = 0;       // Heading: 1..3
    int depth = 0;       // list nesting, 1 for a top-level list's items; 0 outside lists
    std::string marker;  // ListItem: "•", "–" (nested) or "3."; empty for a list item's
                         // further paragraphs
    int table = 0;       // TableRow: 1 for the document's first table, 2 for the next, ...
    std::vector<Run> runs;

    std::string text() const;  // the runs' texts, joined
};

std::vector<Block> ParseHtmlSubset(const std::string &html);

// The document as plain text, one line per block (lines joined by "\n"),
// a list item's marker and a tab before its text, table cells apart by tabs.
std::string PlainText(const std::vector<Block> &blocks);

// Bytes as the views show them: valid UTF-8 as it is, anything else one
// character per byte (Latin-1), as the resource file's text values are kept.
std::string TextAsUtf8(const std::string &bytes);

}  // namespace korvex::html
