// One "arp.event" per ARP packet.
#pragma once

#include <qosmos/L3Plugin.hpp>

#include <atomic>

class ArpProtocol : public l3::MessagePlugin {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;

    ArpProtocol();
    static const log4cplus::Logger& logger();

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    ferrowind::ProtocolPtr clone() const override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override { return "arp"; }
    std::string getProtocolStack() const override { return "arp"; }

    // Decodes the fixed 28-byte ARP header (Ethernet/IPv4) of the packet record.
    void extractTerms(bool fromClient, const char* data, std::size_t length, void* packet);
    bool generateEvent(ferrowind::EventPtr& event, const char* data, std::size_t length, void* packet,
                       bool fromClient);

    static bool isEnabled() { return m_is_enabled.load(std::memory_order_relaxed); }

private:
    std::uint16_t m_opcode = 0;
    char m_sender_ip[16] = {};
    char m_sender_mac[18] = {};
    char m_target_ip[16] = {};
    char m_target_mac[18] = {};
    std::uint16_t m_hardware_type = 0;
    std::uint8_t m_hardware_size = 0;
    std::uint16_t m_protocol_type = 0;
    std::uint8_t m_protocol_size = 0;
    std::uint64_t m_packet_length = 28;

    TermRef m_arp_event = 0, m_arp_opcode = 0, m_arp_protocol_type = 0, m_arp_protocol_size = 0,
            m_arp_hardware_type = 0, m_arp_hardware_size = 0, m_flow_cs_bytes = 0, m_flow_sc_bytes = 0,
            m_flow_bytes = 0, m_flow_c_ip = 0, m_flow_s_ip = 0, m_flow_c_mac = 0, m_flow_s_mac = 0,
            m_flow_cs_packets = 0, m_flow_sc_packets = 0, m_arp_src_mac = 0, m_arp_dest_mac = 0;

    static std::atomic<bool> m_is_enabled;
};
