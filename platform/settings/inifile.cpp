// The INI-file library of the settings file.
#include "inifile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "inifile_internal.h"
#include "paths.h"
#include "readable_file.h"
#include "syscalls.h"

static_assert(sizeof(int) == 4, "settings integers are 32-bit");

namespace {

constexpr std::size_t kMaxLineChars = 255;       // the rest of a longer line is dropped
constexpr std::size_t kLongValueChars = 80;      // longer values are written in pieces
constexpr std::size_t kOutputBufferBytes = 16384;
constexpr int kTemporaryAttempts = 100000;       // random names: a clash is already rare
constexpr int kTemporaryAccessRefusals = 100;    // refused names skipped before giving up
constexpr std::size_t kReadChunkBytes = 65536;
constexpr long long kMaxFileBytes = kSmallFileMaxBytes;  // a settings file is a few hundred bytes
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

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWhiteSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

unsigned char folded(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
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

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string escaped(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0x0f];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// A "\x" without two hex digits after it stands for "x", like any other
// escaped character; nothing past the value is ever looked at.
std::string decoded(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size())
            break;  // a backslash that ends the value is dropped
        char e = value[i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
            if (value.size() - i > 2 && hexDigitValue(value[i + 1]) >= 0 &&
                hexDigitValue(value[i + 2]) >= 0) {
                out += static_cast<char>(hexDigitValue(value[i + 1]) * 16 +
                                         hexDigitValue(value[i + 2]));
                i += 2;
            } else {
                out += 'x';
            }
            break;
        default: out += e; break;
        }
    }
    return out;
}

}  // namespace

struct IniTextObject {
    bool sorted = true;
    std::string header;   // comment lines at the top, joined by CR LF; empty: none
    std::string trailer;  // comment lines at the end
    std::vector<IniSection> sections;
};

void IniTextDeleter::operator()(IniTextObject *object) const noexcept
{
    std::default_delete<IniTextObject>()(object);
}

namespace {

// ---- Reading -------------------------------------------------------------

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
            if (!pending_.empty())
                pending_ += kLineEnd;
            pending_.append(raw.data(), raw.size());
            return;
        }
        if (!text.empty() && text.front() == '[') {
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
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            return false;
        std::string_view name = trimmed(text.substr(0, equals));
        std::string_view value = trimmed(text.substr(equals + 1));
        if (name.empty() || value.empty())
            return false;
        if (object_.sections.empty()) {  // above the first header
            pending_.clear();
            return true;
        }
        IniItem entry;
        entry.name.assign(name.data(), name.size());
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
    std::size_t firstNonZero = digits.find_first_not_of('0');
    *first = firstNonZero != std::string_view::npos && digits.substr(firstNonZero) == "1";
    *nameLength = mark;
    return true;
}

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
    std::stable_sort(list.begin(), list.end(),
                     [](const T &a, const T &b) { return nameLess(a.name, b.name); });
}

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

// ---- Writing -------------------------------------------------------------

void appendLine(std::string &out, std::string_view text)
{
    out.append(text.data(), text.size());
    out += kLineEnd;
}

void appendItem(std::string &out, const IniItem &item)
{
    if (item.value.size() <= kLongValueChars) {
        out += item.name;
        out += " = ";
        if (item.quoted)
            out += '"';
        out += item.value;
        if (item.quoted)
            out += '"';
        out += kLineEnd;
        return;
    }
    // Each piece stands in its own quotes, so spaces at a cut survive.
    int number = 1;
    for (std::size_t at = 0; at < item.value.size(); at += kLongValueChars, ++number) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%s%04d", " Line", number);
        out += item.name;
        out += suffix;
        out += " = \"";
        out.append(item.value, at, kLongValueChars);
        out += '"';
        out += kLineEnd;
    }
}

std::string serialized(const IniTextObject &object)
{
    std::string out;
    if (!object.header.empty()) {
        appendLine(out, object.header);
        appendLine(out, "");
    }
    for (const IniSection &section : object.sections) {
        if (!section.comments.empty())
            appendLine(out, section.comments);
        out += '[';
        out += section.name;
        out += ']';
        out += kLineEnd;
        for (const IniItem &item : section.items) {
            if (!item.comments.empty())
                appendLine(out, item.comments);
            appendItem(out, item);
        }
        appendLine(out, "");
    }
    if (!object.trailer.empty())
        appendLine(out, object.trailer);
    return out;
}

std::string directoryPart(const std::string &path)
{
    for (std::size_t i = path.size(); i > 0; --i)
        if (fileIsPathSeparator(path[i - 1]))
            return path.substr(0, i);
    return std::string();
}

// Temporary files are named after the file they replace, "<name>.$$<random>.TMP",
// so that those left by an interrupted write are known as ours.
constexpr std::string_view kTemporaryMark = ".$$";
constexpr std::string_view kTemporaryEnd = ".TMP";
constexpr std::size_t kTemporaryRandomChars = 6;

bool isOurTemporary(const std::string &name, const std::string &target)
{
    const std::size_t prefix = target.size() + kTemporaryMark.size();
    if (name.size() != prefix + kTemporaryRandomChars + kTemporaryEnd.size() ||
        name.compare(0, target.size(), target) != 0 ||
        name.compare(target.size(), kTemporaryMark.size(), kTemporaryMark) != 0 ||
        name.compare(prefix + kTemporaryRandomChars, kTemporaryEnd.size(), kTemporaryEnd) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + kTemporaryRandomChars; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'z')))
            return false;
    return true;
}

std::string temporaryName(const std::string &target)
{
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";  // one case: Windows
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
    std::string name = target + std::string(kTemporaryMark);
    for (std::size_t i = 0; i < kTemporaryRandomChars; ++i)
        name += kChars[pick(random)];
    return name + std::string(kTemporaryEnd);
}

// " (<the system's words>)" for the errno a failed call left, if any.
std::string systemWords(int error)
{
    return error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
}

int failWith(int result, std::string *reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
    return result;
}

// The new content goes to a temporary file beside the target, onto the disk,
// and only then takes the target's place in one step: the target is never
// removed first, so any failure or crash leaves the old file whole. A
// symbolic link stays a link: the file at its end is replaced.
int writeFileSafely(const char *path, const std::string &content, std::string *reason)
{
    SystemCallTable &calls = SystemCalls();
    const std::string target = calls.fileResolve(path);
    const std::string directory = directoryPart(target);
    const std::string folder = directory.empty()     ? std::string(".")
                               : directory.size() == 1 ? directory
                                                       : directory.substr(0, directory.size() - 1);

    std::string what;
    if (calls.fileDescribe(target.c_str(), &what) == kFileFailed && !what.empty())
        return failWith(kIniNotWritable, reason, target + " " + what);

    // A read-only file is left alone even where its directory would allow
    // replacing it. A missing target is not created as a test: making the
    // temporary file tests the directory, and a crash between creating and
    // removing the target would leave an empty settings file behind.
    errno = 0;
    int descriptor = calls.fileOpenReadWrite(target.c_str());
    if (descriptor >= 0)
        calls.fileClose(descriptor);
    else if (descriptor != kFileMissing)
        return failWith(kIniNotWritable, reason,
                        target + " cannot be written" + systemWords(errno));

    // Files of writes that were cut short (killed, power lost) go first.
    const std::string targetName = target.substr(directory.size());
    for (const std::string &name : calls.fileList(directory.c_str()))
        if (isOurTemporary(name, targetName))
            calls.fileRemoveUnused((directory + name).c_str());

    std::string temporary;
    int refusals = 0;
    int lastError = 0;
    descriptor = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && descriptor < 0; ++attempt) {
        temporary = directory + temporaryName(targetName);
        errno = 0;
        descriptor = calls.fileCreateExclusive(temporary.c_str());
        lastError = errno;
        if (descriptor >= 0 || descriptor == kFileExists)
            continue;
        if (descriptor == kFileAccessDenied && ++refusals <= kTemporaryAccessRefusals)
            continue;
        break;
    }
    if (descriptor < 0)
        return failWith(kIniNoTemporaryFile, reason,
                        "the folder " + folder + " is not writable" + systemWords(lastError));

    bool written = true;
    errno = 0;
    for (std::size_t at = 0; written && at < content.size(); at += kOutputBufferBytes) {
        std::size_t size = std::min(kOutputBufferBytes, content.size() - at);
        written = calls.fileWrite(descriptor, content.data() + at, size) == 0;
    }
    if (written)
        written = calls.fileSync(descriptor) == 0;
    lastError = errno;
    if (calls.fileClose(descriptor) != 0)
        written = false;
    if (!written) {
        calls.fileRemove(temporary.c_str());
        return failWith(kIniWriteFailed, reason,
                        "writing a new file in " + folder + " failed" + systemWords(lastError));
    }
    errno = 0;
    if (calls.fileReplace(temporary.c_str(), target.c_str()) != 0) {
        lastError = errno;
        calls.fileRemove(temporary.c_str());
        return failWith(kIniReplaceFailed, reason,
                        "the new file could not take the place of " + target +
                            systemWords(lastError));
    }
    return 0;
}

IniSection *findSection(IniTextObject &object, std::string_view name)
{
    for (IniSection &section : object.sections)
        if (namesMatch(section.name, name))
            return &section;
    return nullptr;
}

const IniItem *findItem(const IniTextObject &object, const char *section, const char *key)
{
    for (const IniSection &candidate : object.sections) {
        if (!namesMatch(candidate.name, section))
            continue;
        for (const IniItem &item : candidate.items)
            if (namesMatch(item.name, key))
                return &item;
        return nullptr;  // the first section of that name is the one read
    }
    return nullptr;
}

bool hasLineEnd(std::string_view name)
{
    return name.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos;
}

bool writableSectionName(const char *name)
{
    return name != nullptr && !trimmed(name).empty() && !hasLineEnd(name);
}

// A key that would read back as something else is refused.
bool writableKeyName(const char *name)
{
    if (name == nullptr)
        return false;
    std::string_view key = trimmed(name);
    return !key.empty() && !hasLineEnd(key) && key.find('=') == std::string_view::npos &&
           key.front() != ';' && key.front() != '[';
}

int putItem(IniText &ini, const char *section, const char *key, std::string value, bool quoted)
{
    if (!ini)
        return kIniNullHandle;
    if (!writableSectionName(section) || !writableKeyName(key))
        return kIniBadArgument;
    IniTextObject &object = *ini.object();
    IniItem item;
    item.name = std::string(trimmed(key));
    item.value = std::move(value);
    item.quoted = quoted;

    IniSection *target = findSection(object, section);
    if (target == nullptr) {
        IniSection created;
        created.name = std::string(trimmed(section));
        created.items.push_back(std::move(item));
        auto at = object.sections.end();
        if (object.sorted)
            at = std::upper_bound(object.sections.begin(), object.sections.end(), created,
                                  [](const IniSection &a, const IniSection &b) {
                                      return nameLess(a.name, b.name);
                                  });
        object.sections.insert(at, std::move(created));
        return 0;
    }
    auto &items = target->items;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const IniItem &old) { return namesMatch(old.name, item.name); }),
                items.end());
    auto at = items.end();
    if (object.sorted)
        at = std::upper_bound(items.begin(), items.end(), item,
                              [](const IniItem &a, const IniItem &b) { return nameLess(a.name, b.name); });
    items.insert(at, std::move(item));
    return 0;
}

int parseInteger(std::string_view value, int *result)
{
    std::size_t i = 0;
    while (i < value.size() && isWhiteSpace(value[i]))
        ++i;
    if (i == value.size())
        return 0;  // empty or white space only: as if absent
    bool negative = false;
    if (value[i] == '+' || value[i] == '-')
        negative = value[i++] == '-';
    std::size_t digitsStart = i;
    long long magnitude = 0;
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    bool overflow = false;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        if (!overflow) {
            magnitude = magnitude * 10 + (value[i] - '0');
            overflow = magnitude > limit;
        }
        ++i;
    }
    if (i == digitsStart)
        return kIniInvalidInteger;
    while (i < value.size() && isWhiteSpace(value[i]))
        ++i;
    if (i != value.size() || overflow)
        return kIniInvalidInteger;
    *result = static_cast<int>(negative ? -magnitude : magnitude);
    return 1;
}

}  // namespace

// ---- The operations ------------------------------------------------------

IniText Ini_New(int sorted) noexcept
{
    IniText ini;
    try {
        ini.object_.reset(std::make_unique<IniTextObject>().release());
        ini.object_->sorted = sorted != 0;
    } catch (const std::bad_alloc &) {
        ini.object_.reset();
    }
    return ini;
}

void Ini_Dispose(IniText &ini) noexcept
{
    ini.object_.reset();
}

int Ini_ReadFromMemory(IniText &ini, const char *data, std::size_t size) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (data == nullptr && size != 0)
        return kIniBadArgument;
    try {
        IniTextObject read;
        read.sorted = ini.object()->sorted;
        Parser parser(read);
        LineSplitter splitter(parser);
        splitter.feed(data, size);
        splitter.end();
        parser.end();
        finishRead(read);
        *ini.object() = std::move(read);
        return 0;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_ReadFromFile(IniText &ini, const char *path, std::string *reason) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (path == nullptr)
        return kIniBadArgument;
    struct Closer {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    try {
        std::string why;
        std::unique_ptr<std::FILE, Closer> file(OpenFileToRead(path, "rb", kMaxFileBytes, &why));
        if (!file) {
            if (reason)
                *reason = why;
            return kIniCannotOpen;
        }
        IniTextObject read;
        read.sorted = ini.object()->sorted;
        Parser parser(read);
        LineSplitter splitter(parser);
        std::vector<char> buffer(kReadChunkBytes);
        std::size_t total = 0;
        for (;;) {
            std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
            total += got;
            if (total > static_cast<std::size_t>(kMaxFileBytes)) {  // it grew while read
                if (reason)
                    *reason = "is too large (more than " + std::to_string(kMaxFileBytes) +
                              " bytes)";
                return kIniReadFailed;
            }
            splitter.feed(buffer.data(), got);
            if (got < buffer.size())
                break;
        }
        if (std::ferror(file.get())) {
            if (reason)
                *reason = "cannot be read";
            return kIniReadFailed;
        }
        splitter.end();
        parser.end();
        finishRead(read);
        *ini.object() = std::move(read);
        return 0;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_GetInt(const IniText &ini, const char *section, const char *key, int *value) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (section == nullptr || key == nullptr || value == nullptr)
        return kIniBadArgument;
    const IniItem *item = findItem(*ini.object(), section, key);
    if (item == nullptr)
        return 0;
    return parseInteger(item->value, value);
}

int Ini_GetStringCopy(const IniText &ini, const char *section, const char *key,
                      std::unique_ptr<char[]> *text) noexcept
{
    if (text == nullptr)
        return kIniBadArgument;
    text->reset();
    if (!ini)
        return kIniNullHandle;
    if (section == nullptr || key == nullptr)
        return kIniBadArgument;
    const IniItem *item = findItem(*ini.object(), section, key);
    if (item == nullptr)
        return 0;
    try {
        std::string value = decoded(item->value);
        auto copy = std::make_unique<char[]>(value.size() + 1);
        std::memcpy(copy.get(), value.data(), value.size());
        copy[value.size()] = '\0';
        *text = std::move(copy);
        return 1;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_PutInt(IniText &ini, const char *section, const char *key, int value) noexcept
{
    try {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value));
        return putItem(ini, section, key, digits, false);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_PutString(IniText &ini, const char *section, const char *key, const char *text) noexcept
{
    if (text == nullptr)
        return ini ? kIniBadArgument : kIniNullHandle;
    try {
        return putItem(ini, section, key, escaped(text), true);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_WriteToString(const IniText &ini, std::string *text) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (text == nullptr)
        return kIniBadArgument;
    try {
        *text = serialized(*ini.object());
        return 0;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_WriteToFile(const IniText &ini, const char *path, std::string *reason) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (path == nullptr || *path == '\0')
        return kIniBadArgument;
    try {
        return writeFileSafely(path, serialized(*ini.object()), reason);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}
