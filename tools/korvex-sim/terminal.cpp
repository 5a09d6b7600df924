/*
 * Wraps the system calls that set up the simulated serial port and save memory images. openPty
 * creates the terminal and yields the slave's path, which serves as the target of the link that
 * ComLink::publish creates; ensureDir or makeTempDir can supply the directory. The functions that
 * can fail return false with error filled in. OwnedDir relies on rmdir, which removes only an
 * empty directory, so the link must be gone before the OwnedDir is destroyed.
 */
#include "terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace sim {
namespace {

// Reads errno, so it must run before any cleanup call, such as unlink, that may change it.
std::string errorText(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The number N of an entry named comN (any letter case), or 0.
int comNumber(const char *name)
{
    if (std::strlen(name) < 4 || std::tolower(static_cast<unsigned char>(name[0])) != 'c' ||
        std::tolower(static_cast<unsigned char>(name[1])) != 'o' ||
        std::tolower(static_cast<unsigned char>(name[2])) != 'm')
        return 0;
    long number = 0;
    for (const char *p = name + 3; *p != '\0'; ++p) {
        // Checking before the multiplication keeps number at 1000009 or less, so it fits an int.
        // "com07" gives 7, while "com0" gives 0 like a name that does not match.
        if (!std::isdigit(static_cast<unsigned char>(*p)) || number > 100000)
            return 0;
        number = number * 10 + (*p - '0');
    }
    return static_cast<int>(number);
}

}  // namespace

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Fills pty only after every step has worked. The local Fd objects close the slave on every return
// and the master on failure.
bool openPty(Pty &pty, std::string &error)
{
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CREAD | CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    int master = -1;
    int slave = -1;
    // The slave gets raw mode too, so that its line discipline passes every
    // byte (XON, XOFF, CR, LF) unchanged in both directions.
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        error = errorText("openpty");
        return false;
    }
    Fd masterFd(master);
    Fd slaveFd(slave);
    if (tcsetattr(master, TCSANOW, &raw) != 0) {
        error = errorText("tcsetattr on the master");
        return false;
    }
    const int flags = fcntl(master, F_GETFL);
    // Keeps the flags already set; a read on the master with no data waiting then fails with
    // EAGAIN instead of blocking.
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = errorText("fcntl on the master");
        return false;
    }
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0) {
        error = errorText("ptsname");
        return false;
    }
    pty.slavePath = name;
    pty.master = std::move(masterFd);
    return true;
}

OwnedDir::~OwnedDir()
{
    if (!path_.empty())
        ::rmdir(path_.c_str());
}

// A given port is tried once and fails if the name exists. With port 0, a directory holding com1
// and COM2 gets com3, and port becomes 3. path_ is set only after symlink succeeded, so remove()
// does not touch an entry that blocked the attempt.
bool ComLink::publish(const std::string &dir, int &port, const std::string &target,
                      std::string &error)
{
    if (port > 0) {
        const std::string path = dir + "/com" + std::to_string(port);
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            error = errorText("cannot create " + path);
            return false;
        }
        path_ = path;
        return true;
    }
    std::set<int> taken;
    if (DIR *listing = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(listing)) {
            const int number = comNumber(entry->d_name);
            if (number > 0)
                taken.insert(number);
        }
        ::closedir(listing);
    } else {
        error = errorText("cannot read " + dir);
        return false;
    }
    for (int number = 1; number < 10000; ++number) {
        if (taken.count(number) != 0)
            continue;
        const std::string path = dir + "/com" + std::to_string(number);
        if (::symlink(target.c_str(), path.c_str()) == 0) {
            path_ = path;
            port = number;
            return true;
        }
        // EEXIST moves on to the next number; another error, such as a missing write permission,
        // ends the search.
        if (errno != EEXIST) {  // another program took it in the meantime
            error = errorText("cannot create " + path);
            return false;
        }
    }
    error = "no free comN in " + dir;
    return false;
}

void ComLink::remove()
{
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

bool ensureDir(const std::string &dir, bool &made, std::string &error)
{
    made = false;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        error = dir + " is not a directory";
        return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        error = errorText("cannot create " + dir);
        return false;
    }
    made = true;
    return true;
}

bool makeTempDir(std::string &dir, std::string &error)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvex-sim.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = errorText("cannot create a directory " + pattern);
        return false;
    }
    dir = buffer.data();
    return true;
}

// The temporary file lies beside path, so the rename stays within one file system. On failure the
// old content of path remains. The temporary name is fixed, so a path needs a single writer at a
// time.
bool writeFileAtomically(const std::string &path, const std::vector<std::uint8_t> &bytes,
                         std::string &error)
{
    const std::string temp = path + ".tmp";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = errorText("cannot write " + temp);
        return false;
    }
    // write may take only part of the data, so done tracks the rest; empty bytes give an empty
    // file.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = errorText("cannot write " + temp);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errorText("cannot rename " + temp + " to " + path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
