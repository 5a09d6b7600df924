// Test support: korvex-flash run as a process, its output in files.
//
//   korvex_test::TempDir tmp;
//   const korvex_test::FlashResult r = korvex_test::runFlash({"--list"}, sim.comDir());
//   EXPECT_EQ(r.status, 0);
//
// FlashProcess gives the same run step by step: start, wait for a text on
// standard error, signal, wait for the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex_test {

std::string readFile(const std::string &path);
bool contains(const std::string &text, const std::string &part);
// The korvex-flash program: $KORVEX_BIN_DIR, else the build's bin dir.
std::string flashBinary();

// A temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One run of korvex-flash, stdout and stderr into files of `dir`,
// KORVEX_COM_DIR set.
class FlashProcess {
public:
    explicit FlashProcess(const TempDir &dir, std::string binary = flashBinary())
        : dir_(dir), binary_(std::move(binary))
    {
    }
    ~FlashProcess();
    FlashProcess(const FlashProcess &) = delete;
    FlashProcess &operator=(const FlashProcess &) = delete;

    // brokenStdout: standard output is a pipe that nobody reads any more.
    // fd3Path: when not empty, file descriptor 3 is this file, written.
    // stdinFd: standard input (a terminal's slave, say); -1: /dev/null.
    bool start(const std::vector<std::string> &args, const std::string &comDir,
               bool brokenStdout = false, const std::string &fd3Path = std::string(),
               int stdinFd = -1);
    // The exit status (128 + signal when one ended it), -1 on time-out.
    int wait(double timeoutS);
    void signal(int number);
    // Waits until standard error holds `text`.
    bool waitForErr(const std::string &text, double timeoutS) const;

    std::string out() const { return readFile(outPath()); }
    std::string err() const { return readFile(errPath()); }

private:
    std::string outPath() const { return dir_.file("stdout.txt"); }
    std::string errPath() const { return dir_.file("stderr.txt"); }

    const TempDir &dir_;
    std::string binary_;
    pid_t pid_ = -1;
};

struct FlashResult {
    int status;
    std::string out;
    std::string err;
};

FlashResult runFlash(const std::vector<std::string> &args, const std::string &comDir,
                     double timeoutS = 30.0, const std::string &binary = flashBinary());

// A HEX file of `size` bytes of a pattern, made by srec_cat or objcopy from a
// binary file beside it (name + ".bin"). Empty when the tool failed.
std::string makeHex(const TempDir &dir, const std::string &name, size_t size, bool useObjcopy);

// Runs a shell command; its exit status, and what it printed in *output.
int commandOutput(const std::string &command, std::string *output);

}  // namespace korvex_test
