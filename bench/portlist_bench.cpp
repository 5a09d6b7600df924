// How long one refresh of the serial-port list takes (ClearListCtrl and
// getAvailableComPorts, as every timer tick does) with 64 ports in a
// KORVEX_COM_DIR directory. The refresh runs on the user-interface thread
// every two seconds, so it must stay far below a frame.

#include "handlers/port_list.h"
#include "panel_model.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPorts = 64;
constexpr int kRounds = 2000;
// Rounds run before recording starts, so that first-time costs such as cold caches do not show in
// the figures.
constexpr int kWarmUpRounds = 50;

// Just the settings page's port list, on tab page 0 of control 6.
const char *const kResource = R"({"panels": [{"id": 3, "title": "bench", "controls": [
    {"number": 6, "kind": "tab", "pages": [{"title": "Settings", "controls": [
        {"number": 2, "kind": "list"}]}]}]}]})";

}  // namespace

int main()
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X characters.
    char pattern[] = "/tmp/korvex-portlist-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    for (int n = 1; n <= kPorts; ++n) {
        const std::string entry = dir + "/com" + std::to_string(n);
        // Links to /dev/null give the directory its com1 to com64 entries without needing 64
        // devices.
        if (symlink("/dev/null", entry.c_str()) != 0) {
            std::perror(entry.c_str());
            return 1;
        }
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // LoadPanel reads it.
    std::ofstream(dir + "/bench.uir") << kResource;
    setenv("KORVEX_COM_DIR", dir.c_str(), 1);

    // Lets LoadPanel find bench.uir by its bare name; the 3 passed there is the panel id in
    // kResource.
    korvex::SetResourceDirectory(dir);
    panelHandle = LoadPanel(0, "bench.uir", 3);
    if (panelHandle < 0 ||
        GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle) < 0) {
        std::fprintf(stderr, "cannot load the bench panel: %s\n", GetLastUiErrorText().c_str());
        return 1;
    }
    setConfigDefaults();
    config.selectedComPort = kPorts / 2;

    std::vector<double> milliseconds;
    milliseconds.reserve(kRounds);
    for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // The list is emptied in each round, as a real refresh does, and this is part of the
        // measured time.
        ClearListCtrl(tabMainPanelHandle, TABPAGE_COMPORT);
        getAvailableComPorts();
        const auto end = std::chrono::steady_clock::now();
        if (round >= kWarmUpRounds)
            milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }

    int entries = 0;
    int index = -1;
    // Read after the last round. The count decides the exit status: it must be 64, so entries that
    // pile up or go missing fail the bench.
    GetNumListItems(tabMainPanelHandle, TABPAGE_COMPORT, &entries);
    GetCtrlIndex(tabMainPanelHandle, TABPAGE_COMPORT, &index);
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf(
        "port list refresh, %d ports in KORVEX_COM_DIR (%d entries, selected #%d), %d rounds:\n",
        kPorts, entries, index, kRounds);
    // With 2000 sorted samples the median is index 1000 and the 99th percentile index 1980.
    std::printf("  best %.3f ms, median %.3f ms, 99th percentile %.3f ms\n", milliseconds.front(),
                milliseconds[milliseconds.size() / 2],
                milliseconds[milliseconds.size() * 99 / 100]);

    DiscardPanel(panelHandle);
    std::system(("rm -rf '" + dir + "'").c_str());
    return entries == kPorts ? 0 : 1;
}
