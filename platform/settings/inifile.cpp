// The INI-file library of the settings file.
#include "inifile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "inifile_internal.h"
#include "inifile_text.h"
#include "readable_file.h"
#include "safe_write.h"

// Reads, queries, changes and writes INI text held in memory as sections with their items. A read
// feeds its input through a Reader into a fresh object, which takes the place of the handle's
// content only at the end, so a failed read leaves the old content alone. Strings are escaped when
// put and decoded when fetched; in between, the object and the written text hold the escaped form.
// Writing builds the complete text first and then hands it to WriteFileSafely. File failures
// become kIni codes in one function, which also passes on the message.
static_assert(sizeof(int) == 4, "settings integers are 32-bit");

using namespace ini_text;

namespace {

constexpr std::size_t kLongValueChars = 80;  // longer values are written in pieces
constexpr std::size_t kReadChunkBytes = 65536;
constexpr long long kMaxFileBytes = kSmallFileMaxBytes;  // a settings file is a few hundred bytes
constexpr long long kMaxCopyBytes = 64LL * 1024 * 1024;  // a copy is held in memory whole

// Gives -1 for anything but a hex digit, so decoded can test a character before using its value.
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

// Makes a string fit for one quoted line: quotes, backslashes and control characters become
// escapes that decoded turns back. Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it
// is.
std::string escaped(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        // Where plain char is signed, a byte above 0x7f would be negative, pass the test for
        // control characters below and give a wrong index into kHex.
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Two digits are written even for small values, so text that follows cannot be drawn
            // into the escape: byte 0x01 before "f" gives \x01f, and decoded takes just the 01.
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
        // Steps from the backslash to the character it escapes; the loop's own increment then
        // moves past that one.
        if (++i == value.size())
            break;  // a backslash that ends the value is dropped
        char e = value[i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // Here i stands on the "x", so more than 2 characters left means two follow it. In
            // \x41 the size is 4 and i is 1, which leaves 3; in \x4 only 2 are left and the "x" is
            // taken literally.
            if (value.size() - i > 2 && hexDigitValue(value[i + 1]) >= 0 &&
                hexDigitValue(value[i + 2]) >= 0) {
                // For \x41 this is 4 * 16 + 1 = 65, the letter A.
                out += static_cast<char>(hexDigitValue(value[i + 1]) * 16 +
                                         hexDigitValue(value[i + 2]));
                i += 2;
            } else {
                out += 'x';
            }
            break;
        default:
            // This also undoes \" and \\, which need no case of their own.
            out += e;
            break;
        }
    }
    return out;
}

}  // namespace

// Defined here, where IniTextObject is a complete type, as default_delete requires.
void IniTextDeleter::operator()(IniTextObject *object) const noexcept
{
    std::default_delete<IniTextObject>()(object);
}

namespace {

// ---- Writing -------------------------------------------------------------

void appendLine(std::string &out, std::string_view text)
{
    out.append(text.data(), text.size());
    out += kLineEnd;
}

void appendItem(std::string &out, const IniItem &item)
{
    // The length is that of the stored, escaped form. A value of exactly 80 characters still goes
    // on one line, and so does an empty one, which the loop below would not write at all.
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
    // A value of 200 characters stored under Path gives Path Line0001 and Path Line0002 with 80
    // characters each and Path Line0003 with the last 40. The pieces are quoted even when the item
    // is not marked as quoted.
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

// Writes the parts in the order header, sections, trailer. Names, values and comments go out as
// stored, so whatever is put into the object must already be in its written form.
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
        // The blank line follows the last section as well, so it also parts the sections from the
        // trailer.
        appendLine(out, "");
    }
    if (!object.trailer.empty())
        appendLine(out, object.trailer);
    return out;
}

// Returns the first match or null. The pointer leads into the sections vector and is good only
// until a section is inserted or erased.
IniSection *findSection(IniTextObject &object, std::string_view name)
{
    for (IniSection &section : object.sections)
        if (namesMatch(section.name, name))
            return &section;
    return nullptr;
}

// Null means that the section or the key is absent; callers do not learn which. The item still
// belongs to the object.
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

// A line end inside the name would split the bracketed header over two lines.
bool writableSectionName(const char *name)
{
    return name != nullptr && !trimmed(name).empty() && !hasLineEnd(name);
}

// A key that would read back as something else is refused.
bool writableKeyName(const char *name)
{
    // This test has to come first, since a string_view cannot be made from a null pointer.
    if (name == nullptr)
        return false;
    std::string_view key = trimmed(name);
    // The empty test must stand before the calls of front(), which need at least one character.
    return !key.empty() && !hasLineEnd(key) && key.find('=') == std::string_view::npos &&
           key.front() != ';' && key.front() != '[';
}

// Sets a key to an already encoded value, creating the section when there is none. Returns 0 or a
// negative code; allocation failures leave as exceptions, which the calling operations catch.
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
        // A section created here gets its item before it is inserted, so the object never holds it
        // empty.
        created.items.push_back(std::move(item));
        auto at = object.sections.end();
        // The binary search needs the sections to be in nameLess order already. With "a", "c" and
        // "d" present, a new "b" goes in front of "c". An unsorted object gets the new section at
        // its end.
        if (object.sorted)
            at = std::upper_bound(
                object.sections.begin(), object.sections.end(), created,
                [](const IniSection &a, const IniSection &b) { return nameLess(a.name, b.name); });
        object.sections.insert(at, std::move(created));
        return 0;
    }
    auto &items = target->items;
    // Removes every item of that name, so duplicates shrink to the one inserted below. The
    // comparison uses item.name, so item may only be moved from afterwards.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const IniItem &old) { return namesMatch(old.name, item.name); }),
                items.end());
    // Taken after the erase, which invalidates earlier end iterators. Without sorting, the item
    // goes last even when it replaces one from the middle.
    auto at = items.end();
    if (object.sorted)
        at = std::upper_bound(
            items.begin(), items.end(), item,
            [](const IniItem &a, const IniItem &b) { return nameLess(a.name, b.name); });
    items.insert(at, std::move(item));
    return 0;
}

// Returns 1 with *result set, 0 for a blank value, or kIniInvalidInteger. Except on 1, *result
// keeps what the caller had in it.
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
    // The negative range reaches one further: "-2147483648" is accepted and "2147483648" is
    // refused.
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    bool overflow = false;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        // Once over the limit, further digits are skipped but no longer added, so magnitude stays
        // below about ten times the limit and cannot overflow a long long however long the number
        // is.
        if (!overflow) {
            magnitude = magnitude * 10 + (value[i] - '0');
            overflow = magnitude > limit;
        }
        ++i;
    }
    // Catches a lone sign as well as text that starts with no digit.
    if (i == digitsStart)
        return kIniInvalidInteger;
    while (i < value.size() && isWhiteSpace(value[i]))
        ++i;
    // "12 " passes, while "12x" and "1 2" are refused because something other than white space
    // follows the digits.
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
        // Without memory the caller gets an empty handle instead of an exception.
        ini.object_.reset();
    }
    return ini;
}

void Ini_Dispose(IniText &ini) noexcept
{
    // Leaves the handle empty, so a second call has nothing to free.
    ini.object_.reset();
}

// The one place where the platform's results become the kIni codes: 0 (or a
// count) stays as it is; a failure gives its words to *reason (when given)
// and its code by the step that failed.
static int IniCode(int result, IniStep step, std::string *reason)
{
    if (result >= 0)
        return result;
    if (reason)
        *reason = PlatformLastErrorMessage();
    // These two causes keep their own code whatever the step was; any other failure is named after
    // its step, so kPlatformOsFailure at kOpen becomes kIniCannotOpen.
    switch (result) {
    case kPlatformBadArgument:
        return kIniBadArgument;
    case kPlatformOutOfMemory:
        return kIniOutOfMemory;
    default:
        break;
    }
    switch (step) {
    case IniStep::kOpen:
        return kIniCannotOpen;
    case IniStep::kRead:
        return kIniReadFailed;
    case IniStep::kTarget:
        return kIniNotWritable;
    case IniStep::kTemporary:
        return kIniNoTemporaryFile;
    case IniStep::kWrite:
        return kIniWriteFailed;
    case IniStep::kReplace:
        return kIniReplaceFailed;
    }
    // Reached only with a step value that no case above names.
    return kIniWriteFailed;
}

int Ini_ReadFromMemory(IniText &ini, const char *data, std::size_t size) noexcept
{
    if (!ini)
        return kIniNullHandle;
    // A null pointer with size 0 is allowed and reads as empty text.
    if (data == nullptr && size != 0)
        return kIniBadArgument;
    try {
        IniTextObject read;
        // The flag must be carried over, because the assignment at the end replaces the whole
        // object, its sorted flag included.
        read.sorted = ini.object()->sorted;
        Reader reader(read);
        reader.feed(data, size);
        reader.finish();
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
        // unique_ptr calls this only for a pointer that is not null, so a failed open never
        // reaches fclose.
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    try {
        std::string why;
        std::unique_ptr<std::FILE, Closer> file(OpenFileToRead(path, "rb", kMaxFileBytes, &why));
        if (!file)
            return IniCode(PlatformFail(kPlatformOsFailure, why), IniStep::kOpen, reason);
        IniTextObject read;
        read.sorted = ini.object()->sorted;
        Reader reader(read);
        std::vector<char> buffer(kReadChunkBytes);
        std::size_t total = 0;
        for (;;) {
            std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
            total += got;
            // The limit is tested before the piece is fed, so the Reader never gets more than
            // kMaxFileBytes in all.
            if (total > static_cast<std::size_t>(kMaxFileBytes))  // it grew while read
                return IniCode(PlatformFail(kPlatformNotSupported,
                                            "is too large (more than " +
                                                std::to_string(kMaxFileBytes) + " bytes)"),
                               IniStep::kRead, reason);
            reader.feed(buffer.data(), got);
            if (got < buffer.size())
                break;
        }
        // A short count ends the loop both at the end of the file and on a read error, and only
        // this test tells them apart. It must come before the handle's object is replaced, or a
        // partly read file would pass as complete.
        if (std::ferror(file.get()))
            return IniCode(PlatformFail(kPlatformOsFailure, "cannot be read"), IniStep::kRead,
                           reason);
        reader.finish();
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
    // *value is left alone when the item is absent, so a caller can put a default there beforehand
    // and treat 0 as "keep it".
    if (item == nullptr)
        return 0;
    return parseInteger(item->value, value);
}

int Ini_GetStringCopy(const IniText &ini, const char *section, const char *key,
                      std::unique_ptr<char[]> *text) noexcept
{
    if (text == nullptr)
        return kIniBadArgument;
    // Cleared before the other checks, so that *text is null after every result but 1.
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
        // An empty value also gives 1, with an empty string; an absent item gives 0 and a null
        // pointer.
        return 1;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_PutInt(IniText &ini, const char *section, const char *key, int value) noexcept
{
    try {
        char digits[16];
        // The longest result, "-2147483648", takes 12 bytes with its terminator.
        std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value));
        return putItem(ini, section, key, digits, false);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_PutString(IniText &ini, const char *section, const char *key, const char *text) noexcept
{
    // escaped cannot take a null pointer, so this is settled first. The handle still has
    // precedence: with both null the answer is kIniNullHandle, the same order of checks as in
    // putItem.
    if (text == nullptr)
        return ini ? kIniBadArgument : kIniNullHandle;
    try {
        return putItem(ini, section, key, escaped(text), true);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

int Ini_RemoveItem(IniText &ini, const char *section, const char *key) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (section == nullptr || key == nullptr)
        return kIniBadArgument;
    IniTextObject &object = *ini.object();
    // Only the first section of that name is searched, the same one that the Get operations read.
    IniSection *target = findSection(object, section);
    if (target == nullptr)
        return 0;
    auto &items = target->items;
    const auto kept = std::remove_if(items.begin(), items.end(),
                                     [&](const IniItem &old) { return namesMatch(old.name, key); });
    // Must be worked out before the erase, which invalidates kept.
    const bool removed = kept != items.end();
    items.erase(kept, items.end());
    // The section goes only if this call took its last item and it has no comments of its own; one
    // that was already empty stays.
    if (removed && items.empty() && target->comments.empty())
        object.sections.erase(object.sections.begin() + (target - object.sections.data()));
    return removed ? 1 : 0;
}

int Ini_WriteToString(const IniText &ini, std::string *text) noexcept
{
    if (!ini)
        return kIniNullHandle;
    if (text == nullptr)
        return kIniBadArgument;
    // The text is complete before it is assigned, so running out of memory while it is built
    // leaves *text as it was.
    try {
        *text = serialized(*ini.object());
        return 0;
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}

// Copies the bytes without parsing them. The source is read to its end before the target is
// touched, so a failed read leaves the target alone.
int Ini_CopyFile(const char *from, const char *to, std::string *reason) noexcept
{
    if (from == nullptr || to == nullptr || *to == '\0')
        return kIniBadArgument;
    struct Closer {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    try {
        std::string why;
        std::unique_ptr<std::FILE, Closer> file(OpenFileToRead(from, "rb", kMaxCopyBytes, &why));
        if (!file)
            return IniCode(PlatformFail(kPlatformOsFailure, std::string(from) + " " + why),
                           IniStep::kOpen, reason);
        std::string content;
        std::vector<char> buffer(kReadChunkBytes);
        for (;;) {
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
            content.append(buffer.data(), got);
            if (std::ferror(file.get()))
                return IniCode(
                    PlatformFail(kPlatformOsFailure, std::string(from) + " cannot be read"),
                    IniStep::kRead, reason);
            // Exactly kMaxCopyBytes still passes; the test is repeated here because the size may
            // change after the file is opened.
            if (content.size() > static_cast<std::size_t>(kMaxCopyBytes))
                return IniCode(
                    PlatformFail(kPlatformNotSupported,
                                 std::string(from) + " is too large (it grew while read)"),
                    IniStep::kRead, reason);
            if (got < buffer.size())
                break;
        }
        IniStep step = IniStep::kWrite;
        // The call stands in a statement of its own because it may set step. Nested among the
        // arguments of IniCode, step could be read before the call had run.
        const int result = WriteFileSafely(to, content, &step);
        return IniCode(result, step, reason);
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
        IniStep step = IniStep::kWrite;
        // The text is built before WriteFileSafely starts, so running out of memory while building
        // it leaves the file untouched.
        const int result = WriteFileSafely(path, serialized(*ini.object()), &step);
        return IniCode(result, step, reason);
    } catch (const std::bad_alloc &) {
        return kIniOutOfMemory;
    }
}
