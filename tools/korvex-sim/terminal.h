// The pseudo-terminal of korvex-sim, its comN link, and the files it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// A pseudo-terminal in raw mode on both sides. Only the master stays open,
// so that the master sees a hang-up whenever no one holds the slave.
struct Pty {
    Fd master;
    std::string slavePath;
};
bool openPty(Pty &pty, std::string &error);

// A directory that this program made and removes again (when empty).
class OwnedDir {
public:
    OwnedDir() = default;
    ~OwnedDir();
    OwnedDir(const OwnedDir &) = delete;
    OwnedDir &operator=(const OwnedDir &) = delete;
    void own(const std::string &path) { path_ = path; }

private:
    std::string path_;
};

// The comN link to the slave; removed when this object goes.
class ComLink {
public:
    ComLink() = default;
    ~ComLink() { remove(); }
    ComLink(const ComLink &) = delete;
    ComLink &operator=(const ComLink &) = delete;

    // Links dir/com<port> to target; port 0 takes the lowest free number
    // (no entry comN in any letter case). Gives the number in port.
    bool publish(const std::string &dir, int &port, const std::string &target, std::string &error);
    void remove();

private:
    std::string path_;
};

// Makes dir when it does not exist (one level). Sets made when it did.
bool ensureDir(const std::string &dir, bool &made, std::string &error);
// A new temporary directory.
bool makeTempDir(std::string &dir, std::string &error);

// Writes bytes to path through a temporary file and a rename, so a reader
// never sees half an image.
bool writeFileAtomically(const std::string &path, const std::vector<std::uint8_t> &bytes,
                         std::string &error);

}  // namespace sim
