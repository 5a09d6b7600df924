// The settings reader on arbitrary bytes: read, get the program's eleven
// keys, write the object to a file, read that back. Where the input leaves
// no room for ambiguity the second reading must give the same values and
// write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "inifile.h"
#include "inifile_internal.h"
#include "syscalls.h"

namespace {

const char kSection[] = "basic_configuration";
const char *const kIntegerKeys[] = {
    "selectedComPort",          "flagRS485",         "selectedBaudrate",
    "flagNonStandardBaudrates", "milliseconds",      "flagPreStringIsAscii",
    "flagPreStringIsHex",       "flagSendPreString",
};
const char *const kTextKeys[] = {"pathToFlashHexfile", "pathToEepromHexfile", "preString"};
constexpr std::size_t kMaxLineChars = 255;

struct Values {
    int integers[8] = {};
    int integerResults[8] = {};
    std::string texts[3];
    int textResults[3] = {};

    bool operator==(const Values &o) const
    {
        for (int i = 0; i < 8; ++i)
            if (integerResults[i] != o.integerResults[i] ||
                (integerResults[i] == 1 && integers[i] != o.integers[i]))
                return false;
        for (int i = 0; i < 3; ++i)
            if (textResults[i] != o.textResults[i] || texts[i] != o.texts[i])
                return false;
        return true;
    }
};

Values getAll(const IniText &ini)
{
    Values v;
    for (int i = 0; i < 8; ++i)
        v.integerResults[i] = Ini_GetInt(ini, kSection, kIntegerKeys[i], &v.integers[i]);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<char[]> text;
        v.textResults[i] = Ini_GetStringCopy(ini, kSection, kTextKeys[i], &text);
        if (v.textResults[i] > 0)
            v.texts[i] = text.get();
        else if (text)
            std::abort();  // a text without success
    }
    return v;
}

// The scratch directory and file; plain arrays, so that they outlive the
// clean-up at exit.
char scratchDirectory[64];
char scratchPath[96];

const char *scratchFile()
{
    if (scratchPath[0] == '\0') {
        // Memory-backed where possible: ext4 flushes a file renamed over
        // another, which slows the fuzzer down a hundredfold.
        std::snprintf(scratchDirectory, sizeof scratchDirectory, "%s/ini_reader_fuzz_XXXXXX",
                      ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (::mkdtemp(scratchDirectory) == nullptr)
            std::abort();
        std::snprintf(scratchPath, sizeof scratchPath, "%s/korvex_gui.ini", scratchDirectory);
        std::atexit([] {
            ::unlink(scratchPath);
            ::rmdir(scratchDirectory);
        });
    }
    return scratchPath;
}

std::string readFile(const std::string &path)
{
    std::string content;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            content.append(buffer, got);
        std::fclose(file);
    }
    return content;
}

// A written line longer than a line may be is cut on reading, and a key of
// the form "name Line<digits>" joins a long value written just before it.
bool readsBackUnchanged(std::string_view input, std::string_view written)
{
    if (input.find(" Line") != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start < written.size()) {
        std::size_t end = written.find("\r\n", start);
        if (end == std::string_view::npos || end - start > kMaxLineChars)
            return false;
        start = end + 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Content, not durability, is the point here: skip the flushes.
    SystemCalls().fileSync = [](int) { return 0; };
    SystemCalls().fileReplace = [](const char *from, const char *to) {
        return std::rename(from, to) == 0 ? 0 : -1;
    };

    std::string_view input(reinterpret_cast<const char *>(data), size);
    IniText ini = Ini_New(1);
    if (!ini || Ini_ReadFromMemory(ini, input.data(), input.size()) != 0)
        std::abort();
    Values first = getAll(ini);

    std::string written;
    if (Ini_WriteToString(ini, &written) != 0)
        std::abort();
    const char *path = scratchFile();
    if (Ini_WriteToFile(ini, path) != 0 || readFile(path) != written)
        std::abort();

    IniText again = Ini_New(1);
    if (Ini_ReadFromFile(again, path) != 0)
        std::abort();
    Values second = getAll(again);
    if (readsBackUnchanged(input, written)) {
        std::string rewritten;
        if (!(first == second) || Ini_WriteToString(again, &rewritten) != 0 || rewritten != written)
            std::abort();
    }

    // The program's write after a run: the keys replaced, the rest kept.
    for (int i = 0; i < 8; ++i)
        Ini_PutInt(again, kSection, kIntegerKeys[i], second.integers[i]);
    for (int i = 0; i < 3; ++i)
        Ini_PutString(again, kSection, kTextKeys[i], second.texts[i].c_str());
    Values third = getAll(again);
    for (int i = 0; i < 8; ++i)
        if (third.integerResults[i] != 1 || third.integers[i] != second.integers[i])
            std::abort();
    for (int i = 0; i < 3; ++i)
        if (third.textResults[i] != 1 || third.texts[i] != second.texts[i])
            std::abort();
    if (Ini_WriteToFile(again, path) != 0)
        std::abort();
    Ini_Dispose(again);
    Ini_Dispose(ini);
    return 0;
}
