// The lines beside the status LED: the bootloader's version while connected,
// and under it what the LED's label cannot say: how long the attempt has
// waited, why a run failed, what a finished run sent.

#include "display/status_detail.h"

#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

enum {
    DETAIL_SIZE = 2 * TEXT_FIELD_SIZE
};
constexpr size_t KEPT_MESSAGES = 4;

// The log's messages since the last status, without the announcements that
// every run makes: what is left explains the outcome.
std::mutex messagesMutex;
std::deque<std::string> messages;

// The whole second last shown by the clock; -1: none.
std::atomic<int> shownSecond{-1};

const char *const ANNOUNCEMENTS[] = {
    "Loading hex file ",    "Parsing hex file...", "Uploading hex file to bootloader:",
    "Error during upload.", "Upload successful!",  "+",
    "Upload estimate: ",
};

bool isAnnouncement(const std::string &line)
{
    for (const char *a : ANNOUNCEMENTS) {
        const size_t n = std::strlen(a);
        if (a[n - 1] == ' ' ? line.compare(0, n, a) == 0 : line == a)
            return true;
    }
    return false;
}

// The programming outcomes whose reason the log gives.
bool explainedByLog(const char *label)
{
    for (const char *l :
         {"XOFF Error", "Mode Fail", "XON Error", "File Error", "Upload Error", "Done!"})
        if (std::strcmp(label, l) == 0)
            return true;
    return false;
}

void versionLabel(const char *text)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_BOOTLOADER_VERSION, text);
}

}  // namespace

void statusDetail(const char *text)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_DETAIL, text);
}

// Programming again holds only while connected.
static void endProgramOnChange(void)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, 0);
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, ATTR_DIMMED, 1);
}

void showAttemptStarted(void)
{
    shownSecond = -1;
    endProgramOnChange();
    versionLabel("");
    statusDetail("");
}

void showAttemptClock(double elapsedS, double limitS)
{
    const int second = static_cast<int>(std::floor(elapsedS));
    if (second == shownSecond.exchange(second))
        return;
    const int left = static_cast<int>(std::ceil(limitS - second));
    char text[160];
    Fmt(text,
        "Waiting for the bootloader: %d s, %d s left. Reset the device now if its "
        "bootloader runs only after a reset.",
        second, left > 0 ? left : 0);
    statusDetail(text);
}

void showAttemptFailed(const char *reason)
{
    shownSecond = -1;
    statusDetail(reason);
}

void showBootloaderConnected(const char *version)
{
    shownSecond = -1;
    char text[96];
    if (version[0] != '\0')
        Fmt(text, "korvex bootloader version %s", version);
    else
        Fmt(text, "korvex bootloader (no version given)");
    versionLabel(text);
    statusDetail("");
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, ATTR_DIMMED, 0);
}

void showBootloaderDisconnected(void)
{
    endProgramOnChange();
    versionLabel("");
    statusDetail("");
}

void noteLogMessage(const char *text)
{
    if (!text)
        return;
    std::lock_guard<std::mutex> lock(messagesMutex);
    const char *start = text;
    for (;;) {
        const char *end = start + std::strcspn(start, "\r\n");
        std::string line(start, static_cast<size_t>(end - start));
        if (line == "uploadHexLine -> timeout.")
            line = "The device did not answer a record line within 1 s.";
        if (!line.empty() && !isAnnouncement(line)) {
            messages.push_back(line);
            if (messages.size() > KEPT_MESSAGES)
                messages.pop_front();
        }
        if (*end == '\0')
            break;
        start = end + 1;
    }
}

void noteStatus(const char *label)
{
    std::string detail;
    {
        std::lock_guard<std::mutex> lock(messagesMutex);
        if (label && explainedByLog(label))
            for (const std::string &m : messages) {
                if (detail.size() + m.size() + 1 >= DETAIL_SIZE)
                    break;
                detail += detail.empty() ? m : " " + m;
            }
        messages.clear();
    }
    if (!label)
        return;
    if (explainedByLog(label) || std::strcmp(label, "Reading...") == 0)
        statusDetail(detail.c_str());
}
