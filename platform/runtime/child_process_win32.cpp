// Child processes on Windows: CreateProcessW with only the pipe ends
// inherited, every child in one job object that kills them when this process
// ends, overlapped named pipes for standard input and output.
#include "child_process.h"

#include "paths.h"
#include "platform_result.h"
#include "syscalls.h"
#include "win32_sync.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;
constexpr DWORD kReadChunkBytes = 64 * 1024;
constexpr DWORD kWriteRecheckMs = 100;  // a writer waiting on a full pipe looks again this often
// The parent's end is noticed at most about this much after it happens, at the cost of one peek
// per interval.
constexpr DWORD kWatchIntervalMs = 50;
// As a POSIX parent sees a child ended by SIGKILL or SIGTERM.
constexpr UINT kKilledStatus = 128 + 9;
constexpr UINT kTerminatedStatus = 128 + 15;

// The program's strings are in the ANSI code page, as its argv and
// GetModuleFileNameA give them.
std::wstring wide(const std::string &text)
{
    // MultiByteToWideChar fails on a length of zero, so empty text is answered before it.
    if (text.empty())
        return std::wstring();
    // The first call only measures. Because the length is passed explicitly, no terminating zero
    // is counted, and `out` gets exactly the converted characters. Text that can't be converted
    // gives an empty string.
    const int size =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

// One argument as the C run-time's parser (and CommandLineToArgvW) splits
// it back: quoted when needed, backslashes doubled only before a quote.
void appendQuoted(std::wstring *line, const std::wstring &argument)
{
    // An empty argument must still be quoted: without the quotes it would vanish from the line and
    // shift the ones after it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    *line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // the run is written as it was.
        line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

// Leaves the handle null, so closing twice does nothing. The cleanup in start() relies on this
// when it runs over handles that were never opened or are already closed.
void closeHandle(HANDLE *handle)
{
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = nullptr;
}

// Returns false so that a caller can report and leave in one statement. The code is a parameter
// because cleanup such as CloseHandle may overwrite GetLastError; callers that clean up first save
// it. `error` must not be null here, which start() sees to.
bool failed(std::string *error, const std::string &what, DWORD code)
{
    *error = what + ": " + PlatformOsText(static_cast<long>(code));
    PlatformFailOs(static_cast<long>(code), *error);
    return false;
}

// The job that holds every child: never closed by us, so the system closes
// it when this process ends, however it ends, and kills what is in it.
HANDLE childrenJob(std::string *error)
{
    // One job serves the whole process, made on first use under the lock. A failure isn't
    // remembered, so the next start tries again.
    static Win32Lock lock;
    static HANDLE job = nullptr;
    Win32LockGuard guard(lock);
    if (job != nullptr)
        return job;
    // With null attributes the handle isn't inheritable. A child holding a copy would keep the job
    // open after this process ended, and nothing would be killed.
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) {
        failed(error, "cannot make a job object", GetLastError());
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD code = GetLastError();
        CloseHandle(made);
        failed(error, "cannot set up a job object", code);
        return nullptr;
    }
    // Stored only once the limit is set, so no child is ever put in a job that wouldn't kill it.
    job = made;
    return job;
}

// A pipe whose end here is overlapped (reads and writes with a time-out,
// cancellable) and whose other end is the child's, inheritable. `toChild`:
// we write, it reads.
bool makePipe(bool toChild, HANDLE *ours, HANDLE *theirs, std::string *error)
{
    // The process id and this counter make the name unique: the third pipe of process 1234 ends in
    // korvex-child-1234-3. If the name is already taken, FILE_FLAG_FIRST_PIPE_INSTANCE makes the
    // creation fail instead of joining the other pipe.
    static std::atomic<unsigned long> count{0};
    const std::wstring name = L"\\\\.\\pipe\\korvex-child-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++count);
    *ours = CreateNamedPipeW(name.c_str(),
                             (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                 FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferBytes,
                             kPipeBufferBytes, 0, nullptr);
    if (*ours == INVALID_HANDLE_VALUE) {
        *ours = nullptr;
        return failed(error, "cannot make a pipe", GetLastError());
    }
    // The child's end is opened without FILE_FLAG_OVERLAPPED, since ordinary programs read and
    // write their standard handles synchronously. Opening it here also connects the pipe, so no
    // ConnectNamedPipe is needed.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *theirs = CreateFileW(name.c_str(), toChild ? GENERIC_READ : GENERIC_WRITE, 0, &inherited,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*theirs == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *theirs = nullptr;
        closeHandle(ours);
        return failed(error, "cannot make a pipe", code);
    }
    return true;
}

// An inheritable copy of one of our standard handles; null when there is none.
HANDLE inheritableCopy(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// An overlapped transfer that may stay pending between calls.
struct Transfer {
    OVERLAPPED overlapped{};
    bool pending = false;
    // A manual-reset event: once a transfer completes it stays signalled, however many waits look
    // at it, until begin() resets it.
    Transfer() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // Closes only the event. The owner must have ended a pending transfer with cancel() before
    // this runs.
    ~Transfer() { closeHandle(&overlapped.hEvent); }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    void begin()
    {
        ResetEvent(overlapped.hEvent);
        overlapped.Offset = overlapped.OffsetHigh = 0;
    }
    // Ends a pending one: cancelled, and waited for, so the buffer is free.
    void cancel(HANDLE handle)
    {
        if (!pending)
            return;
        // CancelIoEx only asks. Until the transfer has really finished, the system may still use
        // the buffer and the OVERLAPPED, hence the blocking GetOverlappedResult. Its result
        // doesn't matter: the transfer may have completed just before the cancel.
        CancelIoEx(handle, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
        pending = false;
    }
};

// The codes that mean the other side has gone, which is how a stream ends normally and not a
// failure to report.
bool pipeEnded(DWORD code)
{
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

// Everything that belongs to one started child; start() makes a new one for each. `inputLock`
// covers `input` and `write`, so writeInput() and closeInput() may run on different threads. The
// output side has no lock and expects one reader at a time.
struct ChildProcess::State {
    HANDLE process = nullptr;
    DWORD id = 0;

    Win32Lock inputLock;
    // Set without the lock, so that closeInput() can reach a writer that is holding it.
    std::atomic<bool> inputClosing{false};
    HANDLE input = nullptr;
    Transfer write;

    HANDLE output = nullptr;
    bool outputEnded = false;
    Transfer read;
    // Lives here and not in readOutput(), because a pending read keeps filling it after that call
    // has returned.
    std::vector<char> readBuffer = std::vector<char>(kReadChunkBytes);

    // Asks the process handle, not the exit code: a running process reports 259, which a child may
    // also return. Codes above the int range turn negative, so 0xC0000005 is given as -1073741819;
    // -1 stands for a code that couldn't be read.
    bool ended(int *status)
    {
        if (process == nullptr || WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
            return false;
        DWORD code = 0;
        if (status)
            *status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
        return true;
    }
};

// A child still running is killed, not left behind, and its end is waited for.
ChildProcess::~ChildProcess()
{
    if (!state_)
        return;
    closeInput();
    if (!state_->ended(nullptr)) {
        TerminateProcess(state_->process, kKilledStatus);
        WaitForSingleObject(state_->process, INFINITE);
    }
    // Before the handle is closed and the state deleted: a read still pending would write into
    // freed memory.
    state_->read.cancel(state_->output);
    closeHandle(&state_->output);
    closeHandle(&state_->process);
    delete state_;
}

bool ChildProcess::start(const ChildOptions &options, std::string *error)
{
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    // One object runs one child at a time, but can be used again after that child has ended.
    if (state_ && !state_->ended(nullptr)) {
        *error = "cannot start " + options.program + ": the last one started still runs";
        PlatformFail(kPlatformBadArgument, *error);
        return false;
    }
    // Drops what is left of the last child, including output nobody has read. From here on a
    // failed start leaves no state, so pid() gives -1.
    if (state_) {
        closeInput();
        state_->read.cancel(state_->output);
        closeHandle(&state_->output);
        closeHandle(&state_->process);
        delete state_;
        state_ = nullptr;
    }
    if (options.program.empty()) {
        *error = "cannot start a program without a name";
        PlatformFail(kPlatformBadArgument, *error);
        return false;
    }
    HANDLE job = childrenJob(error);
    if (job == nullptr)
        return false;

    // Ours, and the child's (closed here once it has them).
    HANDLE input = nullptr, output = nullptr;
    HANDLE childInput = nullptr, childOutput = nullptr, childErrors = nullptr;
    // Can run at any point below, since handles not opened yet, or closed already, are null.
    auto closeAll = [&] {
        for (HANDLE *handle : {&input, &output, &childInput, &childOutput, &childErrors})
            closeHandle(handle);
    };
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (options.pipeStdin) {
        if (!makePipe(true, &input, &childInput, error)) {
            closeAll();
            return false;
        }
    } else {
        // Not the parent's console: the child must not take its keys.
        childInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
        if (childInput == INVALID_HANDLE_VALUE)
            childInput = nullptr;
    }
    if (options.pipeOutput) {
        if (!makePipe(false, &output, &childOutput, error)) {
            closeAll();
            return false;
        }
    } else {
        childOutput = inheritableCopy(STD_OUTPUT_HANDLE);
    }
    if (!options.stderrFile.empty()) {
        // With append access alone, every write goes to the end of the file, so earlier contents
        // stay and several writers don't overwrite each other.
        childErrors = CreateFileW(wide(options.stderrFile).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (childErrors == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            childErrors = nullptr;
            closeAll();
            return failed(error, "cannot open " + options.stderrFile, code);
        }
    } else {
        childErrors = inheritableCopy(STD_ERROR_HANDLE);
    }

    // Only these are inherited, whatever else of ours is inheritable.
    std::vector<HANDLE> handles;
    // The attribute list keeps a pointer to this array, not a copy, so `handles` must live until
    // the list is deleted. Null handles are left out, as the list doesn't accept them.
    for (HANDLE handle : {childInput, childOutput, childErrors})
        if (handle != nullptr)
            handles.push_back(handle);
    SIZE_T listSize = 0;
    // Meant to fail: it only reports how much memory a list with one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listMemory(listSize);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &listSize)) {
        closeAll();
        return failed(error, "cannot start " + options.program, GetLastError());
    }
    if (!handles.empty() &&
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const DWORD code = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        closeAll();
        return failed(error, "cannot start " + options.program, code);
    }

    STARTUPINFOEXW startup{};
    // The size of the extended structure, which goes together with EXTENDED_STARTUPINFO_PRESENT;
    // otherwise the attribute list isn't taken.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput;
    startup.StartupInfo.hStdOutput = childOutput;
    startup.StartupInfo.hStdError = childErrors;
    startup.lpAttributeList = attributes;

    const std::wstring program = wide(options.program);
    std::wstring line;
    // The program comes first on its own command line too, because the child takes its argv[0]
    // from there.
    appendQuoted(&line, program);
    for (const std::string &argument : options.arguments) {
        line += L' ';
        appendQuoted(&line, wide(argument));
    }
    // A child of a program without a console (the window program) gets no
    // console window of its own; with one, it shares it.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (GetConsoleWindow() == nullptr)
        flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION process{};
    const BOOL created = SystemCalls().processCreate(program.c_str(), &line[0], !handles.empty(),
                                                     flags, &startup, &process);
    // Taken at once, before the cleanup below can overwrite it.
    const DWORD createError = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    // The child has its own copies now. If our copy of its output end stayed open, the pipe would
    // never break and readOutput() would never see the end.
    closeHandle(&childInput);
    closeHandle(&childOutput);
    closeHandle(&childErrors);
    if (!created) {
        closeAll();
        return failed(error, "cannot start " + options.program, createError);
    }
    // In the job before it runs a single instruction, so that nothing it
    // starts escapes it either.
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        const DWORD code = GetLastError();
        // Still suspended, so it ends without having run anything.
        TerminateProcess(process.hProcess, kKilledStatus);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        closeAll();
        return failed(error, "cannot start " + options.program, code);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    state_ = new State;
    state_->process = process.hProcess;
    state_->id = process.dwProcessId;
    state_->input = input;
    state_->output = output;
    // Without an output pipe, readOutput() answers -1 from the start.
    state_->outputEnded = output == nullptr;
    return true;
}

bool ChildProcess::writeInput(const std::string &bytes)
{
    if (!state_)
        return false;
    State &state = *state_;
    // Held for the whole text, so that two writers can't mix their bytes.
    Win32LockGuard guard(state.inputLock);
    // Wine takes writes into the pipe of a child that has ended.
    if (state.input == nullptr || state.ended(nullptr))
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // Sent in pieces of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. `done`
        // advances by what was really written, so a short write is continued from there.
        const DWORD count = static_cast<DWORD>(
            bytes.size() - done > kPipeBufferBytes ? kPipeBufferBytes : bytes.size() - done);
        state.write.begin();
        DWORD written = 0;
        if (!WriteFile(state.input, bytes.data() + done, count, nullptr, &state.write.overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;  // the child's end is closed
            state.write.pending = true;
            while (WaitForSingleObject(state.write.overlapped.hEvent, kWriteRecheckMs) ==
                   WAIT_TIMEOUT) {
                // A child that doesn't read would block us for good, so each time-out checks for
                // closing and for its end. False may therefore mean that part of the text was
                // delivered.
                if (state.inputClosing || state.ended(nullptr)) {
                    state.write.cancel(state.input);
                    return false;
                }
            }
            state.write.pending = false;
        }
        // No waiting is needed: the transfer has completed, either at once or by the event above.
        if (!GetOverlappedResult(state.input, &state.write.overlapped, &written, FALSE) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

void ChildProcess::closeInput()
{
    if (!state_)
        return;
    // The order matters: the flag first, then the lock. A writer stuck on a full pipe holds the
    // lock, sees the flag at its next recheck and lets go; with the lock first, we would wait
    // until the child read or ended.
    state_->inputClosing = true;
    Win32LockGuard guard(state_->inputLock);
    closeHandle(&state_->input);
}

// Gives the number of bytes appended to `out`, 0 when nothing came in time, or -1 once the output
// has ended, and from then on each time.
int ChildProcess::readOutput(std::string *out, int timeoutMs)
{
    if (!state_ || state_->outputEnded)
        return -1;
    State &state = *state_;
    Transfer &read = state.read;
    // A read left pending by an earlier call is taken up again; starting a second one would reuse
    // its buffer and OVERLAPPED.
    if (!read.pending) {
        read.begin();
        if (!ReadFile(state.output, state.readBuffer.data(), kReadChunkBytes, nullptr,
                      &read.overlapped)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                if (!pipeEnded(code))
                    PlatformFailOs(static_cast<long>(code),
                                   "cannot read the child's output: " + PlatformOsText(code));
                state.outputEnded = true;
                return -1;
            }
        }
        // Also set when ReadFile finished at once: the event is signalled then, and both cases go
        // through the same wait and result below.
        read.pending = true;
    }
    if (WaitForSingleObject(read.overlapped.hEvent, timeoutMs < 0 ? 0 : timeoutMs) != WAIT_OBJECT_0)
        return 0;  // the read stays pending for the next call
    read.pending = false;
    DWORD got = 0;
    if (!GetOverlappedResult(state.output, &read.overlapped, &got, FALSE) || got == 0) {
        state.outputEnded = true;
        return -1;
    }
    if (out)
        out->append(state.readBuffer.data(), got);
    return static_cast<int>(got);
}

bool ChildProcess::poll(int *status)
{
    return state_ && state_->ended(status);
}

// A negative time-out waits without limit, unlike in readOutput(), where it counts as zero. The
// wait's own result is ignored, as ended() looks again and fills in the status.
bool ChildProcess::wait(int timeoutMs, int *status)
{
    if (!state_ || state_->process == nullptr)
        return false;
    WaitForSingleObject(state_->process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return state_->ended(status);
}

// Ends the child at once, with no chance to clean up. It differs from kill() only in the status
// the child leaves: 143 here, 137 there.
void ChildProcess::terminate()
{
    if (state_ && !state_->ended(nullptr))
        TerminateProcess(state_->process, kTerminatedStatus);
}

void ChildProcess::kill()
{
    if (state_ && !state_->ended(nullptr))
        TerminateProcess(state_->process, kKilledStatus);
}

// Stays the same after the child has ended, until the next start.
long ChildProcess::pid() const
{
    return state_ ? static_cast<long>(state_->id) : -1;
}

std::string ProgramBeside(const std::string &name)
{
    std::string file = name;
    const std::string extension = ".exe";
    // The length is checked first, so the pointer never falls before the string. Case is ignored:
    // "tool" becomes "tool.exe", while "Tool.EXE" stays as it is.
    if (file.size() < extension.size() ||
        _stricmp(file.c_str() + file.size() - extension.size(), extension.c_str()) != 0)
        file += extension;
    const std::string folder = ProgramDirectory();
    return folder.empty() ? file : folder + "\\" + file;
}

// Meant for a program whose standard input is a pipe held by its parent: when the parent ends, the
// pipe breaks. `onEnd` runs on the watching thread, which is detached, so what it uses must stay
// alive as long as the process.
bool WatchParentEnd(std::function<void()> onEnd)
{
    try {
        SystemCalls()
            .threadStart([onEnd = std::move(onEnd)] {
                // Peeking takes nothing: what is written stays for the program.
                HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
                if (input != nullptr && input != INVALID_HANDLE_VALUE) {
                    for (;;) {
                        DWORD available = 0;
                        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
                            if (!pipeEnded(GetLastError()))
                                return;  // no pipe (a console, a file): nothing to watch
                            break;
                        }
                        Sleep(kWatchIntervalMs);
                    }
                }
                if (onEnd)
                    onEnd();
            })
            .detach();
    } catch (const std::system_error &e) {
        PlatformFailOs(e.code().value(),
                       std::string("cannot start a thread: ") + e.code().message());
        return false;
    }
    return true;
}

// A variable that isn't set and one that is empty both give an empty string.
std::string EnvironmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace korvex
