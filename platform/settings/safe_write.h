// Internal to the INI-file library: writing a file so that any failure or
// crash leaves either the old file or the new one, whole.
#pragma once

#include <string>

// The new content goes to a temporary file beside the target, onto the disk,
// and only then takes the target's place in one step: the target is never
// removed first. A symbolic link stays a link: the file at its end is
// replaced. Temporary files that interrupted writes left behind are removed.
// 0, or a failure code of inifile.h with the reason in *reason (when given).
int WriteFileSafely(const char *path, const std::string &content, std::string *reason);
