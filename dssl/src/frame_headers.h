// Bounded readers of IP and TCP headers, shared by the two frame decoders
// (DsslPktBuilder and the libpcap link-layer handlers): every field is read
// only after the bytes holding it are known to be captured, so a length-check
// fix lands in one place.
#pragma once

#include <cstdint>

#include "dssl/packet.h"

namespace dssl_frame {

enum class IpStatus {
    OK,
    TRUNCATED_HEADER,     // fewer bytes than the header needs
    BOGUS_HEADER,         // IPv4 header length below 20
    UNSUPPORTED_VERSION,  // neither 4 nor 6
    TRUNCATED_PACKET,     // fewer bytes captured than the total length claims
    BOGUS_LENGTH,         // total length below the header length
};

struct IpHeader {
    unsigned version = 0;
    uint32_t header_len = 0;
    uint32_t total_len = 0;  // a zero IPv4 total length (TSO) reads as the captured length
    uint8_t proto = 0;
    bool fragment = false;  // IPv4: more fragments or an offset
};

inline IpStatus readIpHeader(const uint8_t* ip, uint32_t len, IpHeader& out) {
    if (len < 1) return IpStatus::TRUNCATED_HEADER;
    out.version = ip[0] >> 4u;
    if (out.version == 4) {
        out.header_len = (ip[0] & 0x0Fu) * 4u;
        if (out.header_len < 20) return IpStatus::BOGUS_HEADER;
        if (len < out.header_len) return IpStatus::TRUNCATED_HEADER;
        out.total_len = dssl_get16(ip + 2);
        if (out.total_len == 0) out.total_len = len;
        out.proto = ip[9];
        out.fragment = (dssl_get16(ip + 6) & 0x3FFF) != 0;
    } else if (out.version == 6) {
        if (len < 40) return IpStatus::TRUNCATED_HEADER;
        out.header_len = 40;
        out.total_len = dssl_get16(ip + 4) + 40u;
        out.proto = ip[6];
        out.fragment = false;
    } else {
        return IpStatus::UNSUPPORTED_VERSION;
    }
    if (len < out.total_len) return IpStatus::TRUNCATED_PACKET;
    if (out.total_len < out.header_len) return IpStatus::BOGUS_LENGTH;
    return IpStatus::OK;
}

enum class TcpStatus { OK, TRUNCATED_MINIMUM, TRUNCATED_HEADER };

// `header_len` is the data offset in bytes, set once the minimal header is there.
inline TcpStatus readTcpHeader(const uint8_t* tcp, uint32_t len, uint32_t& header_len) {
    if (len < 20) return TcpStatus::TRUNCATED_MINIMUM;
    header_len = (tcp[12] >> 4u) * 4u;
    if (len < header_len) return TcpStatus::TRUNCATED_HEADER;
    return TcpStatus::OK;
}

}  // namespace dssl_frame
