#include <qosmos/ArpProtocol.hpp>

#include <dssl/packet.h>

using namespace ferrowind;

std::atomic<bool> ArpProtocol::m_is_enabled{false};

// Logged under the ICMP plugin's logger name, which the shipped log
// configuration already covers.
ArpProtocol::ArpProtocol() : l3::MessagePlugin(logger()) {}

const log4cplus::Logger& ArpProtocol::logger() {
    static const log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.IcmpProtocol");
    return instance;
}

void ArpProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    configureBase(vocabulary, config);
    m_arp_event = findTerm(vocabulary, "arp.event");
    m_arp_opcode = findTerm(vocabulary, "arp.opcode");
    m_arp_protocol_type = findTerm(vocabulary, "arp.protocol-type");
    m_arp_protocol_size = findTerm(vocabulary, "arp.protocol-size");
    m_arp_hardware_type = findTerm(vocabulary, "arp.hardware-type");
    m_arp_hardware_size = findTerm(vocabulary, "arp.hardware-size");
    m_flow_cs_bytes = findTerm(vocabulary, "flow.cs-bytes");
    m_flow_sc_bytes = findTerm(vocabulary, "flow.sc-bytes");
    m_flow_bytes = findTerm(vocabulary, "flow.bytes");
    m_flow_c_ip = findTerm(vocabulary, "flow.c-ip");
    m_flow_s_ip = findTerm(vocabulary, "flow.s-ip");
    m_flow_c_mac = findTerm(vocabulary, "flow.c-mac");
    m_flow_s_mac = findTerm(vocabulary, "flow.s-mac");
    m_flow_cs_packets = findTerm(vocabulary, "flow.cs-packets");
    m_flow_sc_packets = findTerm(vocabulary, "flow.sc-packets");
    m_arp_src_mac = findTerm(vocabulary, "arp.src-mac");
    m_arp_dest_mac = findTerm(vocabulary, "arp.dest-mac");
}

void ArpProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    m_is_enabled.store(terms.count(findTerm(vocabulary, "arp.event")) != 0, std::memory_order_relaxed);
}

ProtocolPtr ArpProtocol::clone() const {
    auto copy = std::make_shared<ArpProtocol>();
    copy->copyBase(*this);
    copy->m_arp_event = m_arp_event;
    copy->m_arp_opcode = m_arp_opcode;
    copy->m_arp_protocol_type = m_arp_protocol_type;
    copy->m_arp_protocol_size = m_arp_protocol_size;
    copy->m_arp_hardware_type = m_arp_hardware_type;
    copy->m_arp_hardware_size = m_arp_hardware_size;
    copy->m_flow_cs_bytes = m_flow_cs_bytes;
    copy->m_flow_sc_bytes = m_flow_sc_bytes;
    copy->m_flow_bytes = m_flow_bytes;
    copy->m_flow_c_ip = m_flow_c_ip;
    copy->m_flow_s_ip = m_flow_s_ip;
    copy->m_flow_c_mac = m_flow_c_mac;
    copy->m_flow_s_mac = m_flow_s_mac;
    copy->m_flow_cs_packets = m_flow_cs_packets;
    copy->m_flow_sc_packets = m_flow_sc_packets;
    copy->m_arp_src_mac = m_arp_src_mac;
    copy->m_arp_dest_mac = m_arp_dest_mac;
    return copy;
}

boost::tribool ArpProtocol::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                     boost::posix_time::ptime flowTime, boost::posix_time::ptime,
                                     EventContainer& events, boost::system::error_code&) {
    if (!isEnabled()) return boost::indeterminate;
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    // Only ARP headers the packet builder accepted (28 bytes at least) are read.
    if (!pkt || !pkt->arp_hdr) return boost::indeterminate;
    startMetrics(flowTime);
    m_metrics.updateStats(fromClient, pkt, static_cast<unsigned>(length));
    extractTerms(fromClient, data, length, packet);
    EventPtr event;
    const bool result = generateEvent(event, data, length, packet, fromClient);
    events.push_back(event);
    return result;
}

void ArpProtocol::extractTerms(bool, const char*, std::size_t, void* packet) {
    const auto* h = static_cast<const DSSL_Pkt*>(packet)->arp_hdr;
    m_hardware_type = dssl_get16(h);
    m_protocol_type = dssl_get16(h + 2);
    m_hardware_size = h[4];
    m_protocol_size = h[5];
    m_opcode = dssl_get16(h + 6);
    l3::formatMac(h + 8, m_sender_mac);
    l3::formatIpv4(h + 14, m_sender_ip);
    l3::formatMac(h + 18, m_target_mac);
    l3::formatIpv4(h + 24, m_target_ip);
    m_packet_length = 28;
}

bool ArpProtocol::generateEvent(EventPtr& event, const char*, std::size_t, void*, bool fromClient) {
    m_attribute_count = 0;
    m_event_factory.create(event, m_arp_event);
    Event& e = *event;
    try {
        m_metrics.addFlowFields(e, m_flow_terms);
        for (TermRef t : {m_flow_c_ip, m_flow_s_ip, m_flow_cs_bytes, m_flow_sc_bytes, m_flow_bytes,
                          m_flow_cs_packets, m_flow_sc_packets})
            e.clear(t);
        if (!fromClient) {
            std::string client_mac, server_mac;
            e.getBlob(m_flow_c_mac, client_mac);
            e.getBlob(m_flow_s_mac, server_mac);
            e.clear(m_flow_c_mac);
            e.clear(m_flow_s_mac);
            e.setString(m_flow_c_mac, server_mac);
            e.setString(m_flow_s_mac, client_mac);
        }
        e.insert(m_flow_cs_packets, 1u);
        e.insert(m_flow_cs_bytes, static_cast<unsigned long>(m_packet_length));
        e.setString(m_arp_opcode, m_opcode == 1 ? "request" : "reply");
        ++m_attribute_count;
        e.insert(m_arp_hardware_type, static_cast<unsigned>(m_hardware_type));
        e.insert(m_arp_hardware_size, static_cast<unsigned>(m_hardware_size));
        e.insert(m_arp_protocol_type, static_cast<unsigned>(m_protocol_type));
        e.insert(m_arp_protocol_size, static_cast<unsigned>(m_protocol_size));
        m_attribute_count += 4;
        e.setString(m_flow_c_ip, m_sender_ip);
        e.setString(m_flow_s_ip, m_target_ip);
        e.setString(m_arp_src_mac, m_sender_mac);
        e.setString(m_arp_dest_mac, m_target_mac);
        m_attribute_count += 4;
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    return true;
}
