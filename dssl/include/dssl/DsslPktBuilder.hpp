// Turns one captured frame into a filled DSSL_Pkt: link layer, VLAN tags,
// VXLAN, IPv4/IPv6, TCP, UDP and ARP headers, with every length checked
// against the captured bytes. Methods are const and keep no state between
// frames, so one builder serves one capture thread without a lock.
#pragma once

#include "dssl/packet.h"

#include <log4cplus/logger.h>

#include <cstdint>
#include <set>
#include <string>

class DsslPktBuilder {
public:
    static constexpr uint16_t VXLAN_PORT = 4789;

    explicit DsslPktBuilder(
        log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.NetworkCapture"));

    // Each returns true when the packet is complete and may be processed,
    // false when it is to be dropped; an IPv4 fragment also gives false but
    // keeps ip_hdr set, for the fragment reassembler.
    bool decodeEthPacket(DSSL_Pkt* pkt, uint8_t linkType, u_char* frame, uint32_t len) const;
    bool decodeVLANPacket(DSSL_Pkt* pkt, u_char* typeField, uint32_t len) const;
    bool decodeIPPacket(DSSL_Pkt* pkt, u_char* ip, uint32_t len) const;
    bool decodeTCPPacket(DSSL_Pkt* pkt, u_char* tcp, uint32_t len) const;
    bool decodeUDPPacket(DSSL_Pkt* pkt, u_char* udp, uint32_t len) const;
    bool decodeVxLanPacket(DSSL_Pkt* pkt, u_char* vxlan, uint32_t len) const;
    bool decodeArpPacket(DSSL_Pkt* pkt, u_char* arp, uint32_t len) const;
    bool isIPV4(const DSSL_Pkt* pkt) const;
    bool isVXLANPort(uint16_t port) const;

    void setMunge(bool munge) { m_munge = munge; }
    bool getMunge() const { return m_munge; }
    // The "VxLanPorts" option: comma-separated port numbers, each with an
    // optional sign ("-" negates modulo 2^16); items that are not numbers are
    // skipped. The set is replaced only when at least one port is read.
    // Returns whether it was replaced.
    bool setVxlanPorts(const std::string& list);
    const std::set<uint16_t>& getVxlanPorts() const { return m_vxlanPorts; }

private:
    log4cplus::Logger m_logger;
    bool m_munge = false;
    std::set<uint16_t> m_vxlanPorts;
};
