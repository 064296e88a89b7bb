// A digest as the handlers write it: lowercase hexadecimal.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace handlertest {

inline std::string hexDigest(const EVP_MD* md, const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, md, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += {digits[d[i] >> 4], digits[d[i] & 15]};
    return out;
}

}  // namespace handlertest
