// The session library's own libpcap handlers. Every header read is checked
// against the bytes actually captured: a truncated frame is dropped, never
// read past its end.
#include "dssl/capenv.h"

#include "frame_headers.h"

#include <cstdarg>
#include <cstring>

void nmLogMessage(int, const char*, ...) {}

namespace {

void start_packet(DSSL_Pkt* pkt, CapEnv* env, const struct pcap_pkthdr* hdr, const u_char* bytes) {
    std::memset(pkt, 0, sizeof(*pkt));
    pkt->frame = const_cast<uint8_t*>(bytes);
    pkt->capture_time = hdr->ts;
    pkt->captured_length = hdr->caplen;
    pkt->wire_length = hdr->len;
    pkt->link_type = env->pcap_handle ? static_cast<uint8_t>(pcap_datalink(env->pcap_handle)) : 0;
}

bool ipv6_header_ok(const uint8_t* ip, uint32_t len) {
    return len >= 40 && dssl_frame::ipv6PayloadLengthSet(ip, len);
}

}  // namespace

pcap_handler GetPcapHandler(pcap_t* handle) {
    if (!handle) return nullptr;
    switch (pcap_datalink(handle)) {
        case DLT_EN10MB:
            return pcap_cb_ethernet;
        case DLT_LINUX_SLL:
            return pcap_cb_linux_sll;
        case DLT_NULL:
            return pcap_cb_local_loopback;
        default:
            return nullptr;
    }
}

int CapEnvCapture(CapEnv* env) {
    if (!env || !env->pcap_handle) return -1;
    return pcap_loop(env->pcap_handle, -1, env->link_handler, reinterpret_cast<u_char*>(env));
}

void pcap_cb_ethernet(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
    CapEnv* env = reinterpret_cast<CapEnv*>(user);
    if (!env || env->own_packets) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cb_ethernet: Invalid capture environment!");
        return;
    }
    DSSL_Pkt pkt;
    start_packet(&pkt, env, hdr, bytes);
    uint32_t n = hdr->caplen;
    if (n < 14) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cb_ethernet: Invalid ethernet header length!");
        return;
    }
    pkt.eth_hdr = pkt.frame;
    uint16_t type = dssl_get16(bytes + 12);
    uint32_t hlen = 14;
    if (type == 0x8100) {
        if (n <= 17) return;
        uint16_t inner = dssl_get16(bytes + 16);
        if (inner != 0x0800 && inner != 0x0806) return;
        pkt.vlan_ids[0] = dssl_get16(bytes + 14) & 0x0FFF;
        type = inner;
        hlen = 18;
    } else if (type == 0x86DD) {
        if (!ipv6_header_ok(bytes + 14, n - 14)) return;
    } else if (type != 0x0800 && type != 0x0806) {
        return;
    }
    if (type == 0x0806)
        DecodeArpPacket(env, &pkt, bytes + hlen, n - hlen);
    else
        DecodeIpPacket(env, &pkt, bytes + hlen, n - hlen);
}

void pcap_cb_linux_sll(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
    CapEnv* env = reinterpret_cast<CapEnv*>(user);
    if (!env || env->own_packets) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cb_linux_sll: Invalid capture environment!");
        return;
    }
    DSSL_Pkt pkt;
    start_packet(&pkt, env, hdr, bytes);
    if (hdr->caplen < 16) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cb_linux_sll: Invalid header length!");
        return;
    }
    if (bytes[14] == 0x08) DecodeIpPacket(env, &pkt, bytes + 16, hdr->caplen - 16);
}

void pcap_cb_local_loopback(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
    CapEnv* env = reinterpret_cast<CapEnv*>(user);
    if (!env || env->own_packets) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cp_local_loopback: Invalid capture environment!");
        return;
    }
    DSSL_Pkt pkt;
    start_packet(&pkt, env, hdr, bytes);
    if (hdr->caplen < 4) {
        nmLogMessage(NM_LOG_LINK_LAYER, "pcap_cp_local_loopback: Invalid header length!");
        return;
    }
    if (!dssl_frame::isLoopbackIpFamily(bytes)) return;
    DecodeIpPacket(env, &pkt, bytes + 4, hdr->caplen - 4);
}

void DecodeIpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len) {
    pkt->arp_hdr = nullptr;
    pkt->ip_hdr = const_cast<uint8_t*>(data);
    dssl_frame::IpHeader header;
    switch (dssl_frame::readIpHeader(data, len, header)) {
        case dssl_frame::IpStatus::OK:
            break;
        case dssl_frame::IpStatus::BOGUS_HEADER:
            nmLogMessage(NM_LOG_LINK_LAYER, "ProcessIpPacket: Bogus IP header!");
            return;
        case dssl_frame::IpStatus::UNSUPPORTED_VERSION:
            nmLogMessage(NM_LOG_LINK_LAYER, "ProcessIpPacket: Unsupported IP version: %d", header.version);
            return;
        case dssl_frame::IpStatus::BOGUS_LENGTH:
            nmLogMessage(NM_LOG_LINK_LAYER,
                         "decodePacket: skip bogus packet with length less than IP header length");
            return;
        case dssl_frame::IpStatus::TRUNCATED_HEADER:
            nmLogMessage(NM_LOG_LINK_LAYER, "ProcessIpPacket: Invalid IP header length!");
            return;
        // The length the header claims must have been captured; the transport
        // decoders below read up to it.
        case dssl_frame::IpStatus::TRUNCATED_PACKET:
            return;
    }
    const uint32_t h = header.header_len, total = header.total_len;
    const uint8_t proto = header.proto;
    pkt->payload_length = static_cast<uint16_t>(total - h);
    if (proto == 6)
        DecodeTcpPacket(env, pkt, data + h, total - h);
    else if (proto == 17)
        DecodeUdpPacket(env, pkt, data + h, total - h);
    else
        CapEnvProcessPacket(env, pkt);
}

void DecodeTcpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len) {
    uint32_t hlen = 0;
    const dssl_frame::TcpStatus status = dssl_frame::readTcpHeader(data, len, hlen);
    if (status == dssl_frame::TcpStatus::TRUNCATED_MINIMUM) {
        nmLogMessage(NM_LOG_LINK_LAYER,
                     "DecodeTcpPacket: packet lenght (%d) is less than minimal TCP header size", len);
        return;
    }
    pkt->tcp_hdr = const_cast<uint8_t*>(data);
    pkt->udp_hdr = nullptr;
    if (status == dssl_frame::TcpStatus::TRUNCATED_HEADER) {
        nmLogMessage(NM_LOG_LINK_LAYER,
                     "DecodeTcpPacket: packet length (%d) is less than TCP header size specified (%d)", len,
                     hlen);
        return;
    }
    pkt->payload_length = static_cast<uint16_t>(len - hlen);
    CapEnvProcessPacket(env, pkt);
}

void DecodeUdpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len) {
    if (len < 8) {
        nmLogMessage(NM_LOG_LINK_LAYER,
                     "DecodeUdpPacket: packet length (%d) is less than minimal UDP header size", len);
        return;
    }
    pkt->udp_hdr = const_cast<uint8_t*>(data);
    pkt->tcp_hdr = nullptr;
    pkt->payload_length = static_cast<uint16_t>(len - 8);
    CapEnvProcessPacket(env, pkt);
}

void DecodeArpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len) {
    pkt->ip_hdr = pkt->tcp_hdr = pkt->udp_hdr = nullptr;
    const dssl_frame::ArpStatus status = dssl_frame::readArpHeader(data, len);
    if (status == dssl_frame::ArpStatus::TRUNCATED) {
        nmLogMessage(NM_LOG_LINK_LAYER, "ProcessArpPacket: ARP header length!");
        return;
    }
    pkt->arp_hdr = const_cast<uint8_t*>(data);
    pkt->payload_length = 0;
    if (status == dssl_frame::ArpStatus::UNSUPPORTED_HARDWARE) {
        nmLogMessage(NM_LOG_LINK_LAYER,
                     "ProcessArpPacket: ARP unsupported hardware type. Only Ethernet type is supported.");
        return;
    }
    if (status == dssl_frame::ArpStatus::UNSUPPORTED_PROTOCOL) {
        nmLogMessage(NM_LOG_LINK_LAYER,
                     "ProcessArpPacket: ARP unsupported protocol type. Only IP protocol type is supported.");
        return;
    }
    CapEnvProcessPacket(env, pkt);
}

void DecodeVLANPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len) {
    if (len <= 3) return;
    int stored = 0;
    while (stored < DSSL_VLAN_SLOTS && pkt->vlan_ids[stored] != 0) ++stored;
    uint16_t type;
    if (!dssl_frame::skipVlanTags(data, len, type, pkt->vlan_ids, stored)) return;
    if (len == 1) return;
    bool eth_arp = pkt->eth_hdr && pkt->eth_hdr + 12 + 2 <= pkt->frame + pkt->captured_length &&
                   dssl_get16(pkt->eth_hdr + 12) == 0x0806;
    if (type == 0x0806 || eth_arp) {
        DecodeArpPacket(env, pkt, data + 2, len - 2);
    } else if (type == 0x0800) {
        DecodeIpPacket(env, pkt, data + 2, len - 2);
    } else if (type == 0x86DD) {
        if (len > 5 && ipv6_header_ok(data + 2, len - 2)) DecodeIpPacket(env, pkt, data + 2, len - 2);
    }
}
