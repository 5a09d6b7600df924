// Leaving the program while a programming run or the production station
// writes a device would leave it without complete firmware: the operator is
// asked first. A quit signal
// is not asked about (nobody may be there to answer). Starting the
// application over a memory that the last run left incomplete is asked
// about too.

#include "handlers/window_extras.h"

#include "display/status_detail.h"
#include "handlers/station_window.h"
#include "state/run_state.h"
#include "state/session.h"

#include <string>

#include "userint.h"

bool exitConfirmed(void)
{
    // The station's workers end with the program: units on the way are left
    // as a broken upload leaves them.
    if (stationRunning())
        return ConfirmPopup("korvex GUI Message",
                            "The production station is running: the units being programmed "
                            "will be left without complete firmware. Exit anyway?") == 1;
    if (!programmingRunActive())
        return true;
    // "No" leaves the run alone: nothing is closed, nothing is stopped.
    return ConfirmPopup("korvex GUI Message",
                        "The upload is not finished: the device will be left without complete "
                        "firmware. Exit anyway?") == 1;
}

bool startConfirmed(void)
{
    return startConfirmed(false, false);
}

bool startConfirmed(bool flashProgrammedFirst, bool eepromProgrammedFirst)
{
    for (int memory : {MEMORY_FLASH, MEMORY_EEPROM}) {
        const bool programmedFirst =
            memory == MEMORY_FLASH ? flashProgrammedFirst : eepromProgrammedFirst;
        if (programmedFirst || !memoryIncomplete(memory))
            continue;
        const std::string question =
            std::string(memoryIncompleteText(memory)) + " Start the application anyway?";
        if (ConfirmPopup("korvex GUI Message", question.c_str()) != 1)
            return false;
    }
    return true;
}
