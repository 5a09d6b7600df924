// Leaving the program while a programming run writes the device would leave
// it without complete firmware: the operator is asked first. A quit signal
// is not asked about (nobody may be there to answer).

#include "gui_extra.h"

#include "userint.h"

#include <atomic>

namespace {

std::atomic<int> runsActive{0};

}  // namespace

ProgrammingRunMark::ProgrammingRunMark()
{
    ++runsActive;
}

ProgrammingRunMark::~ProgrammingRunMark()
{
    --runsActive;
}

bool programmingRunActive(void)
{
    return runsActive.load() > 0;
}

bool exitConfirmed(void)
{
    if (!programmingRunActive())
        return true;
    // "No" leaves the run alone: nothing is closed, nothing is stopped.
    return ConfirmPopup("korvex GUI Message",
                        "The upload is not finished: the device will be left without complete "
                        "firmware. Exit anyway?") == 1;
}
