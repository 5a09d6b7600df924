// Whether a programming run is writing the device: the window asks before
// it leaves one. Whether a job of the window is scheduled or running.
#pragma once

// True while bootloaderProgram runs.
bool programmingRunActive(void);

// Marks a programming run for its lifetime.
struct ProgrammingRunMark {
    ProgrammingRunMark();
    ~ProgrammingRunMark();
    ProgrammingRunMark(const ProgrammingRunMark &) = delete;
    ProgrammingRunMark &operator=(const ProgrammingRunMark &) = delete;
};

// Jobs of the window from their scheduling until they end: while one is
// pending, no job of several steps may begin.
void windowJobScheduled(void);
void windowJobEnded(void);
bool windowJobPending(void);
