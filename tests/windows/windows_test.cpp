// The modules that need no Qt, built for Windows and run in the directory
// where scripts/test-windows.sh left HEX files made by srec_cat and objcopy
// (flash.hex, eeprom.hex) and their images (flash.image, eeprom.image).

#include "inifile.h"
#include "jobs/hex_loader.h"
#include "syscalls.h"
#include "utility.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string currentDirectory()
{
    char directory[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof directory, directory);
    return directory;
}

// A fresh directory under the user's temporary directory.
class TempDirectory {
public:
    TempDirectory()
    {
        char base[MAX_PATH] = "";
        GetTempPathA(sizeof base, base);
        path_ = std::string(base) + "korvex-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64());
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~TempDirectory()
    {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(path_.c_str());
    }
    std::string file(const char *name) const { return path_ + "\\" + name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return all;
        do
            if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
                all.push_back(found.cFileName);
        while (FindNextFileA(search, &found));
        FindClose(search);
        return all;
    }

private:
    std::string path_;
};

// ---- HEX loader ---------------------------------------------------------------------------

TEST(WindowsHexLoader, LoadsFilesOfOtherToolsByWindowsPaths)
{
    for (const char *name : {"flash", "eeprom"}) {
        const std::string hex = currentDirectory() + "\\" + name + ".hex";
        const std::string expected = readFile(std::string(name) + ".image");
        ASSERT_EQ(expected.size(), static_cast<size_t>(IMAGE_SIZE)) << name;
        std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
        unsigned int highest = 0;
        HexFileError error{};
        ASSERT_EQ(loadHexFile(hex.c_str(), image.data(), &highest, &error), HEX_LOAD_OK)
            << hex << ": line " << error.line << ": " << error.reason;
        EXPECT_EQ(std::string(image.begin(), image.end()), expected) << name;
        EXPECT_EQ(highest, expected.find_last_not_of('\xff') + 1) << name;
    }
}

TEST(WindowsHexLoader, AMissingFileIsAnOpenError)
{
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    unsigned int highest = 0;
    HexFileError error{};
    EXPECT_EQ(loadHexFile("C:\\no\\such\\file.hex", image.data(), &highest, &error),
              HEX_LOAD_OPEN_ERROR);
}

// ---- Settings file -----------------------------------------------------------------------

TEST(WindowsSettings, BesideTheProgramWithWindowsSeparators)
{
    char directory[MAX_PATHNAME_LEN] = "";
    ASSERT_EQ(GetProjectDir(directory, sizeof directory), 0);
    char exe[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string program = exe;
    EXPECT_EQ(std::string(directory), program.substr(0, program.find_last_of('\\')));
    char path[MAX_PATHNAME_LEN] = "";
    ASSERT_EQ(MakePathname(directory, "korvex_gui.ini", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), std::string(directory) + "\\korvex_gui.ini");
}

TEST(WindowsSettings, WrittenAndReadBack)
{
    TempDirectory dir;
    const std::string path = dir.file("korvex_gui.ini");
    IniText out = Ini_New(1);
    ASSERT_GE(Ini_PutInt(out, "basic_configuration", "selectedComPort", 7), 0);
    ASSERT_GE(Ini_PutString(out, "basic_configuration", "pathToFlashHexfile", "C:\\fw\\app.hex"),
              0);
    ASSERT_GE(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);
    // Written twice: the second write replaces the first file.
    out = Ini_New(1);
    ASSERT_GE(Ini_PutInt(out, "basic_configuration", "selectedComPort", 8), 0);
    ASSERT_GE(Ini_PutString(out, "basic_configuration", "pathToFlashHexfile", "C:\\fw\\app.hex"),
              0);
    ASSERT_GE(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);

    IniText in = Ini_New(1);
    ASSERT_GE(Ini_ReadFromFile(in, path.c_str()), 0);
    int port = 0;
    EXPECT_GT(Ini_GetInt(in, "basic_configuration", "selectedComPort", &port), 0);
    EXPECT_EQ(port, 8);
    std::unique_ptr<char[]> text;
    EXPECT_GT(Ini_GetStringCopy(in, "basic_configuration", "pathToFlashHexfile", &text), 0);
    EXPECT_EQ(std::string(text ? text.get() : ""), "C:\\fw\\app.hex");
    Ini_Dispose(in);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"korvex_gui.ini"});
}

TEST(WindowsSettings, AReplaceThatFailsLeavesTheOldFileWhole)
{
    TempDirectory dir;
    const std::string path = dir.file("korvex_gui.ini");
    const std::string old = "[basic_configuration]\r\nselectedComPort = 3\r\n";
    {
        std::ofstream file(path, std::ios::binary);
        file << old;
    }
    // Another program holds the file open without sharing it: MoveFileEx
    // cannot replace it.
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    IniText out = Ini_New(1);
    Ini_PutInt(out, "basic_configuration", "selectedComPort", 9);
    EXPECT_LT(Ini_WriteToFile(out, path.c_str()), 0);
    Ini_Dispose(out);
    CloseHandle(held);
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"korvex_gui.ini"});
}

}  // namespace
