// POSIX sleeps on a monotonic clock are precise already: nothing to hold.

#include "timing.h"

void BeginPreciseTiming(void) {}

void EndPreciseTiming(void) {}
