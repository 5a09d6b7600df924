// How late the window's event loop runs while a programming run uploads
// into korvex-sim: a 1 ms timer on the UI thread notes how much later than
// due it fires, with the real windows of the main window showing the run.
// Reports the lateness's median, p99 and maximum, and the stretches over
// 20 ms. Built with the Qt view on Linux (run it under Xvfb for a real X
// server, offscreen without one) and with the native view for Windows.
//
//   gui_latency_bench [--baud RATE] [--kib N]              Linux: korvex-sim from beside it
//   gui_latency_bench.exe --port N [--baud RATE] [--kib N]  Windows: the device on COM N

#include "gui_latency_loop.h"
#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/connection.h"
#include "jobs/hex_loader.h"
#include "jobs/programming.h"
#include "panel_model.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#ifndef _WIN32
#include "gui_latency_sim.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kTickMs = 1;
constexpr double kStretchLimitMs = 20.0;

std::string ledLabel()
{
    char text[64] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, text, sizeof text);
    return text;
}

// Expects values already in ascending order and does not sort them. With 1000 values and p = 0.99,
// 0.99 * 999 + 0.5 = 989.51 gives index 989. An empty vector gives 0, so a run that never reached
// the upload can still be reported.
double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    const size_t at = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[at];
}

// Adds one Intel HEX record to `text`. The line buffer suits the 16 data bytes that imageHex
// passes at most: 44 characters with the newline, plus the NUL.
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
    // The checksum is the two's complement of the sum's low byte. For an extended segment record
    // with data 10 00 the sum is 2 + 2 + 0x10 = 0x14, so EC. The outer mask matters when the low
    // byte is 0: 256 would otherwise print as 100.
    snprintf(line + used, sizeof line - size_t(used), "%02X\n", (256 - (sum & 0xFF)) & 0xFF);
    text += line;
}

// `bytes` of pseudo-random data from address 0, 16 a record, with an
// extended segment address record at each 64 KiB.
std::string imageHex(unsigned bytes)
{
    std::string text;
    unsigned value = 1;
    // Each record is a full 16 bytes, so `bytes` should be a multiple of 16; main passes whole
    // KiB.
    for (unsigned address = 0; address < bytes; address += 16) {
        if (address % 0x10000 == 0 && address != 0) {
            // The record carries the base address divided by 16: 0x10000 becomes 0x1000, sent as
            // 10 00. Data records after it hold only the low 16 bits of the address.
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
    // The file is closed whether or not the write was complete, and the result of fclose counts
    // too, as buffered data may fail only when it is flushed.
    const bool good = fwrite(text.data(), 1, text.size(), out) == text.size();
    return fclose(out) == 0 && good;
}

}  // namespace

int main(int argc, char *argv[])
{
    long baud = 115200;
    unsigned kib = 16;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without its value, fails the i + 1 < argc test and ends in the
        // usage message.
        if (!strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = atol(argv[++i]);
        else if (!strcmp(argv[i], "--kib") && i + 1 < argc)
            kib = unsigned(std::max(1, atoi(argv[++i])));
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--port N] [--baud RATE] [--kib N]\n", argv[0]);
            return 64;
        }
    }
    // The image cannot be larger than the flash image the loader accepts: 0xB8000 bytes are 736
    // KiB.
    kib = std::min(kib, unsigned(IMAGE_SIZE / 1024));

    // A folder of its own for the image (and the device's files).
    std::error_code error;
    std::filesystem::path work;
    for (int tries = 0; work.empty() && tries < 100; ++tries) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path(error) /
            ("korvex-gui-latency-bench-" + std::to_string(std::random_device{}()));
        // create_directory returns false for a folder that already exists, so a candidate is taken
        // only if this process made it; otherwise another random name is tried.
        if (!error && std::filesystem::create_directory(candidate, error))
            work = candidate;
    }
    if (work.empty()) {
        fprintf(stderr, "cannot make a temporary folder: %s\n", error.message().c_str());
        return 1;
    }
#ifndef _WIN32
    // Qt reads this variable when the application object is made, so it is set before the view
    // starts. A platform or display chosen by the caller is left alone.
    if (!getenv("DISPLAY") && !getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // With --port the simulator is not started, and stopSimulator at the end then finds no child
    // to stop.
    if (port <= 0) {
        char directory[MAX_PATHNAME_LEN];
        GetProjectDir(directory, sizeof directory);
        const std::string simBinary = std::string(directory) + "/korvex-sim";
        port = startSimulator(simBinary, work.string(), baud);
        if (port <= 0) {
            fprintf(stderr, "cannot start %s\n", simBinary.c_str());
            return 1;
        }
        // The same DIR/com folder in which startSimulator has the device publish its port.
        setenv("KORVEX_COM_DIR", (work / "com").string().c_str(), 1);
    }
#endif
    if (port <= 0) {
        fprintf(stderr, "%s: --port N names the device's port COM N\n", argv[0]);
        return 64;
    }
    const std::string path = (work / "image.hex").string();
    writeFile(path, imageHex(kib * 1024));

    // The window program's start-up, up to its event loop.
    setConfigDefaults();
    // Set after setConfigDefaults, so that the defaults do not replace the bench's own values.
    config.selectedComPort = port;
    config.selectedBaudrate = int(baud);
    CopyText(config.pathToFlashHexfile, path.c_str());
    // One thread in the pool: connecting and programming can never run at the same time.
    if (CmtNewThreadPool(1, &poolHandle) < 0)
        return 1;
    useLatencyView();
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
    // Negative until the first tick, which has no predecessor to measure from.
    double lastMs = -1;
    bool uploading = false;
    int stage = 0;
    const auto tick = [&] {
        const double now = latencyClockMs();
        // Lateness is the gap since the previous tick less the period, so a stall counts once: a
        // gap of 25 ms adds one entry of 24 ms, and a gap of 0.8 ms counts as 0.
        if (uploading && lastMs >= 0)
            lateMs.push_back(std::max(0.0, now - lastMs - kTickMs));
        // Kept up to date outside the upload as well; otherwise the first counted gap would
        // include the time spent connecting.
        lastMs = now;
    };
    // A small state machine driven by the LED's label: stage 0 starts the connect, stage 1 waits
    // for its outcome and starts programming, stage 2 follows the upload. As it looks only every
    // 50 ms, counting starts and stops up to one step after the label changes.
    const auto step = [&] {
        const std::string label = ledLabel();
        if (stage == 0) {
            // Set before the job is queued, since the pool's thread may start it at once.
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
            // While the label still reads "Status" neither branch of stage 1 is taken and the next
            // step looks again; any other text ends the run as a failure.
            fprintf(stderr, "no connection: %s\n", label.c_str());
            QuitUserInterface(1);
        } else if (stage == 2) {
            uploading = label == "Uploading";
            // The value given to QuitUserInterface becomes the result of RunUserInterface and, in
            // the end, the exit status.
            if (label == "Done!" || label == "Upload Error")
                QuitUserInterface(label == "Done!" ? 0 : 1);
        }
    };
    startLatencyClocks(tick, step);
    const double startS = Timer();
    const int result = RunUserInterface();
    const double elapsedS = Timer() - startS;
    // Both callbacks hold references to locals of main, so the clocks must stop before those are
    // read for the report or go out of scope.
    stopLatencyClocks();

    std::vector<double> sorted = lateMs;
    std::sort(sorted.begin(), sorted.end());
    // Counts ticks strictly later than the limit; one of exactly 20 ms is not a stretch.
    const size_t stretches = size_t(std::count_if(sorted.begin(), sorted.end(),
                                                  [](double ms) { return ms > kStretchLimitMs; }));
    printf("upload of %u KiB at %ld baud, %s: %s in %.1f s\n", kib, baud, latencyViewName().c_str(),
           result == 0 ? "done" : "FAILED", elapsedS);
    printf("event-loop lateness of a %d ms timer during the upload (%zu ticks):\n", kTickMs,
           sorted.size());
    printf("  median %.2f ms, p99 %.2f ms, max %.2f ms; %zu stretches over %.0f ms\n",
           percentile(sorted, 0.5), percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back(),
           stretches, kStretchLimitMs);

    // The port is closed first, while the device at its other end still runs.
    if (config.flagConnected != 0)
        CloseCom(config.selectedComPort);
    DiscardPanel(panelHandle);
    RuntimeBeginShutdown();
    CmtDiscardThreadPool(poolHandle);
#ifndef _WIN32
    // Stopped before the folder is removed, because the simulator's transcript and flash files lie
    // in it.
    stopSimulator();
#endif
    // The overload with an error code does not throw, so a folder that cannot be removed leaves
    // the bench's result as it is.
    std::filesystem::remove_all(work, error);
    return result == 0 ? 0 : 1;
}
