// Internal to the INI-file library: writing a file so that any failure or
// crash leaves either the old file or the new one, whole.
#pragma once

#include "platform_result.h"

#include <string>

// Where reading or writing a settings file failed: the INI calls tell their
// callers by this (inifile.cpp, IniCode).
enum class IniStep {
    kOpen,       // opening a file to read it
    kRead,       // reading it
    kTarget,     // the file to be replaced cannot be written
    kTemporary,  // no temporary file beside it
    kWrite,      // writing, syncing or closing the temporary file
    kReplace,    // putting the temporary file in the target's place
};

// The new content goes to a temporary file beside the target, onto the disk,
// and only then takes the target's place in one step: the target is never
// removed first. A symbolic link stays a link: the file at its end is
// replaced. Temporary files that interrupted writes left behind are removed.
// 0, or a failure (platform_result.h) with its reason left for the thread in
// a clause such as "the folder /x is not writable (Read-only file system)",
// and the step that failed in *step.
int WriteFileSafely(const char *path, const std::string &content, IniStep *step);
