// The jobs' outcomes by name in test messages.
#pragma once

#include "jobs/connection.h"
#include "jobs/programming.h"

#include <ostream>

void PrintTo(ConnectOutcome outcome, std::ostream *out);
void PrintTo(ProgramOutcome outcome, std::ostream *out);
