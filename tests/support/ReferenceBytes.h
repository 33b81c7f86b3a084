#pragma once

// Bytes and digests that tests compare the library's against: a reproducible pseudo-random body,
// and an MD5 computed in one call, independent of the library's block-wise digests.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tovi::test {

inline std::string referenceMd5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::string();
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// A body of xorshift bytes: the same for the same size and seed.
inline std::string patternBytes(size_t size, uint32_t seed = 88172645u) {
    std::string body(size, '\0');
    for (char& c : body) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return body;
}

}  // namespace tovi::test
