#include "dssl/DsslPktBuilder.hpp"

#include "frame_headers.h"

#include <log4cplus/loggingmacros.h>

#include <cctype>
#include <cstring>

DsslPktBuilder::DsslPktBuilder(log4cplus::Logger logger) : m_logger(std::move(logger)) {}

bool DsslPktBuilder::decodeEthPacket(DSSL_Pkt* pkt, uint8_t linkType, u_char* frame, uint32_t len) const {
    uint32_t hlen, typePos = 0;
    switch (linkType) {
        case 1:
            hlen = 14;
            typePos = 12;
            break;
        case 113:
            hlen = 16;
            typePos = 14;
            break;
        case 0:
            hlen = 4;
            break;
        default:
            return false;
    }
    if (len < hlen) return false;
    pkt->frame = frame;
    pkt->captured_length = len;
    pkt->fragment_count = 0;
    pkt->link_type = linkType;
    pkt->ip_hdr = pkt->tcp_hdr = pkt->udp_hdr = nullptr;
    pkt->eth_hdr = linkType == 1 ? frame : nullptr;
    if (linkType == 0) {
        if (!dssl_frame::isLoopbackIpFamily(frame)) return false;
        return decodeIPPacket(pkt, frame + 4, len - 4);
    }
    return decodeVLANPacket(pkt, frame + typePos, len - typePos);
}

bool DsslPktBuilder::decodeVLANPacket(DSSL_Pkt* pkt, u_char* p, uint32_t len) const {
    if (len < 2) return false;
    uint16_t type;
    int slot = 0;
    if (!dssl_frame::skipVlanTags(p, len, type, pkt->vlan_ids, slot)) return false;
    switch (type) {
        case 0x0806:
            return decodeArpPacket(pkt, p + 2, len - 2);
        case 0x0800:
            return decodeIPPacket(pkt, p + 2, len - 2);
        case 0x86DD:
            // Payload-length field (IPv6 bytes 4-5) and version must be there.
            if (dssl_frame::ipv6PayloadLengthSet(p + 2, len - 2)) return decodeIPPacket(pkt, p + 2, len - 2);
            return false;
        default:
            return false;
    }
}

bool DsslPktBuilder::decodeIPPacket(DSSL_Pkt* pkt, u_char* ip, uint32_t len) const {
    pkt->arp_hdr = nullptr;
    pkt->ip_hdr = ip;
    auto fail = [pkt] {
        pkt->ip_hdr = nullptr;
        return false;
    };
    dssl_frame::IpHeader header;
    switch (dssl_frame::readIpHeader(ip, len, header)) {
        case dssl_frame::IpStatus::OK:
            break;
        case dssl_frame::IpStatus::BOGUS_HEADER:
            LOG4CPLUS_WARN(m_logger, "decodePacket: Bogus IPv4 header!");
            return fail();
        case dssl_frame::IpStatus::UNSUPPORTED_VERSION:
            LOG4CPLUS_WARN(m_logger, "decodePacket: Unsupported IP version: " << header.version);
            return fail();
        case dssl_frame::IpStatus::BOGUS_LENGTH:
            LOG4CPLUS_WARN(m_logger,
                           "decodePacket: skip bogus packet with length less than IP header length");
            return fail();
        case dssl_frame::IpStatus::TRUNCATED_HEADER:
        case dssl_frame::IpStatus::TRUNCATED_PACKET:
            LOG4CPLUS_WARN(m_logger, "decodePacket: captured packet is smaller than given IP length");
            return fail();
    }
    const unsigned version = header.version;
    const uint32_t h = header.header_len, total = header.total_len;
    const uint8_t proto = header.proto;
    const bool fragment = header.fragment;
    pkt->payload_length = static_cast<uint16_t>(total - h);
    if (m_munge && version == 4) {
        for (int off : {12, 16}) {
            uint32_t x;
            std::memcpy(&x, ip + off, 4);
            x = (x << 1) + ((x >> 15) & 1u);
            std::memcpy(ip + off, &x, 4);
        }
    }
    if (fragment) return false;
    if (proto == 6) return decodeTCPPacket(pkt, ip + h, total - h);
    if (proto == 17) return decodeUDPPacket(pkt, ip + h, total - h);
    return true;
}

bool DsslPktBuilder::decodeTCPPacket(DSSL_Pkt* pkt, u_char* tcp, uint32_t len) const {
    uint32_t hlen = 0;
    const dssl_frame::TcpStatus status = dssl_frame::readTcpHeader(tcp, len, hlen);
    if (status == dssl_frame::TcpStatus::TRUNCATED_MINIMUM) {
        LOG4CPLUS_WARN(m_logger,
                       "decodePacket: packet length " << len << " is less than minimal TCP header size");
        return false;
    }
    pkt->tcp_hdr = tcp;
    if (status == dssl_frame::TcpStatus::TRUNCATED_HEADER) {
        LOG4CPLUS_WARN(m_logger, "decodePacket: packet length "
                                     << len << " is less than TCP header size specified (" << hlen << ")");
        return false;
    }
    pkt->payload_length = static_cast<uint16_t>(len - hlen);
    return true;
}

bool DsslPktBuilder::decodeUDPPacket(DSSL_Pkt* pkt, u_char* udp, uint32_t len) const {
    if (len < 8) {
        LOG4CPLUS_WARN(m_logger,
                       "decodePacket: packet length " << len << " is less than minimal UDP header size");
        return false;
    }
    pkt->udp_hdr = udp;
    uint32_t u = dssl_get16(udp + 4);
    if (len < u) {
        LOG4CPLUS_WARN(m_logger, "decodePacket: packet length " << len << " is less than UDP header size");
        return false;
    }
    if (u < 8) {
        LOG4CPLUS_WARN(m_logger,
                       "decodePacket: UDP header size " << u << " is less than minimum " << 8 << " bytes");
        return false;
    }
    pkt->payload_length = static_cast<uint16_t>(u - 8);
    if (isVXLANPort(dssl_get16(udp + 2))) return decodeVxLanPacket(pkt, udp + 8, u - 8);
    return true;
}

bool DsslPktBuilder::decodeVxLanPacket(DSSL_Pkt* pkt, u_char* v, uint32_t len) const {
    if (len < 8 || v[0] != 0x08) return true;
    pkt->vxlan_id = (static_cast<uint32_t>(v[4]) << 16) | (static_cast<uint32_t>(v[5]) << 8) | v[6];
    return decodeEthPacket(pkt, 1, v + 8, len - 8);
}

bool DsslPktBuilder::decodeArpPacket(DSSL_Pkt* pkt, u_char* arp, uint32_t len) const {
    pkt->ip_hdr = pkt->tcp_hdr = pkt->udp_hdr = nullptr;
    const dssl_frame::ArpStatus status = dssl_frame::readArpHeader(arp, len);
    if (status == dssl_frame::ArpStatus::TRUNCATED) {
        LOG4CPLUS_WARN(m_logger, "decodeArpPacket: ARP header length!");
        return false;
    }
    pkt->arp_hdr = arp;
    pkt->payload_length = 0;
    if (status == dssl_frame::ArpStatus::UNSUPPORTED_HARDWARE) {
        LOG4CPLUS_WARN(m_logger,
                       "decodeArpPacket: ARP unsupported hardware type. Only Ethernet type is supported.");
        return false;
    }
    if (status == dssl_frame::ArpStatus::UNSUPPORTED_PROTOCOL) {
        LOG4CPLUS_WARN(m_logger,
                       "decodeArpPacket: ARP unsupported protocol type. Only IP protocol type is supported.");
        return false;
    }
    return true;
}

bool DsslPktBuilder::isIPV4(const DSSL_Pkt* pkt) const { return pkt->ip_hdr && IS_IPV4(pkt->ip_hdr); }

bool DsslPktBuilder::isVXLANPort(uint16_t port) const {
    return port == VXLAN_PORT || m_vxlanPorts.count(port) != 0;
}

bool DsslPktBuilder::setVxlanPorts(const std::string& list) {
    std::set<uint16_t> ports;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        // A piece with blanks or above 65535 is dropped, never trimmed or wrapped.
        size_t i = 0;
        bool negative = false;
        if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
        if (i == item.size()) continue;
        uint32_t value = 0;
        bool digits = true;
        for (; i < item.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(item[i]))) {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<uint32_t>(item[i] - '0');
            if (value > 65535) break;
        }
        if (!digits || value > 65535) continue;
        ports.insert(static_cast<uint16_t>(negative ? 0u - value : value));
    }
    if (ports.empty()) return false;
    m_vxlanPorts = std::move(ports);
    return true;
}
