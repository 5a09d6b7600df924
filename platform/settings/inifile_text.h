// Internal to the INI-file library: the text held in memory, the rules for
// names that reading and writing share, and the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ini_text {

constexpr std::size_t kMaxLineChars = 255;  // the rest of a longer line is dropped
constexpr char kLineEnd[] = "\r\n";
constexpr std::string_view kLinePieceMark = " Line";

struct IniItem {
    std::string name;
    std::string value;  // as between the quotes in the file: still escaped
    bool quoted = false;
    std::string comments;  // comment lines above the item, joined by CR LF
};

struct IniSection {
    std::string name;
    std::string comments;
    std::vector<IniItem> items;
};

}  // namespace ini_text

struct IniTextObject {
    bool sorted = true;
    std::string header;   // comment lines at the top, joined by CR LF; empty: none
    std::string trailer;  // comment lines at the end
    std::vector<ini_text::IniSection> sections;
};

namespace ini_text {

bool isWhiteSpace(char c);
std::string_view trimmed(std::string_view text);
// Name order: byte by byte without regard to letter case, a prefix first.
bool nameLess(std::string_view a, std::string_view b);
// Equal without case, and without the white space around them.
bool namesMatch(std::string_view a, std::string_view b);

// Reads a file's text, given in pieces of any size, into `into`: comments
// kept with what follows them, long values joined from their line pieces,
// sections and items sorted by name when `into.sorted` says so.
class Reader {
public:
    explicit Reader(IniTextObject &into);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    void feed(const char *data, std::size_t size);
    // Takes the last line and puts the text in order.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ini_text
