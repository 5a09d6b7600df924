// The rich texts' HTML as blocks of styled runs: what a reader sees of each
// construct, the shipped help text, and input that is no HTML at all.

#include "html_subset.h"
#include "panel_model.h"
#include "resource_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvex::html::Block;
using korvex::html::ParseHtmlSubset;
using korvex::html::PlainText;
using korvex::html::TextAsUtf8;

// A block as one line: its kind ("P", "H2", "L1 3." for a list item of depth
// 1 marked "3.", "T1" for a row of the first table), then its runs, a styled
// one as {flags:text} with b (bold), i (italic), m (monospace).
std::string Describe(const std::vector<Block> &blocks)
{
    std::string out;
    for (const Block &b : blocks) {
        // Each block writes at least its kind and a colon, so the string is empty only before the
        // first block and no separator leads the line.
        if (!out.empty())
            out += " | ";
        switch (b.kind) {
        case Block::Kind::Paragraph:
            out += "P";
            break;
        case Block::Kind::Heading:
            out += "H" + std::to_string(b.level);
            break;
        case Block::Kind::ListItem:
            // The marker and the space before it go together: the first part of an item reads "L1
            // 1.:a", a further paragraph of the same item "L1:more".
            out += "L" + std::to_string(b.depth) + (b.marker.empty() ? "" : " " + b.marker);
            break;
        case Block::Kind::TableRow:
            out += "T" + std::to_string(b.table);
            break;
        }
        // Written even when no runs follow, so an empty list item still shows up, as "L1 1.:".
        out += ":";
        for (const auto &r : b.runs) {
            // The letters come in the fixed order b, i, m, so bold italic is "{bi:c}" whichever
            // tag was opened first. Each styled run gets its own braces: "{m:fg}" for a code
            // element followed by a tt element demands one joined run, since two would read
            // "{m:f}{m:g}". Neighbouring unstyled runs can't be told apart this way.
            const std::string flags =
                std::string(r.bold ? "b" : "") + (r.italic ? "i" : "") + (r.mono ? "m" : "");
            out += flags.empty() ? r.text : "{" + flags + ":" + r.text + "}";
        }
    }
    return out;
}

// The strings are std::string and not const char *, because one input holds a NUL byte that would
// end a C string early.
struct Case {
    const char *what;
    std::string html;
    std::string expected;  // Describe() of the blocks
};

TEST(HtmlSubsetTest, EachConstructAsAReaderSeesIt)
{
    // Some literals are split in two because a hex escape takes every hex digit after it:
    // "\xC2\xA0" directly followed by "ABC" would be read as one oversized escape. In the invalid
    // UTF-8 row, FF, C0 and 80 give one U+FFFD each and the cut-off sequence E2 82 gives one, four
    // in all, while the encoded surrogate ED A0 80 gives three. In the preformatted row the first
    // line break is dropped, CR LF becomes one "\n", and the tab turns into four spaces, so it
    // can't pass for the start of a table cell.
    const Case cases[] = {
        {"white space collapses, ends are trimmed", "  a \n\t b  ", "P:a b"},
        {"paragraphs and headings", "<h1>One</h1><p>x</p><H2>Two</H2><h3>Three</h3><h5>Five</h5>",
         "H1:One | P:x | H2:Two | H3:Three | H3:Five"},
        {"styles nest and end",
         "a<b>b<i>c</i></b><strong>d</strong><em>e</em><code>f</code><tt>g</tt>",
         "P:a{b:b}{bi:c}{b:d}{i:e}{m:fg}"},
        {"the space between styled words stays",
         "<b>korvex-flash</b> and <i>k</i> <tt>com</tt><i>N</i>",
         "P:{b:korvex-flash} and {i:k} {m:com}{i:N}"},
        {"a bullet list", "<p>Before:</p><ul><li>one</li><li> two </li></ul><p>After</p>",
         "P:Before: | L1 \xE2\x80\xA2:one | L1 \xE2\x80\xA2:two | P:After"},
        {"a numbered list, also from a start", "<ol><li>a<li>b</ol><ol start=\"7\"><li>c</li></ol>",
         "L1 1.:a | L1 2.:b | L1 7.:c"},
        {"nested lists, and the rest of the outer item",
         "<ol><li>a<ul><li>x</li><li>y</li></ul>more</li><li>b</li></ol>",
         "L1 1.:a | L2 \xE2\x80\x93:x | L2 \xE2\x80\x93:y | L1:more | L1 2.:b"},
        {"a paragraph inside a list item keeps its marker", "<ul><li><p>text</p></li></ul>",
         "L1 \xE2\x80\xA2:text"},
        {"an empty list item still shows its marker", "<ol><li></li><li>b</li></ol>",
         "L1 1.: | L1 2.:b"},
        {"line breaks within a paragraph", "one<br>two<br/>three <br> four<br></p>",
         "P:one\ntwo\nthree\nfour"},
        {"entities", "&amp;&lt;&gt;&quot;&apos;&nbsp;&#65;&#x42;&#X43;&hellip;&eacute;",
         "P:&<>\"'\xC2\xA0"
         "ABC\xE2\x80\xA6\xC3\xA9"},
        {"not entities stay text", "&unknown; & x &#; &#xZZ; &amp",
         "P:&unknown; & x &#; &#xZZ; &amp"},
        {"numbers that name no character", "&#0;&#xD800;&#1114112;&#99999999999999999999999999;",
         "P:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"unknown tags are dropped, their text kept",
         "<span class=\"x\">a</span><font color=red>b</font><a href=\"https://x\">link</a><u>c</u>",
         "P:ablinkc"},
        {"comments, declarations, scripts and styles show nothing",
         "<!DOCTYPE html><?xml v?><!-- a <b> c -->x<script>if (a<b) y</script><style>p{}</style>"
         "<head><title>T</title></head>z",
         "P:xz"},
        {"a table: one block per row, cells apart, header cells bold",
         "<table border=1><tr><th>Device</th><th>Port</th></tr>\n"
         "<tr><td> /dev/ttyS<i>k</i> </td><td>COM(<i>k</i>+1)</td></tr></table>"
         "<table><tr><td>a</td></tr></table>",
         "T1:{b:Device\tPort} | T1:/dev/ttyS{i:k}\tCOM({i:k}+1) | T2:a"},
        {"an empty cell keeps its column", "<table><tr><td></td><td>b</td></tr></table>", "T1:\tb"},
        {"a paragraph inside a cell stays in its row",
         "<table><tr><td><p>a</p></td><td>b</td></tr></table>", "T1:a\tb"},
        {"preformatted text keeps its spaces and lines", "<pre>\n  a  b\r\n\tc</pre>d",
         "P:{m:  a  b\n    c} | P:d"},
        {"a stray '<' and '>' are text", "a < b > c <3 x<", "P:a < b > c <3 x<"},
        {"a tag that never ends is text", "a <b c", "P:a <b c"},
        {"close tags without their open change nothing", "</b></i></ul></li></table>a</p>b",
         "P:a | P:b"},
        {"an unclosed style lasts to the end", "<p><b>a</p><p>b", "P:{b:a} | P:{b:b}"},
        {"an unclosed comment hides the rest", "a<!-- b <p>c", "P:a"},
        {"control characters show nothing", std::string("a\x01\x7f") + '\0' + "b", "P:ab"},
        {"invalid UTF-8 becomes U+FFFD, valid UTF-8 stays",
         "\xC3\xA9\xFF\xC0\x80\xE2\x82<b>\xED\xA0\x80</b>\xF0\x9F\x98\x80",
         "P:\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{b:\xEF\xBF\xBD\xEF\xBF\xBD"
         "\xEF\xBF\xBD}\xF0\x9F\x98\x80"},
        {"nothing at all", "", ""},
        {"only white space and markup", " <p> </p> <ul> </ul> ", ""},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the message gives the construct
    // and its input, which the loop would otherwise hide.
    for (const Case &c : cases)
        EXPECT_EQ(Describe(ParseHtmlSubset(c.html)), c.expected) << c.what << ": " << c.html;
}

TEST(HtmlSubsetTest, PlainTextShowsMarkersAndCells)
{
    const auto blocks = ParseHtmlSubset("<h2>Title</h2><ol><li>one</li><li>two<br>more</li></ol>"
                                        "<ul><li>dot</li></ul><table><tr><td>a</td><td>b</td></tr>"
                                        "</table><p>end</p>");
    // A br inside an item starts a new line with no marker or indent, so the second item spans
    // "2.\ttwo" and "more". Blocks are joined by "\n", hence none at the end.
    EXPECT_EQ(PlainText(blocks), "Title\n1.\tone\n2.\ttwo\nmore\n\xE2\x80\xA2\tdot\na\tb\nend");
}

// Whatever the input, the result comes soon, as valid UTF-8 with no markup
// characters of a construct left over.
TEST(HtmlSubsetTest, InputThatIsNoHtmlEndsWithValidText)
{
    auto repeat = [](const std::string &s, size_t n) {
        std::string out;
        for (size_t k = 0; k < n; ++k)
            out += s;
        return out;
    };
    std::string allBytes;
    // The counter is an int because a char can't reach 256, and the loop would never end.
    for (int c = 0; c < 256; ++c)
        allBytes += static_cast<char>(c);
    // The deep nestings would exhaust the stack of a recursive parser. The repeated openers that
    // never close would make a parser that searches to the end from each one take quadratic time;
    // no time limit is asserted, so that would show as a test that hangs. The first entry is used
    // again by its index below and has to stay first.
    const std::string inputs[] = {
        repeat("<ul><li>", 100000) + "deep",
        repeat("<b><i><tt>", 100000) + "styled" + repeat("</b>", 300000),
        repeat("<table><tr><td>", 50000) + "cell",
        repeat("<", 500000),
        repeat("<a \"", 200000),
        repeat("&#", 200000) + ";",
        repeat("&#x1234567890abcdef", 50000),
        repeat("<!-", 100000),
        repeat("<script>", 100000),
        repeat(allBytes, 1000),
        "<ol start=\"99999999999999999999\"><li>a<li>b</ol><ol start=-5><li>c</ol>",
    };
    for (const std::string &input : inputs) {
        const auto blocks = ParseHtmlSubset(input);
        const std::string text = PlainText(blocks);
        // TextAsUtf8 serves as the validity check: it returns valid UTF-8 unchanged, but widens
        // each byte from 0x80 up to two bytes when the text is invalid, so the two strings are
        // equal only for valid text. The message is cut to 40 bytes because the inputs run to over
        // two million.
        EXPECT_EQ(TextAsUtf8(text), text) << input.substr(0, 40);
        for (const Block &b : blocks)
            EXPECT_EQ(b.text().find('\0'), std::string::npos);
    }
    const std::string deep = PlainText(ParseHtmlSubset(inputs[0]));
    // Takes the last line only, since the enclosing items may have lines of their own. The dash is
    // the marker of a nested list.
    EXPECT_EQ(deep.substr(deep.rfind('\n') + 1), "\xE2\x80\x93\tdeep");  // depth 100000
    // A start too large for the parser is held at 999999999, and the second item stays there
    // instead of counting on. A negative start is kept as it is.
    EXPECT_EQ(PlainText(ParseHtmlSubset(
                  "<ol start=\"99999999999999999999\"><li>a<li>b</ol><ol start=-5><li>c</ol>")),
              "999999999.\ta\n999999999.\tb\n-5.\tc");
}

TEST(HtmlSubsetTest, TextAsUtf8KeepsUtf8AndReadsOtherBytesAsLatin1)
{
    // The choice is made for the whole string: FC DF is not valid UTF-8, so each byte is read as
    // Latin-1 and becomes C3 BC and C3 9F. The lone C3 likewise becomes C3 83. The "e" stands in
    // its own literal because it is a hex digit and would extend the escape before it.
    const struct {
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"plain", "plain"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\xA6 \xEF\xBF\xBD",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\xA6 \xEF\xBF\xBD"},
        {"Gr\xFC\xDF"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"\xC3", "\xC3\x83"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextAsUtf8(c.bytes), c.utf8) << c.bytes;
}

std::string ShippedHelpText()
{
    // Binary mode keeps the line ends and all other bytes as they are in the file.
    std::ifstream in(KORVEX_SOURCE_DIR "/resources/korvex_gui.uir", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    korvex::PanelDescription help;
    std::string error;
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed read is recorded
    // and the search below still runs.
    EXPECT_TRUE(korvex::ReadResourcePanel(text.str(), "korvex_gui.uir", 1, help, error)) << error;
    // The help document is recognised by its size, as the first label with more than 1000 bytes of
    // text. A shorter document would no longer be found.
    for (const auto &control : help.controls)
        if (control.kind == "label" && control.text.size() > 1000)
            return control.text;
    // The empty string gives no blocks, so the calling test then stops at its check of the heading
    // count.
    ADD_FAILURE() << "no help document in the help window";
    return "";
}

TEST(HtmlSubsetTest, TheShippedHelpTextReadsAsItsAuthorWroteIt)
{
    // The conversion has to come before parsing: the parser would replace Latin-1 bytes with
    // U+FFFD, and the letters would be lost.
    const auto blocks = ParseHtmlSubset(TextAsUtf8(ShippedHelpText()));
    std::vector<std::string> headings;
    int rows = 0, items = 0;
    for (const Block &b : blocks) {
        const std::string text = b.text();
        // No markup or entity is left over as text.
        EXPECT_EQ(text.find('<'), std::string::npos) << text;
        EXPECT_EQ(text.find('>'), std::string::npos) << text;
        EXPECT_EQ(text.find("&hellip;"), std::string::npos) << text;
        // Two spaces in a row would mean white space was not collapsed. Preformatted text keeps
        // its spaces, so this holds only while the help has no such runs in it.
        EXPECT_EQ(text.find("  "), std::string::npos) << text;
        if (b.kind == Block::Kind::Heading)
            headings.push_back(std::to_string(b.level) + " " + text);
        // The comparison adds 1 or 0.
        rows += b.kind == Block::Kind::TableRow;
        items += b.kind == Block::Kind::ListItem;
    }
    // An ASSERT, because headings[11] is read below and a shorter list would be read past its end.
    ASSERT_GE(headings.size(), 12u);
    // Each entry is the level, a space and the text: "3 11. Options" is a level 3 heading whose
    // text is "11. Options".
    EXPECT_EQ(headings[0], "2 korvex GUI");
    EXPECT_EQ(headings[1], "3 1. Choose the port");
    EXPECT_EQ(headings[11], "3 11. Options");
    EXPECT_EQ(items, 2);
    EXPECT_EQ(rows, 5 + 13);  // the port numbers and the lamp's texts, each with its header

    const std::string plain = PlainText(blocks);
    // Fragments ending in "\n" also pin the end of their line; the last two may stand anywhere
    // within one. Their order in the document is not checked.
    for (const char *line : {
             "Device\tPort\n",
             "/dev/ttyUSBk\tCOM(33+k): ttyUSB0 is COM33\n",
             "\xE2\x80\xA2\tText: the field holds the bytes as text.\n",
             "Connected! (green)\tthe korvex bootloader answered; the log shows its version\n",
             "press Browse\xE2\x80\xA6 to choose one",
             "Program & Start does the whole job",
         })
        EXPECT_NE(plain.find(line), std::string::npos) << line;
}

}  // namespace
