/*
 * Keeps two process-wide atomic counts, one held up by living run marks and one by paired schedule
 * and end calls, and tells whether each is above zero.
 */
#include "state/run_state.h"

#include <atomic>

namespace {

std::atomic<int> runsActive{0};
std::atomic<int> windowJobs{0};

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

void windowJobScheduled(void)
{
    ++windowJobs;
}

void windowJobEnded(void)
{
    --windowJobs;
}

bool windowJobPending(void)
{
    return windowJobs.load() > 0;
}
