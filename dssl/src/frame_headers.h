// Bounded readers of IP, TCP and ARP headers and the link-layer steps (VLAN
// tags, loopback family, IPv6 sanity) shared by the two frame decoders
// (DsslPktBuilder and the libpcap link-layer handlers): every field is read
// only after the bytes holding it are known to be captured, so a length-check
// fix lands in one place.
#pragma once

#include <cstdint>
#include <cstring>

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

enum class ArpStatus { OK, TRUNCATED, UNSUPPORTED_HARDWARE, UNSUPPORTED_PROTOCOL };

// Only Ethernet/IPv4 ARP is decoded.
inline ArpStatus readArpHeader(const uint8_t* arp, uint32_t len) {
    if (len < 28) return ArpStatus::TRUNCATED;
    if (dssl_get16(arp) != 1) return ArpStatus::UNSUPPORTED_HARDWARE;
    if (dssl_get16(arp + 2) != 0x0800) return ArpStatus::UNSUPPORTED_PROTOCOL;
    return ArpStatus::OK;
}

// The 4-byte address family of a loopback (DLT_NULL) header, in host order:
// AF_INET, or 10 (AF_INET6 on Linux); needs 4 captured bytes.
inline bool isLoopbackIpFamily(const uint8_t* header) {
    uint32_t family;
    std::memcpy(&family, header, 4);
    return (family & ~8u) == 2;
}

// An IPv6 header whose version and (nonzero) payload length are captured.
inline bool ipv6PayloadLengthSet(const uint8_t* ip, uint32_t len) {
    return len >= 6 && (ip[0] >> 4u) == 6 && dssl_get16(ip + 4) != 0;
}

// Steps over 802.1Q/802.1ad tags starting at the type field `p` (at least 2
// captured bytes), recording their ids in `ids` from `slot` on while slots
// are left. On return `p`, `len` and `type` describe the inner type field;
// false when that field is not captured.
template <class Byte>
inline bool skipVlanTags(Byte*& p, uint32_t& len, uint16_t& type, uint16_t* ids, int& slot) {
    type = dssl_get16(p);
    while (len > 4 && (type == 0x8100 || type == 0x88A8)) {
        if (slot < DSSL_VLAN_SLOTS) ids[slot++] = dssl_get16(p + 2) & 0x0FFF;
        p += 4;
        len -= 4;
        if (len < 2) return false;
        type = dssl_get16(p);
    }
    return true;
}

}  // namespace dssl_frame
