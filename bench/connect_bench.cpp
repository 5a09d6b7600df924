// Time from the bootloader's reply to "Connected!": a device on the master
// side of a pseudo-terminal answers the first 0x55 with its identification;
// the clock runs from the moment the reply (ending in '>') is written until
// the status LED's label changes. Many connects, one after the other.
//
//   connect_bench [connects]        (default 200)
#include "display/display.h"
#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/connection.h"
#include "panel_model.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBaud = 115200;
// Twelve bytes go out: the write in main uses sizeof kReply - 1, which leaves off the terminating
// NUL.
constexpr char kReply[] = "kvxblv1.0\r\n>";
constexpr int kPollMs = 2000;

// Notes when the LED's label becomes "Connected!".
class StampView : public korvex::ObserverView {
public:
    void messagePopup(const char *, const char *message) override
    {
        std::fprintf(stderr, "message: %s\n", message);
    }
    void controlChanged(int panel, int control, unsigned what) override
    {
        // The view is told about changes to other controls too, and `what` is a set of flags, so
        // everything but an attribute change of the LED is dropped here.
        if (panel != tabMainPanelHandle || control != TABPAGE_STATUS_LED ||
            !(what & korvex::CHANGED_ATTRIBUTES))
            return;
        // The time is read before the label is fetched, so the cost of GetCtrlAttribute stays out
        // of the measured latency.
        const double now = Timer();
        char label[64] = "";
        GetCtrlAttribute(panel, control, ATTR_LABEL_TEXT, label, sizeof label);
        if (std::strcmp(label, "Connected!") == 0)
            connectedAt = now;
    }
    // 0.0 stands for "not seen yet"; main sets it back before each connect. It is atomic because
    // the change may be reported on the thread that runs bootloaderConnect, while main resets and
    // reads it.
    std::atomic<double> connectedAt{0.0};
};

// Reads what the host sent until a 0x55 came; false on a time-out.
bool waitForSync(int master)
{
    for (;;) {
        // The time-out applies to each poll, not to the whole wait: bytes other than 0x55 start
        // another kPollMs.
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, kPollMs) <= 0)
            return false;
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0 && std::memchr(buffer, 0x55, static_cast<size_t>(n)) != nullptr)
            return true;
    }
}

// Relies on the O_NONBLOCK given to posix_openpt: once nothing is left, read returns -1 and the
// loop ends. On a blocking descriptor it would hang here.
void drain(int master)
{
    char buffer[256];
    while (read(master, buffer, sizeof buffer) > 0) {}
}

// Sorts its own copy, so the caller's order is kept. The rank is rounded to the nearest index:
// with 200 values and p = 0.9, 0.9 * 199 + 0.5 = 179.6 gives index 179. The vector must not be
// empty, or size() - 1 wraps round; main runs at least one connect.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main(int argc, char *argv[])
{
    // atoi gives 0 for text that is not a number, which the max turns into a single connect.
    const int connects = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    const std::string dir =
        std::filesystem::temp_directory_path() / ("korvex-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The link's name com1 goes with selectedComPort = 1 below; the two must change together.
    std::filesystem::create_symlink(ptsname(master), dir + "/com1");
    setenv("KORVEX_COM_DIR", dir.c_str(), 1);

    auto view = std::make_shared<StampView>();
    korvex::InstallView(view);
    registerGuiCallbacks();
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    if (panelHandle < 0 || panelLogHandle < 0) {
        std::fprintf(stderr, "connect_bench: %s\n", GetLastUiErrorText().c_str());
        return 1;
    }
    // Fills tabMainPanelHandle, which StampView compares with; without it no label change would be
    // recognised.
    GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
    progressSetup();
    setConfigDefaults();
    config.selectedComPort = 1;
    config.selectedBaudrate = kBaud;

    std::vector<double> latencies;
    for (int k = 0; k < connects; ++k) {
        // Cleared before the thread starts, so a stamp left from the previous connect cannot pass
        // for this one.
        view->connectedAt = 0.0;
        int result = -1;
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
        // bootloaderConnect waits for the device's answer, so it gets its own thread while main
        // plays the device. `result` needs no lock because main reads it only after the join.
        std::thread host([&result] { result = bootloaderConnect(nullptr); });
        if (!waitForSync(master)) {
            std::fprintf(stderr, "connect_bench: no sync byte\n");
            host.join();
            return 1;
        }
        // Taken before the write: the host may see the reply before write returns.
        const double replied = Timer();
        if (write(master, kReply, sizeof kReply - 1) != static_cast<ssize_t>(sizeof kReply - 1)) {
            std::perror("write");
            return 1;
        }
        host.join();
        // Both are needed: the job must report success and the LED must have shown the label, or
        // there is no end time to subtract from.
        if (result != 0 || view->connectedAt == 0.0) {
            std::fprintf(stderr, "connect_bench: not connected\n");
            return 1;
        }
        latencies.push_back(view->connectedAt - replied);
        // The same entry point ends the connection when called again, this time on the main
        // thread, since the device has nothing to answer.
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
        bootloaderConnect(nullptr);  // disconnect
        ResetTextBox(panelLogHandle, LOG_TEXTBOX, "");
        // Removes what the host sent after the sync byte; a 0x55 left in the buffer would satisfy
        // the next waitForSync before the next connect had sent its own.
        drain(master);
    }

    std::printf(
        "reply '>' written -> \"Connected!\", %d connects at %d baud on a pseudo-terminal:\n",
        connects, kBaud);
    // Timer counts in seconds, hence the factor 1e6 for microseconds.
    std::printf("  min %.1f us  median %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n",
                percentile(latencies, 0.0) * 1e6, percentile(latencies, 0.5) * 1e6,
                percentile(latencies, 0.9) * 1e6, percentile(latencies, 0.99) * 1e6,
                percentile(latencies, 1.0) * 1e6);
    korvex::InstallView(nullptr);
    close(master);
    std::filesystem::remove_all(dir);
    return 0;
}
