// Feeds a fuzz input to an SSL session as records of both directions: each
// chunk is a direction byte, a two-byte length and that many bytes.
#pragma once

#include <dssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline void feedSslChunks(DSSL_Session& s, const uint8_t* data, size_t size) {
    std::vector<u_char> chunk;
    while (size >= 3) {
        const NM_PacketDir dir = (data[0] & 1) ? NM_DIR_SERVER_TO_CLIENT : NM_DIR_CLIENT_TO_SERVER;
        size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
        data += 3;
        size -= 3;
        if (len > size) len = size;
        chunk.assign(data, data + len);  // exact-size copy: reads past it are caught
        if (DSSL_SessionProcessData(&s, dir, chunk.data(), static_cast<uint32_t>(chunk.size())) < 0) break;
        data += len;
        size -= len;
    }
}
