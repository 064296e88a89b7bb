// UTF-16LE text to UTF-8, shared by the dissectors whose protocols carry it (SMB names and paths,
// TDS logins, batches and procedure names).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dpi {

// Converts `bytes` bytes of UTF-16LE into `out`, at most `room` bytes of whole characters; unpaired
// surrogates become U+FFFD, an odd last byte is dropped. Returns the UTF-8 length.
inline size_t utf16(const uint8_t* p, size_t bytes, char* out, size_t room) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t c = p[i] | uint32_t{p[i + 1]} << 8;
        if (c >= 0xd800 && c <= 0xdbff && i + 3 < bytes) {
            uint32_t low = p[i + 2] | uint32_t{p[i + 3]} << 8;
            if (low >= 0xdc00 && low <= 0xdfff) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            } else {
                c = 0xfffd;
            }
        } else if (c >= 0xd800 && c <= 0xdfff) {
            c = 0xfffd;
        }
        char enc[4];
        size_t len;
        if (c < 0x80) {
            enc[0] = static_cast<char>(c), len = 1;
        } else if (c < 0x800) {
            enc[0] = static_cast<char>(0xc0 | c >> 6), enc[1] = static_cast<char>(0x80 | (c & 0x3f)), len = 2;
        } else if (c < 0x10000) {
            enc[0] = static_cast<char>(0xe0 | c >> 12), enc[1] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
            enc[2] = static_cast<char>(0x80 | (c & 0x3f)), len = 3;
        } else {
            enc[0] = static_cast<char>(0xf0 | c >> 18), enc[1] = static_cast<char>(0x80 | (c >> 12 & 0x3f));
            enc[2] = static_cast<char>(0x80 | (c >> 6 & 0x3f)), enc[3] = static_cast<char>(0x80 | (c & 0x3f));
            len = 4;
        }
        if (n + len > room) break;
        for (size_t k = 0; k < len; ++k) out[n++] = enc[k];
    }
    return n;
}

}  // namespace dpi
