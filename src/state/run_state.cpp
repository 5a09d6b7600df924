#include "state/run_state.h"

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
