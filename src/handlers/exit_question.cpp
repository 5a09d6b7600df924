// Leaving the program while a programming run writes the device would leave
// it without complete firmware: the operator is asked first. A quit signal
// is not asked about (nobody may be there to answer).

#include "handlers/window_extras.h"

#include "state/run_state.h"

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
