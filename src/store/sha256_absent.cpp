// A build without libcrypto (Windows) keeps no unit store, so it records no
// job file's digest.

#include "store/sha256.h"

std::string sha256Hex(const std::string &)
{
    return std::string();
}
