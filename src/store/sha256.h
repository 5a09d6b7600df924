// SHA-256 (FIPS 180-4), for the job file a unit was programmed from.
#pragma once

#include <string>

// The digest of `bytes` as 64 lower-case hex digits; "" where this build has
// no digest library (it has no store either).
std::string sha256Hex(const std::string &bytes);
