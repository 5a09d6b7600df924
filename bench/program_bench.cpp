// A programming run of a 64 KiB image into korvex-sim paced at a real baud
// rate: wall time against the protocol's floor (the pause before each line
// and the wire time of the line and its answer), the flasher's CPU time and
// peak memory, and the time to load a full 0xB8000-byte image.
//
//   program_bench [--baud RATE] [--kib N] [--keep]
//
// korvex-sim is taken from beside this program. --keep leaves the work
// directory (transcript, images) in place and names it.

#include "display/display.h"
#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/hex_loader.h"
#include "jobs/programming.h"
#include "panel_model.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the simulator
// inherits this environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLinePauseS = 0.008;
// A start bit, eight data bits and a stop bit, matching the 8 data bits, no parity and 1 stop bit
// with which main opens the port.
constexpr int kBitsPerByte = 10;
// Colon, 8 digits of count, address and type, 32 digits for 16 data bytes, 2 of checksum and the
// newline: 1 + 8 + 32 + 2 + 1 = 44. The next two follow the same sum with 2 and 0 data bytes. They
// must change together with appendRecord.
constexpr int kDataLineBytes = 44;
constexpr int kSegmentLineBytes = 16;
constexpr int kEndLineBytes = 12;
constexpr int kAnswerBytes = 1;  // XON
constexpr int kLoadRuns = 20;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// User and system time of this process alone; the simulator is a child and isn't counted.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A high-water mark, in KiB on Linux, that never falls. main therefore reads it right after the
// run, before the full-image loads can raise it.
long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Appends one Intel HEX record. The checksum is the two's complement of the byte sum: a sum of
// 0x01 gives FF, and the outer mask turns 256 into 00 when the low byte is 0. Callers pass at most
// 16 bytes, which makes 44 characters and fits the line buffer.
void appendRecord(std::string &text, unsigned type, unsigned address, const unsigned char *data,
                  unsigned count)
{
    char line[80];
    // The address is summed as two bytes, which is right only up to 0xFFFF; callers keep it in
    // that range.
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    int used = snprintf(line, sizeof line, ":%02X%04X%02X", count, address & 0xFFFF, type);
    for (unsigned k = 0; k < count; ++k) {
        sum += data[k];
        used += snprintf(line + used, sizeof line - size_t(used), "%02X", data[k]);
    }
    snprintf(line + used, sizeof line - size_t(used), "%02X\n", (256 - (sum & 0xFF)) & 0xFF);
    text += line;
}

// `bytes` of pseudo-random data from address 0, 16 a record, with an
// extended segment address record at each 64 KiB.
std::string imageHex(unsigned bytes)
{
    std::string text;
    unsigned value = 1;
    for (unsigned address = 0; address < bytes; address += 16) {
        if (address % 0x10000 == 0 && address != 0) {
            // The record holds the address divided by 16: 0x10000 becomes segment 0x1000, sent as
            // bytes 10 00. The data records after it start again at offset 0.
            const unsigned segment = address >> 4;
            const unsigned char data[2] = {static_cast<unsigned char>(segment >> 8),
                                           static_cast<unsigned char>(segment & 0xFF)};
            appendRecord(text, 0x02, 0, data, 2);
        }
        unsigned char data[16];
        for (unsigned char &byte : data) {
            // A linear congruential generator with a fixed start value, so each run programs the
            // same image. The byte comes from bits 16 to 23 because the lowest bits of such a
            // generator repeat after very few steps.
            value = value * 1103515245u + 12345u;
            byte = static_cast<unsigned char>(value >> 16);
        }
        appendRecord(text, 0x00, address & 0xFFFF, data, 16);
    }
    return text + ":00000001FF\n";
}

bool writeFile(const std::string &path, const std::string &text)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool good = fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first so that the file is closed even after a short write, and so that an
    // error found while flushing counts as a failure.
    return fclose(out) == 0 && good;
}

// korvex-sim as a child; its port line read from a pipe.
struct Simulator {
    // -1 means no child. stop() sets it back, so the destructor may follow an explicit stop()
    // without signalling anything twice.
    pid_t pid = -1;
    int port = 0;

    // Starts the child and blocks until it has printed its first line or closed its output.
    // "korvex-sim: COM7" gives port 7; a child that ends silently leaves the line empty and the
    // result false. After a false result the child may still be running, and the destructor then
    // ends it.
    bool start(const std::string &binary, const std::string &dir, long baud)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        const std::string baudText = std::to_string(baud);
        const std::string transcript = dir + "/transcript.txt";
        const std::string flash = dir + "/flash.bin";
        std::vector<std::string> args = {binary,         "--dir",    dir + "/com",  "--quiet",
                                         "--transcript", transcript, "--flash-out", flash};
        if (baud > 0)
            args.insert(args.end(), {"--baud", baudText});
        // These pointers lead into the strings of `args`, so `args` must be complete by now and
        // stay unchanged until posix_spawn returns.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::filesystem::create_directories(dir + "/com");
        const int spawned =
            posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end, or the read loop would never see
        // end of file if the child died without a newline.
        close(pipeFds[1]);
        if (spawned != 0) {
            close(pipeFds[0]);
            return false;
        }
        std::string line;
        char c;
        // One byte at a time, so that reading ends exactly at the newline and doesn't wait for
        // output that may not come.
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(pipeFds[0]);
        const std::string head = "korvex-sim: COM";
        if (line.compare(0, head.size(), head) != 0)
            return false;
        port = atoi(line.c_str() + head.size());
        return port > 0;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Waiting reaps the child and makes sure it is gone before main deletes the directory
            // it writes to.
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~Simulator() { stop(); }
};

// Counts the bar's updates and notes when the run first writes to the log
// (programming mode granted, loading announced).
class BenchView : public korvex::ObserverView {
public:
    // Compares with the global panel handles at the time of the call, so main must have filled
    // them before the changes of interest happen.
    void controlChanged(int panel, int control, unsigned) override
    {
        if (panel == tabMainPanelHandle && control == TABPAGE_PROGRESS)
            ++progressUpdates;
        if (panel == panelLogHandle && control == LOG_TEXTBOX && !logged)
            firstLog = Clock::now(), logged = true;
    }

    std::atomic<int> progressUpdates{0};
    std::atomic<bool> logged{false};
    Clock::time_point firstLog;
};

}  // namespace

int main(int argc, char *argv[])
{
    long baud = 115200;
    unsigned kib = 64;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = atol(argv[++i]);
        else if (!strcmp(argv[i], "--kib") && i + 1 < argc)
            kib = unsigned(std::max(1, atoi(argv[++i])));
        else if (!strcmp(argv[i], "--keep"))
            keep = true;
        else {
            fprintf(stderr, "usage: %s [--baud RATE] [--kib N] [--keep]\n", argv[0]);
            return 64;
        }
    }
    // The image can't exceed the programmable size, and the lower bound of 1 above keeps `bytes -
    // 1` further down from wrapping.
    kib = std::min(kib, unsigned(IMAGE_SIZE / 1024));

    char directory[MAX_PATHNAME_LEN];
    GetProjectDir(directory, sizeof directory);
    const std::string simBinary = std::string(directory) + "/korvex-sim";
    char pattern[] = "/tmp/korvex-program-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;

    // The application's panels, headless, with a view that counts.
    auto view = std::make_shared<BenchView>();
    // main keeps its own reference to the view, as it reads the counters after the run.
    korvex::InstallView(view);
    setConfigDefaults();
    registerGuiCallbacks();
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
    if (panelHandle < 0 || panelLogHandle < 0 || panelHelpHandle < 0) {
        fprintf(stderr, "cannot load the panels: %s\n", GetLastUiErrorText().c_str());
        return 1;
    }
    // This handle is the one BenchView compares progress changes with and the one the final status
    // is read from, so it is needed before the run.
    GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
    progressSetup();

    Simulator sim;
    if (!sim.start(simBinary, work, baud)) {
        fprintf(stderr, "cannot start %s\n", simBinary.c_str());
        return 1;
    }
    // Set once the simulator has made its port in that directory, and before the port is opened by
    // number.
    setenv("KORVEX_COM_DIR", (work + "/com").c_str(), 1);
    config.selectedComPort = sim.port;
    // With a baud of 0 or less the simulator gets no --baud argument and the floor has no wire
    // time, but the port still needs some rate.
    config.selectedBaudrate = int(baud > 0 ? baud : 115200);
    if (OpenComConfig(sim.port, "", config.selectedBaudrate, 0, 8, 1, 512, 44) < 0) {
        fprintf(stderr, "cannot open COM%d: %s\n", sim.port, GetComErrorText(sim.port).c_str());
        return 1;
    }
    config.flagConnected = 1;
    SetComTime(sim.port, 1.0);
    // A short exchange before any timing: one byte out, then up to 20 bytes in or until '>', with
    // a time limit of 1 s. It shows that both ends talk to each other.
    ComWrtByte(sim.port, 0x55);
    char reply[21];
    if (ComRdTerm(sim.port, reply, 20, '>') <= 0) {
        fprintf(stderr, "no answer from the simulator\n");
        return 1;
    }

    const unsigned bytes = kib * 1024;
    const std::string path = work + "/image.hex";
    writeFile(path, imageHex(bytes));
    CopyText(config.pathToFlashHexfile, path.c_str());
    flashOrEeprom = MEMORY_FLASH;

    // Cleared here so that updates from setting up the panels don't count. The memory and CPU
    // readings lie outside `begin` and `end`, which keeps their cost out of the wall time.
    view->progressUpdates = 0;
    const long peakBeforeKiB = peakKiB();
    const double cpuBefore = cpuSeconds();
    const auto begin = Clock::now();
    const int result = bootloaderProgram(nullptr);
    const auto end = Clock::now();
    const double cpu = cpuSeconds() - cpuBefore;
    const long peakRunKiB = peakKiB();
    CloseCom(sim.port);

    // A return value of 0 isn't enough: the status label must also read "Done!" for the figures to
    // count as a complete run.
    char status[64] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, status,
                     sizeof status);
    if (result != 0 || strcmp(status, "Done!") != 0) {
        fprintf(stderr, "the run failed: %d, %s\n", result, status);
        return 1;
    }

    // Loading a full image.
    const std::string fullPath = work + "/full.hex";
    if (!writeFile(fullPath, imageHex(IMAGE_SIZE))) {
        fprintf(stderr, "cannot write %s\n", fullPath.c_str());
        return 1;
    }
    std::vector<unsigned char> image(IMAGE_SIZE);
    std::vector<double> loads;
    for (int run = 0; run < kLoadRuns; ++run) {
        // Every run starts from the same erased-looking buffer, and the fill stays outside the
        // timed part.
        std::fill(image.begin(), image.end(), 0xFF);
        unsigned int highest = 0;
        HexFileError error{};
        const auto loadBegin = Clock::now();
        const int loaded = loadHexFile(fullPath.c_str(), image.data(), &highest, &error);
        loads.push_back(seconds(loadBegin, Clock::now()));
        // `highest` is one past the last byte loaded, so a full image has to give exactly
        // IMAGE_SIZE.
        if (loaded != HEX_LOAD_OK || highest != IMAGE_SIZE) {
            fprintf(stderr, "full image did not load: %s\n", error.reason);
            return 1;
        }
    }
    std::sort(loads.begin(), loads.end());
    image.clear();
    image.shrink_to_fit();

    // For 64 KiB this gives 4096 data records, no segment record and 1 end record, 4097 lines; for
    // 128 KiB it gives 8192, 1 and 1.
    const unsigned blocks = bytes / 16;
    const unsigned segments = (bytes - 1) / 0x10000;
    const unsigned lines = blocks + segments + 1;
    const double byteS = baud > 0 ? double(kBitsPerByte) / double(baud) : 0.0;
    // At 115200 baud a data line and its answer take 45 x 10 / 115200 = 3.906 ms, with the pause
    // 11.906 ms. 4096 of them and the end record make about 48.78 s.
    const double floorS = blocks * (kLinePauseS + (kDataLineBytes + kAnswerBytes) * byteS) +
                          segments * (kLinePauseS + (kSegmentLineBytes + kAnswerBytes) * byteS) +
                          (kLinePauseS + (kEndLineBytes + kAnswerBytes) * byteS);
    const double wallS = seconds(begin, end);
    // Counts from the first log entry, to leave out the wake pause and the mode exchange; without
    // a log entry the whole run is used.
    const double uploadS = view->logged ? seconds(view->firstLog, end) : wallS;

    printf("image            %u KiB, %u record lines, %ld baud\n", kib, lines, baud);
    printf("run wall time    %.3f s (with the 1 s wake pause and the mode exchange)\n", wallS);
    printf("upload wall time %.3f s (programming mode granted -> end record answered)\n", uploadS);
    printf("floor            %.3f s (lines x (8 ms + wire time of line and answer))\n", floorS);
    printf("ratio            %.4f (goal <= 1.01)\n", uploadS / floorS);
    printf("per line         %.3f ms over the floor\n", 1e3 * (uploadS - floorS) / lines);
    printf("CPU time         %.3f s = %.2f %% of the run's wall time (goal <= 2 %%)\n", cpu,
           100.0 * cpu / wallS);
    printf("peak memory      %ld KiB (ru_maxrss; %ld KiB before the run)\n", peakRunKiB,
           peakBeforeKiB);
    printf("progress updates %d\n", view->progressUpdates.load());
    printf("full image load  best %.2f ms, median %.2f ms over %d runs (goal <= 20 ms)\n",
           1e3 * loads.front(), 1e3 * loads[loads.size() / 2], kLoadRuns);

    // The same from the simulator's transcript, line by line: the time from
    // one answer to the next, whose median shrugs off a busy machine.
    // And the pause before each record line as the device sees it: from its
    // answer to the first bytes of the next line.
    std::vector<double> cycles;
    std::vector<double> pauses;
    {
        FILE *in = fopen((work + "/transcript.txt").c_str(), "r");
        char kind[16];
        char data[256];
        double time = 0.0;
        double lastAnswer = -1.0;
        bool lineSeen = false;
        while (in && fscanf(in, "%lf %15s %255[^\n]", &time, kind, data) == 3) {
            // 3a is the colon that opens a record. Only the first such chunk after an answer ends
            // a pause; `lineSeen` keeps later ones from adding another.
            if (!strcmp(kind, "RX") && !strncmp(data, "3a", 2)) {
                if (lastAnswer >= 0.0 && !lineSeen)
                    pauses.push_back(time - lastAnswer);
                lineSeen = true;
            } else if (!strcmp(kind, "TX") && lineSeen) {
                if (lastAnswer >= 0.0)
                    cycles.push_back(time - lastAnswer);
                lastAnswer = time;
                lineSeen = false;
            }
        }
        if (in)
            fclose(in);
    }
    std::sort(cycles.begin(), cycles.end());
    if (!cycles.empty()) {
        const double lineFloorS = kLinePauseS + (kDataLineBytes + kAnswerBytes) * byteS;
        // Takes the sorted value at or below the quantile: of 4096 values, q = 0.5 picks index
        // 2047. It needs a non-empty vector, hence the check around it.
        const auto at = [&](double q) { return cycles[size_t(q * double(cycles.size() - 1))]; };
        printf("line cycle       p10 %.3f  median %.3f  p90 %.3f  p99 %.3f ms; floor %.3f ms\n",
               1e3 * at(0.1), 1e3 * at(0.5), 1e3 * at(0.9), 1e3 * at(0.99), 1e3 * lineFloorS);
        printf("median ratio     %.4f (typical line against its floor)\n", at(0.5) / lineFloorS);
    }
    std::sort(pauses.begin(), pauses.end());
    if (!pauses.empty()) {
        const auto at = [&](double q) { return pauses[size_t(q * double(pauses.size() - 1))]; };
        printf("pause            min %.3f  median %.3f  p90 %.3f  max %.3f ms before a line "
               "(goal: >= 8 ms, median <= 8.2 ms)\n",
               1e3 * pauses.front(), 1e3 * at(0.5), 1e3 * at(0.9), 1e3 * pauses.back());
    }

    korvex::InstallView(nullptr);
    // The child is ended before its directory is removed, so it can't write there any more.
    sim.stop();
    if (keep)
        printf("work directory   %s\n", work.c_str());
    else
        std::filesystem::remove_all(work);
    return 0;
}
