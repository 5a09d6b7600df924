// Appending to a log file, on POSIX systems.
#include "appendable_file.h"

#include "syscalls.h"

#include <sys/stat.h>

namespace {

// A regular file or a character device takes rows; anything else is named.
bool takesRows(const struct stat &st, std::string *why)
{
    if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))
        return true;
    *why = S_ISDIR(st.st_mode)    ? "is a directory"
           : S_ISFIFO(st.st_mode) ? "is a named pipe"
           : S_ISSOCK(st.st_mode) ? "is a socket"
           : S_ISBLK(st.st_mode)  ? "is a block device"
                                  : "is not a regular file";
    return false;
}

}  // namespace

int OpenFileToAppend(const char *path, bool *empty, std::string *reason) noexcept
{
    try {
        SystemCallTable &calls = SystemCalls();
        std::string why;
        auto fail = [&]() {
            if (reason)
                *reason = why;
            return -1;
        };
        if (path == nullptr || *path == '\0') {
            why = "cannot be created: no name";
            return fail();
        }
        // Looked at before opening: a named pipe is never opened at all.
        struct stat st {};
        if (calls.stat(path, &st) == 0 && !takesRows(st, &why))
            return fail();
        std::string system;
        const int descriptor = calls.fileOpenAppend(path, &system);
        if (descriptor < 0) {
            why = (descriptor == kFileMissing ? "cannot be created: " : "cannot be opened: ") +
                  system;
            return fail();
        }
        // What is open now, in case the name changed hands meanwhile.
        if (calls.fstat(descriptor, &st) != 0 || !takesRows(st, &why)) {
            if (why.empty())
                why = "cannot be opened: its kind cannot be told";
            calls.fileClose(descriptor);
            return fail();
        }
        if (empty)
            *empty = S_ISREG(st.st_mode) && st.st_size == 0;
        return descriptor;
    } catch (...) {
        return -1;  // no memory for the words
    }
}

bool AppendToFile(int descriptor, const std::string &bytes, std::string *reason) noexcept
{
    try {
        SystemCallTable &calls = SystemCalls();
        std::string system;
        const long long written = calls.fileAppend(descriptor, bytes.data(), bytes.size(), &system);
        if (written < 0) {
            if (reason)
                *reason = "cannot be written: " + system;
            return false;
        }
        if (static_cast<std::size_t>(written) == bytes.size())
            return true;
        // The part that was written ends the file: cut it off, so the next
        // row does not continue a broken one.
        struct stat st {};
        if (written > 0 && calls.fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size >= written)
            calls.fileTruncate(descriptor, static_cast<long long>(st.st_size) - written);
        if (reason)
            *reason = "took only " + std::to_string(written) + " of " +
                      std::to_string(bytes.size()) + " bytes";
        return false;
    } catch (...) {
        return false;
    }
}

void CloseAppendedFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        SystemCalls().fileClose(descriptor);
}
