// ctrl-c: runs a console program and, once a file holds a given text, sends
// it Ctrl-C as the console does (a CTRL_C_EVENT to the console's processes).
// Exits with the program's exit status; 125 when something here failed.
//
//   ctrl-c.exe WATCHED-FILE TEXT TIMEOUT-MS PROGRAM [ARGUMENTS...]

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kFailed = 125;
constexpr DWORD kPollMs = 5;

// The event reaches this process too; it only waits for the program.
BOOL WINAPI ignoreEvent(DWORD)
{
    return TRUE;
}

std::string quoted(const std::string &argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

bool fileHolds(const char *path, const std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str().find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: ctrl-c WATCHED-FILE TEXT TIMEOUT-MS PROGRAM [ARGUMENTS...]\n");
        return kFailed;
    }
    const char *watched = argv[1];
    const std::string text = argv[2];
    const DWORD timeoutMs = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    std::string commandLine;
    for (int i = 4; i < argc; ++i)
        commandLine += (i > 4 ? " " : "") + quoted(argv[i]);

    // The event goes to the processes of a console: make one when there is
    // none (output to files or pipes), keeping the standard handles as given.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    FreeConsole();
    if (!AllocConsole()) {
        std::fprintf(stderr, "ctrl-c: no console (error %lu)\n", GetLastError());
        return kFailed;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "ctrl-c: cannot start %s (error %lu)\n", argv[4], GetLastError());
        return kFailed;
    }
    SetConsoleCtrlHandler(ignoreEvent, TRUE);

    const ULONGLONG until = GetTickCount64() + timeoutMs;
    bool sent = false;
    while (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_TIMEOUT) {
        if (GetTickCount64() >= until) {
            std::fprintf(stderr, "ctrl-c: \"%s\" did not appear in %s\n", text.c_str(), watched);
            TerminateProcess(process.hProcess, kFailed);
            return kFailed;
        }
        if (!sent && fileHolds(watched, text)) {
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
                std::fprintf(stderr, "ctrl-c: GenerateConsoleCtrlEvent failed (error %lu)\n",
                             GetLastError());
                TerminateProcess(process.hProcess, kFailed);
                return kFailed;
            }
            sent = true;
        }
    }
    DWORD status = kFailed;
    GetExitCodeProcess(process.hProcess, &status);
    if (!sent) {
        std::fprintf(stderr, "ctrl-c: the program ended before \"%s\" appeared\n", text.c_str());
        return kFailed;
    }
    return static_cast<int>(status);
}
