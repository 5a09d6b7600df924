// Leaving the program while a programming run writes the device would leave
// it without complete firmware: the operator is asked first. A quit signal
// is not asked about (nobody may be there to answer). Starting the
// application over a memory that the last run left incomplete is asked
// about too.

#include "handlers/window_extras.h"

#include "display/status_detail.h"
#include "state/run_state.h"
#include "state/session.h"

#include <string>

#include "userint.h"

bool exitConfirmed(void)
{
    if (!programmingRunActive())
        return true;
    // "No" leaves the run alone: nothing is closed, nothing is stopped.
    return ConfirmPopup("korvex GUI Message",
                        "The upload is not finished: the device will be left without complete "
                        "firmware. Exit anyway?") == 1;
}

bool startConfirmed(void)
{
    for (int memory : {MEMORY_FLASH, MEMORY_EEPROM}) {
        if (!memoryIncomplete(memory))
            continue;
        const std::string question =
            std::string(memoryIncompleteText(memory)) + " Start the application anyway?";
        if (ConfirmPopup("korvex GUI Message", question.c_str()) != 1)
            return false;
    }
    return true;
}
