// Whether a programming run is writing the device: the window asks before
// it leaves one.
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
