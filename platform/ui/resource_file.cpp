// The resource file's reader, and LoadPanel: a panel of the file read into its
// description, which the panel model builds.

#include "resource_file.h"
#include "paths.h"
#include "readable_file.h"
#include "userint.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace korvex {
namespace {

using json = nlohmann::json;

// A fault of the file's content, with the place and what is wrong there.
struct BadEntry {
    // The complete message, with the place first. ReadResourcePanel catches this type and hands
    // the text to its caller.
    std::string text;
};

// Layouts and tab pages nest far less; the limit keeps a hostile file from
// exhausting the stack of the reader and of the view that builds from it.
constexpr int kMaxDepth = 64;

// Never returns, so the code after a check can rely on the value. Around readPanel only BadEntry
// is caught, so the readers test a value's type before get(), which would throw the library's own
// exception.
[[noreturn]] void bad(const std::string &where, const std::string &what)
{
    throw BadEntry{where + ": " + what};
}

std::string inQuotes(const std::string &s)
{
    return "\"" + s + "\"";
}

// A name or title as part of a place: short, since every place below it repeats it.
std::string shortName(const std::string &s)
{
    constexpr size_t kMax = 48;
    if (s.size() <= kMax)
        return s;
    size_t end = kMax;
    // s[end] is the first byte left out. If it continues a character, the cut moves back to that
    // character's lead byte: a two-byte character at 47 and 48 is dropped whole and 47 bytes stay.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;  // not within a UTF-8 sequence
    return s.substr(0, end) + "...";
}

// Integral numbers within int's range; 3.0 is 3, as JSON writers may put it.
bool toInt(const json &v, int &out)
{
    // Unsigned must be tested first, because is_number_integer() is also true for it and a value
    // above the signed 64-bit range would wrap. `out` is written only on success.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT_MAX))
            return false;
        out = static_cast<int>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < INT_MIN || i > INT_MAX)
            return false;
        out = static_cast<int>(i);
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is checked before the cast, which is undefined for a double outside int's
        // range. The negated form also refuses NaN, and the floor test refuses 3.5.
        if (!(d >= INT_MIN && d <= INT_MAX) || d != std::floor(d))
            return false;
        out = static_cast<int>(d);
        return true;
    }
    return false;
}

// Points into the document, so it is valid only while that lives. A key whose value is null is
// still found: "title": null is a fault of type, not a missing title.
const json *member(const json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key is an empty text, and callers cannot tell the two apart. A value of another type
// is a fault.
std::string stringAt(const json &object, const char *key, const std::string &where)
{
    const json *v = member(object, key);
    if (!v)
        return {};
    if (!v->is_string())
        bad(where, inQuotes(key) + " is not a text");
    return v->get<std::string>();
}

// The fallback stands only for a missing key. A value that is present but has a fraction or
// exceeds int's range is a fault and is not replaced.
int intAt(const json &object, const char *key, int fallback, const std::string &where)
{
    const json *v = member(object, key);
    int value = fallback;
    if (v && !toInt(*v, value))
        bad(where, inQuotes(key) + " is not an integer");
    return value;
}

bool boolAt(const json &object, const char *key, bool fallback, const std::string &where)
{
    const json *v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        bad(where, inQuotes(key) + " is not true or false");
    return v->get<bool>();
}

double numberAt(const json &object, const char *key, double fallback, const std::string &where)
{
    const json *v = member(object, key);
    if (!v)
        return fallback;
    // The type is tested before get<double>(), which would throw on a text.
    if (!v->is_number() || !std::isfinite(v->get<double>()))
        bad(where, inQuotes(key) + " is not a number");
    return v->get<double>();
}

const json &arrayAt(const json &object, const char *key, const std::string &where)
{
    // Static because a reference is returned: a missing array must outlive this call just as one
    // inside the document does.
    static const json empty = json::array();
    const json *v = member(object, key);
    if (!v)
        return empty;
    if (!v->is_array())
        bad(where, inQuotes(key) + " is not an array");
    return *v;
}

// The model keeps a text kind's value as bytes, one per character: UTF-8 to
// Latin-1, '?' for a character beyond U+00FF. The parser has checked the UTF-8.
std::string latin1(const std::string &utf8)
{
    std::string bytes;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone tells how many bytes the character takes, so a three-byte character
        // becomes one '?' and not three.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (length == 1)
            bytes += static_cast<char>(lead);
        else if (length == 2 && lead < 0xC4 && i + 1 < utf8.size())
            bytes += static_cast<char>(((lead & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
        else
            bytes += '?';
        i += length;
    }
    return bytes;
}

// ---- The layout -----------------------------------------------------------------------

struct LayoutReader {
    const std::set<int> &numbers;  // the panel's controls
    // Shared by the whole recursion, so a control placed twice is found even in different
    // branches. Each tab page is read with a reader of its own.
    std::set<int> placed;

    // Accepts only numbers in `numbers`, so the set must be complete before the layout is read.
    int controlNumber(const json &v, const std::string &where, const char *what)
    {
        int number = 0;
        if (!toInt(v, number))
            bad(where, std::string(what) + " is not an integer");
        if (!numbers.count(number))
            bad(where,
                std::string(what) + " " + std::to_string(number) + " is no control of this panel");
        return number;
    }

    // Reads one node and, through itself, everything below it. `cell` is true for a grid's cells,
    // where null is allowed, and `where` grows with each level so that a fault names its exact
    // place.
    LayoutNode node(const json &v, const std::string &where, bool cell, int depth = 0)
    {
        LayoutNode n;
        // The outermost node has depth 0, so nodes down to depth 64 are read and one at 65 is
        // refused before it goes deeper.
        if (depth > kMaxDepth)
            bad(where, "the layout is nested too deeply");
        // An untouched LayoutNode stands for an empty cell, which keeps the cells after it in
        // their columns.
        if (v.is_null() && cell)
            return n;
        // A control is written as its bare number. Fractions come here too, and controlNumber
        // refuses them.
        if (v.is_number()) {
            n.type = LayoutNode::Type::Control;
            n.control = controlNumber(v, where, "control");
            // insert() reports false in `second` when the number was already there.
            if (!placed.insert(n.control).second)
                bad(where, "control " + std::to_string(n.control) + " is placed twice");
            return n;
        }
        if (!v.is_object())
            bad(where, cell ? "a cell is not a control number, an object or null"
                            : "an item is not a control number or an object");
        static const std::pair<const char *, LayoutNode::Type> types[] = {
            {"vbox", LayoutNode::Type::VBox},       {"hbox", LayoutNode::Type::HBox},
            {"grid", LayoutNode::Type::Grid},       {"group", LayoutNode::Type::Group},
            {"form", LayoutNode::Type::Form},       {"stretch", LayoutNode::Type::Stretch},
            {"spacing", LayoutNode::Type::Spacing},
        };
        const std::string type = stringAt(v, "type", where);
        bool known = false;
        for (const auto &[name, t] : types)
            if (type == name) {
                n.type = t;
                known = true;
            }
        // A missing and an empty "type" both arrive as an empty text and share one message.
        if (!known)
            bad(where, type.empty() ? "a node without \"type\"" : "unknown type " + inQuotes(type));
        n.title = stringAt(v, "title", where);
        n.stretch = intAt(v, "stretch", 0, where);
        n.factor = intAt(v, "factor", 1, where);
        n.size = intAt(v, "size", 8, where);
        // Without the key the label keeps LayoutNode's own default, where stringAt alone would put
        // an empty text.
        if (member(v, "label"))
            n.label = stringAt(v, "label", where);
        // A buddy must be a control of the panel but is not entered in `placed`: it is only
        // referred to here and still has its own place in the layout.
        if (const json *buddy = member(v, "buddy"))
            n.buddy = controlNumber(*buddy, where, "\"buddy\"");

        // The place for everything below, such as `panel 3, layout, group "Port" item 2`.
        const std::string inside =
            where + ", " + type + (n.title.empty() ? "" : " " + inQuotes(shortName(n.title)));
        const json &items = arrayAt(v, "items", where);
        if (!items.empty() &&
            (n.type == LayoutNode::Type::Stretch || n.type == LayoutNode::Type::Spacing))
            bad(where, "a " + type + " holds no items");
        // A grid's items are rows, and each row is an array of cells. Rows may differ in length;
        // they are stored as read, without filling up the shorter ones.
        if (n.type == LayoutNode::Type::Grid) {
            for (size_t r = 0; r < items.size(); ++r) {
                const std::string row = inside + " row " + std::to_string(r + 1);
                if (!items[r].is_array())
                    bad(row, "a row is not an array");
                std::vector<LayoutNode> cells;
                for (size_t c = 0; c < items[r].size(); ++c)
                    cells.push_back(
                        node(items[r][c], row + " cell " + std::to_string(c + 1), true, depth + 1));
                n.rows.push_back(std::move(cells));
            }
        } else {
            for (size_t i = 0; i < items.size(); ++i)
                n.items.push_back(
                    node(items[i], inside + " item " + std::to_string(i + 1), false, depth + 1));
        }
        return n;
    }
};

// ---- Panels and controls ------------------------------------------------------------

std::string describeControl(const json &c, size_t index)
{
    // Runs before the entry is checked, so it must cope with faulty ones. Without a usable number
    // it tells the position from 1: the second entry is "control entry 2".
    int number = 0;
    const json *n = member(c, "number");
    std::string d = n && toInt(*n, number) ? "control " + std::to_string(number)
                                           : "control entry " + std::to_string(index + 1);
    const json *constant = member(c, "constant");
    if (constant && constant->is_string())
        d += " (" + shortName(constant->get<std::string>()) + ")";
    return d;
}

// What only a view draws from: the panel's and the control's keys alike.
ResourceEntry viewEntry(const json &entry, const std::string &where)
{
    ResourceEntry r;
    r.constant = stringAt(entry, "constant", where);
    r.width = intAt(entry, "width", 0, where);
    r.height = intAt(entry, "height", 0, where);
    const std::string encoding = stringAt(entry, "encoding", where);
    // A missing encoding counts as "local". Any other word is refused, so that a misspelt one does
    // not quietly become local.
    if (!encoding.empty() && encoding != "local" && encoding != "latin1")
        bad(where, "\"encoding\" is " + inQuotes(encoding) + ", not \"local\" or \"latin1\"");
    r.latin1 = encoding == "latin1";
    r.placeholder = stringAt(entry, "placeholder", where);
    r.monospace = boolAt(entry, "monospace", false, where);
    r.suffix = stringAt(entry, "suffix", where);
    r.minWidth = intAt(entry, "minWidth", 0, where);
    r.richText = boolAt(entry, "richText", false, where);
    r.document = boolAt(entry, "document", false, where);
    r.lines = intAt(entry, "lines", 0, where);
    r.acceptsDrops = boolAt(entry, "acceptsDrops", false, where);
    r.large = boolAt(entry, "large", false, where);
    return r;
}

// Declared ahead because readControl and readPanel call each other: a tab control holds pages, and
// each page is read as a panel.
PanelDescription readPanel(const json &entry, const std::string &where, int depth);

ControlDescription readControl(const json &c, const std::string &here, int depth)
{
    ControlDescription s;
    const json *number = member(c, "number");
    // The number is the one key a control must have, as the layout refers to it. The other keys
    // read here fall back to a default.
    if (!number || !toInt(*number, s.number))
        bad(here, "missing or non-integer \"number\"");
    s.kind = stringAt(c, "kind", here);
    s.constant = stringAt(c, "constant", here);
    s.callback = stringAt(c, "callback", here);
    s.label = stringAt(c, "label", here);
    s.tooltip = stringAt(c, "tooltip", here);
    s.dimmed = boolAt(c, "dimmed", false, here);
    s.visible = boolAt(c, "visible", true, here);
    s.onColor = intAt(c, "onColor", VAL_GREEN, here);
    s.offColor = intAt(c, "offColor", VAL_GRAY, here);
    s.maxLength = intAt(c, "maxLength", 1023, here);
    s.minimum = intAt(c, "min", 0, here);
    s.maximum = intAt(c, "max", 0x7fffffff, here);
    s.interval = numberAt(c, "interval", 0.0, here);
    // The type of "value" decides where it goes. A text goes to `text` for every kind, while a
    // number goes to `value` and sets `hasValue`, which tells a given 0 from no value at all.
    if (const json *initial = member(c, "value")) {
        if (initial->is_string()) {
            // Only this text is turned into Latin-1 bytes; labels, tooltips and titles stay in
            // UTF-8.
            s.text = latin1(initial->get<std::string>());
        } else if (s.kind == "slide") {
            // A slide may have a fraction. For the other kinds intAt below refuses 2.5 but takes
            // 3.0 as 3.
            s.value = numberAt(c, "value", 0.0, here);
            s.hasValue = true;
        } else if (initial->is_number()) {
            s.value = intAt(c, "value", 0, here);
            s.hasValue = true;
        } else {
            bad(here, "\"value\" is neither a number nor a text");
        }
    }
    const json &entries = arrayAt(c, "entries", here);
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string at = here + ", entry " + std::to_string(i + 1);
        if (!entries[i].is_object())
            bad(at, "an entry is not an object");
        s.entries.push_back({stringAt(entries[i], "label", at), intAt(entries[i], "value", 0, at),
                             stringAt(entries[i], "tooltip", at)});
    }
    // "pages" is read only for a tab; on another kind the key is ignored. Pages are numbered from
    // 0 in messages, unlike the entries above, which start at 1.
    if (s.kind == "tab") {
        const json &pages = arrayAt(c, "pages", here);
        for (size_t i = 0; i < pages.size(); ++i) {
            const std::string at = here + ", page " + std::to_string(i);
            if (!pages[i].is_object())
                bad(here, "a page entry is not an object");
            // The outer panel has depth 0 and each page one more, so a page at depth 64 is still
            // read but may hold no pages itself.
            if (depth >= kMaxDepth)
                bad(at, "tabs are nested too deeply");
            s.pages.push_back(readPanel(pages[i], at, depth + 1));
        }
    }
    s.resource = std::make_shared<const ResourceEntry>(viewEntry(c, here));
    return s;
}

// Serves both for a panel of the file and for a tab page. The controls come first because they
// fill `numbers`, against which the layout is checked.
PanelDescription readPanel(const json &entry, const std::string &where, int depth)
{
    PanelDescription description;
    description.id = intAt(entry, "id", 0, where);
    description.title = stringAt(entry, "title", where);
    description.callback = stringAt(entry, "callback", where);
    const json &controls = arrayAt(entry, "controls", where);
    std::set<int> numbers;
    for (size_t i = 0; i < controls.size(); ++i) {
        if (!controls[i].is_object())
            bad(where, "a control entry is not an object");
        description.controls.push_back(
            readControl(controls[i], where + ", " + describeControl(controls[i], i), depth));
        numbers.insert(description.controls.back().number);
    }
    ResourceEntry view = viewEntry(entry, where);
    if (const json *layout = member(entry, "layout")) {
        // The reader keeps a reference to `numbers`, so it must not outlive this function. A
        // page's layout starts again at depth 0, apart from the depth of the tabs.
        LayoutReader reader{numbers, {}};
        view.layout = reader.node(*layout, where + ", layout", false);
    }
    description.resource = std::make_shared<const ResourceEntry>(std::move(view));
    return description;
}

// "syntax error while parsing …" out of the parser's "[json.exception.parse_error.101]
// parse error at line 2, column 4: syntax error while parsing …" (the place is
// told our way), "number overflow parsing '1E999'" out of
// "[json.exception.out_of_range.406] number overflow parsing '1E999'".
std::string parserText(const json::exception &e)
{
    // Each piece is cut only if the text has the expected shape; a text of another shape comes
    // back whole.
    std::string what = e.what();
    if (const size_t id = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && id != what.npos)
        what.erase(0, id + 2);
    if (what.rfind("parse error", 0) == 0)
        if (const size_t colon = what.find(": "); colon != std::string::npos)
            what.erase(0, colon + 2);
    return what;
}

// The line and column of the byte the parser stopped at.
std::string position(const std::string &text, size_t byte)
{
    // `byte` counts from 1, so the loop walks over the bytes before it. In "{\n x" byte 4 is the
    // x, which gives 2:2. Columns count bytes, so a character of two bytes moves them by two.
    int line = 1, column = 1;
    for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace

// Spares the callers a test for null: without an entry they get a shared one with default values.
// Otherwise the reference is good only while someone holds the entry.
const ResourceEntry &resourceOf(const std::shared_ptr<const ResourceEntry> &entry)
{
    static const ResourceEntry none;
    return entry ? *entry : none;
}

// On success `description` holds the first panel with this id. On failure it is left as it was and
// `error` holds the full message.
bool ReadResourcePanel(const std::string &text, const std::string &where, int resourceId,
                       PanelDescription &description, std::string &error)
{
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error &e) {
        // Only parse_error knows the byte where it stopped. It derives from json::exception, so
        // its handler must stand before the general one.
        error = where + ":" + position(text, e.byte) + ": " + parserText(e);
        return false;
    } catch (const json::exception &e) {  // a number beyond double's range
        error = where + ": " + parserText(e);
        return false;
    }
    const json *panels = document.is_object() ? member(document, "panels") : nullptr;
    if (!panels || !panels->is_array()) {
        error = where + ": expected an object with a \"panels\" array";
        return false;
    }
    // Panels with another id are passed over without a look at their content, so a fault in one of
    // them does not stop this one from loading. Entries without an integer id are skipped too.
    for (const json &p : *panels) {
        const json *id = p.is_object() ? member(p, "id") : nullptr;
        int number = 0;
        if (!id || !toInt(*id, number) || number != resourceId)
            continue;
        try {
            // The assignment happens only after readPanel has finished, so a fault halfway leaves
            // no partly filled description.
            description = readPanel(p, where + ": panel " + std::to_string(resourceId), 0);
        } catch (const BadEntry &e) {
            error = e.text;
            return false;
        }
        return true;
    }
    error = where + ": no panel with resource id " + std::to_string(resourceId);
    return false;
}

namespace {

// A name with a slash or backslash is taken as it stands. A bare name is looked for in
// ResourceDirectory() if that is set, with no fallback should the file not be there, and otherwise
// where FindDataFile finds it.
std::string resourcePath(const char *fileName)
{
    std::string name = fileName ? fileName : "";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return name;
    std::string directory = ResourceDirectory();
    if (directory.empty()) {
        // Beside the program, else the installed data folder; when neither has
        // it, the name beside the program, for the message.
        const std::string found = FindDataFile(name.c_str());
        if (!found.empty())
            return found;
        directory = ProgramDirectory();
        if (directory.empty())
            return "(unknown program folder)/" + name;
    }
    return directory + "/" + name;
}

// Stores the message and returns the code, so a caller can do both in one return statement.
int fail(const std::string &text)
{
    SetLastUiErrorText(text);
    return UIE_RESOURCE_FILE;
}

}  // namespace
}  // namespace korvex

// The panel is read and checked completely before LoadPanelFromDescription is called, so a faulty
// file never leads to a half-built panel. That call's result is returned unchanged.
int LoadPanel(int parentPanel, const char *fileName, int resourceId)
{
    using namespace korvex;
    const std::string path = resourcePath(fileName);
    // Only a regular file, opened without blocking, and of a sensible size.
    std::string why;
    std::FILE *file = OpenFileToRead(path.c_str(), "rb", kSmallFileMaxBytes, &why);
    if (!file)
        return fail(path + ": " + (why.empty() ? "cannot be opened" : why));
    std::string text;
    char buffer[65536];
    size_t got = 0;
    // The size is checked again while reading, as a file can grow after it was opened. The text
    // exceeds the limit by at most one buffer before the loop stops, and that excess is what the
    // test below detects.
    while (text.size() <= static_cast<size_t>(kSmallFileMaxBytes) &&
           (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    // The error flag must be read before fclose(), after which the stream may not be used. Closing
    // before the checks covers the failing paths as well.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return fail(path + ": cannot be read");
    if (text.size() > static_cast<size_t>(kSmallFileMaxBytes))
        return fail(path + ": is too large (more than " + std::to_string(kSmallFileMaxBytes) +
                    " bytes)");
    PanelDescription description;
    std::string error;
    if (!ReadResourcePanel(text, path, resourceId, description, error))
        return fail(error);
    return LoadPanelFromDescription(parentPanel, description,
                                    path + ": panel " + std::to_string(resourceId));
}
