// Reading the text of an INI file into memory.
#include "inifile_text.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ini_text {
namespace {

// Lowers A to Z only, whatever the locale. The result is unsigned, so bytes from 0x80 up sort
// after the letters instead of comparing as negative values.
unsigned char folded(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's characters and lasts no longer than they do; text of
// white space only gives an empty view.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWhiteSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Name order: byte by byte without regard to letter case, a prefix first.
bool nameLess(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = folded(a[i]), cb = folded(b[i]);
        if (ca != cb)
            return ca < cb;
    }
    // All shared bytes matched, so the shorter name comes first. Equal names give false, as the
    // strict ordering of std::stable_sort requires.
    return a.size() < b.size();
}

bool namesMatch(std::string_view a, std::string_view b)
{
    a = trimmed(a);
    b = trimmed(b);
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i]))
            return false;
    return true;
}

namespace {

// Takes one line at a time. Comment lines wait in pending_ until something claims them: the next
// section or item, the file header, or at the end the trailer.
class Parser {
public:
    explicit Parser(IniTextObject &into) : object_(into) {}

    void line(std::string_view raw)
    {
        std::size_t start = 0;
        while (start < raw.size() && isWhiteSpace(raw[start]))
            ++start;
        std::string_view text = raw.substr(start);
        if (!text.empty() && text.front() == ';') {
            // The raw line is kept, leading white space included. kLineEnd goes between comment
            // lines only, not after the last.
            if (!pending_.empty())
                pending_ += kLineEnd;
            pending_.append(raw.data(), raw.size());
            return;
        }
        if (!text.empty() && text.front() == '[') {
            // A line that begins with [ but is no valid header is not tried as an item, so "[x =
            // 1" is ignored.
            if (!sectionHeader(text))
                ignored();
            return;
        }
        if (!item(text))
            ignored();
    }

    void end()
    {
        if (!pending_.empty())
            object_.trailer = std::move(pending_);
        pending_.clear();
    }

private:
    bool sectionHeader(std::string_view text)
    {
        // The last ] closes the name: "[a]b]" gives the section "a]b", while "[a] x" is refused
        // for the text that follows.
        std::size_t close = text.rfind(']');
        if (close == std::string_view::npos || close == 0)
            return false;
        if (!trimmed(text.substr(close + 1)).empty())
            return false;
        std::string_view name = trimmed(text.substr(1, close - 1));
        if (name.empty())
            return false;
        IniSection section;
        section.name.assign(name.data(), name.size());
        section.comments = std::move(pending_);
        pending_.clear();
        object_.sections.push_back(std::move(section));
        return true;
    }

    bool item(std::string_view text)
    {
        // The first = divides the line: "a=b=c" is key "a" with value "b=c".
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            return false;
        std::string_view name = trimmed(text.substr(0, equals));
        std::string_view value = trimmed(text.substr(equals + 1));
        // Tested before the quotes are stripped, so "k =" is no item but k = "" is one, with an
        // empty value.
        if (name.empty() || value.empty())
            return false;
        // Returning true keeps line() from calling ignored(), and the comments above the dropped
        // item are discarded with it instead of becoming the header.
        if (object_.sections.empty()) {  // above the first header
            pending_.clear();
            return true;
        }
        IniItem entry;
        entry.name.assign(name.data(), name.size());
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
            entry.quoted = true;
        }
        entry.value.assign(value.data(), value.size());
        entry.comments = std::move(pending_);
        pending_.clear();
        object_.sections.back().items.push_back(std::move(entry));
        return true;
    }

    // Before the first section, a blank or unusable line turns the waiting comments into the
    // header, once. Otherwise they keep waiting: with "; a", blank, "; b", blank, "[s]", the
    // header is "; a" and "; b" goes to [s].
    void ignored()
    {
        if (object_.sections.empty() && object_.header.empty() && !pending_.empty()) {
            object_.header = std::move(pending_);
            pending_.clear();
        }
    }

    IniTextObject &object_;
    std::string pending_;  // comment lines not yet attached to anything
};

// Splits into lines (CR, LF, CR LF, LF CR, NUL) and hands each, cut to
// kMaxLineChars, to the parser.
class LineSplitter {
public:
    explicit LineSplitter(Parser &parser) : parser_(parser) {}

    void feed(const char *data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            char c = data[i];
            // Only the opposite character right after a line end is swallowed, so CR LF CR LF is
            // two line ends, and so is LF LF. The state is a member, so a pair split between two
            // feed() calls still counts once.
            if (pairedWith_ != 0) {
                char pair = pairedWith_;
                pairedWith_ = 0;
                if (c == pair)
                    continue;  // second half of CR LF or LF CR
            }
            if (c == '\r' || c == '\n' || c == '\0') {
                parser_.line(line_);
                line_.clear();
                lineOpen_ = false;
                if (c == '\r')
                    pairedWith_ = '\n';
                else if (c == '\n')
                    pairedWith_ = '\r';
                continue;
            }
            lineOpen_ = true;
            if (line_.size() < kMaxLineChars)
                line_ += c;
        }
    }

    void end()
    {
        // Passes on a last line without a line end. Input that ends in a line end must not yield
        // an extra empty line here, since that could turn trailing comments into the header.
        if (lineOpen_)
            parser_.line(line_);
        line_.clear();
        lineOpen_ = false;
    }

private:
    Parser &parser_;
    std::string line_;
    bool lineOpen_ = false;
    char pairedWith_ = 0;
};

// Whether a key has the form "<name> Line<digits>"; *first tells whether the
// number is 1, *nameLength where the name ends.
bool isLinePiece(std::string_view key, bool *first, std::size_t *nameLength)
{
    std::size_t mark = key.find(kLinePieceMark);
    if (mark == std::string_view::npos)
        return false;
    std::string_view digits = key.substr(mark + kLinePieceMark.size());
    if (digits.empty())
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    // Compared as text, so any number of digits is fine: "0001" and "1" are first, "10" and "0000"
    // are not.
    std::size_t firstNonZero = digits.find_first_not_of('0');
    *first = firstNonZero != std::string_view::npos && digits.substr(firstNonZero) == "1";
    *nameLength = mark;
    return true;
}

// Piece 1 starts a run, which lasts until an item that is no piece or is another piece 1. The run
// keeps the first piece's comments and quoted flag; a later piece with no run before it stays an
// item of its own.
void joinLinePieces(std::vector<IniItem> &items)
{
    std::vector<IniItem> joined;
    joined.reserve(items.size());
    for (std::size_t i = 0; i < items.size();) {
        bool first = false;
        std::size_t nameLength = 0;
        if (!isLinePiece(items[i].name, &first, &nameLength) || !first) {
            joined.push_back(std::move(items[i++]));
            continue;
        }
        IniItem run = std::move(items[i++]);
        std::string_view name = trimmed(std::string_view(run.name).substr(0, nameLength));
        // The name is a view into run.name itself, so it is copied to a new string before run.name
        // is replaced.
        run.name = std::string(name);
        while (i < items.size()) {
            bool nextFirst = false;
            std::size_t ignoredLength = 0;
            if (!isLinePiece(items[i].name, &nextFirst, &ignoredLength) || nextFirst)
                break;
            run.value += items[i].value;
            ++i;
        }
        joined.push_back(std::move(run));
    }
    items = std::move(joined);
}

template <typename T>
void sortByName(std::vector<T> &list)
{
    // Stable, so entries whose names differ only in case keep their file order.
    std::stable_sort(list.begin(), list.end(),
                     [](const T &a, const T &b) { return nameLess(a.name, b.name); });
}

// Joining must come before sorting, because it relies on file order: by name, "Line10" would come
// before "Line2".
void finishRead(IniTextObject &object)
{
    for (IniSection &section : object.sections) {
        joinLinePieces(section.items);
        if (object.sorted)
            sortByName(section.items);
    }
    if (object.sorted)
        sortByName(object.sections);
}

}  // namespace

// Members are initialised in this order, and each refers to the one before it, so the order must
// stay.
struct Reader::State {
    explicit State(IniTextObject &into) : object(into), parser(into), splitter(parser) {}
    IniTextObject &object;
    Parser parser;
    LineSplitter splitter;
};

Reader::Reader(IniTextObject &into) : state_(new State(into)) {}

Reader::~Reader() = default;

void Reader::feed(const char *data, std::size_t size)
{
    state_->splitter.feed(data, size);
}

// Call once, after the last feed(). The splitter ends first: its last line may be a comment that
// the parser then has to put in the trailer.
void Reader::finish()
{
    state_->splitter.end();
    state_->parser.end();
    finishRead(state_->object);
}

}  // namespace ini_text
