// The lines beside the status LED: the bootloader's version while connected,
// and under it what the LED's label cannot say: how long the attempt has
// waited, why a job failed, what a finished run sent.

#include "display/status_detail.h"

#include "state/config.h"
#include "state/controls.h"
#include "state/session.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cmath>
#include <string>

namespace {

// The whole second last shown by the clock; -1: none.
std::atomic<int> shownSecond{-1};

void versionLabel(const char *text)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_BOOTLOADER_VERSION, text);
}

}  // namespace

namespace {

// Atomic because a worker's run sets them while another thread may be building the detail line.
std::atomic<bool> flashIncomplete{false};
std::atomic<bool> eepromIncomplete{false};

}  // namespace

void setMemoryIncomplete(int memory, bool incomplete)
{
    // A kind that is neither flash nor EEPROM, such as the 0 of a reporter without a programming
    // run, changes nothing.
    if (memory == MEMORY_FLASH)
        flashIncomplete = incomplete;
    else if (memory == MEMORY_EEPROM)
        eepromIncomplete = incomplete;
}

bool memoryIncomplete(int memory)
{
    return memory == MEMORY_FLASH ? flashIncomplete.load()
                                  : memory == MEMORY_EEPROM && eepromIncomplete.load();
}

const char *memoryIncompleteText(int memory)
{
    return memory == MEMORY_EEPROM ? "The EEPROM is incomplete: the last programming failed."
                                   : "The flash is incomplete: the last programming failed.";
}

// The reminders are added anew at each call, so even an empty text keeps them in view. With the
// flash marked, "" shows the flash sentence alone, and "Stopped." shows "Stopped. The flash is
// incomplete: ...".
void statusDetail(const char *text)
{
    std::string line = text;
    for (int memory : {MEMORY_FLASH, MEMORY_EEPROM})
        if (memoryIncomplete(memory))
            line += std::string(line.empty() ? "" : " ") + memoryIncompleteText(memory);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_DETAIL, line.c_str());
}

// Programming again holds only while connected.
static void endProgramOnChange(void)
{
    // The switch is turned off as well as dimmed, so a new connection does not find it still on.
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, 0);
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, ATTR_DIMMED, 1);
}

void showAttemptStarted(void)
{
    // With -1 the first tick of the attempt differs from the stored second and is shown, even at
    // second 0.
    shownSecond = -1;
    endProgramOnChange();
    versionLabel("");
    statusDetail("");
}

void showAttemptClock(double elapsedS, double limitS)
{
    const int second = static_cast<int>(std::floor(elapsedS));
    // The exchange stores the new second and returns the old one in one step, so repeated ticks
    // within a second write the line once.
    if (second == shownSecond.exchange(second))
        return;
    // Counted from the whole second shown: at 3.7 s of 10.5 s, second is 3 and left is 8, the 7.5
    // rounded up. Past the limit it shows 0.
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
    // Lifts the dimming that endProgramOnChange set; the switch itself stays off until the
    // operator turns it on.
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, ATTR_DIMMED, 0);
}

void showBootloaderDisconnected(void)
{
    endProgramOnChange();
    versionLabel("");
    statusDetail("");
}
