// korvex-sim as a child of gui_latency_bench on Linux; on Windows the
// device's port is given instead.

#include "gui_latency_sim.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char **environ;

namespace {

// The running child, or -1 when there is none; stopSimulator does nothing in that case.
pid_t simPid = -1;

}  // namespace

int startSimulator(const std::string &binary, const std::string &dir, long baud)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, through which it tells its port number.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string baudText = std::to_string(baud);
    const std::string transcript = dir + "/transcript.txt";
    const std::string flash = dir + "/flash.bin";
    std::vector<std::string> args = {binary,         "--dir",    dir + "/com",  "--quiet",
                                     "--transcript", transcript, "--flash-out", flash};
    if (baud > 0)
        args.insert(args.end(), {"--baud", baudText});
    // posix_spawn wants a null-terminated array of writable strings. The pointers lead into
    // `args`, which must not change from here on; that is why --baud is inserted before.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::filesystem::create_directories(dir + "/com");
    const int spawned =
        posix_spawn(&simPid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end; otherwise the read below would never see the
    // end of the stream if the child exited without printing a line.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        simPid = -1;
        return -1;
    }
    std::string line;
    char c;
    // Blocks until the child has printed its first line or closed its output, so the port has been
    // announced before the caller goes on.
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(pipeFds[0]);
    const std::string head = "korvex-sim: COM";
    if (line.compare(0, head.size(), head) != 0)
        return -1;
    // atoi stops at the first character that is no digit: "korvex-sim: COM7" gives 7.
    const int port = atoi(line.c_str() + head.size());
    return port > 0 ? port : -1;
}

void stopSimulator()
{
    if (simPid > 0) {
        kill(simPid, SIGTERM);
        int status = 0;
        // Waits for the child to end, so it leaves no zombie and no longer writes to its files
        // when the caller deletes them.
        waitpid(simPid, &status, 0);
        simPid = -1;
    }
}
