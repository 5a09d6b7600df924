// The rich texts' HTML, read by one pass over the bytes with counters and
// small stacks for what is open (no recursion, no tree): a stray or missing
// close tag changes at most a style, never loses text.

#include "html_subset.h"

#include "html_characters.h"

#include <algorithm>
#include <climits>
#include <cstddef>

namespace korvex::html {
namespace {

// Deeper lists and tables are counted but not kept: they change nothing
// more on the screen, and the stacks stay small whatever the input.
constexpr size_t kMaxKeptNesting = 256;
// Caps a list's start value and stops its counting, well within the range of int.
constexpr int kMaxListNumber = 999999999;

// What a tag does to the parser, not its name: several names share one entry, and openTag and
// closeTag switch on it.
enum class Tag {
    Unknown,
    Block,  // p, div and their kind: a paragraph boundary
    Heading,
    Pre,
    UnorderedList,
    OrderedList,
    ListItem,
    Table,
    Row,
    Cell,
    HeaderCell,
    Break,
    Rule,
    Bold,
    Italic,
    Mono,
    Skipped,  // its content is not text
};

struct TagName {
    const char *name;
    Tag tag;
};

// A name missing here is Unknown: its tag disappears but its content is kept. Heading names need
// their digit in second place, because openTag reads the level from there.
const TagName kTags[] = {
    {"p", Tag::Block},          {"div", Tag::Block},      {"blockquote", Tag::Block},
    {"center", Tag::Block},     {"section", Tag::Block},  {"article", Tag::Block},
    {"header", Tag::Block},     {"footer", Tag::Block},   {"address", Tag::Block},
    {"caption", Tag::Block},    {"dl", Tag::Block},       {"dt", Tag::Block},
    {"dd", Tag::Block},         {"body", Tag::Block},     {"h1", Tag::Heading},
    {"h2", Tag::Heading},       {"h3", Tag::Heading},     {"h4", Tag::Heading},
    {"h5", Tag::Heading},       {"h6", Tag::Heading},     {"pre", Tag::Pre},
    {"ul", Tag::UnorderedList}, {"ol", Tag::OrderedList}, {"li", Tag::ListItem},
    {"table", Tag::Table},      {"tr", Tag::Row},         {"td", Tag::Cell},
    {"th", Tag::HeaderCell},    {"br", Tag::Break},       {"hr", Tag::Rule},
    {"b", Tag::Bold},           {"strong", Tag::Bold},    {"i", Tag::Italic},
    {"em", Tag::Italic},        {"var", Tag::Italic},     {"cite", Tag::Italic},
    {"dfn", Tag::Italic},       {"code", Tag::Mono},      {"tt", Tag::Mono},
    {"kbd", Tag::Mono},         {"samp", Tag::Mono},      {"script", Tag::Skipped},
    {"style", Tag::Skipped},    {"head", Tag::Skipped},   {"title", Tag::Skipped},
    {"template", Tag::Skipped},
};

// Saturating counters of open elements: a close without its open is ignored.
void Open(int &count)
{
    if (count < INT_MAX)
        ++count;
}

void Close(int &count)
{
    if (count > 0)
        --count;
}

// Builds blocks from the bytes at i_. start() opens cur_, the text functions fill its runs, and
// flush() moves it to blocks_ if it is worth keeping. Open styles are plain counters, so they
// outlast a block and may be closed in any order. An object serves for one run, since the result
// is moved out.
class Parser {
public:
    // Keeps a reference, so the input must outlive the parser.
    explicit Parser(const std::string &in) : in_(in) {}

    std::vector<Block> run()
    {
        while (i_ < in_.size()) {
            const char c = in_[i_];
            // A '<' that is no markup falls through and is decoded as text. Each path through the
            // loop moves i_ forward, which is what ends it.
            if (c == '<' && markup())
                continue;
            if (c == '&') {
                entity();
                continue;
            }
            size_t length;
            const char32_t code = DecodeUtf8(in_, i_, &length);
            // i_ has to move on before character() is called, because that looks at in_[i_] as the
            // next byte.
            i_ += length;
            character(code);
        }
        // A block still open at the end of the input is kept like a closed one.
        flush();
        return std::move(blocks_);
    }

private:
    // ---- markup ----------------------------------------------------------------------------

    // A tag, comment or declaration at '<'; false when the '<' is text.
    bool markup()
    {
        const size_t n = in_.size();
        const size_t next = i_ + 1;
        if (next >= n || noTagEnd_)
            return false;
        const char c = in_[next];
        // Comments are tested before tags because they may contain a '>': "<!-- a > b -->" must be
        // skipped whole. One without an end takes the rest of the input.
        if (c == '!' && in_.compare(next, 3, "!--") == 0) {
            const size_t end = in_.find("-->", next + 3);
            i_ = end == std::string::npos ? n : end + 3;
            return true;
        }
        const bool closing = c == '/';
        // A '<' followed by a space or a digit is text, so "a < b" and "<3" are shown as written.
        const bool tagLike = IsAsciiLetter(c) || c == '!' || c == '?' ||
                             (closing && next + 1 < n && IsAsciiLetter(in_[next + 1]));
        if (!tagLike)
            return false;
        const size_t end = in_.find('>', next);
        if (end == std::string::npos) {
            // Spares a search to the end of the input for every further '<', which would make the
            // time grow with the square of the length.
            noTagEnd_ = true;  // no later '<' can end either
            return false;
        }
        size_t nameStart = closing ? next + 1 : next;
        size_t nameEnd = nameStart;
        while (nameEnd < end && (IsAsciiLetter(in_[nameEnd]) || IsAsciiDigit(in_[nameEnd])))
            ++nameEnd;
        // Set before the tag is handled, since the <pre> case and skipContent go on reading from
        // just behind the tag.
        i_ = end + 1;
        if (nameEnd == nameStart)
            return true;  // <!DOCTYPE ...>, <?xml ...?>: nothing to show
        const std::string name = lowerName(nameStart, nameEnd);
        const Tag tag = tagOf(name);
        if (closing)
            closeTag(tag);
        else
            openTag(tag, name, nameEnd, end);
        return true;
    }

    // Stops at 11 characters, one more than the longest name in kTags, so a huge name costs little
    // and a cut one cannot match.
    std::string lowerName(size_t start, size_t end) const
    {
        std::string name;
        for (size_t k = start; k < end && name.size() <= 10; ++k)
            name += AsciiLower(in_[k]);
        return name;
    }

    static Tag tagOf(const std::string &name)
    {
        for (const TagName &t : kTags)
            if (name == t.name)
                return t.tag;
        return Tag::Unknown;
    }

    // The value of attribute `wanted` between `from` and `to` (the tag's '>').
    bool attribute(size_t from, size_t to, const char *wanted, std::string *value) const
    {
        size_t k = from;
        while (k < to) {
            while (k < to && (IsHtmlSpace(static_cast<unsigned char>(in_[k])) || in_[k] == '/'))
                ++k;
            const size_t nameStart = k;
            // A name ends at '=', '/' or a space. Without a '=' the attribute exists with an empty
            // value.
            while (k < to && in_[k] != '=' && in_[k] != '/' &&
                   !IsHtmlSpace(static_cast<unsigned char>(in_[k])))
                ++k;
            std::string name;
            for (size_t m = nameStart; m < k && name.size() <= 16; ++m)
                name += AsciiLower(in_[m]);
            std::string v;
            if (k < to && in_[k] == '=') {
                ++k;
                if (k < to && (in_[k] == '"' || in_[k] == '\'')) {
                    const char quote = in_[k++];
                    const size_t close = in_.find(quote, k);
                    // The closing quote may be missing or lie behind the tag's end. The value then
                    // stops at the tag's end, so text after the tag is not drawn in.
                    const size_t stop = (close == std::string::npos || close > to) ? to : close;
                    v.assign(in_, k, stop - k);
                    k = stop < to ? stop + 1 : to;
                } else {
                    const size_t valueStart = k;
                    while (k < to && !IsHtmlSpace(static_cast<unsigned char>(in_[k])))
                        ++k;
                    v.assign(in_, valueStart, k - valueStart);
                }
            }
            // The first attribute of that name wins.
            if (name == wanted) {
                *value = v;
                return true;
            }
            // Keeps the loop moving when a round has read nothing.
            if (k == nameStart)
                ++k;
        }
        return false;
    }

    // Reads a leading number and ignores what follows: " 7abc" gives 7 and "-3" gives -3. Without
    // a digit the list starts at 1.
    static int listStart(const std::string &text)
    {
        size_t k = 0;
        while (k < text.size() && IsHtmlSpace(static_cast<unsigned char>(text[k])))
            ++k;
        bool negative = false;
        if (k < text.size() && (text[k] == '-' || text[k] == '+'))
            negative = text[k++] == '-';
        long long value = 0;
        bool any = false;
        for (; k < text.size() && IsAsciiDigit(text[k]); ++k) {
            any = true;
            // Capped at each digit, so a long row of digits cannot overflow; the sign is applied
            // afterwards.
            value = std::min<long long>(value * 10 + (text[k] - '0'), kMaxListNumber);
        }
        if (!any)
            return 1;
        return static_cast<int>(negative ? -value : value);
    }

    void openTag(Tag tag, const std::string &name, size_t attributesFrom, size_t tagEnd)
    {
        switch (tag) {
        case Tag::Block:
            paragraphBoundary();
            break;
        case Tag::Heading:
            // flush() has to come before start(), which overwrites cur_ without saving it.
            flush();
            start(Block::Kind::Heading);
            // Levels stop at 3: "h2" gives 2, and "h5" gives 3.
            cur_.level = std::min(name[1] - '0', 3);
            break;
        case Tag::Pre:
            flush();
            // Preformatted text is monospaced as well, so both counters rise here and fall
            // together at the close tag.
            Open(pre_);
            Open(mono_);
            start(defaultKind());
            // A line end right after <pre> is not part of the text.
            if (i_ < in_.size() && in_[i_] == '\r')
                ++i_;
            if (i_ < in_.size() && in_[i_] == '\n')
                ++i_;
            break;
        case Tag::UnorderedList:
        case Tag::OrderedList: {
            flush();
            int first = 1;
            std::string value;
            if (tag == Tag::OrderedList && attribute(attributesFrom, tagEnd, "start", &value))
                first = listStart(value);
            // Beyond the kept depth a list is counted but its kind and number are lost. closeTag
            // takes from that count first, so the close tags still pair with the right lists.
            if (lists_.size() < kMaxKeptNesting)
                lists_.push_back({tag == Tag::OrderedList, first});
            else
                Open(deeperLists_);
            break;
        }
        case Tag::ListItem:
            listItem();
            break;
        case Tag::Table:
            flush();
            // Each kept table pushes its own number. After a nested table 2 closes, the rows that
            // follow belong to table 1 again.
            if (tables_.size() < kMaxKeptNesting)
                tables_.push_back(nextTable());
            else
                Open(deeperTables_);
            break;
        case Tag::Row:
            row();
            break;
        case Tag::Cell:
        case Tag::HeaderCell:
            cell(tag == Tag::HeaderCell);
            break;
        case Tag::Break:
            lineBreak();
            break;
        case Tag::Rule:
            // A rule leaves nothing in the result except the end of the block before it.
            flush();
            break;
        case Tag::Bold:
            Open(bold_);
            break;
        case Tag::Italic:
            Open(italic_);
            break;
        case Tag::Mono:
            Open(mono_);
            break;
        case Tag::Skipped:
            skipContent(name);
            break;
        case Tag::Unknown:
            break;
        }
    }

    void closeTag(Tag tag)
    {
        switch (tag) {
        case Tag::Block:
            if (!rowOpen_)  // a paragraph within a cell ends with its cell
                flush();
            break;
        case Tag::Heading:
        case Tag::ListItem:
        case Tag::Rule:
            flush();
            break;
        case Tag::Pre:
            flush();
            Close(pre_);
            Close(mono_);
            break;
        case Tag::UnorderedList:
        case Tag::OrderedList:
            flush();
            // The innermost lists are the counted ones, so they must go before any kept one.
            if (deeperLists_ > 0)
                Close(deeperLists_);
            else if (!lists_.empty())
                lists_.pop_back();
            break;
        case Tag::Table:
            flush();
            if (deeperTables_ > 0)
                Close(deeperTables_);
            else if (!tables_.empty())
                tables_.pop_back();
            break;
        case Tag::Row:
            endCell();
            flush();
            break;
        case Tag::Cell:
        case Tag::HeaderCell:
            endCell();
            break;
        case Tag::Bold:
            Close(bold_);
            break;
        case Tag::Italic:
            Close(italic_);
            break;
        case Tag::Mono:
            Close(mono_);
            break;
        case Tag::Break:
            lineBreak();  // </br> is taken as <br>, as browsers do
            break;
        // The content was already passed over at the open tag, so a close tag met here is a stray
        // one.
        case Tag::Skipped:
        case Tag::Unknown:
            break;
        }
    }

    // Past the close tag of `name` (any letter case), or to the end.
    void skipContent(const std::string &name)
    {
        const size_t n = in_.size();
        for (size_t k = i_; k + 1 < n; ++k) {
            if (in_[k] != '<' || in_[k + 1] != '/')
                continue;
            size_t m = 0;
            while (m < name.size() && k + 2 + m < n && AsciiLower(in_[k + 2 + m]) == name[m])
                ++m;
            const size_t after = k + 2 + m;
            // The name must end here, or "</scripts>" would close a script. Spaces before the '>'
            // are accepted.
            if (m == name.size() &&
                (after >= n || (!IsAsciiLetter(in_[after]) && !IsAsciiDigit(in_[after])))) {
                const size_t end = in_.find('>', after);
                i_ = end == std::string::npos ? n : end + 1;
                return;
            }
        }
        // Without a close tag the rest of the input counts as skipped content.
        i_ = n;
    }

    void entity()
    {
        const size_t n = in_.size();
        size_t end = i_ + 1;
        // The search is bounded, so a '&' in ordinary text costs at most kMaxEntityLength
        // characters.
        while (end < n && end - i_ <= kMaxEntityLength &&
               (IsAsciiLetter(in_[end]) || IsAsciiDigit(in_[end]) || in_[end] == '#'))
            ++end;
        char32_t code = 0;
        // Requiring at least one character gives DecodeReference the non-empty range it needs;
        // "&;" stays text.
        if (end < n && in_[end] == ';' && end > i_ + 1 &&
            DecodeReference(in_, i_ + 1, end, &code)) {
            i_ = end + 1;
            // The character goes straight to the text, so "&lt;b&gt;" shows "<b>" and opens no
            // tag.
            character(code);
            return;
        }
        // Moves past the '&' alone. The rest is read normally, so "AT&T" and an unknown "&foo;"
        // appear unchanged.
        ++i_;  // not an entity: the '&' is text
        character('&');
    }

    // ---- blocks ----------------------------------------------------------------------------

    Block::Kind defaultKind() const
    {
        if (rowOpen_)
            return Block::Kind::TableRow;
        // Text in a list but outside an item becomes a list item without a marker, at the list's
        // depth.
        if (!lists_.empty() || deeperLists_ > 0)
            return Block::Kind::ListItem;
        return Block::Kind::Paragraph;
    }

    int listDepth() const
    {
        // Added as long long because the stack size plus a saturated counter can exceed int.
        const long long depth = static_cast<long long>(lists_.size()) + deeperLists_;
        return static_cast<int>(std::min<long long>(depth, INT_MAX));
    }

    int nextTable()
    {
        if (tableCount_ < INT_MAX)
            ++tableCount_;
        return tableCount_;
    }

    // Drops whatever cur_ held, so callers flush first or have checked that no block is open.
    void start(Block::Kind kind)
    {
        cur_ = Block{};
        cur_.kind = kind;
        // An <li> outside any list is treated as depth 1.
        if (kind == Block::Kind::ListItem)
            cur_.depth = std::max(1, listDepth());
        if (kind == Block::Kind::TableRow) {
            // A row after the last </table> takes the number of the latest table.
            cur_.table = tables_.empty() ? tableCount_ : tables_.back();
            rowOpen_ = true;
        }
        open_ = true;
        pendingSpace_ = false;
    }

    // A no-break space counts as text, because its bytes are none of the three tested here.
    static bool hasText(const Block &b)
    {
        for (const Run &r : b.runs)
            for (char c : r.text)
                if (c != ' ' && c != '\t' && c != '\n')
                    return true;
        return false;
    }

    // Works back across runs and removes those it empties. Other code reads the last character of
    // the last run, so no empty run may remain.
    void trimTrailingSpaces()
    {
        while (!cur_.runs.empty()) {
            std::string &t = cur_.runs.back().text;
            while (!t.empty() && t.back() == ' ')
                t.pop_back();
            if (!t.empty())
                return;
            cur_.runs.pop_back();
        }
    }

    void flush()
    {
        if (open_) {
            trimTrailingSpaces();
            // A line break at the end of a block adds no line, as in a browser.
            if (hasText(cur_) && cur_.runs.back().text.back() == '\n') {
                // One break is dropped, not all: "a<br>" gives "a", while "a<br><br>" keeps "a"
                // and one line end. Spaces before the break are exposed by this and trimmed again.
                cur_.runs.back().text.pop_back();
                trimTrailingSpaces();
            }
            const bool marked = cur_.kind == Block::Kind::ListItem && !cur_.marker.empty();
            const bool lineBreaks = !cur_.runs.empty() && cur_.kind != Block::Kind::TableRow;
            // An empty item survives through its marker, and a block of nothing but line breaks
            // survives as blank lines. A row needs real text, since its tabs alone show nothing.
            if (marked || hasText(cur_) || lineBreaks)
                blocks_.push_back(std::move(cur_));
        }
        // cur_ may have been moved from, so it is rebuilt before its next use. The style counters
        // are left alone: a <b> open across two paragraphs applies to both.
        cur_ = Block{};
        open_ = false;
        rowOpen_ = false;
        headerCell_ = false;
        cells_ = 0;
        pendingSpace_ = false;
    }

    // <p> and its kind: a new block, but a list item that has nothing yet
    // keeps its marker for the paragraph's text.
    void paragraphBoundary()
    {
        // So "<li><p>x" gives one item with its marker and text, not an empty item followed by a
        // paragraph.
        if (open_ && !hasText(cur_) && cur_.kind == Block::Kind::ListItem)
            return;
        if (open_ && cur_.kind == Block::Kind::TableRow)
            return;  // a paragraph within a cell stays in its row
        flush();
    }

    void listItem()
    {
        flush();
        start(Block::Kind::ListItem);
        // Bullets alternate with the depth, odd and even. Lists deeper than those kept get bullets
        // too, since it is not known whether they are ordered.
        if (lists_.empty() || deeperLists_ > 0 || !lists_.back().ordered) {
            cur_.marker = cur_.depth % 2 == 1 ? "\xE2\x80\xA2" : "\xE2\x80\x93";  // • or –
        } else {
            // A reference, so the count goes on in the list itself: start="5" gives "5." and then
            // "6.". At the limit the number repeats.
            int &number = lists_.back().next;
            cur_.marker = std::to_string(number) + ".";
            if (number < kMaxListNumber)
                ++number;
        }
    }

    void row()
    {
        flush();
        if (tables_.empty() && deeperTables_ == 0 && tableCount_ == 0)
            nextTable();  // a row outside any table is a table of its own
        start(Block::Kind::TableRow);
    }

    void cell(bool header)
    {
        // A cell without a row opens one, which also resets the cell count.
        if (!open_ || cur_.kind != Block::Kind::TableRow)
            row();
        endCell();
        headerCell_ = header;
        // The tab goes before each cell but the first, so empty cells keep their column: a,
        // nothing, c gives "a", two tabs, "c".
        if (cells_ > 0) {
            trimTrailingSpaces();
            appendRaw("\t");
        }
        ++cells_;
        // A space between the cell tags must not become the cell's first character.
        pendingSpace_ = false;
    }

    // Ends the header's bold. The row stays open and cells_ is kept, so the next cell still gets
    // its tab.
    void endCell() { headerCell_ = false; }

    void lineBreak()
    {
        if (!open_)
            start(defaultKind());
        // Spaces on both sides of a break vanish: those written are trimmed here, and a waiting
        // one is dropped below.
        trimTrailingSpaces();
        appendRaw("\n");
        pendingSpace_ = false;
    }

    // ---- text ------------------------------------------------------------------------------

    void character(char32_t c)
    {
        if (pre_ > 0) {
            if (c == '\r') {
                // i_ is already behind the '\r', so this sees the byte after it and a CR LF pair
                // gives one line end.
                if (i_ < in_.size() && in_[i_] == '\n')
                    return;  // the '\n' ends the line
                c = '\n';
            }
            if (c == '\n') {
                if (!open_)
                    start(defaultKind());
                appendRaw("\n");
                return;
            }
            // A tab becomes four spaces, because a tab in the runs stands for a cell boundary.
            if (c == '\t') {
                appendChar(' ');
                appendChar(' ');
                appendChar(' ');
                appendChar(' ');
                return;
            }
            if (c == ' ' || c == '\f') {
                appendChar(' ');
                return;
            }
        } else if (IsHtmlSpace(c)) {
            // The space takes the style it stands in: "<b>a</b> b" has a plain one.
            if (!pendingSpace_)
                spaceStyle_ = style();
            // The space is held back until a visible character follows, so a row of spaces becomes
            // one and those at the end of a block are not written.
            pendingSpace_ = true;
            return;
        }
        // Returns before the waiting space is used, so a control character does not bring it out.
        if (c < 0x20 || c == 0x7F)
            return;  // control characters show nothing
        if (pendingSpace_) {
            pendingSpace_ = false;
            // No space is written at the start of a block, after a line break or at the start of a
            // cell.
            if (open_ && !cur_.runs.empty()) {
                const char last = cur_.runs.back().text.back();
                if (last != '\n' && last != '\t')
                    appendRaw(" ", spaceStyle_);
            }
        }
        appendChar(c);
    }

    void appendChar(char32_t c)
    {
        std::string bytes;
        AppendUtf8(bytes, c);
        appendRaw(bytes);
    }

    Run style() const
    {
        Run r;
        // A header cell is bold without touching bold_, so a missing </th> leaves no bold behind
        // in later blocks.
        r.bold = bold_ > 0 || headerCell_;
        r.italic = italic_ > 0;
        r.mono = mono_ > 0;
        return r;
    }

    void appendRaw(const std::string &bytes) { appendRaw(bytes, style()); }

    // Text goes on in the last run while the style is the same, otherwise a new run begins. The
    // bytes must not be empty, or a run without text could arise.
    void appendRaw(const std::string &bytes, const Run &style)
    {
        if (!open_)
            start(defaultKind());
        // The pushed style has empty text, so it serves directly as the new run.
        if (cur_.runs.empty() || cur_.runs.back().bold != style.bold ||
            cur_.runs.back().italic != style.italic || cur_.runs.back().mono != style.mono)
            cur_.runs.push_back(style);
        cur_.runs.back().text += bytes;
    }

    struct List {
        bool ordered;
        // The number of the next item, counted on by listItem.
        int next;
    };

    // Every position in this class is a byte index into this string.
    const std::string &in_;
    size_t i_ = 0;
    bool noTagEnd_ = false;
    std::vector<Block> blocks_;
    Block cur_;
    bool open_ = false;
    bool pendingSpace_ = false;
    // The style where the waiting space stood, valid while pendingSpace_ is set.
    Run spaceStyle_;
    int bold_ = 0;
    int italic_ = 0;
    int mono_ = 0;
    int pre_ = 0;
    std::vector<List> lists_;
    int deeperLists_ = 0;
    std::vector<int> tables_;
    int deeperTables_ = 0;
    // Numbers run from 1 across the whole text and are not reused, so rows of different tables can
    // be told apart.
    int tableCount_ = 0;
    // Set by start() and cleared by flush(), so it is true just while cur_ is a table row.
    bool rowOpen_ = false;
    bool headerCell_ = false;
    int cells_ = 0;
};

}  // namespace

std::string Block::text() const
{
    std::string t;
    for (const Run &r : runs)
        t += r.text;
    return t;
}

// The blocks hold copies of the text, so they stay valid after the input is gone.
std::vector<Block> ParseHtmlSubset(const std::string &html)
{
    return Parser(html).run();
}

// Blocks are separated by a line end, with none after the last, and no blocks give an empty
// string. An item reads as its marker, a tab and its text; breaks and cell tabs within a block
// stay as they are.
std::string PlainText(const std::vector<Block> &blocks)
{
    std::string out;
    for (size_t k = 0; k < blocks.size(); ++k) {
        if (k > 0)
            out += '\n';
        if (blocks[k].kind == Block::Kind::ListItem && !blocks[k].marker.empty())
            out += blocks[k].marker + "\t";
        out += blocks[k].text();
    }
    return out;
}

}  // namespace korvex::html
