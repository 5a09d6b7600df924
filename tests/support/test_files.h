// Files for the settings tests: a fresh directory per test, and whole-file
// reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_files {

// Binary mode keeps line ends as they are on disk, so a test can compare "\r\n" exactly. A path
// that cannot be opened gives an empty string, the same as an empty file; fileExists tells the two
// apart.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so a readFile that
// follows sees the content.
inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Asks stat, so a directory counts too, and a symbolic link counts only when its target exists.
inline bool fileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Gives bare names, hidden files included, without the directory in front. A directory that cannot
// be opened gives an empty list.
inline std::vector<std::string> directoryEntries(const std::string &directory)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(directory.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting lets a test compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory per test, removed with all it holds.
class TempDir {
public:
    // The testing:: prefix is needed: inside this class a plain TempDir means the class itself,
    // not GoogleTest's function.
    TempDir()
    {
        std::string pattern = testing::TempDir() + "inifile_test_XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy of
        // the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // Going on with an empty path_ would turn file("a") into "/a", so the whole program stops
        // here.
        if (::mkdtemp(buffer.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
            std::abort();
        }
        path_ = buffer.data();
        ::chmod(path_.c_str(), 0755);
    }
    // The mode is restored first because a test may have taken write permission away, which would
    // block unlink. The entries go before the directory, since rmdir removes only an empty one.
    ~TempDir()
    {
        ::chmod(path_.c_str(), 0755);
        for (const std::string &name : directoryEntries(path_))
            ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// korvex_gui's settings file as it writes it from the built-in defaults.
inline const char kDefaultSettingsFile[] = "[basic_configuration]\r\n"
                                           "flagNonStandardBaudrates = 0\r\n"
                                           "flagPreStringIsAscii = 1\r\n"
                                           "flagPreStringIsHex = 0\r\n"
                                           "flagRS485 = 0\r\n"
                                           "flagSendPreString = 0\r\n"
                                           "milliseconds = 500\r\n"
                                           "pathToEepromHexfile = \"\"\r\n"
                                           "pathToFlashHexfile = \"\"\r\n"
                                           "preString = \"\"\r\n"
                                           "selectedBaudrate = 19200\r\n"
                                           "selectedComPort = 0\r\n"
                                           "\r\n";

}  // namespace test_files
