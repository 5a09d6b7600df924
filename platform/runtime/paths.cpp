// Paths: where the settings file lives (portable or installed use), and joining
// a directory and a file name.

#include "paths.h"
#include "text_format.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Chooses where files live by probing the file system. A data file is looked for beside the
// program, then in the share folder; the settings path points beside the program or into the
// user's folder. SettingsFilePathFor takes the program folder as an argument, so the choice can be
// made for any folder, and SettingsFilePath feeds it the running program's. Nothing is created
// here, so a settings path may name a file that does not exist yet.
const char DATA_SUBDIRECTORY[] = "korvex";

// Present in the folder, as a file or a link (a dangling link counts: it
// names where the operator keeps the file).
bool besideIn(const std::filesystem::path &directory, const char *name)
{
    // An empty name would join to the directory itself, which exists, and so count as present.
    if (!name || !*name)
        return false;
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(directory / name, error);
    return !error && std::filesystem::exists(status);
}

}  // namespace

std::string InstalledDataDirectory(const std::string &programDirectory)
{
    if (programDirectory.empty())
        return "";
    // Dropping the last component turns /opt/k/bin into /opt/k/share/korvex; with a trailing
    // separator only that separator would go.
    const std::filesystem::path data =
        std::filesystem::path(programDirectory).parent_path() / "share" / DATA_SUBDIRECTORY;
    return data.string();
}

std::string FindDataFile(const char *fileName)
{
    const std::string program = ProgramDirectory();
    if (program.empty() || !fileName)
        return "";
    for (const std::string &directory : {program, InstalledDataDirectory(program)}) {
        const std::filesystem::path candidate = std::filesystem::path(directory) / fileName;
        std::error_code error;
        // This follows links, so unlike in besideIn a dangling link is passed over.
        if (std::filesystem::exists(candidate, error))
            return candidate.string();
    }
    return "";
}

std::string SettingsFilePathFor(const std::string &programDirectory, const char *settingsName,
                                const char *resourceName, std::string *reason)
{
    std::string ignored;
    std::string &why = reason ? *reason : ignored;
    if (programDirectory.empty()) {
        why = "the program's own folder is unknown";
        return "";
    }
    const std::filesystem::path program(programDirectory);
    // Either file marks the folder as portable, but the path returned is that of the settings
    // file.
    if (besideIn(program, resourceName) || besideIn(program, settingsName))
        return (program / settingsName).string();
    const std::string user = UserSettingsDirectory();
    if (user.empty()) {
        why = "no home folder is known for the settings";
        return "";
    }
    return (std::filesystem::path(user) / settingsName).string();
}

std::string SettingsFilePath(const char *settingsName, const char *resourceName,
                             std::string *reason)
{
    return SettingsFilePathFor(ProgramDirectory(), settingsName, resourceName, reason);
}

int MakePathname(const char *directory, const char *fileName, char *path, size_t size)
{
    if (!path || size == 0)
        return -1;
    std::string joined = directory ? directory : "";
    // A Windows path (drive letter or \\server) is joined with its own separator.
    const bool windowsPath =
        (joined.size() >= 2 && joined[1] == ':') || joined.compare(0, 2, "\\\\") == 0;
    const char separator = windowsPath && joined.find('/') == std::string::npos ? '\\' : '/';
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\')
        joined += separator;
    joined += fileName ? fileName : "";
    // Equal length is refused too, since the terminator needs a byte: 260 bytes hold 259
    // characters.
    if (joined.size() >= size) {
        path[0] = '\0';
        return -1;
    }
    CopyText(path, size, joined.c_str());
    return 0;
}
