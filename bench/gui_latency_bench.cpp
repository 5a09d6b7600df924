// How late the window's event loop runs while a programming run uploads
// into korvex-sim: a 1 ms timer on the UI thread notes how much later than
// due it fires, with the real widgets of the main window showing the run.
// Reports the lateness's median, p99 and maximum, and the stretches over
// 20 ms. Run it under Xvfb for a real X server, offscreen without one.
//
//   gui_latency_bench [--baud RATE] [--kib N]
//
// korvex-sim is taken from beside this program.

#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/connection.h"
#include "jobs/hex_loader.h"
#include "jobs/programming.h"
#include "panel_model.h"
#include "qt_view.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kTickMs = 1;
constexpr double kStretchLimitMs = 20.0;

std::string ledLabel()
{
    char text[64] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, text, sizeof text);
    return text;
}

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    const size_t at = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[at];
}

void appendRecord(std::string &text, unsigned type, unsigned address, const unsigned char *data,
                  unsigned count)
{
    char line[80];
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
            const unsigned segment = address >> 4;
            const unsigned char data[2] = {static_cast<unsigned char>(segment >> 8),
                                           static_cast<unsigned char>(segment & 0xFF)};
            appendRecord(text, 0x02, 0, data, 2);
        }
        unsigned char data[16];
        for (unsigned char &byte : data) {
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
    return fclose(out) == 0 && good;
}

// korvex-sim as a child; its port line read from a pipe.
struct Simulator {
    pid_t pid = -1;
    int port = 0;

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
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::filesystem::create_directories(dir + "/com");
        const int spawned =
            posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (spawned != 0) {
            close(pipeFds[0]);
            return false;
        }
        std::string line;
        char c;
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
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~Simulator() { stop(); }
};

}  // namespace

int main(int argc, char *argv[])
{
    long baud = 115200;
    unsigned kib = 16;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = atol(argv[++i]);
        else if (!strcmp(argv[i], "--kib") && i + 1 < argc)
            kib = unsigned(std::max(1, atoi(argv[++i])));
        else {
            fprintf(stderr, "usage: %s [--baud RATE] [--kib N]\n", argv[0]);
            return 64;
        }
    }
    kib = std::min(kib, unsigned(IMAGE_SIZE / 1024));
    if (!getenv("DISPLAY") && !getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    char directory[MAX_PATHNAME_LEN];
    GetProjectDir(directory, sizeof directory);
    const std::string simBinary = std::string(directory) + "/korvex-sim";
    char pattern[] = "/tmp/korvex-gui-latency-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    Simulator sim;
    if (!sim.start(simBinary, work, baud)) {
        fprintf(stderr, "cannot start %s\n", simBinary.c_str());
        return 1;
    }
    setenv("KORVEX_COM_DIR", (work + "/com").c_str(), 1);
    const std::string path = work + "/image.hex";
    writeFile(path, imageHex(kib * 1024));

    // The window program's start-up, up to its event loop.
    setConfigDefaults();
    config.selectedComPort = sim.port;
    config.selectedBaudrate = int(baud);
    CopyText(config.pathToFlashHexfile, path.c_str());
    if (CmtNewThreadPool(1, &poolHandle) < 0)
        return 1;
    UseQtView();
    registerGuiCallbacks();
    if (InitCVIRTEEx(0, argv, nullptr) == 0) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
    if (panelHandle < 0 || panelLogHandle < 0 || panelHelpHandle < 0) {
        fprintf(stderr, "cannot load the panels: %s\n", GetLastUiErrorText().c_str());
        return 1;
    }
    GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
    prepareSettingsPage();
    DisplayPanel(panelHandle);
    DisplayPanel(panelLogHandle);  // the log grows in view too

    // Connect, then program, as the buttons do; the ticks count only
    // while the upload runs.
    std::vector<double> lateMs;
    QElapsedTimer clock;
    clock.start();
    qint64 lastNs = -1;
    bool uploading = false;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (uploading && lastNs >= 0)
            lateMs.push_back(std::max(0.0, double(now - lastNs) / 1e6 - kTickMs));
        lastNs = now;
    });
    QTimer steps;
    int stage = 0;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        const std::string label = ledLabel();
        if (stage == 0) {
            flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
            CmtScheduleThreadPoolFunction(poolHandle, bootloaderConnect, nullptr,
                                          &threadFunctionID);
            stage = 1;
        } else if (stage == 1 && label == "Connected!") {
            flashOrEeprom = MEMORY_FLASH;
            CmtScheduleThreadPoolFunction(poolHandle, bootloaderProgram, nullptr,
                                          &threadFunctionID);
            stage = 2;
        } else if (stage == 1 && label != "Status") {
            fprintf(stderr, "no connection: %s\n", label.c_str());
            QuitUserInterface(1);
        } else if (stage == 2) {
            uploading = label == "Uploading";
            if (label == "Done!" || label == "Upload Error")
                QuitUserInterface(label == "Done!" ? 0 : 1);
        }
    });
    tick.start(kTickMs);
    steps.start(50);
    const double startS = Timer();
    const int result = RunUserInterface();
    const double elapsedS = Timer() - startS;
    tick.stop();
    steps.stop();

    std::vector<double> sorted = lateMs;
    std::sort(sorted.begin(), sorted.end());
    const size_t stretches = size_t(std::count_if(sorted.begin(), sorted.end(),
                                                  [](double ms) { return ms > kStretchLimitMs; }));
    printf("upload of %u KiB at %ld baud, %s platform: %s in %.1f s\n", kib, baud,
           QGuiApplication::platformName().toUtf8().constData(), result == 0 ? "done" : "FAILED",
           elapsedS);
    printf("event-loop lateness of a %d ms timer during the upload (%zu ticks):\n", kTickMs,
           sorted.size());
    printf("  median %.2f ms, p99 %.2f ms, max %.2f ms; %zu stretches over %.0f ms\n",
           percentile(sorted, 0.5), percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back(),
           stretches, kStretchLimitMs);

    if (config.flagConnected != 0)
        CloseCom(config.selectedComPort);
    DiscardPanel(panelHandle);
    RuntimeBeginShutdown();
    CmtDiscardThreadPool(poolHandle);
    sim.stop();
    std::filesystem::remove_all(work);
    return result == 0 ? 0 : 1;
}
