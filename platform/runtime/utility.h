// The run-time services of the application modules, in one include: the
// worker pool, shut-down and time, bounded text, paths and quit signals.
#pragma once

#include "delay.h"
#include "paths.h"
#include "signals.h"
#include "text_format.h"
#include "worker_pool.h"
