// Test support: SPDY/3 frames as a peer writes them (headers compressed with
// one zlib context per direction, primed with the SPDY/3 dictionary).
#pragma once

#include <dozi/spdy/decompressor.hpp>

#include <zlib.h>

#include <map>
#include <stdexcept>
#include <string>

namespace flowtest {

class SpdyWriter {
public:
    SpdyWriter() {
        if (deflateInit(&m_z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
        deflateSetDictionary(&m_z, dozi::spdy::SPDY_V3_DICTIONARY,
                             static_cast<uInt>(dozi::spdy::SPDY_V3_DICTIONARY_SIZE));
    }
    ~SpdyWriter() { deflateEnd(&m_z); }
    SpdyWriter(const SpdyWriter&) = delete;
    SpdyWriter& operator=(const SpdyWriter&) = delete;

    std::string headerBlock(const std::map<std::string, std::string>& headers) {
        std::string plain = be32(static_cast<uint32_t>(headers.size()));
        for (const auto& [n, v] : headers)
            plain += be32(static_cast<uint32_t>(n.size())) + n + be32(static_cast<uint32_t>(v.size())) + v;
        return compress(plain);
    }
    std::string compress(const std::string& plain) {
        std::string out(plain.size() + 1024, '\0');
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        m_z.avail_in = static_cast<uInt>(plain.size());
        m_z.next_out = reinterpret_cast<Bytef*>(out.data());
        m_z.avail_out = static_cast<uInt>(out.size());
        deflate(&m_z, Z_SYNC_FLUSH);
        out.resize(out.size() - m_z.avail_out);
        return out;
    }
    std::string synStream(uint32_t stream, const std::map<std::string, std::string>& headers,
                          bool fin = false) {
        const std::string body = be32(stream) + be32(0) + std::string("\0\0", 2) + headerBlock(headers);
        return control(1, fin ? 1 : 0, body);
    }
    std::string synReply(uint32_t stream, const std::map<std::string, std::string>& headers,
                         bool fin = false) {
        return control(2, fin ? 1 : 0, be32(stream) + headerBlock(headers));
    }
    static std::string rstStream(uint32_t stream) { return control(3, 0, be32(stream) + be32(5)); }
    static std::string data(uint32_t stream, const std::string& payload, bool fin = false) {
        return be32(stream) + static_cast<char>(fin ? 1 : 0) + be24(static_cast<uint32_t>(payload.size())) +
               payload;
    }
    static std::string control(uint16_t type, uint8_t flags, const std::string& body, uint16_t version = 3) {
        std::string f;
        f += static_cast<char>(0x80 | (version >> 8));
        f += static_cast<char>(version & 0xFF);
        f += static_cast<char>(type >> 8);
        f += static_cast<char>(type & 0xFF);
        f += static_cast<char>(flags);
        return f + be24(static_cast<uint32_t>(body.size())) + body;
    }
    static std::string be32(uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    }
    static std::string be24(uint32_t v) {
        return std::string{static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }

private:
    z_stream m_z{};
};

}  // namespace flowtest
