// The window's jobs: the thread-pool functions of its buttons, each over a
// session made from config, reporting to the window.
#pragma once

#include "jobs/connection.h"
#include "jobs/programming.h"

// Schedules a job on the window's worker with a session made from config
// now; `memory` (MemoryKind) and its file for a programming run, else 0.
void scheduleGuiJob(int (*job)(void *functionData), int memory);

// The thread-pool functions. functionData: a job scheduled by
// scheduleGuiJob, or null for a session made from config when the function
// starts (the memory of a programming run: flashOrEeprom).
// 0 when connected or disconnected, -1 when the attempt failed.
int bootloaderConnect(void *functionData);
// 0 once an upload was attempted (whatever its result), -1 when the run ended before it.
int bootloaderProgram(void *functionData);
// 0 when the start command went out and the connection was closed, else -1.
int bootloaderStartApp(void *functionData);
// The whole job in one: connect (unless connected), program the flash and
// then the EEPROM, each when its path is set, and start the application;
// the first failure ends it. 0 when the application was started, else -1.
int bootloaderProgramAndStart(void *functionData);

// The same jobs run at once on the calling thread, for the window's settings.
ConnectOutcome connectBootloader(void);
ProgramOutcome programBootloader(void);
StartOutcome startApplication(void);
