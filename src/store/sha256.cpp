// SHA-256 through OpenSSL's libcrypto.

#include "store/sha256.h"

#include <openssl/evp.h>

#include <cstdio>

// Hashes the bytes with a single EVP_Digest call and writes each digest byte as two hex digits,
// 0x0a as "0a"; a failed call gives "".
std::string sha256Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    std::string hex;
    for (unsigned int k = 0; k < length; ++k) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[k]);
        hex += pair;
    }
    return hex;
}
