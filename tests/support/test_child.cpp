// A program for the child-process tests to start: it does one thing, named
// by its first argument.
//
//   echo            copies stdin to stdout until stdin ends, then exits 0
//   exit N          exits with status N
//   args A...       writes each argument as "<length>:<bytes>\n"
//   stderr TEXT     writes TEXT to stderr, exits 0
//   stdin-closed    exits 0 when stdin is at its end at once, else 1
//   ignore-input    never reads; lives until killed (60 s at most)
//   watch           watches for the end of stdin (exits 42 then), echoes
//                   the first line read from stdin as "got <line>\n"
//   parent MODE     starts this program with MODE as a child whose stdin it
//                   keeps, writes "pid <child's pid>\n", lives until killed
//   descriptors     writes every open descriptor above 2, one a line (POSIX)
#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int kParentGoneStatus = 42;
constexpr int kUsageStatus = 64;
constexpr int kLivedTooLongStatus = 9;

[[noreturn]] void liveUntilKilled()
{
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(kLivedTooLongStatus);
}

void say(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        return 0;
    }
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            say(std::to_string(std::strlen(argv[i])) + ":" + argv[i] + "\n");
        return 0;
    }
    if (mode == "stderr" && argc > 2) {
        std::fputs(argv[2], stderr);
        return 0;
    }
    if (mode == "stdin-closed")
        return std::fgetc(stdin) == EOF ? 0 : 1;
    if (mode == "ignore-input")
        liveUntilKilled();
    if (mode == "watch") {
        if (!korvex::WatchParentEnd([] { std::_Exit(kParentGoneStatus); }))
            return 1;
        std::string line;
        if (std::getline(std::cin, line))
            say("got " + line + "\n");
        liveUntilKilled();
    }
    if (mode == "parent" && argc > 2) {
        korvex::ChildProcess child;
        std::string error;
        korvex::ChildOptions options;
        options.program = korvex::ProgramBeside("test_child");
        options.arguments = {argv[2]};
        options.pipeOutput = false;
        if (!child.start(options, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        say("pid " + std::to_string(child.pid()) + "\n");
        liveUntilKilled();
    }
#if !defined(_WIN32)
    if (mode == "descriptors") {
        for (int descriptor = 3; descriptor < 1024; ++descriptor)
            if (::fcntl(descriptor, F_GETFD) >= 0)
                say(std::to_string(descriptor) + "\n");
        return 0;
    }
#endif
    std::fprintf(stderr, "test_child: unknown mode '%s'\n", mode.c_str());
    return kUsageStatus;
}
