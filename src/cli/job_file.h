// Job files: the options of a run kept by an engineer (--save-job) and run
// as they are on the production line (--job).
#pragma once

#include "options.h"

#include <string>
#include <vector>

// Writes the kept options of `options` and the CRC-32 of each firmware
// file's image to options.saveJobFile (--serial-start is not kept: a job
// never starts a serial sequence). EXIT_DONE; EXIT_USAGE or
// EXIT_FILE_UNUSABLE with the reason in *message.
int saveJob(const FlashOptions &options, std::string *message);

// The options of the job file that `given` names, with the output options
// given beside it (-q, -v, --progress...). EXIT_DONE; EXIT_USAGE for an
// option that would change the job; EXIT_FILE_UNUSABLE for a job file that
// cannot be read or used, or a firmware file whose image changed; the reason
// in *message. What is worth a word but does not stop the job (a key it
// ignores) goes to *notices, each once.
int loadJob(const FlashOptions &given, FlashOptions *job, std::string *message,
            std::vector<std::string> *notices = nullptr);
