// The INI-file library of the settings file.
//
// A settings object (`IniText`) holds sections, each with its items
// (key = value), the comment lines that stood above each section and each
// item, and the comment blocks at the top (header) and at the end (trailer)
// of the file. Section and key names match without regard to letter case
// and surrounding white space. Values are kept as they stand in the file,
// still escaped; `Ini_GetStringCopy` decodes them, `Ini_PutString` encodes.
//
// Results: 0 or more for success, negative (one of the kIni... values below)
// for failure. Every operation on a null handle (a failed `Ini_New`, a
// moved-from or disposed object) fails with kIniNullHandle. No operation
// throws, prints or shows anything.
//
// The file written: 8-bit text, every line ended by CR LF; names and
// values as described at `Ini_WriteToFile`. The write goes to a temporary
// file in the target's directory that then replaces the target at once, so
// at any moment the target holds either its old content or the new one.
#pragma once

#include <memory>
#include <string>

enum {
    kIniNullHandle = -1,   // no settings object (Ini_New failed, or disposed)
    kIniBadArgument = -2,  // a null path, or a section or key name that cannot be written
    kIniOutOfMemory = -3,
    kIniCannotOpen = -4,       // the file cannot be opened for reading
    kIniReadFailed = -5,       // the file opened but could not be read
    kIniInvalidInteger = -6,   // the value is not a decimal 32-bit integer
    kIniNotWritable = -7,      // the existing file cannot be opened for writing
    kIniNoTemporaryFile = -8,  // no temporary file could be made beside the target
    kIniWriteFailed = -9,      // writing, flushing or closing the temporary file failed
    kIniReplaceFailed = -10,   // the temporary file could not take the target's place
};

struct IniTextObject;
struct IniTextDeleter {
    void operator()(IniTextObject *object) const noexcept;
};

// The settings object. Owns what it holds: it is released when the handle
// goes out of scope, so a forgotten `Ini_Dispose` leaks nothing. Move-only.
class IniText {
public:
    IniText() noexcept = default;
    explicit operator bool() const noexcept { return object_ != nullptr; }
    IniTextObject *object() const noexcept { return object_.get(); }

private:
    friend IniText Ini_New(int sorted) noexcept;
    friend void Ini_Dispose(IniText &ini) noexcept;
    std::unique_ptr<IniTextObject, IniTextDeleter> object_;
};

// A new, empty settings object. `sorted` non-zero: sections are kept in
// name order and the items of each section in key order (compared without
// regard to case, byte by byte, so digits come before letters); 0: they
// stay in the order read or added. Null handle when no memory is left.
IniText Ini_New(int sorted) noexcept;

// Replaces the object's content with the file's. The file is split into
// lines at CR, LF, CR LF, LF CR or NUL; only the first 255 characters of a
// line count. Items above the first section header are dropped; multi-line
// items ("key Line0001", "key Line0002", ...) are joined into one.
// Only a regular file of at most 1 MiB is read; the open never waits (a
// named pipe or a device in the file's place is refused at once).
// 0 on success; kIniCannotOpen / kIniReadFailed (the object is unchanged),
// and then *reason (if not null) says why in words that follow "The file ...":
// "does not exist", "is a directory", "is a named pipe", "is too large ...".
int Ini_ReadFromFile(IniText &ini, const char *path, std::string *reason = nullptr) noexcept;

// 1: the value is an integer (optional white space, at most one sign,
// decimal digits, optional white space) within the 32-bit range, stored in
// *value; 0: section or key absent, or the value empty or white space only;
// kIniInvalidInteger: anything else. *value is untouched unless 1.
int Ini_GetInt(const IniText &ini, const char *section, const char *key, int *value) noexcept;

// 1: *text receives a decoded copy of the value (\n \r \t \xHH, a backslash
// before any other character stands for that character), NUL-terminated
// (a \x00 in the value ends the text early), owned by the caller;
// 0: section or key absent; negative: failure. *text is null unless 1.
int Ini_GetStringCopy(const IniText &ini, const char *section, const char *key,
                      std::unique_ptr<char[]> *text) noexcept;

// The key now holds the value: every earlier item of that key in the
// section is removed with its comment lines; an absent section is created.
// Integers are written as decimal digits, unquoted. Texts are written
// escaped (TAB \t, LF \n, CR \r, " \", backslash \\, other control bytes
// \xhh, every other byte itself) between double quotes.
// 0 on success; kIniBadArgument for an empty name, a name with a line end,
// or a key that holds "=" or begins with ";" or "[".
int Ini_PutInt(IniText &ini, const char *section, const char *key, int value) noexcept;
int Ini_PutString(IniText &ini, const char *section, const char *key, const char *text) noexcept;

// The key is no longer in the section: every item of that key is removed
// with its comment lines, and the section itself when nothing is left in it
// (no item, no comment line). 1 when something was removed, 0 when there was
// nothing to remove.
int Ini_RemoveItem(IniText &ini, const char *section, const char *key) noexcept;

// Writes the object: the header block and one empty line; each section's
// comment lines, "[name]", its items ("key = value", each after its comment
// lines, a value longer than 80 characters as "key Line0001 = "...""
// pieces of 80), one empty line; the trailer block. Lines end in CR LF.
// A read-only target, a directory where no temporary file can be made, or
// any failure while writing leaves the target as it was and returns a
// negative result (kIniNotWritable, kIniNoTemporaryFile, kIniWriteFailed,
// kIniReplaceFailed), and *reason (if not null) says why in a clause such
// as "the folder /x is not writable (Read-only file system)"; 0 when the
// target holds the new content, on disk. A symbolic link stays: the file it
// leads to is replaced, beside itself. The new content goes first to a
// temporary file "<name>.$$<6 random letters or digits>.TMP" beside the
// target; such files that an interrupted write left behind are removed by
// the next write. Something other than a file at the path (a directory, a
// named pipe) is never replaced.
int Ini_WriteToFile(const IniText &ini, const char *path, std::string *reason = nullptr) noexcept;

// Copies the file at `from` to `to` the way Ini_WriteToFile writes: the
// copy goes to a temporary file beside `to` that then takes its place in one
// step, so `to` holds either what it held (an older copy) or the whole new
// one. Only a regular file of at most 64 MiB is copied, whatever it holds.
// 0 when `to` holds the copy; kIniCannotOpen / kIniReadFailed when `from`
// cannot be read, or a failure of Ini_WriteToFile for `to`; *reason (if not
// null) says why in a clause such as "/x/korvex_gui.ini is a directory".
int Ini_CopyFile(const char *from, const char *to, std::string *reason = nullptr) noexcept;

// Releases the object and all it holds; the handle becomes null.
void Ini_Dispose(IniText &ini) noexcept;
