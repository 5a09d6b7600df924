// Safe writes of the settings file: a temporary file, synced, put in the
// target's place in one step.
#include "safe_write.h"

#include "paths.h"
#include "syscalls.h"

#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::size_t kOutputBufferBytes = 16384;
constexpr int kTemporaryAttempts = 100000;     // random names: a clash is already rare
constexpr int kTemporaryAccessRefusals = 100;  // refused names skipped before giving up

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
    return error != 0 ? " (" + PlatformErrnoText(error) + ")" : std::string();
}

// The system refused `step`; errno was `error` (0: none).
int failWith(IniStep failed, IniStep *step, std::string text, int error = 0)
{
    *step = failed;
    return PlatformFail(kPlatformOsFailure, std::move(text), PlatformCause::kOther, error);
}

}  // namespace

// The new content goes to a temporary file beside the target, onto the disk,
// and only then takes the target's place in one step: the target is never
// removed first, so any failure or crash leaves the old file whole. A
// symbolic link stays a link: the file at its end is replaced.
int WriteFileSafely(const char *path, const std::string &content, IniStep *step)
{
    SystemCallTable &calls = SystemCalls();
    const std::string target = calls.fileResolve(path);
    const std::string directory = directoryPart(target);
    const std::string folder = directory.empty()       ? std::string(".")
                               : directory.size() == 1 ? directory
                                                       : directory.substr(0, directory.size() - 1);

    std::string what;
    if (calls.fileDescribe(target.c_str(), &what) == kFileFailed && !what.empty())
        return failWith(IniStep::kTarget, step, target + " " + what);

    // A read-only file is left alone even where its directory would allow
    // replacing it. A missing target is not created as a test: making the
    // temporary file tests the directory, and a crash between creating and
    // removing the target would leave an empty settings file behind.
    errno = 0;
    int descriptor = calls.fileOpenReadWrite(target.c_str());
    if (descriptor >= 0)
        calls.fileClose(descriptor);
    else if (descriptor != kFileMissing) {
        const int error = errno;
        return failWith(IniStep::kTarget, step, target + " cannot be written" + systemWords(error),
                        error);
    }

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
        return failWith(IniStep::kTemporary, step,
                        "the folder " + folder + " is not writable" + systemWords(lastError),
                        lastError);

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
        return failWith(IniStep::kWrite, step,
                        "writing a new file in " + folder + " failed" + systemWords(lastError),
                        lastError);
    }
    errno = 0;
    if (calls.fileReplace(temporary.c_str(), target.c_str()) != 0) {
        lastError = errno;
        calls.fileRemove(temporary.c_str());
        return failWith(IniStep::kReplace, step,
                        "the new file could not take the place of " + target +
                            systemWords(lastError),
                        lastError);
    }
    return 0;
}
